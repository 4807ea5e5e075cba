/*
 * Loads the selected libraries ahead of the first search, one after the other. There are two
 * variants: one reports to stdout and is run at startup on a detached thread, the other reports to
 * the app log and passes over libraries with a folder import in progress. In both, a library that
 * is not registered or fails to load does not stop the rest; only a failure to read the selection
 * is returned as an error.
 */
#include "search/warmup.h"

#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <string>
#include <thread>

#include "utils/app_log.h"
#include "store/library_manager.h"
#include "store/search/search_log.h"
#include "store/storage.h"

namespace papyrel::search {

namespace vs = store::search;
using Clock = std::chrono::steady_clock;

namespace {

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Output to a pipe or file is usually fully buffered, so without the flush progress would show
  // up late.
  std::fflush(stdout);
}

// Hands out a copy so that the registry lock is released before the slow load begins; holding it
// would block anyone registering a library meanwhile.
std::optional<store::LibraryHandle> registered_copy(const std::string& name) {
  auto& manager = store::library_manager();
  std::shared_lock lock(manager.mutex);
  auto it = manager.libraries.find(name);
  if (it == manager.libraries.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Status warmup_libraries_sync() {
  const auto start = Clock::now();
  PAPYREL_TRY(auto names, store::get_selected_paper_libraries());
  if (names.empty()) {
    print_line("[warmup_libraries_sync] no libraries selected, skip (0ms)");
    return {};
  }
  print_line("[warmup_libraries_sync] loading libraries: " + vs::format_name_list(names));
  for (const auto& name : names) {
    const auto lib_start = Clock::now();
    auto handle = registered_copy(name);
    // A selected name with no registered library is passed over without a message.
    if (!handle) continue;
    if (auto st = store::ensure_loaded(*handle); !st) {
      print_line(fmt::format("[warmup_libraries_sync] ensure_loaded({}) failed in {}ms: {}", name,
                             vs::elapsed_ms(lib_start), st.error()));
    } else {
      print_line(fmt::format("[warmup_libraries_sync] loaded library {} in {}ms disk_only_index={}", name,
                             vs::elapsed_ms(lib_start), handle->is_disk_only() ? "true" : "false"));
    }
  }
  print_line(fmt::format("[warmup_libraries_sync] finished in {}ms total", vs::elapsed_ms(start)));
  return {};
}

Status warmup_vector_db_blocking() {
  const auto start = Clock::now();
  PAPYREL_TRY(auto names, store::get_selected_paper_libraries());
  if (names.empty()) {
    utils::append_app_log("[warmup_vector_db] no libraries selected (0ms)");
    return {};
  }
  utils::append_app_log("[warmup_vector_db] loading libraries: " + vs::format_name_list(names));
  for (const auto& name : names) {
    auto path = store::library_db_path(name);
    auto flag = store::get_library_kv(path, store::kFolderImportInProgressKey);
    // Skips only when the flag was read and is exactly "1"; a failed read or an absent flag goes
    // on to the load.
    if (path && flag && *flag && **flag == "1") {
      utils::append_app_log(fmt::format("[warmup_vector_db] skip library={} (folder import in progress)", name));
      continue;
    }
    auto handle = registered_copy(name);
    if (!handle) continue;
    if (auto st = store::ensure_loaded(*handle); !st)
      utils::append_app_log(fmt::format("[warmup_vector_db] ensure_loaded({}) failed: {}", name, st.error()));
    else
      utils::append_app_log(fmt::format("[warmup_vector_db] loaded library: {}", name));
  }
  utils::append_app_log(fmt::format("[warmup_vector_db] finished in {}ms", vs::elapsed_ms(start)));
  return {};
}

// Success means only that the thread was started. How the warm-up went is known later and goes to
// stderr.
Status start_library_warmup_thread() {
  try {
    std::thread([] {
      const auto start = Clock::now();
      Status st;
      // An exception leaving a thread's function would end the whole process, so it is turned into
      // a failed status here.
      try {
        st = warmup_libraries_sync();
      } catch (const std::exception& e) {
        st = Err(e.what());
      }
      if (st)
        utils::log_stderr(fmt::format("[startup] warmup_libraries_sync finished in {}ms", vs::elapsed_ms(start)));
      else
        utils::log_stderr(
            fmt::format("[startup] warmup_libraries_sync failed in {}ms: {}", vs::elapsed_ms(start), st.error()));
    }).detach();
  } catch (const std::exception&) {
    // std::thread throws when the system cannot start another thread.
    return Err("failed to spawn thread");
  }
  return {};
}

}  // namespace papyrel::search
