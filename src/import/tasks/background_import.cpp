/*
 * Runs PDF imports as background tasks and cleans up after those that ended without result, with
 * one shared task registry holding status, cancel flags and progress. A start function checks its
 * arguments, creates the task and hands a body to the task pool, so its success means only that
 * the task was accepted. The body marks the task Running, asks for cancellation around the long
 * steps, records one final state and only then removes the task from the registry. Clean-up
 * deletes a library only when it holds no documents and no import is using it, and repeats a
 * failed deletion in the background.
 */
#include "import/tasks/background_import.h"

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "library/common.h"
#include "library/import_state.h"
#include "library/library_info.h"
#include "import/pdf/folder_import.h"
#include "import/pdf/import_reporting.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/task_pool.h"
#include "store/library_manager.h"
#include "store/library_paths.h"
#include "store/storage.h"

namespace papyrel::import {

namespace fs = std::filesystem;
using import::quoted_text;
using utils::log_stderr;

namespace {

// With the one-second interval below, the sleeps add up to 60 × 1 s, so a deletion blocked for a
// short while gets about a minute to succeed, plus the time the attempts take.
constexpr int kDeletionRetries = 60;
constexpr auto kDeletionRetryInterval = std::chrono::seconds(1);

// Reports of the folder-new task body: stored as the task's last progress, then sent.
void report(kernel::AppHandle& app, const std::string& task_id, std::string stage, std::string message,
            float progress) {
  ImportProgressEmitter{&app, task_id, &import_task_registry()}.emit(std::move(stage), std::move(message),
                                                                          progress, std::nullopt, std::nullopt);
}

// The final state follows from two facts taken after the import: whether it returned a value and
// whether the task was cancelled. Cancellation outranks the result, so a value or an error with
// the flag set both end as Cancelled; without it a value gives Completed and an error gives Error.
// `app` is a plain pointer, so the handle must outlive the task.
void run_background_import(kernel::AppHandle* app, std::string task_id, std::string directory_path,
                           std::string document_id_prefix, std::optional<std::string> library_name) {
  auto& registry = import_task_registry();
  registry.set_task_status(task_id, ImportTaskStatus::of(ImportTaskState::Running));
  // A cancel can arrive after the task is created but before the pool runs this body. Asking here
  // keeps such a task from starting on the directory at all.
  const bool cancelled_at_start = registry.is_cancelled(task_id);
  log_stderr(fmt::format("[CANCEL] start_background_import spawn: task_id={}, is_cancelled={}", quoted_text(task_id),
                         cancelled_at_start));
  if (cancelled_at_start) {
    log_stderr("[CANCEL] start_background_import: task already cancelled before import_pdf_directory_complete, exiting");
    registry.set_task_status(task_id, ImportTaskStatus::of(ImportTaskState::Cancelled));
    registry.remove_task(task_id);
    return;
  }
  log_stderr(fmt::format("[CANCEL] start_background_import: calling import_pdf_directory_complete with task_id={}",
                         quoted_text(task_id)));
  // Without a library name the import goes to the library "default". clear_import_task_data
  // returns early for a task that has no library name, so this fallback never leads to a deletion
  // there.
  auto result = import::import_pdf_directory_complete(*app, directory_path, document_id_prefix,
                                                   library_name.value_or("default"), task_id);
  // Taken once, so that the log line and the branches below agree. A cancel that comes after this
  // point is not seen by them.
  const bool cancelled = registry.is_cancelled(task_id);
  log_stderr(fmt::format(
      "[CANCEL] start_background_import: import_pdf_directory_complete returned; is_cancelled={}, result_is_ok={}",
      cancelled, result.has_value()));
  if (result && !cancelled) {
    registry.set_task_status(task_id, ImportTaskStatus::of(ImportTaskState::Completed));
    log_stderr("[CANCEL] start_background_import: set status Completed (import finished successfully)");
  } else if (result) {
    log_stderr("[CANCEL] start_background_import: import returned Ok but task was cancelled -> treating as cancelled");
    registry.set_task_status(task_id, ImportTaskStatus::of(ImportTaskState::Cancelled));
  } else if (!cancelled) {
    registry.set_task_status(task_id, ImportTaskStatus::error(result.error()));
    log_stderr(fmt::format("[CANCEL] start_background_import: set status Error: {}", result.error()));
  } else {
    log_stderr(fmt::format("[CANCEL] start_background_import: import returned Err ({}), task was cancelled",
                           result.error()));
    registry.set_task_status(task_id, ImportTaskStatus::of(ImportTaskState::Cancelled));
  }
  registry.remove_task(task_id);
}

// Works in two stages, first listing the PDFs not yet imported, then importing exactly that list.
// Cancellation is asked for before the scan, after it and after the import, and wins over an error
// at each of the later points.
void run_folder_new_pdfs_import(kernel::AppHandle* app, std::string task_id, std::string library_name,
                                std::string document_id_prefix, std::string folder) {
  auto& registry = import_task_registry();
  // Every early exit goes through here, so none can leave the task in the registry as Running. The
  // status is set before the removal, the same order as at the end of the function.
  auto finish = [&](ImportTaskStatus status) {
    registry.set_task_status(task_id, std::move(status));
    registry.remove_task(task_id);
  };
  registry.set_task_status(task_id, ImportTaskStatus::of(ImportTaskState::Running));
  if (registry.is_cancelled(task_id)) {
    log_stderr("[CANCEL] start_background_import_folder_new_pdfs: cancelled before import");
    return finish(ImportTaskStatus::of(ImportTaskState::Cancelled));
  }
  report(*app, task_id, "scanning", "Scanning for new PDFs…", 0.0f);
  auto pending = library::list_pending_pdf_paths(library_name);
  if (!pending) {
    log_stderr(fmt::format("[import_folder_new_pdfs] pending scan error: {}", pending.error()));
    // A scan that fails in a cancelled task is reported as Cancelled, so the user who stopped it
    // is not shown an error.
    if (registry.is_cancelled(task_id)) return finish(ImportTaskStatus::of(ImportTaskState::Cancelled));
    return finish(ImportTaskStatus::error(pending.error()));
  }
  if (registry.is_cancelled(task_id)) {
    log_stderr("[CANCEL] start_background_import_folder_new_pdfs: cancelled during pending scan");
    return finish(ImportTaskStatus::of(ImportTaskState::Cancelled));
  }
  // Nothing new is a success, not an error: progress goes straight to 1.0 and the task is
  // Completed without calling the import.
  if (pending->empty()) {
    log_stderr(fmt::format("[import_folder_new_pdfs] library={} pending_paths=0 (nothing to import)", library_name));
    report(*app, task_id, "complete", "No new PDF files to import", 1.0f);
    return finish(ImportTaskStatus::of(ImportTaskState::Completed));
  }
  log_stderr(fmt::format("[import_folder_new_pdfs] library={} pending_paths={}", library_name, pending->size()));
  // The count must be read before the next statement, which moves the list out of `pending`.
  report(*app, task_id, "parsing", fmt::format("Importing {} new PDF(s)…", pending->size()), 0.0f);
  auto result = import::import_pdf_file_list_complete(*app, std::move(*pending), document_id_prefix, library_name,
                                                      folder, task_id, true);
  const bool cancelled = registry.is_cancelled(task_id);
  if (result && !cancelled) {
    registry.set_task_status(task_id, ImportTaskStatus::of(ImportTaskState::Completed));
    log_stderr(fmt::format("[import_folder_new_pdfs] completed {} document(s)", result->size()));
  } else if (result) {
    log_stderr("[CANCEL] start_background_import_folder_new_pdfs: Ok but cancelled");
    registry.set_task_status(task_id, ImportTaskStatus::of(ImportTaskState::Cancelled));
  } else if (!cancelled) {
    registry.set_task_status(task_id, ImportTaskStatus::error(result.error()));
    log_stderr(fmt::format("[import_folder_new_pdfs] error: {}", result.error()));
  } else {
    registry.set_task_status(task_id, ImportTaskStatus::of(ImportTaskState::Cancelled));
  }
  registry.remove_task(task_id);
}

}  // namespace

// The checks and the task creation each return their error before anything is spawned, so a
// refused call leaves no body running. The library name is optional here and is checked only when
// given.
Status start_background_import(kernel::AppHandle& app, const std::string& task_id, const std::string& directory_path,
                               const std::string& document_id_prefix, const std::optional<std::string>& library_name) {
  if (library_name) PAPYREL_CHECK(store::check_library_name(*library_name));
  PAPYREL_CHECK(check_document_id_prefix(document_id_prefix));
  auto& registry = import_task_registry();
  if (library_name) PAPYREL_CHECK(registry.folder_import_flag_state(library_name));
  PAPYREL_TRY(auto flags, registry.create_task(task_id, directory_path, document_id_prefix, library_name, false));
  (void)flags;
  // The strings are captured by value because the parameters are references to the caller's
  // objects, which may be gone when the pool gets to the body. Only the application handle is
  // captured by address.
  utils::spawn_task([app = &app, task_id, directory_path, document_id_prefix, library_name] {
    run_background_import(app, task_id, directory_path, document_id_prefix, library_name);
  });
  return {};
}

// Unlike the directory import, this one needs a library that exists and has a folder, since the
// folder is what gets scanned for new files.
Status start_background_import_folder_new_pdfs(kernel::AppHandle& app, const std::string& task_id,
                                               const std::string& library_name,
                                               const std::string& document_id_prefix) {
  PAPYREL_CHECK(store::check_library_name(library_name));
  PAPYREL_CHECK(check_document_id_prefix(document_id_prefix));
  PAPYREL_TRY(auto info, library::get_library_info(library_name));
  if (!info.folder_path) return Err("Library has no folder on disk");
  auto& registry = import_task_registry();
  PAPYREL_CHECK(registry.folder_import_flag_state(library_name));
  // Clearing the library's tasks would let a still-running body of this very id go on beside
  // the new one, both sharing its flags.
  if (registry.has_flags(task_id)) return Errf("Import task '{}' already exists", task_id);
  // Placed after the argument, library and duplicate-id checks, so a call refused by one of them
  // leaves the library's other tasks as they were.
  registry.force_clear_tasks_for_library(library_name);
  PAPYREL_TRY(auto flags, registry.create_task(task_id, *info.folder_path, document_id_prefix, library_name, true));
  (void)flags;
  // The folder path is copied at the start, so the body keeps using this one even if the library's
  // information changes while it waits or runs.
  utils::spawn_task([app = &app, task_id, library_name, document_id_prefix, folder = *info.folder_path] {
    run_folder_new_pdfs_import(app, task_id, library_name, document_id_prefix, folder);
  });
  return {};
}

// An id the registry has no snapshot for gives JSON null, which callers must tell apart from a
// status object.
nlohmann::ordered_json get_import_task_status(const std::string& task_id) {
  auto task = import_task_registry().get_task_snapshot(task_id);
  if (!task) return nullptr;
  return ImportTaskSnapshot{task_id, std::string(task->status.name()), task->progress};
}

bool pause_import_task(const std::string& task_id) { return import_task_registry().pause_task(task_id); }
bool resume_import_task(const std::string& task_id) { return import_task_registry().resume_task(task_id); }
// The bodies above are not interrupted by a cancel: they learn of it through is_cancelled at the
// points where they ask, so work already begun may go on for a while.
bool cancel_import_task(const std::string& task_id) { return import_task_registry().cancel_task(task_id); }

// Callers delete the library when this is false, so each doubt counts as true: no application data
// directory, a store that cannot be looked up or opened, a count that fails. False needs a store
// file that is plainly absent, or one whose two tables are each missing or empty.
bool library_holds_documents(const std::string& library_name) {
  auto app_data = utils::get_app_data_dir();
  if (!app_data) return true;
  const fs::path store = library::resolve_store_file(*app_data, library_name);
  std::error_code ec;
  // `exists` gives false both for a missing file and for a failed lookup. The error code separates
  // them: clear means absent, so no documents; set means unknown, so true.
  if (!fs::exists(store, ec)) return ec.operator bool();
  auto db = store::open_db(store);
  if (!db) return true;
  // Either table is enough. With 0 rows in document_metadata and 3 in vector_chunks the answer is
  // still true; a table the store does not have is skipped.
  for (const char* table : {"document_metadata", "vector_chunks"}) {
    if (!library::store_has_table(*db, table)) continue;
    auto count = library::query_single_int(*db, fmt::format("SELECT COUNT(*) FROM {}", table));
    if (!count || *count > 0) return true;
  }
  return false;
}

// Sleeps before each attempt, because the caller's own deletion has just failed. It blocks its
// thread throughout, so it belongs on the task pool. It ends on success, on renewed use of the
// library, on a busy error or when the attempts run out.
void retry_library_deletion(const std::string& library_name, bool registered_after_failure, int attempts,
                            std::chrono::milliseconds interval) {
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    std::this_thread::sleep_for(interval);
    // A library that becomes registered after the failed attempt was created again by a newer import.
    const bool recreated = !registered_after_failure && store::find_library(library_name).has_value();
    // Asked again in each round, since an import may begin during any of the sleeps. If the
    // library was still registered after the first failure, its registration proves nothing, and
    // only an active import or stored documents stop the retries.
    if (recreated || import_task_registry().library_has_active_import(library_name) ||
        library_holds_documents(library_name)) {
      log_stderr(fmt::format("[clear_import_task_data] Library {} is in use again; retry {} stopped", library_name,
                             attempt));
      return;
    }
    auto deleted = store::delete_library(library_name);
    if (deleted) {
      log_stderr(fmt::format("[clear_import_task_data] Removed cancelled library {} (retry {})", library_name, attempt));
      return;
    }
    log_stderr(fmt::format("[clear_import_task_data] Delete library {} retry {} failed: {}", library_name, attempt,
                           deleted.error()));
    // Another import holds the library: it is in use again, not left over.
    if (deleted.error().code == ErrorCode::busy) return;
  }
  log_stderr(fmt::format(
      "[clear_import_task_data] WARNING: could not delete library {} after {} retries; orphan files may remain",
      library_name, attempts));
}

