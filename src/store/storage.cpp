// Store file, schema, connections and clearing.
#include "store/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "store/internal.h"
#include "store/search/disk_search_form.h"
#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/unique_fd.h"

namespace papyrel::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreateVectorChunks =
    "CREATE TABLE IF NOT EXISTS vector_chunks ("
    "id TEXT PRIMARY KEY, "
    "document_id TEXT NOT NULL, "
    "content TEXT NOT NULL, "
    "page_number INTEGER NOT NULL, "
    "chunk_index INTEGER NOT NULL, "
    "embedding BLOB NOT NULL, "
    "start_index INTEGER NOT NULL DEFAULT 0, "
    "end_index INTEGER NOT NULL DEFAULT 0, "
    "context_before TEXT, "
    "context_after TEXT)";

constexpr std::string_view kCreateDocumentMetadata =
    "CREATE TABLE IF NOT EXISTS document_metadata ("
    "document_id TEXT PRIMARY KEY, "
    "file_path TEXT NOT NULL, "
    "title TEXT, "
    "total_pages INTEGER, "
    "file_fingerprint TEXT, "
    "file_size INTEGER, "
    "file_mtime_ms INTEGER)";

// Columns added after the first stores were written; on a current store each fails at once
// because the column exists, and that failure is expected.
constexpr std::array<std::string_view, 5> kUpgradeColumns = {
    "ALTER TABLE vector_chunks ADD COLUMN start_index INTEGER DEFAULT 0",
    "ALTER TABLE vector_chunks ADD COLUMN end_index INTEGER DEFAULT 0",
    "ALTER TABLE document_metadata ADD COLUMN file_fingerprint TEXT",
    "ALTER TABLE document_metadata ADD COLUMN file_size INTEGER",
    "ALTER TABLE document_metadata ADD COLUMN file_mtime_ms INTEGER",
};

constexpr std::string_view kCreateFilePathIndex =
    "CREATE INDEX IF NOT EXISTS idx_document_metadata_file_path ON document_metadata(file_path)";

// Look-ups by key that the per-document writes and the duplicate checks make: without them each
// of those statements reads the whole chunk table (embeddings included) or every metadata row, so
// an import's cost per PDF would grow with the library. Indexes change nothing another reader of
// the file relies on; a store written before them gets them on its next schema step.
constexpr std::string_view kCreateChunkDocumentIndex =
    "CREATE INDEX IF NOT EXISTS idx_vector_chunks_document_id ON vector_chunks(document_id)";
constexpr std::string_view kCreateFingerprintIndex =
    "CREATE INDEX IF NOT EXISTS idx_document_metadata_file_fingerprint ON document_metadata(file_fingerprint)";

constexpr std::string_view kCreateFullText =
    "CREATE TABLE IF NOT EXISTS document_full_text (document_id TEXT PRIMARY KEY, full_text TEXT NOT NULL)";

constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);

constexpr std::string_view kEmptyStoreFile = "the store file is empty (0 bytes) and holds no library";

