// The registry of libraries, handles and the set of libraries deleted in this run.
#include "store/library_manager.h"

#include <mutex>
#include <unordered_set>

#include "store/manager_internal.h"

namespace papyrel::store {

namespace fs = std::filesystem;

namespace {

// Names are normalised when added, looked up and erased, so different spellings of one library
// meet in a single entry. Use the set only under its mutex.
struct DeletedLibraries {
  std::shared_mutex mutex;
  std::unordered_set<std::string> names;
};

DeletedLibraries& deleted_libraries() {
  static DeletedLibraries set;
  return set;
}

}  // namespace

// Adds the path to an otherwise empty handle; whether the file exists is not checked here.
LibraryHandle new_library_handle(fs::path db_path) {
  LibraryHandle handle = empty_library_handle();
  handle.db_path = std::move(db_path);
  return handle;
}

// Allocates the cache and both flags, which the handle's accessors dereference without a null
// check. A plain LibraryHandle{} would hold null pointers, so build handles through here.
LibraryHandle empty_library_handle() {
  LibraryHandle handle;
  handle.cache = std::make_shared<ChunkCache>();
  handle.disk_only = std::make_shared<std::atomic<bool>>(false);
  handle.import_active = std::make_shared<std::atomic<bool>>(false);
  return handle;
}

LibraryManager& library_manager() {
  static LibraryManager manager;
  return manager;
}

std::vector<std::string> collect_library_names(const LibraryManager& manager) {
  std::vector<std::string> names;
  names.reserve(manager.libraries.size());
  for (const auto& entry : manager.libraries) names.push_back(entry.first);
  return names;
}

// The copy is made under the lock and stays usable after the entry is erased. The disk is not
// consulted, so the store may be gone; existing_library checks that.
std::optional<LibraryHandle> find_library(std::string_view name) {
  auto& manager = library_manager();
  std::shared_lock lock(manager.mutex);
  auto it = manager.libraries.find(std::string(name));
  if (it == manager.libraries.end()) return std::nullopt;
  return it->second;
}

// The second look-up returns a registered "default" even when its store file is missing. The last
// resort is a new handle on each call, so two such results share no cache.
LibraryHandle default_library() {
  if (auto handle = existing_library("default")) return *handle;
  if (auto handle = find_library("default")) return *handle;
  return empty_library_handle();
}

// Nothing is returned both for an unknown name and for a registered library held only in memory.
StorePath library_db_path(std::string_view name) {
  if (auto handle = find_library(name)) return handle->db_path;
  return std::nullopt;
}

bool is_library_deleted(std::string_view name) {
  std::string normalized = normalize_library_name(name);
  auto& set = deleted_libraries();
  std::shared_lock lock(set.mutex);
  return set.names.count(normalized) > 0;
}

void mark_library_deleted(std::string_view name) {
  std::string normalized = normalize_library_name(name);
  auto& set = deleted_libraries();
  std::unique_lock lock(set.mutex);
  set.names.insert(std::move(normalized));
}

namespace internal {

// ensure_library and existing_library call this while holding the manager's lock, so it must not
// take that lock itself.
void unmark_library_deleted(std::string_view name) {
  auto& set = deleted_libraries();
  std::unique_lock lock(set.mutex);
  set.names.erase(normalize_library_name(name));
}

}  // namespace internal

// Each lock is released before the next is taken, so no two are held together. Handles copied
// earlier keep their caches.
void reset_library_state_for_tests() {
  {
    auto& manager = library_manager();
    std::unique_lock lock(manager.mutex);
    manager.libraries.clear();
  }
  {
    auto& set = deleted_libraries();
    std::unique_lock lock(set.mutex);
    set.names.clear();
  }
  {
    auto& selection = internal::selection_state();
    std::unique_lock lock(selection.mutex);
    selection.names.clear();
  }
  internal::forget_reported_disk_only_paths();
}

}  // namespace papyrel::store
