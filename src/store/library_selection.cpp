// The selection of libraries and selected_libraries.json.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/path_lock.h"
#include "utils/text.h"
#include "store/internal.h"
#include "store/library_manager.h"
#include "store/manager_internal.h"

namespace papyrel::store {

namespace internal {

SelectionState& selection_state() {
  static SelectionState state;
  return state;
}

}  // namespace internal

bool library_selection_debug_enabled() {
  const char* value = std::getenv("PAPYREL_DEBUG_LIBRARY_SELECTION");
  if (value == nullptr) return false;
  std::string text = utils::trim(value);
  std::string lower = utils::ascii_lower(text);
  return text == "1" || lower == "true" || lower == "yes";
}

Result<std::vector<std::string>> get_selected_paper_libraries() {
  std::vector<std::string> names;
  {
    auto& selection = internal::selection_state();
    std::shared_lock lock(selection.mutex);
    names = selection.names;
  }
  // A library another window deleted since it was selected here is no longer among the selected
  // (searching the selection would fail on it); a name no command takes stays for the callers that
  // pass over such names.
  std::erase_if(names, [](const std::string& name) { return check_library_name(name) && !existing_library(name); });
  if (library_selection_debug_enabled()) {
    utils::log_stderr(fmt::format("[library_selection] get_selected_paper_libraries -> {} lib(s): {}", names.size(),
                                  internal::quoted_list(names)));
  }
  return names;
}

Status set_selected_paper_libraries(std::vector<std::string> names) {
  if (library_selection_debug_enabled()) {
    utils::log_stderr(fmt::format("[library_selection] set_selected_paper_libraries ({}): {}", names.size(),
                                  internal::quoted_list(names)));
  }
  // A library another process made since start-up can be selected like one known from the start.
  for (const auto& name : names) {
    if (!existing_library(name)) return Errf("Library '{}' does not exist", name);
  }
  {
    auto& selection = internal::selection_state();
    std::unique_lock lock(selection.mutex);
    selection.names = names;
  }
  return save_selected_libraries(names);
}

namespace {

Result<std::filesystem::path> selection_file() {
  PAPYREL_TRY(std::filesystem::path app_data, utils::get_app_data_dir());
  return app_data / "selected_libraries.json";
}

// The names a saved selection holds; none when the file is missing or is not an array of names.
std::optional<std::vector<std::string>> read_saved_selection(const std::filesystem::path& file) {
  auto text = utils::read_file(file);
  if (!text) return std::nullopt;
  auto parsed = utils::parse_json(*text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& v : *parsed) {
    if (!v.is_string()) return std::nullopt;
    names.push_back(v.get<std::string>());
  }
  return names;
}

Status write_selection(const std::filesystem::path& file, const std::vector<std::string>& names) {
  std::string text = utils::to_pretty_json(nlohmann::json(names));
  if (auto st = utils::write_file_atomic(file, text); !st) return Errf("Write selected libraries: {}", st.error());
  return {};
}

}  // namespace

Status save_selected_libraries(const std::vector<std::string>& names) {
  PAPYREL_TRY(auto file, selection_file());
  auto guard = utils::lock_path_for_update(file);
  if (!guard) return Errf("Write selected libraries: {}", guard.error());
  return write_selection(file, names);
}

Status unselect_saved_libraries(const std::function<bool(const std::string&)>& drop,
                                const std::vector<std::string>& fallback) {
  PAPYREL_TRY(auto file, selection_file());
  auto guard = utils::lock_path_for_update(file);
  if (!guard) return Errf("Write selected libraries: {}", guard.error());
  std::vector<std::string> names = read_saved_selection(file).value_or(fallback);
  std::erase_if(names, drop);
  return write_selection(file, names);
}

Result<std::vector<std::string>> list_registered_library_names() {
  std::vector<std::string> names;
  {
    auto& manager = library_manager();
    std::shared_lock lock(manager.mutex);
    for (const auto& [name, handle] : manager.libraries)
      if (internal::registered_library_present(handle)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace papyrel::store
