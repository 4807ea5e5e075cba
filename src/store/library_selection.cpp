// The selection of libraries and selected_libraries.json.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/files.h"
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
  auto& selection = internal::selection_state();
  std::shared_lock lock(selection.mutex);
  std::vector<std::string> names = selection.names;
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

Status save_selected_libraries(const std::vector<std::string>& names) {
  PAPYREL_TRY(std::filesystem::path app_data, utils::get_app_data_dir());
  std::string text = utils::to_pretty_json(nlohmann::json(names));
  if (auto st = utils::write_file_atomic(app_data / "selected_libraries.json", text); !st) {
    return Errf("Write selected libraries: {}", st.error());
  }
  return {};
}

Result<std::vector<std::string>> list_registered_library_names() {
  std::vector<std::string> names;
  {
    auto& manager = library_manager();
    std::shared_lock lock(manager.mutex);
    names = collect_library_names(manager);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace papyrel::store
