// How the paper-library commands reach a library's store by name: find and open it (with the
// older `vector_db.sqlite` for "default"), read its stored root folder and list its indexed
// files. Nothing is cached; every call resolves the store afresh and closes what it opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"
#include "utils/sqlite.h"

namespace papyrel::library {

namespace fs = std::filesystem;

// An open store and the file that was opened. Dropping it closes the connection.
struct LibraryStore {
  utils::Connection db;
  fs::path path;
};

// The library's store opened for writing, or none when a library other than "default" has no
// store file (a line on standard error says so). "default" falls back to the older store file and
// is created when missing. Runs the one-time relative-path migration (and finishes a root change
// cut short) before it opens. Errors: "App data directory not set", "Failed to open database: {}",
// the migration's.
Result<std::optional<LibraryStore>> open_library_vector_db(std::string_view library_name);

// The library's store opened for reading (store::open_db_for_reading), or none when it has no
// store file ("default" included: a read creates nothing). Nothing is written: an older store is
// read with the paths it holds, and the only write it may make is to finish a root change cut
// short (best effort; LibraryFilesRebase). Errors: the name check's, "App data directory not set",
// "Failed to open database: {}" for a store that cannot be opened or read.
Result<std::optional<LibraryStore>> open_library_store_for_reading(std::string_view library_name);

// The library's store file, found and read as open_library_store_for_reading does; none without
// a store.
Result<std::optional<fs::path>> resolve_vector_sqlite_path_for_library(std::string_view library_name);

// The store's `library_root` as stored; none without a store or root.
Result<std::optional<std::string>> resolve_library_root_for_library(std::string_view library_name);
// The same on an open store.
Result<std::optional<std::string>> read_library_root(utils::Connection& db);

// The distinct stored document paths, resolved against the library root (no de-duplication after
// resolution). A missing store or table gives an empty list; a store that cannot be read, its error.
Result<std::vector<std::string>> list_indexed_file_paths(std::string_view library_name);

// The store file for a library name before any open: the registered path, else
// `vector_db_<name>.sqlite`, with the legacy file for "default" when neither exists.
fs::path resolve_store_file(const fs::path& app_data_dir, std::string_view library_name);

// Store helpers for single-value queries; a failing statement gives an error.
Result<std::int64_t> query_single_int(utils::Connection& db, std::string_view sql);
// "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=..." above 0; a store that
// cannot be read is its error, never a missing table.
Result<bool> store_has_table(utils::Connection& db, std::string_view table);

// Text in double quotes with backslashes doubled and quotes escaped, as diagnostics print paths.
std::string quoted_for_log(std::string_view text);

// The app data folder's store file names.
fs::path named_store_file(const fs::path& app_data_dir, std::string_view library_name);
fs::path legacy_store_file(const fs::path& app_data_dir);

// True for the one name that owns the legacy store: exactly "default".
inline bool is_default_library(std::string_view name) { return name == "default"; }

// Runs a blocking job on the blocking pool and waits; a fault inside the job becomes
// "{command} join: {what}" (or the given text in place of "{command} join").
template <class F>
auto run_blocking_joined(std::string_view join_prefix, F&& job) -> decltype(job());

}  // namespace papyrel::library

#include "library/common_inl.h"
