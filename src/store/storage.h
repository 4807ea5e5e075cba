// The library store: one SQLite file per library holding its chunks with their embeddings, one
// metadata and one full-text row per document, and the `library_kv` settings table.
//
// There is no connection pool: every operation opens its own connection with `open_db` (the one
// opener of library stores: WAL journal, 5000 ms busy time-out, foreign keys on), does its work
// and closes it. Operations that write first run `ensure_schema`, which is cheap on a current
// store. A store path may be absent (a library held only in memory); each operation says what it
// does then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"
#include "store/chunk_cache.h"
#include "utils/sqlite.h"
#include "store/vector_chunk.h"

namespace papyrel::store {

using StorePath = std::optional<std::filesystem::path>;

// ---- store file, schema and connections ----------------------------------------------------

// Creates the store when missing and brings its schema up to date (old stores gain the columns
// added since). Absent path: success, no file. The one call that creates a store file: creating a
// library, an import and the writes that run it first. A new store is made whole beside its place
// and put there only then, so a creation that fails (a full disk) leaves no file. A file there that
// holds no library (cut to zero bytes, a database of something else) is an error, as for readers:
// it is not given a library's tables.
Status ensure_schema(const StorePath& db_path);

// One connection to a store that exists, with the store's settings, or SQLite's error text
// (callers word it). A missing store is `ErrorCode::not_found` and is not created: a load, a search
// or a settings read running beside a deletion must not bring back the file it just removed.
Result<Connection> open_db(const StorePath& db_path);
Result<Connection> open_db(const std::filesystem::path& db_path);

// A connection that only reads an existing store (`ErrorCode::not_found` when there is none). It
// writes nothing, not even the checkpoint a closing writer makes, so a read answers on a full disk;
// where SQLite cannot keep its shared-memory file beside the store (a folder the program may not
// write, a disk without room for it) and no write-ahead log is pending, the store is read as the
// file stands. SQLite's error text otherwise ("file is not a database", ...), read at the open;
// a file that holds no library is "the store file is empty (0 bytes) and holds no library" or
// "the file holds no library (no vector_chunks table)".
Result<Connection> open_db_for_reading(const std::filesystem::path& db_path);

// open_db_for_reading for a store whose readers select every column of the current schema: an
// older store that lacks one is brought up to date first (ensure_existing_schema: a write it
// makes once), a current store is only read.
Result<Connection> open_current_db_for_reading(const std::filesystem::path& db_path);

// Brings an existing store's schema up to date as `ensure_schema` does; creates nothing (a missing
// store is `ErrorCode::not_found`, a file that holds no library an error).
Status ensure_existing_schema(const std::filesystem::path& db_path);

// Empties the cache, then deletes every row of the four tables and drops the search subsystem's
// candidate table. The cache is emptied even when clearing the store then fails.
Status clear_database(const StorePath& db_path, ChunkCache& cache);

struct FullTextStats {
  std::int64_t rows = 0;
  std::int64_t chars = 0;  // sum of the texts' lengths in characters
};
Result<FullTextStats> full_text_stats(Connection& db);

// ---- chunk rows ---------------------------------------------------------------------------

// Stores a batch in one transaction ("INSERT OR REPLACE" by id) and bumps the index generation
// when the batch is not empty. With `write_to_memory_index` the chunks then go into the cache as
// well, but only when the cache mirrors the store already (loaded); a cache that was never loaded
// stays empty so that the next load reads every row. Without a store path the chunks go into the
// cache only, and `write_to_memory_index` off is an error.
Status insert_chunks(const StorePath& db_path, ChunkCache& cache, std::vector<VectorChunk> chunks,
                     bool write_to_memory_index);

struct ScoredChunk {
  float score = 0.0f;
  VectorChunk chunk;
};


// ---- settings (`library_kv`) and document ids ---------------------------------------------

inline constexpr std::string_view kFolderImportInProgressKey = "folder_import_in_progress";
inline constexpr std::string_view kImportDocumentIdPrefixKey = "import_document_id_prefix";
inline constexpr std::string_view kLibraryRootKey = "library_root";
inline constexpr std::string_view kPathsRelativeKey = "paths_relative_v1";
inline constexpr std::string_view kNextDocumentSuffixKey = "next_document_suffix";
inline constexpr std::string_view kIndexGenerationKey = "index_generation";
// The names of the library's files that a root change still has to rename (LibraryFilesRebase).
inline constexpr std::string_view kLibraryFilesRebaseKey = "library_files_rebase";
// A random id the store carries from its creation (a store from before ids gets one at its next
// schema step, i.e. its next write); clearing the store gives it a new one.
inline constexpr std::string_view kLibraryIdKey = "library_id";

// What tells this store from another one that took its place at the same path (the library
// deleted and made again, or cleared, by another process): "id:" and the store's library id, or,
// for a store from before ids not written since, "file:" and the file's device and inode. Read on
// the caller's connection (a reader's will do); the index generation is no identity, a new store
// counts up the same numbers. Errors: the store's text, or the file's stat.
Result<std::string> read_store_identity(Connection& db, const std::filesystem::path& db_path);
// Writes a library id when the store has none; a store that has one keeps it. The caller's
// connection, with `library_kv` in place.
Status ensure_library_id(Connection& db);
// Replaces the library id by a new one, inside the caller's transaction.
Status renew_library_id(Connection& db);

Result<std::optional<std::string>> get_library_kv(const StorePath& db_path, std::string_view key);
// The value under `key` on a connection the caller holds (a reader's): none when the store has no
// settings table or no such row; a store that cannot be read is its error.
Result<std::optional<std::string>> read_library_kv(Connection& db, std::string_view key);
Status set_library_kv(const StorePath& db_path, std::string_view key, std::string_view value);
// A change of an earlier recorded root re-bases the stored document paths and the names in the
// library's info.json and failed_import_pdfs.json, so that every earlier document keeps naming its
// file, as one change (LibraryFilesRebase, library_paths.h): a file that cannot be written fails
// it with the store untouched ("set library_root: Write info.json: {}"), and a change cut short
// after the store's commit is finished by the next finish_library_root_change or set_library_root.
Status set_library_root(const StorePath& db_path, std::string_view root, std::string_view library_name);
// Finishes a root change whose library files were not all renamed (a crash after the store's
// commit); nothing when none is pending. Writers of a library run it before they write (the
// relative-path migration does); a reader may.
Status finish_library_root_change(const StorePath& db_path, std::string_view library_name);
// Never fails: any failure reads as no root.
std::optional<std::string> get_library_root(const StorePath& db_path);

// Number of chunk rows, read without writing; 0 when the file does not exist, a store that cannot
// be read (or holds no library) is "count_vector_chunks: {}".
Result<std::uint64_t> count_vector_chunks(const std::filesystem::path& db_path);

// The next document id "<prefix>-<n>": n is above every number already used with any prefix
// followed by "-" and never handed out twice ("Document ID suffix exhausted" at the end).
Result<std::string> reserve_document_id(const std::filesystem::path& db_path, std::string_view prefix);

// On: writes "1". Off: deletes the key, retrying a few times while the store is locked.
Status set_folder_import_in_progress(const StorePath& db_path, bool in_progress);

// Raises the store's `index_generation` by one on the caller's connection, inside the caller's
// transaction (it neither begins nor commits). Returns the new generation.
Result<std::uint64_t> bump_index_generation(Connection& db);

// ---- documents ----------------------------------------------------------------------------

struct FileIdentity {
  std::string file_fingerprint;  // SHA-256 of the file's bytes, lowercase hex
  std::uint64_t file_size = 0;
  std::uint64_t file_mtime_ms = 0;
};

struct StoreDocumentArgs {
  std::filesystem::path db_path;
  std::string library_name;  // whose files are re-based when the root changes; empty: rows only
  std::string library_root;
  std::string document_id;
  std::string file_path;
  std::optional<std::string> title;
  std::optional<std::uint32_t> total_pages;
  FileIdentity identity;
  std::vector<VectorChunk> chunks;  // stored in order under `document_id`
  std::string full_text;
};

// Replaces whatever the store holds under the document id with the given chunks, full text and
// metadata (the file path in its stored form, stored_document_path: relative inside the library
// root, else absolute) and bumps the index generation, all in one
// immediate transaction: on failure the earlier version stays whole. A library root other than
// the recorded one is first recorded through `set_library_root` (a change of its own).
Status store_document_atomic(const StoreDocumentArgs& args);

// Removes the document's rows in one transaction. Returns its file path resolved against the
// library root, or nothing when it had chunk rows but no metadata row.
Result<std::optional<std::string>> delete_indexed_document(const std::filesystem::path& db_path,
                                                           std::string_view document_id);

struct DocumentMetadata {
  std::string file_path;  // resolved against the library root
  std::optional<std::string> title;
  std::optional<std::uint32_t> total_pages;
};
Result<std::optional<DocumentMetadata>> get_document_metadata(const StorePath& db_path, std::string_view document_id);
Result<std::optional<std::string>> get_document_full_text(const StorePath& db_path, std::string_view document_id);
// The same over a connection the caller keeps open (to read several documents' texts).
Result<std::optional<std::string>> get_document_full_text(Connection& db, std::string_view document_id);

}  // namespace papyrel::store
