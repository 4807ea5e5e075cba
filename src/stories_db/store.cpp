#include "stories_db/store.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include "stories_db/text_rules.h"
#include "stories_db/word_counts.h"
#include "utils/app_data_dir.h"
#include "utils/text.h"

namespace papyrel::stories_db {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTitleRepairMigration = "repair_junk_story_titles_v1";

// Column definitions shared by a table's creation and its rebuild.
constexpr std::string_view kCitationSettingsColumns = R"sql(
  story_id TEXT PRIMARY KEY,
  style TEXT NOT NULL DEFAULT 'numeric'
    CHECK (style IN ('numeric', 'apa', 'chicago', 'harvard', 'ieee', 'mla')),
  updated_at INTEGER NOT NULL)sql";

// The first nineteen columns of `story_references`; pmid, pmcid and mesh_json came later.
constexpr std::string_view kReferenceColumns = R"sql(
  id TEXT NOT NULL,
  story_id TEXT NOT NULL,
  library_name TEXT,
  source_document_id TEXT NOT NULL,
  source_file_path TEXT,
  source_fingerprint TEXT,
  title TEXT NOT NULL,
  authors_json TEXT NOT NULL DEFAULT '[]',
  publication_year INTEGER,
  doi TEXT,
  journal TEXT,
  volume TEXT,
  pages TEXT,
  metadata_source TEXT,
  match_confidence REAL,
  metadata_confirmed INTEGER NOT NULL DEFAULT 0,
  order_index INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL)sql";

constexpr std::string_view kReferenceColumnNames =
    "id, story_id, library_name, source_document_id, source_file_path, source_fingerprint, title, authors_json, "
    "publication_year, doi, journal, volume, pages, metadata_source, match_confidence, metadata_confirmed, "
    "order_index, created_at, updated_at, pmid, pmcid, mesh_json";

const std::string& create_tables_sql() {
  static const std::string sql = fmt::format(R"sql(
CREATE TABLE IF NOT EXISTS stories (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'draft'
    CHECK (status IN ('draft', 'scheduled', 'published', 'unlisted', 'submission')),
  word_count INTEGER NOT NULL DEFAULT 0,
  reading_time_min INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS story_schema_migrations (
  name TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS story_citation_settings ({0});
CREATE TABLE IF NOT EXISTS story_references ({1},
  PRIMARY KEY (story_id, id)
);
CREATE INDEX IF NOT EXISTS idx_story_references_story ON story_references(story_id);
CREATE TABLE IF NOT EXISTS story_citations (
  id TEXT PRIMARY KEY,
  story_id TEXT NOT NULL,
  reference_id TEXT NOT NULL,
  chunk_id TEXT,
  byte_start INTEGER,
  byte_end INTEGER,
  page_number INTEGER,
  quote_text TEXT NOT NULL DEFAULT '',
  context_before TEXT,
  context_after TEXT,
  link_status TEXT NOT NULL DEFAULT 'active',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_story_citations_story ON story_citations(story_id);
CREATE INDEX IF NOT EXISTS idx_story_citations_reference ON story_citations(reference_id);
)sql",
                                             kCitationSettingsColumns, kReferenceColumns);
  return sql;
}

// Columns that stores of earlier releases lack. On a current store each addition fails (the
// column exists) and the failure is ignored.
constexpr const char* kColumnAdditions[] = {
    "ALTER TABLE story_references ADD COLUMN source_file_path TEXT",
    "ALTER TABLE story_references ADD COLUMN source_fingerprint TEXT",
    "ALTER TABLE story_citations ADD COLUMN byte_start INTEGER",
    "ALTER TABLE story_citations ADD COLUMN byte_end INTEGER",
    "ALTER TABLE story_citations ADD COLUMN link_status TEXT NOT NULL DEFAULT 'active'",
    "ALTER TABLE story_references ADD COLUMN volume TEXT",
    "ALTER TABLE story_references ADD COLUMN pages TEXT",
    "ALTER TABLE story_references ADD COLUMN pmid TEXT",
    "ALTER TABLE story_references ADD COLUMN pmcid TEXT",
    "ALTER TABLE story_references ADD COLUMN mesh_json TEXT",
};

// Earlier stores allowed other styles ("author-year" among them) and lacked 'mla' in the CHECK.
const std::string& rebuild_citation_settings_sql() {
  static const std::string sql = fmt::format(R"sql(
CREATE TABLE story_citation_settings_new ({0});
INSERT INTO story_citation_settings_new (story_id, style, updated_at)
  SELECT story_id,
         CASE
           WHEN style COLLATE BINARY IN ('numeric', 'apa', 'chicago', 'harvard', 'ieee', 'mla') THEN style
           WHEN style COLLATE BINARY = 'author-year' THEN 'apa'
           ELSE 'numeric'
         END,
         updated_at
  FROM story_citation_settings;
DROP TABLE story_citation_settings;
ALTER TABLE story_citation_settings_new RENAME TO story_citation_settings;
)sql",
                                             kCitationSettingsColumns);
  return sql;
}

// Earlier stores keyed references by `id` alone, so two documents could not cite under one id.
const std::string& rebuild_references_sql() {
  static const std::string sql = fmt::format(R"sql(
CREATE TABLE story_references_new ({0},
  pmid TEXT,
  pmcid TEXT,
  mesh_json TEXT,
  PRIMARY KEY (story_id, id)
);
INSERT OR IGNORE INTO story_references_new ({1}) SELECT {1} FROM story_references;
DROP TABLE story_references;
ALTER TABLE story_references_new RENAME TO story_references;
CREATE INDEX IF NOT EXISTS idx_story_references_story ON story_references(story_id);
)sql",
                                             kReferenceColumns, kReferenceColumnNames);
  return sql;
}

