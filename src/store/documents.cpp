// Storing, removing and reading one document's rows.
#include <limits>

#include <sqlite3.h>

#include "utils/text.h"
#include "store/internal.h"
#include "store/library_paths.h"
#include "store/storage.h"

namespace papyrel::store {

namespace fs = std::filesystem;

namespace {

// Converts to SQLite's signed 64-bit integer by capping. A value of 9223372036854775808, one above
// the signed maximum, is stored as 9223372036854775807; a bare cast would store it as a negative
// number.
std::int64_t clamp_to_i64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

// Runs one statement with text parameters inside a transaction; the error is SQLite's text.
Status run_with_text(Connection& db, std::string_view sql, std::initializer_list<std::string_view> params) {
  PAPYREL_TRY(Statement stmt, db.prepare(sql));
  // SQLite numbers its parameters from 1, so the first entry of `params` goes to ?1, the second to
  // ?2. The order in the list has to match the order in the SQL text.
  int index = 1;
  for (auto p : params) PAPYREL_CHECK(stmt.bind_text(index++, p));
  return stmt.run();
}

// Prepares the insert once and runs it for each chunk, which works because insert_chunk_row resets
// the statement after a successful run. An empty list inserts nothing and succeeds. On a failure
// the rows inserted so far stay in the open transaction until the caller rolls it back.
Status insert_chunk_rows(Connection& db, const std::string& document_id, const std::vector<VectorChunk>& chunks) {
  PAPYREL_TRY(Statement insert,
              db.prepare("INSERT INTO vector_chunks (id, document_id, content, page_number, chunk_index, embedding, "
                         "start_index, end_index, context_before, context_after) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
  for (const auto& chunk : chunks) PAPYREL_CHECK(internal::insert_chunk_row(insert, chunk, document_id));
  return {};
}

// Writes the metadata row, or overwrites its listed columns when the document already has one.
// `excluded` is SQLite's name for the row that was refused by the conflict, so the new values win.
Status upsert_metadata(Connection& db, const StoreDocumentArgs& args, const std::string& relative_path) {
  PAPYREL_TRY(Statement stmt,
              db.prepare("INSERT INTO document_metadata (document_id, file_path, title, total_pages, file_fingerprint, "
                         "file_size, file_mtime_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                         "ON CONFLICT(document_id) DO UPDATE SET file_path = excluded.file_path, "
                         "title = excluded.title, total_pages = excluded.total_pages, "
                         "file_fingerprint = excluded.file_fingerprint, file_size = excluded.file_size, "
                         "file_mtime_ms = excluded.file_mtime_ms"));
  PAPYREL_CHECK(stmt.bind_text(1, args.document_id));
  PAPYREL_CHECK(stmt.bind_text(2, relative_path));
  PAPYREL_CHECK(stmt.bind_optional_text(3, args.title));
  // An absent page count is written as NULL, also over a number stored earlier; an update does not
  // keep the old count.
  PAPYREL_CHECK(args.total_pages ? stmt.bind_int64(4, *args.total_pages) : stmt.bind_null(4));
  PAPYREL_CHECK(stmt.bind_text(5, args.identity.file_fingerprint));
  PAPYREL_CHECK(stmt.bind_int64(6, clamp_to_i64(args.identity.file_size)));
  PAPYREL_CHECK(stmt.bind_int64(7, clamp_to_i64(args.identity.file_mtime_ms)));
  return stmt.run();
}

// The body of store_document_atomic after "BEGIN IMMEDIATE"; the caller rolls back on failure.
Status store_in_transaction(Connection& db, const StoreDocumentArgs& args, const std::string& relative_path) {
  const std::string root(args.library_root);
  // The old chunks and text go first, so storing a document again replaces it: going from 10
  // chunks to 4 leaves 4 rows, not 14. The metadata needs no such delete because upsert_metadata
  // overwrites it.
  if (auto st = run_with_text(db, "DELETE FROM vector_chunks WHERE document_id = ?1", {args.document_id}); !st) {
    return Errf("atomic document clear chunks: {}", st.error());
  }
  if (auto st = run_with_text(db, "DELETE FROM document_full_text WHERE document_id = ?1", {args.document_id}); !st) {
    return Errf("atomic document clear full text: {}", st.error());
  }
  if (auto st = insert_chunk_rows(db, args.document_id, args.chunks); !st) {
    return Errf("atomic document insert chunk: {}", st.error());
  }
  if (auto st = run_with_text(db, "INSERT INTO document_full_text (document_id, full_text) VALUES (?1, ?2)",
                              {args.document_id, args.full_text});
      !st) {
    return Errf("atomic document insert full text: {}", st.error());
  }
  if (auto st = upsert_metadata(db, args, relative_path); !st) {
    return Errf("atomic document insert metadata: {}", st.error());
  }
  // Committed together with the path that was derived from this root, so a reader finds both or
  // neither.
  if (auto st = run_with_text(db, "INSERT OR REPLACE INTO library_kv (key, value) VALUES ('library_root', ?1)", {root});
      !st) {
    return Errf("atomic document store library root: {}", st.error());
  }
  // Part of the same transaction, so the new generation becomes visible exactly when the new rows
  // do, and a rollback takes back both.
  if (auto generation = bump_index_generation(db); !generation) return Err(generation.error());
  return {};
}

}  // namespace

// Stores a document in two stages: the library root is brought up to date first, then the rows are
// replaced in one transaction. Storing the same id again replaces what was there. After an error
// the document's earlier rows are still in place.
Status store_document_atomic(const StoreDocumentArgs& args) {
  PAPYREL_CHECK(ensure_schema(args.db_path));
  PAPYREL_TRY(std::string relative_path, stored_document_path(args.library_root, args.file_path));
  // A root other than the recorded one is recorded first, as a change of its own that re-bases
  // the other documents with the library's files; this document is then stored under it.
  if (get_library_root(args.db_path) != std::optional<std::string>(args.library_root)) {
    // Also reached when no root is recorded or it cannot be read, since get_library_root gives
    // nothing in both cases. The call commits on a connection of its own, so a new root stays even
    // if storing the document fails later. It has to end before BEGIN IMMEDIATE below, as SQLite
    // admits one writer at a time.
    if (auto st = set_library_root(args.db_path, args.library_root, args.library_name); !st)
      return Errf("atomic document store library root: {}", st.error());
  }
  auto db = open_db(args.db_path);
  if (!db) return Errf("atomic document open: {}", db.error());
  // IMMEDIATE takes the write lock at the start, so a conflict with another writer shows here and
  // not halfway through the deletes and inserts.
  if (auto st = db->exec("BEGIN IMMEDIATE"); !st) return Errf("atomic document begin: {}", st.error());
  if (auto st = store_in_transaction(*db, args, relative_path); !st) {
    db->rollback_quietly();
    return st;
  }
  if (auto st = db->exec("COMMIT"); !st) {
    // A COMMIT that fails, for example because the database is busy, can leave the transaction
    // open, so it is ended explicitly.
    db->rollback_quietly();
    return Errf("atomic document commit: {}", st.error());
  }
  return {};
}

namespace {

// Removes the rows of one document and returns the resolved path of its file. The result is empty
// when chunks existed without a metadata row, which still counts as a successful deletion. The
// caller owns the transaction and rolls back on an error.
Result<std::optional<std::string>> delete_in_transaction(Connection& db, std::string_view document_id) {
  std::int64_t chunk_count = 0;
  if (auto count = db.prepare("SELECT COUNT(*) FROM vector_chunks WHERE document_id = ?1")) {
    if (count->bind_text(1, document_id)) {
      if (auto row = count->step(); row && *row) chunk_count = count->column_int64(0);
    }
  }

  std::optional<std::string> stored_path;
  {
    // Read before the deletes, because the metadata row that holds the path is removed further
    // down.
    auto stmt = db.prepare("SELECT file_path FROM document_metadata WHERE document_id = ?1");
    // Each step runs only if the one before it succeeded, and otherwise passes its error along.
    // The statement is thus never used when preparing it failed, and the first error is the one
    // reported.
    Status st = stmt ? stmt->bind_text(1, document_id) : Status(Err(stmt.error()));
    Result<bool> row = st ? stmt->step() : Result<bool>(Err(st.error()));
    if (!row) return Errf("Query metadata: {}", row.error());
    if (*row) stored_path = std::string(stmt->column_text(0));
  }
  std::optional<std::string> root;
  {
    // Read through the same connection, inside the transaction, so root and stored path belong to
    // the same state of the store. Unlike get_library_root, a failed read is an error here and not
    // a missing root.
    auto stmt = db.prepare("SELECT value FROM library_kv WHERE key = 'library_root'");
    Result<bool> row = stmt ? stmt->step() : Result<bool>(Err(stmt.error()));
    if (!row) return Errf("Query library root: {}", row.error());
    if (*row) root = std::string(stmt->column_text(0));
  }
  // One chunk or a metadata row is enough for the document to count as present, so 12 chunks left
  // without metadata can still be deleted.
  if (!stored_path && chunk_count == 0) return Err("Document not found in this library");

  std::optional<std::string> result;
  if (stored_path) result = resolve_library_file_path(root, *stored_path);
  if (auto st = run_with_text(db, "DELETE FROM vector_chunks WHERE document_id = ?1", {document_id}); !st) {
    return Errf("Delete chunks: {}", st.error());
  }
  if (auto st = run_with_text(db, "DELETE FROM document_full_text WHERE document_id = ?1", {document_id}); !st) {
    return Errf("Delete full text: {}", st.error());
  }
  if (auto st = run_with_text(db, "DELETE FROM document_metadata WHERE document_id = ?1", {document_id}); !st) {
    return Errf("Delete metadata: {}", st.error());
  }
  if (auto generation = bump_index_generation(db); !generation) return Err(generation.error());
  return result;
}

}  // namespace

// Deletes the rows in one immediate transaction and hands back the path only after COMMIT
// succeeded, so a caller that receives a path knows the rows are gone.
Result<std::optional<std::string>> delete_indexed_document(const fs::path& db_path, std::string_view document_id) {
  PAPYREL_CHECK(ensure_schema(db_path));
  auto db = open_db(db_path);
  if (!db) return Errf("Failed to open database: {}", db.error());
  if (auto st = db->exec("BEGIN IMMEDIATE"); !st) return Errf("Delete document begin: {}", st.error());
  auto result = delete_in_transaction(*db, document_id);
  if (!result) {
    db->rollback_quietly();
    return result;
  }
  if (auto st = db->exec("COMMIT"); !st) {
    db->rollback_quietly();
    return Errf("Delete document commit: {}", st.error());
  }
  return result;
}

// Reads one metadata row without running the schema step. No store path and no matching row both
// give an empty success; a store that cannot be opened is an error.
Result<std::optional<DocumentMetadata>> get_document_metadata(const StorePath& db_path, std::string_view document_id) {
  if (!db_path) return std::optional<DocumentMetadata>{};
  auto db = open_db_for_reading(*db_path);
  if (!db) return Errf("Failed to open database: {}", db.error());
  auto stmt = db->prepare("SELECT file_path, title, total_pages FROM document_metadata WHERE document_id = ?1");
  if (!stmt) return Errf("Failed to prepare statement: {}", stmt.error());
  Status st = stmt->bind_text(1, document_id);
  Result<bool> row = st ? stmt->step() : Result<bool>(Err(st.error()));
  if (!row) return Errf("Failed to query document metadata: {}", row.error());
  if (!*row) return std::optional<DocumentMetadata>{};

  // Refers to `stmt` by reference, so it can be used only while the statement still stands on its
  // row, before it is replaced below.
  auto bad_column = [&](int column) {
    return Errf("Failed to query document metadata: Invalid column type {} at index: {}, name: {}",
                sqlite_type_name(stmt->column_type(column)), column, stmt->column_name(column));
  };
  // SQLite columns can hold a value of another type than declared, and its getters convert
  // silently: the text "12abc" would read as the integer 12. The types are therefore checked
  // before reading. The path must be text, while title and page count may also be NULL and then
  // stay unset.
  if (stmt->column_type(0) != SQLITE_TEXT) return bad_column(0);
  // Copied, because the column's text belongs to the statement, which is gone before the path is
  // resolved.
  std::string stored(stmt->column_text(0));
  DocumentMetadata meta;
  if (stmt->column_type(1) == SQLITE_TEXT) {
    meta.title = std::string(stmt->column_text(1));
  } else if (stmt->column_type(1) != SQLITE_NULL) {
    return bad_column(1);
  }
  if (stmt->column_type(2) == SQLITE_INTEGER) {
    std::int64_t pages = stmt->column_int64(2);
    // 4294967295 is the largest 32-bit unsigned value. Without this check the cast would turn
    // 4294967296 into 0 and -1 into 4294967295.
    if (pages < 0 || pages > 4294967295LL) {
      return Errf("Failed to query document metadata: Integral value {} out of range at index: 2, name: total_pages",
                  pages);
    }
    meta.total_pages = static_cast<std::uint32_t>(pages);
  } else if (stmt->column_type(2) != SQLITE_NULL) {
    return bad_column(2);
  }
  // The statement is dropped before its connection is closed, and both before get_library_root
  // opens a connection of its own.
  stmt = Statement();
  db->close();
  meta.file_path = resolve_library_file_path(get_library_root(db_path), stored);
  return std::optional<DocumentMetadata>(std::move(meta));
}

// Opens the store for reading and leaves the query to the overload below, which callers with an
// open connection can use directly.
Result<std::optional<std::string>> get_document_full_text(const StorePath& db_path, std::string_view document_id) {
  if (!db_path) return std::optional<std::string>{};
  auto db = open_db_for_reading(*db_path);
  if (!db) return Errf("get_document_full_text: {}", db.error());
  return get_document_full_text(*db, document_id);
}

Result<std::optional<std::string>> get_document_full_text(Connection& db, std::string_view document_id) {
  auto stmt = db.prepare("SELECT full_text FROM document_full_text WHERE document_id = ?1");
  if (!stmt) return Errf("get_document_full_text: {}", stmt.error());
  Status st = stmt->bind_text(1, document_id);
  Result<bool> row = st ? stmt->step() : Result<bool>(Err(st.error()));
  if (!row) return Errf("get_document_full_text: {}", row.error());
  // No row gives an empty optional, whereas a stored empty text gives a present, empty string.
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(stmt->column_text(0)));
}

}  // namespace papyrel::store
