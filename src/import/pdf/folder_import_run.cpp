#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "kernel/resource_paths.h"
#include "import/tasks/registry.h"
#include "library/import_logs.h"
#include "import/pdf/folder_import.h"
#include "import/pdf/import_run_state.h"
#include "import/pdf/pdf_commands.h"
#include "utils/app_data_dir.h"
#include "kernel/shutdown.h"
#include "pdf/pdf_worker.h"
#include "utils/app_log.h"
#include "utils/text.h"
#include "store/library_manager.h"
#include "store/storage.h"
#include "store/import_lock.h"
#include "store/library_paths.h"

namespace papyrel::import {

namespace fs = std::filesystem;
using import::import_task_registry;
using utils::log_stderr;

namespace import_run {

bool RunState::cancelled() const {
  return (task_id && registry->is_cancelled(*task_id)) || (import_lock && import_lock->stop_requested()) ||
         kernel::shutdown_requested();
}

Status RunState::check_cancel() const {
  if (cancelled()) return Err(embedding::import_cancelled());
  return {};
}

Status RunState::wait_while_paused() const {
  if (!task_id) return {};
  while (registry->is_paused(*task_id)) {
    if (cancelled()) return Err(embedding::import_cancelled());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

std::string info_json_key(const RunState& run, const std::string& path) {
  // The name the store keeps for the document, so that its removal finds the entry.
  auto stored = store::stored_document_path(run.library_root, fs::path(path));
  // info.json is JSON: a name that is not UTF-8 is keyed as it is shown, with U+FFFD.
  return utils::to_valid_utf8(stored ? *stored : path);
}

void record_failed(RunState& run, const std::string& path, std::string_view error) {
  if (run.logs) run.logs->record_failed(path, error);
}

}  // namespace import_run

namespace {

using import_run::RunState;

// Leaves import mode on every way out of the run once the library entered it.
class FolderImportChunkPolicyGuard {
 public:
  FolderImportChunkPolicyGuard(std::string library_name, fs::path store_path)
      : library_name_(std::move(library_name)), store_path_(std::move(store_path)) {}
  FolderImportChunkPolicyGuard(const FolderImportChunkPolicyGuard&) = delete;
  FolderImportChunkPolicyGuard& operator=(const FolderImportChunkPolicyGuard&) = delete;
  ~FolderImportChunkPolicyGuard() { finish(); }

  void finish() {
    if (done_) return;
    done_ = true;
    if (store::is_library_deleted(library_name_)) {
      log_stderr(fmt::format("[import] skip FolderImportChunkPolicyGuard finish; library deleted: {}", library_name_));
      return;
    }
    if (auto handle = store::find_library(library_name_)) (void)store::finish_import(*handle);
    (void)store::set_folder_import_in_progress(store_path_, false);
  }

 private:
  std::string library_name_;
  fs::path store_path_;
  bool done_ = false;
};

// The library's folder is the one its store records, and an import does not move it (only
// set_library_folder_path does): a library without one takes the imported folder; one with a
// folder keeps it, and the PDFs of another imported folder are stored by their full path.
Status settle_library_root(RunState& run, const std::string& library_name) {
  PAPYREL_TRY(auto recorded, store::get_library_kv(run.store_path, store::kLibraryRootKey));
  if (!recorded || utils::is_blank(*recorded))
    return store::set_library_root(run.store_path, run.library_root_text, library_name);
  if (*recorded == run.library_root_text) return {};
  std::error_code ec;
  fs::path root = fs::canonical(fs::path(*recorded), ec);
  if (!ec && root != run.library_root)
    run.log(fmt::format("The library keeps its folder {}; the PDFs imported from {} are stored by their full path",
                        *recorded, run.library_root_text));
  run.library_root = ec ? fs::path(*recorded) : root;
  run.library_root_text = *recorded;
  return {};
}

std::string optional_task_text(const std::optional<std::string>& task_id) {
  return task_id ? fmt::format("Some({})", quoted_text(*task_id)) : "None";
}

// The library's info.json keys; none when the file cannot be read.
std::optional<std::set<std::string>> read_info_keys(const std::string& library_name) {
  auto entries = metadata::read_library_info_json(library_name);
  if (!entries) return std::nullopt;
  std::set<std::string> keys;
  for (const auto& [key, entry] : *entries) keys.insert(key);
  return keys;
}

}  // namespace

Status check_document_id_prefix(std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos || prefix.find('\\') != std::string_view::npos ||
      prefix.find("..") != std::string_view::npos || prefix.find('\0') != std::string_view::npos)
    return Errf("Invalid document ID prefix: {}", quoted_text(prefix));
  return {};
}

namespace {

// The run itself; `registered_here` tells whether it had to register its task.
Result<std::vector<library::LibraryDocument>> run_file_list(kernel::AppHandle& app, std::vector<std::string> pdf_paths,
                                                   std::string document_id_prefix, std::string library_name,
                                                   std::string library_folder, std::optional<std::string> task_id,
                                                   bool new_pdfs_only, bool& registered_here) {
  log_stderr(fmt::format("[import_pdf_file_list_complete] {} file(s), library_name={}", pdf_paths.size(),
                         quoted_text(library_name)));
  RunState run;
  run.app = &app;
  run.registry = &import_task_registry();
  run.task_id = task_id;
  run.new_pdfs_only = new_pdfs_only;
  run.library_name = library_name;
  run.emitter = ImportProgressEmitter{&app, task_id, run.registry};
  run.follow_ups = import_follow_ups();
  const auto& emit = run.emitter;
  PAPYREL_CHECK(store::check_library_name(library_name));
  PAPYREL_CHECK(check_document_id_prefix(document_id_prefix));

  // Set-up: the log header, the first event and the run's order of PDFs.
  run.log("Starting import process");
  run.log(kernel::describe_pdfium_status());
  note_missing_follow_ups_once(run.follow_ups);
  emit.emit("scanning", "Scanning directory for PDF files...", 0.0f, std::nullopt, std::nullopt);
  sort_paths_bytewise(pdf_paths);
  const std::size_t n = pdf_paths.size();

  std::error_code ec;
  fs::path root = fs::canonical(fs::path(library_folder), ec);
  if (ec) return Errf("Cannot access library folder: {}", ec.message());
  run.library_root = root;
  run.library_root_text = root.native();

  run.log(fmt::format("Found {} PDF file(s)", n));
  emit.emit("scanning", fmt::format("Found {} PDF file(s)", n), 0.05f, n, n);

  // The task whose flags the run obeys; registered here when its caller did not.
  if (!task_id) {
    log_stderr("[CANCEL] import_pdf_file_list_complete: task_id=None (cancel checks disabled for this import)");
  } else {
    if (!run.registry->get_task_snapshot(*task_id)) {
      log_stderr(fmt::format(
          "[CANCEL] import_pdf_file_list_complete: task_id {} not registered (fallback path), creating task so "
          "cancel works",
          quoted_text(*task_id)));
      PAPYREL_TRY(auto flags, run.registry->create_task(*task_id, library_folder, document_id_prefix,
                                                        library_name, new_pdfs_only));
      (void)flags;
      registered_here = true;
    }
    const bool cancelled = run.registry->is_cancelled(*task_id);
    log_stderr(fmt::format(
        "[CANCEL] import_pdf_file_list_complete: task_id={}, is_cancelled={} (before processing PDFs)",
        quoted_text(*task_id), cancelled));
    if (cancelled) {
      log_stderr(fmt::format("[IMPORT] Task {} cancelled before processing PDFs", *task_id));
      return Err(embedding::import_cancelled());
    }
  }

  if (pdf_paths.empty()) return Err("No PDF files to import");
  PAPYREL_TRY(auto app_data, utils::get_app_data_dir());
  // The store the library is served from, so that search sees what this run stores ("default"
  // may be the older vector_db.sqlite); ensure_library creates this very file when missing.
  if (auto registered = store::library_db_path(library_name))
    run.store_path = *registered;
  else
    run.store_path = app_data / fmt::format("vector_db_{}.sqlite", library_name);

  // One run per library at a time, in this process and across processes (a front end may start a
  // second host on the app-data folder while the first still imports), and no deletion of the
  // library under the run: the import lock is held until the run ends, and the kernel releases it
  // should this process die. A second run is refused before it touches the library.
  PAPYREL_TRY(auto import_lock, store::lock_store_for_import(run.store_path, library_name, task_id));
  run.import_lock = &import_lock;
  PAPYREL_CHECK(store::ensure_library(library_name));

  if (auto held = store::open_db(run.store_path)) run.keep_open = std::move(*held);

  // The library keeps its first prefix; a later argument is ignored.
  PAPYREL_TRY(auto stored_prefix, store::get_library_kv(run.store_path, store::kImportDocumentIdPrefixKey));
  if (stored_prefix && !stored_prefix->empty()) {
    PAPYREL_CHECK(check_document_id_prefix(*stored_prefix));
    run.prefix = *stored_prefix;
  } else {
    PAPYREL_CHECK(store::set_library_kv(run.store_path, store::kImportDocumentIdPrefixKey, document_id_prefix));
    run.prefix = document_id_prefix;
  }

  PAPYREL_CHECK(settle_library_root(run, library_name));
  // Import mode: readers serve the library from its store until the guard ends it.
  PAPYREL_CHECK(store::set_folder_import_in_progress(run.store_path, true));
  FolderImportChunkPolicyGuard guard(library_name, run.store_path);
  {
    auto handle = store::find_library(library_name);
    if (!handle) return Errf("Library '{}' not in manager after create", library_name);
    PAPYREL_CHECK(store::begin_import(*handle));
  }

  run.info_keys = read_info_keys(library_name);
  run.logs.emplace(library_name, run.library_root_text);
  // On every way out the logs are written while the run still holds the library's import lock.
  struct FlushLogs {
    RunState& run;
    ~FlushLogs() {
      if (auto written = run.logs->flush(); !written)
        run.log(fmt::format("Could not write the import logs: {}", written.error()));
    }
  } flush_logs{run};
  emit.emit("parsing", fmt::format("Processing {} PDF file(s)...", n), 0.1f, std::nullopt, n);

  for (std::size_t i = 0; i < n; ++i) {
    import_run::PdfSlot pdf{pdf_paths[i], i, n, display_name_of(pdf_paths[i])};
    // A background import of new PDFs lets other work run between PDFs.
    if (new_pdfs_only) std::this_thread::yield();
    if (task_id) {
      const bool cancelled = run.registry->is_cancelled(*task_id);
      if (i == 0)
        log_stderr(fmt::format("[CANCEL] before PDF {}: task_id={}, is_cancelled={}", 1, quoted_text(*task_id), cancelled));
      if (cancelled) {
        log_stderr(fmt::format("[IMPORT] Task {} cancelled, exiting before PDF {}", *task_id, i + 1));
        return Err(embedding::import_cancelled());
      }
    }
    if (kernel::shutdown_requested()) {
      log_stderr(fmt::format("[IMPORT] the host is ending; exiting before PDF {} of {}", i + 1, n));
      return Err(embedding::import_cancelled());
    }
    if (store::is_library_deleted(library_name) || import_lock.stop_requested()) {
      log_stderr(fmt::format("[IMPORT] library {} is being deleted; exiting before PDF {}", quoted_text(library_name),
                             i + 1));
      return Err(embedding::import_cancelled());
    }
    if (auto resumed = run.wait_while_paused(); !resumed) {
      log_stderr(fmt::format("[IMPORT] Task {} cancelled while paused", *task_id));
      return Err(resumed.error());
    }
    auto admitted = import_run::admit_pdf(run, pdf);
    if (!admitted) continue;
    if (task_id) run.registry->set_task_current_file(*task_id, admitted->document_id);
    auto content = import_run::read_pdf_content(run, pdf, admitted->document_id);
    if (!content) {
      // A PDF whose worker was ended by a cancel or the end of the input ends the run, the last PDF too.
      if (run.cancelled() || pdf::pdf_jobs_stopped()) {
        log_stderr(fmt::format("[IMPORT] cancelled while reading PDF {} of {}", i + 1, n));
        return Err(embedding::import_cancelled());
      }
      continue;
    }
    PAPYREL_CHECK(import_run::embed_and_store_pdf(run, pdf, *admitted, std::move(*content)));
  }

  // End of the run: leave import mode, rank journals once, select a lone library.
  guard.finish();
  if (run.ranking_marker && run.follow_ups.rank_library_journals)
    run.follow_ups.rank_library_journals(library_name, *run.ranking_marker);

  PAPYREL_TRY(auto selection, store::get_selected_paper_libraries());
  if (selection.empty()) {
    PAPYREL_TRY(auto names, store::list_library_names());
    if (names.size() == 1) PAPYREL_CHECK(store::set_selected_paper_libraries({library_name}));
  }

  const std::size_t k = run.results.size();
  if (k < n) run.log(fmt::format("Import finished: {} of {} PDF(s) imported ({} skipped due to errors/timeout)", k, n, n - k));
  emit.emit("complete", fmt::format("Import complete: {} of {} documents processed", k, n), 1.0f, k, n);
  log_stderr(fmt::format("[CANCEL] import_pdf_file_list_complete: returning Ok ({} docs), task_id={}", k,
                         optional_task_text(task_id)));
  return std::move(run.results);
}

}  // namespace

Result<std::vector<library::LibraryDocument>> import_pdf_file_list_complete(kernel::AppHandle& app,
                                                                   std::vector<std::string> pdf_paths,
                                                                   std::string document_id_prefix,
                                                                   std::string library_name,
                                                                   std::string library_folder,
                                                                   std::optional<std::string> task_id,
                                                                   bool new_pdfs_only) {
  bool registered_here = false;
  auto result = run_file_list(app, std::move(pdf_paths), std::move(document_id_prefix), std::move(library_name),
                              std::move(library_folder), task_id, new_pdfs_only, registered_here);
  if (registered_here) {
    // A task the run registered for itself has no caller to end it; left unfinished it would keep
    // its library looking busy ("An import is already in progress") until the program restarts.
    auto& registry = import_task_registry();
    const bool cancelled = registry.is_cancelled(*task_id);
    if (result && !cancelled)
      registry.set_task_status(*task_id, ImportTaskStatus::of(ImportTaskState::Completed));
    else if (cancelled)
      registry.set_task_status(*task_id, ImportTaskStatus::of(ImportTaskState::Cancelled));
    else
      registry.set_task_status(*task_id, ImportTaskStatus::error(result.error()));
    registry.remove_task(*task_id);
  }
  return result;
}

Result<std::vector<library::LibraryDocument>> import_pdf_directory_complete(kernel::AppHandle& app,
                                                                   const std::string& directory_path,
                                                                   const std::string& document_id_prefix,
                                                                   const std::optional<std::string>& library_name,
                                                                   const std::optional<std::string>& task_id) {
  const std::string library = library_name.value_or("default");
  log_stderr(fmt::format("[import_pdf_directory_complete] called with directory_path={}, library_name={}",
                         quoted_text(directory_path), quoted_text(library)));
  PAPYREL_CHECK(store::check_library_name(library));
  PAPYREL_CHECK(check_directory(directory_path));
  PAPYREL_TRY(auto paths, list_pdfs_sorted(directory_path));
  return import_pdf_file_list_complete(app, std::move(paths), document_id_prefix, library, directory_path,
                                       task_id, false);
}

}  // namespace papyrel::import