constexpr const char* kCreateVersionTables = R"sql(
CREATE TABLE IF NOT EXISTS story_versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  story_id TEXT NOT NULL,
  name TEXT NOT NULL,
  reason TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_story_versions ON story_versions(story_id, id);
CREATE TABLE IF NOT EXISTS story_tags (
  story_id TEXT NOT NULL,
  tag TEXT NOT NULL,
  PRIMARY KEY (story_id, tag)
);
CREATE TRIGGER IF NOT EXISTS story_workspace_delete AFTER DELETE ON stories
BEGIN
  DELETE FROM story_versions WHERE story_id = OLD.id;
  DELETE FROM story_tags WHERE story_id = OLD.id;
END;
)sql";

// The stored CREATE text of a table; nothing when it cannot be read (the rebuild is skipped).
std::optional<std::string> stored_table_sql(utils::Connection& db, std::string_view table) {
  auto stmt = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt || !stmt->bind_text(1, table)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_type(0) != SQLITE_TEXT) return std::nullopt;
  return std::string(stmt->column_text(0));
}

std::string without_unicode_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    if (!utils::is_unicode_whitespace(utils::next_code_point(text, i))) out.append(text.substr(start, i - start));
  }
  return out;
}

// A table rebuild copies, drops and renames: it runs as one transaction, so that a failure part
// way leaves the old table and its rows in place (and no half-built copy that would stop every
// later open).
Status run_rebuild(utils::Connection& db, const std::string& batch) {
  PAPYREL_CHECK(db.exec("BEGIN"));
  if (auto st = db.exec(batch); !st) {
    db.rollback_quietly();
    return st;
  }
  if (auto st = db.exec("COMMIT"); !st) {
    db.rollback_quietly();
    return st;
  }
  return Ok();
}

Status rebuild_citation_styles(utils::Connection& db) {
  auto sql = stored_table_sql(db, "story_citation_settings");
  if (!sql || utils::ascii_lower(*sql).find("'mla'") != std::string::npos) return Ok();
  if (auto st = run_rebuild(db, rebuild_citation_settings_sql()); !st)
    return Errf("Migrate story citation styles: {}", st.error());
  return Ok();
}

Status rebuild_reference_key(utils::Connection& db) {
  auto sql = stored_table_sql(db, "story_references");
  if (!sql) return Ok();
  if (utils::ascii_lower(without_unicode_whitespace(*sql)).find("primarykey(story_id,id)") != std::string::npos)
    return Ok();
  if (auto st = run_rebuild(db, rebuild_references_sql()); !st)
    return Errf("Migrate story_references primary key: {}", st.error());
  return Ok();
}

