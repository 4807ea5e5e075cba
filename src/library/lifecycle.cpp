/*
 * Gives the library manager's operations the shape of commands, adding name checks and, for the
 * listing of names on disk and the selection query, a move to the blocking pool. The other
 * commands call the manager on the caller's thread. State is kept by the manager, not here.
 */
#include "library/lifecycle.h"

#include <chrono>
#include <exception>
#include <mutex>

#include "store/library_paths.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/files.h"
#include "utils/task_pool.h"
#include "utils/text.h"

namespace papyrel::library {

namespace {

// Runs `job` on the blocking pool; a fault inside it becomes "<label>: <cause>".
template <class F>
auto join_blocking(std::string_view label, F job) -> std::invoke_result_t<F> {
  return utils::run_blocking_or_err(label, std::move(job));
}

}  // namespace

Result<std::vector<std::string>> list_paper_libraries_command() {
  return join_blocking("list_paper_libraries join", [] { return store::list_library_names(); });
}

Result<std::vector<std::string>> list_registered_paper_libraries_command() {
  return store::list_registered_library_names();
}

Status create_paper_library_command(std::string library_name) {
  // Refused here, before the manager is asked to make anything for a name of only whitespace.
  if (utils::is_blank(library_name)) return Err("Library name cannot be empty");
  return store::ensure_library(library_name);
}

Result<std::vector<std::string>> get_selected_paper_libraries_command() {
  return join_blocking("get_selected_paper_libraries join", [] { return store::get_selected_paper_libraries(); });
}

Status set_selected_paper_libraries_command(std::vector<std::string> libraries) {
  return store::set_selected_paper_libraries(std::move(libraries));
}

Result<bool> has_library_data_command(std::string library_name) {
  // An unusable name is thus an error, not the answer "no data".
  PAPYREL_CHECK(store::check_library_name(library_name));
  // A library another process made since start-up is found on disk (and registered).
  auto handle = store::existing_library(library_name);
  if (!handle) return false;
  PAPYREL_TRY(std::uint64_t count, store::library_chunk_count(*handle));
  // Data means at least one stored chunk; a library whose store exists but holds no chunks answers
  // false.
  return count != 0;
}

}  // namespace papyrel::library