// Switching a store that is not yet in WAL mode (a new file, an older store) takes its exclusive
// lock after reading it; when two connections meet there SQLite answers "database is locked" at
// once instead of calling the busy handler, so the wait that every other statement gets is
// granted here by retrying within the same time-out.
Status switch_to_wal(Connection& db) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  while (true) {
    auto st = db.exec("PRAGMA journal_mode = WAL");
    if (st) return st;
    const int code = sqlite3_errcode(db.get()) & 0xff;
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

namespace {

// `wal`: the store is switched to the write-ahead journal (every store in place is; a new one is
// made in the plain journal, so that it is one file when it is put in place).
Result<Connection> open_store(const fs::path& db_path, bool create, bool wal = true) {
  const std::string& native = db_path.native();
  if (native.empty()) return Err("unable to open database file: empty path");
  if (native.find('\0') != std::string::npos) return Err("unable to open database file: path contains a NUL character");
  // Every store in place was made whole (create_store); a file of zero bytes is one cut short, and
  // a writer's first statement would write a database header into it and hide that.
  if (std::error_code ec; !create && fs::file_size(db_path, ec) == 0 && !ec) return Err(std::string(kEmptyStoreFile));

  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(native.c_str(), &raw, flags, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) {
    std::string message = db ? db.last_error() : std::string(sqlite3_errstr(rc));
    std::error_code ec;
    if (!create && (rc & 0xff) == SQLITE_CANTOPEN && !fs::exists(db_path, ec)) {
      return Err(ErrorCode::not_found, std::move(message));
    }
    return Err(std::move(message));
  }
  // The busy handler goes in before the journal-mode pragma: that pragma needs the store's lock,
  // and without a handler it fails at once while another connection opens or writes.
  sqlite3_busy_timeout(db.get(), 5000);
  if (wal) PAPYREL_CHECK(switch_to_wal(db));
  PAPYREL_CHECK(db.exec("PRAGMA busy_timeout = 5000"));
  PAPYREL_CHECK(db.exec("PRAGMA foreign_keys = ON;"));
  return db;
}

Status apply_schema(Connection& db);

}  // namespace

Result<Connection> open_db(const fs::path& db_path) { return open_store(db_path, false); }

namespace {

// "file:" URI of a path, every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri;
}

// A read-only connection whose first read (the schema) has been made.
Result<Connection> open_reader(const std::string& name, int extra_flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | extra_flags, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) return Err(db ? db.last_error() : std::string(sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db.get(), static_cast<int>(kBusyTimeout.count()));
  PAPYREL_CHECK(db.exec("SELECT COUNT(*) FROM sqlite_master"));
  return db;
}

bool write_ahead_log_empty(const fs::path& db_path) {
  std::error_code ec;
  const auto size = fs::file_size(fs::path(db_path.native() + "-wal"), ec);
  return ec || size == 0;
}

// A store holds a library once its chunk table is there. A file cut to zero bytes, or a database
// of something else, opens as one without it: reading it as an empty library (or giving it the
// library's tables) would hide the damage, so it is an error for every reader and writer.
Status check_library_store(Connection& db, const fs::path& db_path) {
  PAPYREL_TRY(Statement stmt,
              db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='vector_chunks'"));
  PAPYREL_TRY(bool row, stmt.step());
  if (row && stmt.column_int64(0) > 0) return {};
  std::error_code ec;
  if (fs::file_size(db_path, ec) == 0 && !ec) return Err(std::string(kEmptyStoreFile));
  return Err("the file holds no library (no vector_chunks table)");
}

// A read-only connection to whatever database the file holds.
Result<Connection> open_reading_connection(const fs::path& db_path) {
  const std::string& native = db_path.native();
  if (native.empty()) return Err("unable to open database file: empty path");
  if (native.find('\0') != std::string::npos) return Err("unable to open database file: path contains a NUL character");
  std::error_code ec;
  const auto status = fs::status(db_path, ec);
  if (status.type() == fs::file_type::not_found) return Err(ErrorCode::not_found, "unable to open database file");
  // A folder (or anything else) in the store's place is no store; SQLite would only fail reading it.
  if (ec || status.type() != fs::file_type::regular) return Err("unable to open database file");
  auto db = open_reader(native, 0);
  if (db) return db;
  // A store in write-ahead mode is read through a shared-memory file beside it; when that file
  // cannot be made (a read-only folder, a full disk) and the log holds nothing, the store file is
  // the whole state and is read as it stands.
  if (db.error().code != ErrorCode::busy && write_ahead_log_empty(db_path)) {
    if (auto as_file = open_reader(file_uri(native) + "?immutable=1", SQLITE_OPEN_URI)) return as_file;
  }
  return db;
}

}  // namespace

Result<Connection> open_db_for_reading(const fs::path& db_path) {
  PAPYREL_TRY(Connection db, open_reading_connection(db_path));
  PAPYREL_CHECK(check_library_store(db, db_path));
  return db;
}

Result<Connection> open_db(const StorePath& db_path) {
  if (!db_path) return Err("unable to open database file: empty path");
  return open_db(*db_path);
}

namespace {

// Whether a reader finds every table and column that the readers of a store select.
bool schema_is_current(Connection& db) {
  for (std::string_view probe :
       {"SELECT id, document_id, content, page_number, chunk_index, embedding, start_index, end_index, "
        "context_before, context_after FROM vector_chunks LIMIT 0",
        "SELECT document_id, file_path, title, total_pages, file_fingerprint, file_size, file_mtime_ms FROM "
        "document_metadata LIMIT 0",
        "SELECT key, value FROM library_kv LIMIT 0", "SELECT document_id, full_text FROM document_full_text LIMIT 0"}) {
    if (!db.prepare(probe)) return false;
  }
  return true;
}

}  // namespace

Result<Connection> open_current_db_for_reading(const fs::path& db_path) {
  PAPYREL_TRY(Connection db, open_db_for_reading(db_path));
  if (schema_is_current(db)) return db;
  db.close();
  PAPYREL_CHECK(ensure_existing_schema(db_path));
  return open_db_for_reading(db_path);
}

namespace {

// A new store is made whole beside its place (every table, written and synced) and only then put
// there, where no file is yet: a creation that fails (a full disk) leaves nothing behind, and no
// other process ever opens a store without its tables. Another process may put its own store there
// first; that one is then used.
Status create_store(const fs::path& db_path) {
  const fs::path temp = utils::temp_path_for(db_path);
  auto discard = [&] {
    std::error_code ec;
    fs::remove(temp, ec);
    fs::remove(fs::path(temp.native() + "-journal"), ec);
  };
  {
    auto db = open_store(temp, true, false);
    Status st = db ? Status() : Status(Err(db.error()));
    if (st) st = db->exec("BEGIN IMMEDIATE");
    if (st) st = apply_schema(*db);
    if (st) st = db->exec("COMMIT");
    if (!st) {
      discard();
      return Errf("Failed to open database: {}", st.error());
    }
  }
  utils::UniqueFd file(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid() || ::fsync(file.get()) != 0) {
    const std::string why = std::strerror(errno);
    discard();
    return Errf("Failed to open database: sync {}: {}", temp.string(), why);
  }
  auto placed = utils::place_new_file(temp, db_path);
  discard();
  if (!placed) return Errf("Failed to open database: {}", placed.error());
  return {};
}

}  // namespace

Status ensure_schema(const StorePath& db_path) {
  if (!db_path) return {};
  if (!utils::entry_exists(*db_path)) PAPYREL_CHECK(create_store(*db_path));
  return ensure_existing_schema(*db_path);
}

Status ensure_existing_schema(const fs::path& db_path) {
  // Looked at read-only first: a writer's connection would write the file's header into a file of
  // zero bytes before any table could be looked for.
  {
    auto reader = open_reading_connection(db_path);
    if (reader) {
      if (auto st = check_library_store(*reader, db_path); !st) return Errf("Failed to open database: {}", st.error());
    } else if (reader.error().code == ErrorCode::not_found) {
      return Err(ErrorCode::not_found, fmt::format("Failed to open database: {}", reader.error()));
    }
  }
  auto db = open_db(db_path);
  if (!db) return Err(db.error().code, fmt::format("Failed to open database: {}", db.error()));
  return apply_schema(*db);
}

namespace {

Status apply_schema(Connection& conn) {
  Connection* db = &conn;
  if (auto st = db->exec(kCreateVectorChunks); !st) return Errf("Failed to create table: {}", st.error());
  if (auto st = db->exec(kCreateDocumentMetadata); !st) {
    return Errf("Failed to create document_metadata table: {}", st.error());
  }
  for (auto statement : kUpgradeColumns) (void)db->exec(statement);
  if (auto st = db->exec(kCreateFilePathIndex); !st) {
    return Errf("Failed to create document_metadata file path index: {}", st.error());
  }
  if (auto st = db->exec(internal::kCreateLibraryKv); !st) return Errf("Failed to create library_kv table: {}", st.error());
  if (auto st = ensure_library_id(*db); !st) return Errf("Failed to record library id: {}", st.error());
  if (auto st = db->exec(kCreateFullText); !st) return Errf("Failed to create document_full_text table: {}", st.error());
  if (auto st = db->exec(kCreateChunkDocumentIndex); !st) {
    return Errf("Failed to create vector_chunks document index: {}", st.error());
  }
  if (auto st = db->exec(kCreateFingerprintIndex); !st) {
    return Errf("Failed to create document_metadata fingerprint index: {}", st.error());
  }
  return {};
}

}  // namespace

Status clear_database(const StorePath& db_path, ChunkCache& cache) {
  {
    std::unique_lock lock(cache.mutex);
    cache.chunks.clear();
    cache.row_order.clear();
    // The store may end up partly cleared; only a fresh load makes the cache a mirror again.
    cache.loaded = false;
    refresh_text_index(cache);
  }
  if (!db_path) return {};
  auto db = open_db(*db_path);
  if (!db) return Errf("Failed to open database: {}", db.error());
  // One transaction: a clear that fails half-way must not leave a store whose generation counter
  // restarted while old cached candidate lists survive.
  if (auto begun = db->exec("BEGIN IMMEDIATE"); !begun) return Errf("Failed to clear database: {}", begun.error());
  auto st = db->exec(
      "DELETE FROM vector_chunks;"
      "DELETE FROM document_full_text;"
      "DELETE FROM document_metadata;"
      "DELETE FROM library_kv;"
      "DROP TABLE IF EXISTS retrieval_candidate_cache;");
  // A cleared store is a new library to every process that holds the old one in memory: its
  // generation restarts, so only a new id tells it apart.
  if (st) st = renew_library_id(*db);
  if (st) st = db->exec("COMMIT");
  if (!st) {
    (void)db->exec("ROLLBACK");
    return Errf("Failed to clear database: {}", st.error());
  }
  // The generation restarts with the settings, so a search form of the old rows could be taken
  // for one of the new rows; it goes with them.
  std::error_code ec;
  search::forget_disk_search_form(*db_path);
  fs::remove(search::disk_search_form_path(*db_path), ec);
  return {};
}

Result<FullTextStats> full_text_stats(Connection& db) {
  PAPYREL_TRY(Statement stmt, db.prepare("SELECT COUNT(*), COALESCE(SUM(LENGTH(full_text)), 0) FROM document_full_text"));
  PAPYREL_TRY(bool has_row, stmt.step());
  FullTextStats stats;
  if (has_row) {
    stats.rows = stmt.column_int64(0);
    stats.chars = stmt.column_int64(1);
  }
  return stats;
}

}  // namespace papyrel::store
