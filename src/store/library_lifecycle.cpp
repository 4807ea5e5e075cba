// Start-up registration, creation, listing and deletion of libraries.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/file_lock.h"
#include "utils/files.h"
#include "utils/path_lock.h"
#include "utils/text.h"
#include "store/internal.h"
#include "store/library_manager.h"
#include "store/manager_internal.h"
#include "store/import_lock.h"
#include "store/store_files.h"

namespace papyrel::store {

namespace fs = std::filesystem;
using internal::path_text;
using utils::debug_quote;

namespace {

// Both parts serve in two directions: store_path_for builds a path with them and
// library_name_of_store_file takes a name back out, so "papers" and "vector_db_papers.sqlite" map
// onto each other. Changing either part would leave existing store files unrecognised at start-up.
constexpr std::string_view kStorePrefix = "vector_db_";
constexpr std::string_view kStoreSuffix = ".sqlite";
// This name has no underscore after "vector_db", so library_name_of_store_file yields nothing for
// it. Code that scans the folder has to compare against it first and map it to "default".
constexpr std::string_view kLegacyStoreName = "vector_db.sqlite";

// The library a store file name stands for: "vector_db_<name>.sqlite" with a non-empty name.
std::optional<std::string> library_name_of_store_file(std::string_view file_name) {
  // The prefix has 10 characters and the suffix 7, so 17 or fewer leave no room for a name.
  // "vector_db_a.sqlite" has 18 and gives "a". The check also keeps the size subtractions below
  // from wrapping round.
  if (file_name.size() <= kStorePrefix.size() + kStoreSuffix.size()) return std::nullopt;
  if (file_name.substr(0, kStorePrefix.size()) != kStorePrefix) return std::nullopt;
  if (file_name.substr(file_name.size() - kStoreSuffix.size()) != kStoreSuffix) return std::nullopt;
  return std::string(file_name.substr(kStorePrefix.size(), file_name.size() - kStorePrefix.size() - kStoreSuffix.size()));
}

// File names of the folder's entries that are valid UTF-8; an unreadable folder yields nothing.
std::vector<std::string> list_entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure while stepping ends the scan quietly; the caller gets the names gathered so far
    // and cannot tell that the list is partial.
    if (ec) break;
    std::string name = it->path().filename().native();
    if (!utils::is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

// The name is inserted as it is, so callers that take it from outside run check_library_name
// first. "default" gives vector_db_default.sqlite, a different file from vector_db.sqlite, which
// is why look-up and deletion consider both for that library.
fs::path store_path_for(const fs::path& app_data, std::string_view name) {
  return app_data / (std::string(kStorePrefix) + std::string(name) + std::string(kStoreSuffix));
}

// The file system can report the entry's attributes; an entry that cannot be inspected is absent.
bool entry_present(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present.
  auto status = fs::symlink_status(p, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

}  // namespace

namespace internal {

// A handle without a path is held in memory only and counts as present. Otherwise the disk is
// asked on each call, so a registration whose store has vanished reads as absent although it is
// still in the map.
bool registered_library_present(const LibraryHandle& handle) {
  return !handle.db_path || entry_present(*handle.db_path);
}

}  // namespace internal

namespace {

// Reads the saved selection, keeps the names that are registered, and falls back to selecting
// everything. It takes the manager's lock before the selection's and holds it to the end, because
// the map is read again for the fallback.
void restore_selection() {
  auto& manager = library_manager();
  std::shared_lock manager_lock(manager.mutex);
  if (manager.libraries.empty()) return;

  std::vector<std::string> saved;
  if (auto app_data = utils::app_data_dir_if_set()) {
    if (auto text = utils::read_file(*app_data / "selected_libraries.json")) {
      // One entry that is not a string rejects the whole file: ["a", 3] restores nothing, while
      // ["a", "gone"] with only "a" registered restores ["a"].
      if (auto parsed = utils::parse_json(*text); parsed && parsed->is_array() &&
                                                  std::all_of(parsed->begin(), parsed->end(),
                                                              [](const auto& v) { return v.is_string(); })) {
        for (const auto& v : *parsed) {
          const auto& name = v.template get_ref<const std::string&>();
          if (manager.libraries.count(name) > 0) saved.push_back(name);
        }
      }
    }
  }

  auto& selection = internal::selection_state();
  std::unique_lock selection_lock(selection.mutex);
  if (!saved.empty()) {
    utils::log_stderr(fmt::format("[init_vector_db] Restored selected libraries from disk: {}", internal::quoted_list(saved)));
    selection.names = std::move(saved);
  } else if (selection.names.empty()) {
    // Reached when the file is missing or malformed, holds an empty array, or names no registered
    // library. A selection already in memory is kept; only an empty one is filled. The result is
    // not written to disk here.
    std::vector<std::string> all = collect_library_names(manager);
    utils::log_stderr(fmt::format("[init_vector_db] No libraries selected; auto-selecting all: {}", internal::quoted_list(all)));
    selection.names = std::move(all);
  }
}

}  // namespace

// The order matters: the folder is recorded first, then the given store is registered, then the
// folder is scanned, and the selection is restored last because it is filtered against the
// finished registry.
Status init_vector_db(const fs::path& legacy_db_path) {
  fs::path app_data = legacy_db_path.parent_path();
  // A bare "vector_db.sqlite" is refused because its parent is empty. "/" needs the last test, as
  // its parent is "/" again and not empty.
  if (legacy_db_path.empty() || app_data.empty() || legacy_db_path == legacy_db_path.root_path()) {
    return Err("Invalid db path");
  }
  // restore_selection reads the folder back through app_data_dir_if_set, so it has to be set
  // before that call.
  utils::set_app_data_dir(app_data);

  auto& manager = library_manager();
  std::error_code ec;
  // With an error code passed, a path that cannot be inspected counts as not found and start-up
  // goes on to the scan.
  if (!fs::exists(legacy_db_path, ec)) {
    utils::log_stderr("[init_vector_db] No old database file found, not creating default library");
  } else {
    utils::log_stderr("[init_vector_db] Found old database file, registering default library (lazy load)");
    LibraryHandle handle = new_library_handle(legacy_db_path);
    std::unique_lock lock(manager.mutex);
    // Registered before the scan, so the path given by the caller wins over other files that also
    // stand for "default". A second start-up in the same process replaces this handle, and with it
    // the cache.
    manager.libraries.insert_or_assign("default", std::move(handle));
  }

  for (const auto& file_name : list_entry_names(app_data)) {
    auto name = file_name == kLegacyStoreName ? std::optional<std::string>("default") : library_name_of_store_file(file_name);
    if (!name) continue;
    std::unique_lock lock(manager.mutex);
    // The first registration of a name stays. If "default" already points to vector_db.sqlite, a
    // vector_db_default.sqlite beside it is passed over, and a handle from an earlier start-up
    // keeps its cache.
    if (manager.libraries.count(*name) > 0) continue;
    utils::log_stderr(
        fmt::format("[init_vector_db] Found library file: {} -> library name: {} (lazy load)", file_name, *name));
    manager.libraries.emplace(*name, new_library_handle(app_data / file_name));
  }

  // No manager lock may be held here: restore_selection takes it itself, and a std::shared_mutex
  // must not be locked twice by one thread.
  restore_selection();
  return {};
}

// Checks under a shared lock, creates the store with no lock held, then registers under the
// exclusive lock. Slow file work therefore does not block look-ups in the registry.
Status ensure_library(std::string_view name) {
  PAPYREL_CHECK(check_library_name(name));
  auto& manager = library_manager();
  {
    std::shared_lock lock(manager.mutex);
    // A registration whose store another process deleted is made again, store and all.
    auto it = manager.libraries.find(std::string(name));
    if (it != manager.libraries.end() && internal::registered_library_present(it->second)) return {};
  }
  PAPYREL_TRY(fs::path app_data, utils::get_app_data_dir());
  fs::path db_path = store_path_for(app_data, name);
  // The schema comes before the registration, so a failure here leaves the registry and the
  // deleted mark as they were.
  PAPYREL_CHECK(ensure_schema(db_path));
  LibraryHandle handle = new_library_handle(db_path);
  std::unique_lock lock(manager.mutex);
  internal::unmark_library_deleted(name);
  // A stale registration may still hold this key, and emplace would keep it. Replacing it gives
  // the library a new cache and new flags; copies of the old handle no longer share state with the
  // registered one.
  manager.libraries.insert_or_assign(std::string(name), std::move(handle));
  return {};
}

// Tries the registry first and the folder second. The result is a copy that shares its cache and
// flags with the registered handle, so callers can use it after the lock is released.
std::optional<LibraryHandle> existing_library(std::string_view name) {
  if (!check_library_name(name)) return std::nullopt;
  auto registered = find_library(name);
  if (registered && internal::registered_library_present(*registered)) return registered;
  // Not registered (or its store gone from where it was registered): a store file made since
  // start-up, by another process on this app-data folder, is registered now, as start-up does.
  auto app_data = utils::app_data_dir_if_set();
  if (!app_data) return std::nullopt;
  std::vector<fs::path> candidates;
  // The older file is tried first, so when both files exist for "default" it is the one
  // registered. Only the exact spelling "default" gets this extra candidate.
  if (name == "default") candidates.push_back(*app_data / std::string(kLegacyStoreName));
  candidates.push_back(store_path_for(*app_data, name));
  for (const auto& candidate : candidates) {
    if (!utils::is_regular_file(candidate)) continue;
    auto& manager = library_manager();
    std::unique_lock lock(manager.mutex);
    auto it = manager.libraries.find(std::string(name));
    // Checked again under the exclusive lock, since another thread may have registered the same
    // file after the look-up above. Its handle is then kept, so both threads share one cache; a
    // registration with another path or none is replaced.
    if (it == manager.libraries.end() || !it->second.db_path || *it->second.db_path != candidate) {
      // The library exists again: a deletion of it in this run no longer stands.
      internal::unmark_library_deleted(name);
      it = manager.libraries.insert_or_assign(std::string(name), new_library_handle(candidate)).first;
    }
    return it->second;
  }
  return std::nullopt;
}

// Merges the registry with the folder without registering anything. The set both sorts and removes
// repeats: a registered "default" plus vector_db.sqlite and vector_db_default.sqlite gives one
// "default".
Result<std::vector<std::string>> list_library_names() {
  PAPYREL_TRY(fs::path app_data, utils::get_app_data_dir());
  std::set<std::string> names;
  {
    auto& manager = library_manager();
    std::shared_lock lock(manager.mutex);
    for (const auto& entry : manager.libraries)
      if (internal::registered_library_present(entry.second)) names.insert(entry.first);
  }
  for (const auto& file_name : list_entry_names(app_data)) {
    if (file_name == kLegacyStoreName) {
      names.insert("default");
    } else if (auto name = library_name_of_store_file(file_name)) {
      names.insert(std::move(*name));
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// nlohmann::json finds this overload by argument-dependent look-up. The ordered object keeps the
// keys in the order they are assigned here.
void to_json(nlohmann::ordered_json& j, const DeleteLibraryResult& result) {
  j = nlohmann::ordered_json::object();
  j["removed_from_manager"] = result.removed_from_manager;
  j["deleted_paths"] = result.deleted_paths;
}

// Works in phases: lock the stores, mark, unregister and unselect in memory, remove files, and
// last rewrite the saved selection. A failure after the mark returns without undoing the earlier
// phases, and the saved selection is then not rewritten.
Result<DeleteLibraryResult> delete_library(std::string_view name, std::chrono::milliseconds stop_import_wait) {
  PAPYREL_CHECK(check_library_name(name));
  PAPYREL_TRY(fs::path app_data, utils::get_app_data_dir());
  // Spellings that normalise to "default" share one registry key and one set of files. Other names
  // are used exactly as given.
  const bool is_default = normalize_library_name(name) == "default";
  const std::string lookup = is_default ? std::string("default") : std::string(name);
  // Nothing is marked or removed while an import writes into one of the stores: their import
  // locks are held from here to the end, so no import starts meanwhile either. An import waited
  // for may have registered the library meanwhile: its store is looked up again once locked.
  StorePath manager_path;
  std::vector<fs::path> candidates;
  // Declared outside the loop so that locks from earlier passes stay held. The path is the key,
  // which gives one lock per store.
  std::map<fs::path, StoreImportLock> locks;
  // Repeats until a pass finds no unlocked candidate, so there are at least two passes. For an
  // unregistered "papers", the first locks vector_db_papers.sqlite and the second finds nothing
  // new and ends. Had an import registered another path during the wait, the second would lock
  // that one and a third would follow.
  while (true) {
    manager_path = library_db_path(lookup);
    candidates.clear();
    auto add_candidate = [&](fs::path p) {
      if (std::find(candidates.begin(), candidates.end(), p) == candidates.end()) candidates.push_back(std::move(p));
    };
    // The registered path goes in first; the removal loop below relies on it being at index 0. It
    // often equals the built path, and add_candidate then keeps just one entry.
    if (manager_path) add_candidate(*manager_path);
    add_candidate(store_path_for(app_data, lookup));
    if (is_default) add_candidate(app_data / std::string(kLegacyStoreName));
    bool all_locked = true;
    for (const auto& candidate : candidates) {
      if (locks.count(candidate)) continue;
      all_locked = false;
      // A refusal or a timed-out wait leaves the function here, before anything is marked,
      // unregistered or removed.
      PAPYREL_TRY(auto lock, lock_store_against_import(candidate, name, "delete", stop_import_wait));
      locks.emplace(candidate, std::move(lock));
    }
    if (all_locked) break;
  }

  // Set before the registry entry and the files go, so running work that asks is_library_deleted
  // can learn of the deletion before its store disappears.
  mark_library_deleted(name);
  utils::log_stderr(fmt::format("[delete_library] START library_name={}", debug_quote(name)));
  if (manager_path) {
    utils::log_stderr(fmt::format("[delete_library] db_path_from_manager={}", debug_quote(path_text(*manager_path))));
  } else {
    utils::log_stderr("[delete_library] db_path_from_manager=None (library not in manager or no path)");
  }

  DeleteLibraryResult result;
  {
    auto& manager = library_manager();
    std::unique_lock lock(manager.mutex);
    result.removed_from_manager = manager.libraries.erase(lookup) > 0;
    if (!result.removed_from_manager && is_default) manager.libraries.erase(std::string(name));
  }
  utils::log_stderr(fmt::format("[delete_library] removed_from_manager={}", result.removed_from_manager));

  {
    auto& selection = internal::selection_state();
    std::unique_lock lock(selection.mutex);
    // The selection may hold another spelling of "default", so for that library entries are
    // compared in normalised form; for others only the exact name is dropped.
    std::erase_if(selection.names, [&](const std::string& entry) {
      return entry == name || (is_default && normalize_library_name(entry) == "default");
    });
  }
  utils::log_stderr("[delete_library] removed from selected_libraries");

  std::optional<std::string> manager_store_error;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const fs::path& candidate = candidates[i];
    // Must be read before the removal, which also succeeds when there was no store. Afterwards a
    // deleted store and one that was never there would look alike.
    const bool existed = entry_present(candidate);
    const std::string text = path_text(candidate);
    if (auto st = remove_db_files(candidate); st) {
      // The lock file goes only once the store is removed. at() finds an entry for each candidate
      // because the loop above ended with all of them locked.
      locks.at(candidate).remove_lock_file();
      if (existed) {
        if (std::find(result.deleted_paths.begin(), result.deleted_paths.end(), text) == result.deleted_paths.end()) {
          result.deleted_paths.push_back(text);
        }
        utils::log_stderr(fmt::format("[delete_library] OK deleted sqlite tree: {}", text));
      } else {
        utils::log_stderr(fmt::format("[delete_library] SKIP sqlite not present: {}", debug_quote(text)));
      }
    } else if (i == 0 && manager_path && candidate == *manager_path) {
      // A failure on the registered store is kept for later so that the remaining candidates are
      // still tried. Failures on the other candidates are only logged.
      manager_store_error = st.error();
    } else {
      utils::log_stderr(fmt::format("[delete_library] WARN sqlite remove failed: {} {}", debug_quote(text), st.error()));
    }
  }
  // Stops before the data folder and the abstracts file, which therefore remain when the
  // registered store could not be removed.
  if (manager_store_error) return Err(*manager_store_error);

  {
    PAPYREL_TRY(fs::path data_dir, library_data_dir(lookup));
    const std::string text = path_text(data_dir);
    if (!entry_present(data_dir)) {
      utils::log_stderr(fmt::format("[delete_library] SKIP library data dir not present: {}", debug_quote(text)));
    } else {
      std::error_code ec;
      fs::remove_all(data_dir, ec);
      if (ec) return Errf("Failed to delete library data dir {}: {}", debug_quote(text), ec.message());
      result.deleted_paths.push_back(text);
      utils::log_stderr(fmt::format("[delete_library] OK deleted library data dir: {}", text));
    }
  }

  {
    // For "papers" this is abstracts_papers.json in the app-data folder. A missing file is not an
    // error.
    const fs::path abstracts = app_data / ("abstracts_" + lookup + ".json");
    const std::string text = path_text(abstracts);
    if (!entry_present(abstracts)) {
      utils::log_stderr(fmt::format("[delete_library] SKIP legacy abstracts not present: {}", debug_quote(text)));
    } else {
      std::error_code ec;
      fs::remove(abstracts, ec);
      if (ec) return Errf("Failed to delete legacy abstracts {}: {}", debug_quote(text), ec.message());
      result.deleted_paths.push_back(text);
      utils::log_stderr(fmt::format("[delete_library] OK deleted legacy abstracts: {}", text));
    }
    // The update lock file of the abstracts file goes with it (a held one stays for its holder).
    utils::remove_lock_file_if_free(utils::update_lock_file(abstracts));
  }

  utils::log_stderr(fmt::format("[delete_library] DONE deleted_paths_count={}", result.deleted_paths.size()));
  std::vector<std::string> selection_copy;
  {
    auto& selection = internal::selection_state();
    std::shared_lock lock(selection.mutex);
    // Copied so that the selection's lock is released before the saved file is read and written.
    // The deleted name is already gone from this list, which serves only as the fallback.
    selection_copy = selection.names;
  }
  // The saved selection loses the deleted name only: another window's choice saved since this
  // process read the file stays.
  PAPYREL_CHECK(unselect_saved_libraries(
      [&](const std::string& entry) { return entry == name || (is_default && normalize_library_name(entry) == "default"); },
      selection_copy));
  return result;
}

}  // namespace papyrel::store