struct TitleRow {
  std::string id;
  std::string title;
  std::string content;
};

// Documents whose title is junk (empty, blank, only braces before a comment) get the title of
// their content, once per store.
Status repair_junk_titles(utils::Connection& db) {
  {
    auto check = db.prepare("SELECT 1 FROM story_schema_migrations WHERE name = ?1");
    if (!check) return Errf("Failed to check title repair migration: {}", check.error());
    if (auto st = check->bind_text(1, kTitleRepairMigration); !st)
      return Errf("Failed to check title repair migration: {}", st.error());
    auto row = check->step();
    if (!row) return Errf("Failed to check title repair migration: {}", row.error());
    if (*row) return Ok();
  }

  std::vector<TitleRow> rows;
  {
    auto query = db.prepare("SELECT id, title, content FROM stories");
    if (!query) return Errf("Failed to prepare title repair: {}", query.error());
    auto row = query->step();
    if (!row) return Errf("Failed to query titles for repair: {}", row.error());
    while (row && *row) {
      if (query->column_type(0) == SQLITE_TEXT && query->column_type(1) == SQLITE_TEXT &&
          query->column_type(2) == SQLITE_TEXT) {
        rows.push_back({std::string(query->column_text(0)), std::string(query->column_text(1)),
                        std::string(query->column_text(2))});
      }
      row = query->step();
    }
  }

  for (const TitleRow& row : rows) {
    if (!is_junk_title(utils::trim(row.title))) continue;
    const std::string repaired = extract_latex_title(row.content);
    if (repaired == row.title) continue;
    auto update = db.prepare("UPDATE stories SET title = ?1 WHERE id = ?2");
    if (!update) return Errf("Failed to repair story title: {}", update.error());
    Status st = update->bind_text(1, repaired);
    if (st) st = update->bind_text(2, row.id);
    if (st) st = update->run();
    if (!st) return Errf("Failed to repair story title: {}", st.error());
  }

  auto record = db.prepare("INSERT OR IGNORE INTO story_schema_migrations (name) VALUES (?1)");
  if (!record) return Errf("Failed to record title repair migration: {}", record.error());
  Status st = record->bind_text(1, kTitleRepairMigration);
  if (st) st = record->run();
  if (!st) return Errf("Failed to record title repair migration: {}", st.error());
  return Ok();
}

// The one connection of the process and what it was opened on.
struct SharedStore {
  std::mutex mutex;
  utils::Connection db;
  // Declared after the connection: destroyed, and so finalised, before it closes.
  utils::StatementCache statements;
  fs::path path;
  std::optional<std::pair<dev_t, ino_t>> identity;
  // PRAGMA schema_version after the last successful migration.
  std::int64_t migrated_schema = -1;
  // The journal may hold pages the store file lacks: a write committed since the last complete
  // checkpoint, or a journal found when the connection was opened. Set by the commit hook.
  bool journal_ahead = false;

  // Closes without a checkpoint: when the file was replaced, the journal beside the path belongs
  // to the new file and must not be checkpointed into the old one or deleted.
  void drop() {
    statements.clear();
    if (db) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db.close();
    migrated_schema = -1;
    journal_ahead = false;
  }

  // Copies the journal's pages into the store file and syncs it, without waiting for anyone: a
  // reader of another process that still needs older pages leaves the rest for the next time.
  void checkpoint() {
    if (!db || !journal_ahead) return;
    int log_frames = 0;
    int copied_frames = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied_frames);
    if (rc == SQLITE_OK && copied_frames == log_frames) journal_ahead = false;
  }
};

// Registered on the connection in place of SQLite's automatic checkpoint (which waits for a
// thousand pages): every commit marks the journal as ahead of the file.
int note_commit(void* store, sqlite3*, const char*, int) {
  static_cast<SharedStore*>(store)->journal_ahead = true;
  return SQLITE_OK;
}

SharedStore& shared_store() {
  static SharedStore store;
  return store;
}

std::optional<std::pair<dev_t, ino_t>> file_identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

