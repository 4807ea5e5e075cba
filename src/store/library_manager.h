// The process-wide state of the library database: the registry of libraries (`LibraryManager`,
// name -> `LibraryHandle`), the libraries deleted in this run, the selection of libraries, the
// life cycle of libraries (start-up registration, creation, listing, deletion), each library's
// chunk cache with its disk-only and import modes, and the clearing of stale import flags.
//
// Lock order: the manager's lock before the deleted set's and before the selection's. The
// standard locks used here cannot be left broken by a failing holder, so "Lock error: {}" is
// never produced.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"
#include "store/chunk_cache.h"
#include "store/library_paths.h"
#include "store/storage.h"

namespace papyrel::store {

// One library. Copies share the chunk cache and both flags: what one copy changes there, every
// copy sees. Building a handle opens no file; the cache is filled by the first ensure_loaded.
struct LibraryHandle {
  StorePath db_path;  // vector_db_<name>.sqlite (or vector_db.sqlite for "default"); absent: memory only
  std::shared_ptr<ChunkCache> cache;
  // Set: the library is served from its store file instead of the cache.
  std::shared_ptr<std::atomic<bool>> disk_only;
  // Set between begin_import and finish_import.
  std::shared_ptr<std::atomic<bool>> import_active;

  bool is_disk_only() const { return disk_only->load(); }
  bool is_import_active() const { return import_active->load(); }
};

LibraryHandle new_library_handle(std::filesystem::path db_path);
LibraryHandle empty_library_handle();

struct LibraryManager {
  // Callers outside the library database take this lock themselves (shared for look-ups).
  mutable std::shared_mutex mutex;
  // Keys are names exactly as registered (letter case counts, no trimming).
  std::unordered_map<std::string, LibraryHandle> libraries;
};

LibraryManager& library_manager();

// Every registered name, in the map's order; the caller holds the manager's lock.
std::vector<std::string> collect_library_names(const LibraryManager& manager);

// A copy of the handle registered under exactly `name`, or nothing.
std::optional<LibraryHandle> find_library(std::string_view name);

// The handle of a library that exists: registered with a store file that is there (or a library
// held in memory only), else a store file in the app-data folder that another process made since
// start-up (a second window), which is registered now as start-up would have done. None for a name
// check_library_name refuses or a library that exists nowhere.
std::optional<LibraryHandle> existing_library(std::string_view name);

// The library "default" as existing_library finds it, or an unregistered path-less handle.
LibraryHandle default_library();

// The store path registered under exactly `name` (no normalisation), or nothing.
StorePath library_db_path(std::string_view name);

// The libraries deleted in this run (by normalised name); long-running work checks this before
// it writes into a library. Cleared for a name when ensure_library registers it again.
bool is_library_deleted(std::string_view name);
void mark_library_deleted(std::string_view name);

// ---- life cycle ---------------------------------------------------------------------------

// Start-up: records the app data folder (the parent of `legacy_db_path`, the older store file
// vector_db.sqlite), registers every store file found there without opening it, and restores
// the selection (or selects every library when none was saved).
Status init_vector_db(const std::filesystem::path& legacy_db_path);

// Creates the library's store with its schema and registers it; nothing when already registered.
// The name must pass check_library_name (library_paths.h).
Status ensure_library(std::string_view name);

// Registered names and names of the store files in the app data folder, sorted, no duplicates.
Result<std::vector<std::string>> list_library_names();

struct DeleteLibraryResult {
  bool removed_from_manager = false;
  std::vector<std::string> deleted_paths;  // in the order of deletion
};
void to_json(nlohmann::ordered_json& j, const DeleteLibraryResult& result);

// Marks the library deleted, unregisters and unselects it, removes its store files (with their
// "-wal"/"-shm" companions), its data folder and its older abstracts file, and saves the
// selection. Blocks while store files resist removal: run it on the blocking pool.
// Nothing happens while an import writes into the library (import_lock.h): the deletion is
// refused (busy), unless `stop_import_wait` is above zero and the import runs in this process,
// which is then asked to stop and waited for that long. A name check_library_name refuses is
// refused before anything is touched.
Result<DeleteLibraryResult> delete_library(std::string_view name,
                                           std::chrono::milliseconds stop_import_wait = std::chrono::milliseconds(0));

// ---- chunk cache and import mode ----------------------------------------------------------

// The in-memory limit: PAPYREL_VECTOR_CHUNKS_MEMORY_MAX (an unsigned decimal, optional "+"),
// 50000 when unset, invalid or 0. A store with more chunks is served from disk.
std::uint64_t vector_chunks_memory_max();

// Decides, before a library is searched or counted, whether its chunks are loaded into the
// cache or it is served from disk; afterwards callers read is_disk_only().
Status ensure_loaded(const LibraryHandle& handle);

// Reads every chunk row into `cache`, replacing its content. A row that cannot be read is
// skipped with a line on standard error; a failure of the store while reading fails the load and
// leaves the cache as it was.
Status load_from_db(const LibraryHandle& handle, ChunkCache& cache);

// Import mode: the cache is emptied and the library is served from disk until finish_import,
// which empties the cache again, decides disk-only from the new count and bumps the index
// generation. The import-active flag is cleared whatever finish_import's result.
Status begin_import(const LibraryHandle& handle);
Status finish_import(const LibraryHandle& handle);

Status remove_document_chunks_from_memory(const LibraryHandle& handle, std::string_view document_id);

// The number of chunks: counted in the store when disk-only, else the loaded cache's size.
Result<std::uint64_t> library_chunk_count(const LibraryHandle& handle);

StorePath handle_db_path(const LibraryHandle& handle);

// ---- selection ----------------------------------------------------------------------------

Result<std::vector<std::string>> get_selected_paper_libraries();
// Every name must be registered exactly ("Library '{}' does not exist"); then the list replaces
// the selection (order and repeats kept) and is saved to selected_libraries.json.
Status set_selected_paper_libraries(std::vector<std::string> names);
// Writes selected_libraries.json (pretty JSON array, no final line break) atomically, under the
// file's update lock (utils/path_lock.h), which every window's writers of it take.
Status save_selected_libraries(const std::vector<std::string>& names);
// Removes the names `drop` accepts from the saved selection as it stands now (another window may
// have saved its own since this process read it), or from `fallback` when the file is missing or
// is not an array of names, and writes the rest.
Status unselect_saved_libraries(const std::function<bool(const std::string&)>& drop,
                                const std::vector<std::string>& fallback);
// Registered names sorted by their bytes.
Result<std::vector<std::string>> list_registered_library_names();
// PAPYREL_DEBUG_LIBRARY_SELECTION trimmed is "1", or "true"/"yes" in any case.
bool library_selection_debug_enabled();

// ---- stale import flags -------------------------------------------------------------------

// Clears a `folder_import_in_progress` of "1" left by a run that ended during a folder import.
Status clear_stale_folder_import_flag(std::string_view library_name);
Status clear_all_stale_folder_import_flags();

// Forgets every registered library, the deleted set, the selection and the reported disk-only
// paths (tests that run several start-ups in one process).
void reset_library_state_for_tests();

}  // namespace papyrel::store
