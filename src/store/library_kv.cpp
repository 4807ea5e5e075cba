// The settings table `library_kv`, document ids and the index generation.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "store/internal.h"
#include "store/library_paths.h"
#include "store/storage.h"
#include "utils/encoding.h"
#include "utils/text.h"

namespace papyrel::store {

namespace fs = std::filesystem;
using internal::kCreateLibraryKv;

namespace {

// Schema step, open and the settings table: the common start of every accessor.
Result<Connection> open_kv(const fs::path& db_path) {
  PAPYREL_CHECK(ensure_schema(db_path));
  auto db = open_db(db_path);
  if (!db) return Errf("Failed to open database: {}", db.error());
  if (auto st = db->exec(kCreateLibraryKv); !st) return Errf("library_kv: {}", st.error());
  return std::move(*db);
}

Result<std::optional<std::string>> select_value(Connection& db, std::string_view key) {
  PAPYREL_TRY(Statement stmt, db.prepare("SELECT value FROM library_kv WHERE key = ?1"));
  PAPYREL_CHECK(stmt.bind_text(1, key));
  PAPYREL_TRY(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

Status upsert_value(Connection& db, std::string_view key, std::string_view value) {
  PAPYREL_TRY(Statement stmt, db.prepare("INSERT OR REPLACE INTO library_kv (key, value) VALUES (?1, ?2)"));
  PAPYREL_CHECK(stmt.bind_text(1, key));
  PAPYREL_CHECK(stmt.bind_text(2, value));
  return stmt.run();
}

}  // namespace

Result<std::optional<std::string>> get_library_kv(const StorePath& db_path, std::string_view key) {
  if (!db_path) return std::optional<std::string>{};
  // A read finds no value in a store that is not there; it never creates one, nor writes.
  auto opened = open_db_for_reading(*db_path);
  if (!opened && opened.error().code == ErrorCode::not_found) return std::optional<std::string>{};
  if (!opened) return Errf("Failed to open database: {}", opened.error());
  auto value = read_library_kv(*opened, key);
  if (!value) return Errf("get_library_kv: {}", value.error());
  return value;
}

Result<std::optional<std::string>> read_library_kv(Connection& db, std::string_view key) {
  {
    PAPYREL_TRY(Statement table, db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='library_kv'"));
    PAPYREL_TRY(bool has_row, table.step());
    if (!has_row || table.column_int64(0) == 0) return std::optional<std::string>{};
  }
  return select_value(db, key);
}

Result<std::string> read_store_identity(Connection& db, const fs::path& db_path) {
  PAPYREL_TRY(auto id, read_library_kv(db, kLibraryIdKey));
  if (id && !id->empty()) return "id:" + *id;
  // No id yet: the file itself. The connection holds it open, so its inode is not reused meanwhile.
  struct stat facts {};
  if (::stat(db_path.c_str(), &facts) != 0) return Errf("stat {}: {}", db_path.string(), std::strerror(errno));
  return fmt::format("file:{}:{}", static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino));
}

Status ensure_library_id(Connection& db) {
  // Read first: a store that has its id (the usual case) takes no write lock here.
  PAPYREL_TRY(auto id, select_value(db, kLibraryIdKey));
  if (id && !id->empty()) return {};
  // Two processes giving a store its id at once keep the first's.
  PAPYREL_TRY(Statement stmt, db.prepare("INSERT OR IGNORE INTO library_kv (key, value) VALUES (?1, ?2)"));
  PAPYREL_CHECK(stmt.bind_text(1, kLibraryIdKey));
  PAPYREL_CHECK(stmt.bind_text(2, utils::new_uuid_v4()));
  return stmt.run();
}

Status renew_library_id(Connection& db) { return upsert_value(db, kLibraryIdKey, utils::new_uuid_v4()); }

Status set_library_kv(const StorePath& db_path, std::string_view key, std::string_view value) {
  if (!db_path) return {};
  PAPYREL_TRY(Connection db, open_kv(*db_path));
  if (auto st = upsert_value(db, key, value); !st) return Errf("set_library_kv: {}", st.error());
  return {};
}

namespace {

Status delete_value(Connection& db, std::string_view key) {
  PAPYREL_TRY(Statement stmt, db.prepare("DELETE FROM library_kv WHERE key = ?1"));
  PAPYREL_CHECK(stmt.bind_text(1, key));
  return stmt.run();
}

// The journal of a root change whose library files were not all renamed yet: renames them, then
// drops the journal.
Status finish_files_rebase(Connection& db, std::string_view library_name) {
  PAPYREL_TRY(auto journal, select_value(db, kLibraryFilesRebaseKey));
  if (!journal) return {};
  PAPYREL_CHECK(complete_library_files_rebase(library_name, *journal));
  return delete_value(db, kLibraryFilesRebaseKey);
}

// One attempt of set_library_root: false when the recorded root moved since the plan was made.
Result<bool> change_library_root(Connection& db, std::string_view root, std::string_view library_name) {
  PAPYREL_TRY(auto recorded, select_value(db, kLibraryRootKey));
  // The root the rows are re-based from (rebase_document_paths takes the same).
  std::optional<std::string> old_root_expected;
  if (recorded && !utils::is_blank(*recorded) && *recorded != root) old_root_expected = recorded;
  std::optional<LibraryFilesRebase> plan;
  if (old_root_expected && !library_name.empty()) {
    PAPYREL_TRY(plan, plan_library_files_rebase(library_name, fs::path(*old_root_expected), fs::path(std::string(root))));
  }
  const bool journaled = plan && !plan->empty();
  PAPYREL_CHECK(db.exec("BEGIN IMMEDIATE"));
  // The rows re-based to the new root commit together with it, and with the journal of the
  // files' names, so the store never holds rows under a root its files do not follow.
  auto old_root = internal::rebase_document_paths(db, root);
  Status st = old_root ? Status() : Status(Err(old_root.error()));
  if (st && *old_root != old_root_expected) {
    db.rollback_quietly();
    return false;
  }
  if (st && journaled) st = upsert_value(db, kLibraryFilesRebaseKey, plan->journal());
  if (st) st = upsert_value(db, kLibraryRootKey, root);
  if (st) st = db.exec("COMMIT");
  if (!st) {
    db.rollback_quietly();
    return Err(st.error());
  }
  if (!journaled) return true;
  // Should a prepared file not go in place, the journal renames the names in the file as it is.
  if (auto committed = plan->commit(); !committed) PAPYREL_CHECK(complete_library_files_rebase(library_name, plan->journal()));
  plan.reset();
  PAPYREL_CHECK(delete_value(db, kLibraryFilesRebaseKey));
  return true;
}

}  // namespace

Status finish_library_root_change(const StorePath& db_path, std::string_view library_name) {
  if (!db_path) return {};
  auto opened = open_db(*db_path);
  if (!opened && opened.error().code == ErrorCode::not_found) return {};
  if (!opened) return Errf("Failed to open database: {}", opened.error());
  if (auto st = opened->exec(kCreateLibraryKv); !st) return Errf("library_kv: {}", st.error());
  if (auto st = finish_files_rebase(*opened, library_name); !st) return Errf("set library_root: {}", st.error());
  return {};
}

Status set_library_root(const StorePath& db_path, std::string_view root, std::string_view library_name) {
  if (!db_path) return {};
  PAPYREL_TRY(Connection db, open_kv(*db_path));
  // A root change an earlier run left half done is finished first.
  if (auto st = finish_files_rebase(db, library_name); !st) return Errf("set library_root: {}", st.error());
  // The recorded root moves only under the library's import lock; a second attempt covers a root
  // that another process recorded between the plan and the transaction all the same.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto changed = change_library_root(db, root, library_name);
    if (!changed) return Errf("set library_root: {}", changed.error());
    if (*changed) return {};
  }
  return Err("set library_root: the library root kept changing");
}

std::optional<std::string> get_library_root(const StorePath& db_path) {
  auto value = get_library_kv(db_path, kLibraryRootKey);
  if (!value) return std::nullopt;
  return *value;
}

Result<std::uint64_t> count_vector_chunks(const fs::path& db_path) {
  auto db = open_db_for_reading(db_path);
  if (!db && db.error().code == ErrorCode::not_found) return 0;
  if (!db) return Errf("count_vector_chunks: {}", db.error());
  // A store without the table holds no chunks; one that cannot be read is an error, never 0.
  {
    auto table = db->prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='vector_chunks'");
    Result<bool> row = table ? table->step() : Result<bool>(Err(table.error()));
    if (!row) return Errf("count_vector_chunks: {}", row.error());
    if (!*row || table->column_int64(0) == 0) return 0;
  }
  auto stmt = db->prepare("SELECT COUNT(*) FROM vector_chunks");
  Result<bool> has_row = stmt ? stmt->step() : Result<bool>(Err(stmt.error()));
  if (!has_row) return Errf("count_vector_chunks: {}", has_row.error());
  if (!*has_row) return 0;
  return static_cast<std::uint64_t>(stmt->column_int64(0));
}

namespace {

// The body of a reservation, inside the immediate transaction.
Result<std::string> reserve_in_transaction(Connection& db, std::string_view prefix) {
  if (auto st = db.exec(kCreateLibraryKv); !st) return Errf("library_kv: {}", st.error());
  auto stored_text = select_value(db, kNextDocumentSuffixKey);
  if (!stored_text) return Errf("read next document suffix: {}", stored_text.error());
  std::optional<std::uint64_t> stored;
  if (*stored_text) stored = internal::parse_u64_decimal(**stored_text);

  // Only ids that begin with the pattern can count, and they sort together: every one lies at or
  // after the pattern and before the pattern with its "-" raised to ".". Read through the indexes,
  // the metadata ids of that range and the distinct chunk ids of it (one seek per document),
  // never the chunk rows themselves, so a reservation costs no more in a large library.
  const std::string pattern = std::string(prefix) + "-";
  const std::string after = std::string(prefix) + ".";
  std::optional<std::uint64_t> largest;
  constexpr std::string_view kScans[] = {
      "SELECT document_id FROM document_metadata WHERE document_id >= ?1 AND document_id < ?2",
      "WITH RECURSIVE ids(d) AS ("
      " SELECT (SELECT MIN(document_id) FROM vector_chunks WHERE document_id >= ?1 AND document_id < ?2)"
      " UNION ALL"
      " SELECT (SELECT MIN(document_id) FROM vector_chunks WHERE document_id > ids.d AND document_id < ?2)"
      " FROM ids WHERE ids.d IS NOT NULL)"
      " SELECT d FROM ids WHERE d IS NOT NULL"};
  for (std::string_view sql : kScans) {
    auto scan = db.prepare(sql);
    if (!scan) return Errf("scan document ids: {}", scan.error());
    Status bound = scan->bind_text(1, pattern);
    if (bound) bound = scan->bind_text(2, after);
    if (!bound) return Errf("scan document ids: {}", bound.error());
    while (true) {
      auto has_row = scan->step();
      if (!has_row) return Errf("read document id: {}", has_row.error());
      if (!*has_row) break;
      std::string_view id = scan->column_text(0);
      if (id.size() < pattern.size() || id.compare(0, pattern.size(), pattern) != 0) continue;
      if (auto n = internal::parse_u64_decimal(id.substr(pattern.size()))) {
        if (!largest || *n > *largest) largest = *n;
      }
    }
  }

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t from_ids = !largest ? 0 : (*largest == kMax ? kMax : *largest + 1);
  std::uint64_t n = stored ? std::max(*stored, from_ids) : from_ids;
  if (n == kMax) return Err("Document ID suffix exhausted");
  if (auto st = upsert_value(db, kNextDocumentSuffixKey, std::to_string(n + 1)); !st) {
    return Errf("write next document suffix: {}", st.error());
  }
  return fmt::format("{}-{}", prefix, n);
}

}  // namespace

Result<std::string> reserve_document_id(const fs::path& db_path, std::string_view prefix) {
  PAPYREL_CHECK(ensure_schema(db_path));
  auto db = open_db(db_path);
  if (!db) return Errf("reserve document id open: {}", db.error());
  if (auto st = db->exec("BEGIN IMMEDIATE"); !st) return Errf("reserve document id begin: {}", st.error());
  auto id = reserve_in_transaction(*db, prefix);
  if (!id) {
    db->rollback_quietly();
    return id;
  }
  if (auto st = db->exec("COMMIT"); !st) {
    db->rollback_quietly();
    return Errf("reserve document id commit: {}", st.error());
  }
  return id;
}

Status set_folder_import_in_progress(const StorePath& db_path, bool in_progress) {
  if (in_progress) return set_library_kv(db_path, kFolderImportInProgressKey, "1");
  if (!db_path) return {};
  PAPYREL_CHECK(ensure_schema(db_path));

  constexpr int kAttempts = 4;
  std::string last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto db = open_db(*db_path);
    if (!db) return Errf("Failed to open database: {}", db.error());
    if (auto st = db->exec(kCreateLibraryKv); !st) return Errf("library_kv: {}", st.error());
    auto stmt = db->prepare("DELETE FROM library_kv WHERE key = ?1");
    Status st = stmt ? stmt->bind_text(1, kFolderImportInProgressKey) : Status(Err(stmt.error()));
    if (st) st = stmt->run();
    if (st) return {};
    last_error = st.error();
    if (st.error().code != ErrorCode::busy || attempt + 1 == kAttempts) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * (attempt + 1)));
  }
  return Errf("delete_library_kv: {}", last_error);
}

Result<std::uint64_t> bump_index_generation(Connection& db) {
  if (auto st = db.exec("INSERT OR IGNORE INTO library_kv (key, value) VALUES ('index_generation', '0')"); !st) {
    return Errf("candidate cache initialize generation: {}", st.error());
  }
  auto current = select_value(db, kIndexGenerationKey);
  if (!current) return Errf("candidate cache read generation for bump: {}", current.error());
  std::optional<std::uint64_t> parsed;
  if (*current) parsed = internal::parse_u64_decimal(**current);
  std::uint64_t next = 1;
  if (parsed) {
    if (*parsed == std::numeric_limits<std::uint64_t>::max()) return Err("candidate cache index generation exhausted");
    next = *parsed + 1;
  }
  auto stmt = db.prepare("UPDATE library_kv SET value = ?1 WHERE key = 'index_generation'");
  Status st = stmt ? stmt->bind_text(1, std::to_string(next)) : Status(Err(stmt.error()));
  if (st) st = stmt->run();
  if (!st) return Errf("candidate cache bump generation: {}", st.error());
  return next;
}

}  // namespace papyrel::store