Result<std::int64_t> schema_version(SharedStore& store) {
  PAPYREL_TRY(utils::Statement stmt, store.statements.take(store.db, "PRAGMA schema_version"));
  PAPYREL_TRY(bool row, stmt.step());
  if (!row) return Err(ErrorCode::not_found, std::string(kNoRowsError));
  return stmt.column_int64(0);
}

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::function<std::int64_t()>& test_clock() {
  static std::function<std::int64_t()> clock;
  return clock;
}

}  // namespace

namespace {

// The store's path, its folder created when missing.
Result<fs::path> stories_db_path() {
  auto app_data = utils::app_data_dir_if_set();
  if (!app_data) return Err("App data directory not set");
  fs::path path = *app_data / "stories.sqlite";
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Errf("Failed to create app data dir: {}", ec.message());
  return path;
}

}  // namespace

Result<utils::Connection> open_stories_db() {
  PAPYREL_TRY(fs::path path, stories_db_path());
  return utils::open_sqlite_with_pragmas(path);
}

Status migrate_stories_schema(utils::Connection& db) {
  if (auto st = db.exec(create_tables_sql()); !st) return Errf("Failed to create stories table: {}", st.error());
  for (const char* addition : kColumnAdditions) (void)db.exec(addition);
  PAPYREL_CHECK(rebuild_citation_styles(db));
  PAPYREL_CHECK(rebuild_reference_key(db));
  PAPYREL_CHECK(repair_junk_titles(db));
  PAPYREL_CHECK(ensure_story_versions_schema(db));
  return ensure_story_word_counts(db);
}

Status ensure_story_versions_schema(utils::Connection& db) { return db.exec(kCreateVersionTables); }

Result<StoreLease> open_migrated_stories_db() {
  SharedStore& store = shared_store();
  std::unique_lock lock(store.mutex);
  PAPYREL_TRY(fs::path path, stories_db_path());
  if (store.db) {
    const auto identity = file_identity(path);
    if (path != store.path || !identity || identity != store.identity) store.drop();
  }
  if (!store.db) {
    PAPYREL_TRY(store.db, utils::open_sqlite_with_pragmas(path));
    // Taken after the open, which creates a missing file; none makes the next operation reopen.
    store.path = path;
    store.identity = file_identity(path);
    sqlite3_wal_hook(store.db.get(), &note_commit, &store);
    store.journal_ahead = true;  // a journal left behind is folded in after this operation
  }
  auto version = schema_version(store);
  if (!version || *version != store.migrated_schema) {
    if (auto st = migrate_stories_schema(store.db); !st) {
      store.drop();
      return Err(st.error());
    }
    version = schema_version(store);
    if (!version) {
      store.drop();
      return Errf("Failed to open database: {}", version.error());
    }
    store.migrated_schema = *version;
  }
  return StoreLease(std::move(lock), store.db);
}

StoreLease::~StoreLease() {
  // A lease that was moved from holds no lock and lends nothing.
  if (!lock_.owns_lock()) return;
  SharedStore& store = shared_store();
  if (db_ == &store.db) store.checkpoint();
}

void close_stories_db() {
  SharedStore& store = shared_store();
  std::lock_guard lock(store.mutex);
  store.statements.clear();
  // The last connection to close checkpoints the journal and deletes it.
  store.db.close();
  store.migrated_schema = -1;
  store.journal_ahead = false;
}

utils::StatementCache* kept_statements(utils::Connection& db) {
  SharedStore& store = shared_store();
  return &db == &store.db ? &store.statements : nullptr;
}

Result<std::int64_t> now_seconds() {
  {
    std::lock_guard lock(clock_mutex());
    if (test_clock()) return test_clock()();
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return Err("Time error: second time provided was later than self");
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

void set_clock_for_tests(std::function<std::int64_t()> clock) {
  std::lock_guard lock(clock_mutex());
  test_clock() = std::move(clock);
}

Status run_immediate_transaction(utils::Connection& db, const std::function<Status()>& body,
                                 TransactionWording wording) {
  if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return Errf("{}{}", wording.begin_prefix, st.error());
  if (auto st = body(); !st) {
    db.rollback_quietly();
    return st;
  }
  if (auto st = db.exec("COMMIT"); !st) {
    db.rollback_quietly();
    return Errf("{}{}", wording.commit_prefix, st.error());
  }
  return Ok();
}

}  // namespace papyrel::stories_db