// Meant for a task that ended without storing anything. An unknown id is ignored, and the library
// is deleted only after the task's own record, the stored documents and the active imports have
// all been consulted.
void clear_import_task_data(const std::string& task_id) {
  auto task = import_task_registry().get_task_snapshot(task_id);
  if (!task) return;
  const auto state = task->status.state;
  // The task must be Cancelled or Error, have processed no file and name its library; one
  // processed file is enough to keep the library. Tasks importing only new PDFs are left out
  // because their library existed before them.
  if ((state != ImportTaskState::Cancelled && state != ImportTaskState::Error) || task->new_pdfs_only ||
      task->processed_files != 0 || !task->library_name)
    return;
  const std::string library_name = *task->library_name;
  // The task stored nothing, but the library may hold documents of earlier imports, or a newer
  // import of it may be under way.
  if (library_holds_documents(library_name)) {
    log_stderr(fmt::format("[clear_import_task_data] Library {} holds documents; not deleted", library_name));
    return;
  }
  if (import_task_registry().library_has_active_import(library_name)) {
    log_stderr(fmt::format("[clear_import_task_data] Library {} has an import under way; not deleted", library_name));
    return;
  }
  // An import of another task or process may hold the library (the lock is what tells): the
  // deletion is then refused and the library stays.
  auto deleted = store::delete_library(library_name);
  if (deleted) return;
  // Busy is final, as someone else is using the library. Other errors may pass with time, so only
  // those reach the background retry.
  if (deleted.error().code == ErrorCode::busy) {
    log_stderr(fmt::format("[clear_import_task_data] Library {} is being imported; not deleted: {}", library_name,
                           deleted.error()));
    return;
  }
  log_stderr(fmt::format("[clear_import_task_data] Delete library {} failed (will retry in background): {}",
                         library_name, deleted.error()));
  // Looked at now, not when the retry task starts: a newer import may create the library before.
  const bool registered = store::find_library(library_name).has_value();
  // Captures copies, as this function returns long before the retries end. `registered` carries
  // the state seen right after the failure, which the retry compares with later lookups.
  utils::spawn_task([library_name, registered] {
    retry_library_deletion(library_name, registered, kDeletionRetries,
                           std::chrono::duration_cast<std::chrono::milliseconds>(kDeletionRetryInterval));
  });
}

}  // namespace papyrel::import
