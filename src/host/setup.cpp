#include "host/setup.h"

#include <chrono>
#include <thread>

#include "kernel/resource_paths.h"
#include "cold_start/demo_document.h"
#include "cold_start/library_cold_start.h"
#include "downloads/oa_evidence.h"
#include "import/pdf_document/figure_import.h"
#include "latex/compile/compile_driver.h"
#include "import/enrichment/enrichment.h"
#include "search/warmup.h"
#include "embedding/provisioning.h"
#include "utils/app_data_dir.h"
#include "utils/atomic_file.h"
#include "utils/app_log.h"
#include "utils/task_pool.h"
#include "utils/temp_folder.h"
#include "store/library_manager.h"
#include "grammar/model_files.h"
#include "utils/clock.h"

namespace papyrel::host {

namespace fs = std::filesystem;

namespace {

using utils::elapsed_ms;

// An atomic write cut short leaves its temporary sibling behind; one older than a minute belongs
// to no writer any more. The writer writes in many folders of the app data (the root, libraries
// and their figure folders, logs, caches, templates, call logs), so the whole tree is swept, down
// to the depth of the deepest of them; links are not followed.
void remove_stale_temp_files_in_app_data(const fs::path& app_data) {
  constexpr std::chrono::seconds kStaleAfter(60);
  constexpr int kMaxDepth = 4;  // libraries/<name>/figures/<document id>/ lies below the root
  std::size_t removed = utils::remove_stale_temp_files(app_data, kStaleAfter);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(app_data, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec) || !it->is_directory(entry_ec)) continue;
    if (it.depth() + 1 >= kMaxDepth) it.disable_recursion_pending();
    removed += utils::remove_stale_temp_files(it->path(), kStaleAfter);
  }
  if (removed > 0) utils::log_stderr(fmt::format("[startup] removed {} stale temporary file(s)", removed));
}

// A host that ended in the middle of a preview compile, a figure pass or an evidence run left its
// private folder in the temporary folder; folders of jobs still running (in another host) stay.
void remove_stale_temp_folders_at_start() {
  for (const char* prefix : {latex::kWorkFolderPrefix, import::kFigureTempFolderPrefix,
                             downloads::kEvidenceTempFolderPrefix}) {
    const std::size_t removed = utils::remove_stale_temp_folders(prefix);
    if (removed > 0)
      utils::log_stderr(fmt::format("[startup] removed {} stale temporary folder(s) {}*", removed, prefix));
  }
}

}  // namespace

Status setup_app(const SetupOptions& options) {
  const auto start = std::chrono::steady_clock::now();

  const fs::path& app_data = options.app_data_dir;
  std::error_code ec;
  fs::create_directories(app_data, ec);
  if (ec || !fs::is_directory(app_data)) {
    return Errf("Failed to create app data directory: {}",
                ec ? ec.message() : std::string("File exists"));
  }

  remove_stale_temp_files_in_app_data(app_data);
  remove_stale_temp_folders_at_start();

  // Resource folder: recorded for the tokenizer search first, then for the shell's lookups.
  embedding::set_embedding_resource_dir(options.resource_dir);
  kernel::set_resource_dir(options.resource_dir);
  auto exe_dir = kernel::executable_dir();
  grammar::set_gec_resource_dir(options.resource_dir ? std::optional(*options.resource_dir / "gec")
                                          : exe_dir ? std::optional(*exe_dir / "resources" / "gec")
                                                    : std::nullopt);

  // The library manager records the app data folder; until it runs nothing else may need it.
  if (auto st = store::init_vector_db(app_data / "vector_db.sqlite"); !st) {
    return Errf("Failed to initialize vector database: {}", st.error());
  }
  if (auto st = store::clear_all_stale_folder_import_flags(); !st) {
    utils::log_stderr(fmt::format("[startup] clear_stale_folder_import_flags_on_startup: {}", st.error()));
  }

  utils::log_stderr(fmt::format("[startup] init_vector_db done in {}ms", elapsed_ms(start)));
  grammar::check_gec_assets_at_startup();

  // First run: template libraries handed to the interface for import, then the demo document.
  if (auto st = cold_start::ensure_cold_start_libraries(kernel::app_handle(), true); !st) {
    utils::log_stderr(fmt::format("[startup] cold_start libraries (non-fatal): {}", st.error()));
  }
  cold_start::create_demo_document();

  fs::create_directories(app_data / "logs", ec);
  utils::append_app_log(fmt::format("[startup] app started, log file: {}", (app_data / "logs" / "app.log").string()));
  utils::append_app_log(fmt::format("[startup] {}", kernel::describe_pdfium_status()));

  // Imports enrich each new info.json entry and rank the library's journals at the end of a run.
  import::install_enrichment_follow_ups();

  if (auto st = search::start_library_warmup_thread(); !st) return st;

  // The embedder warms up in the background (after the library warm-up has started); nothing waits.
  utils::spawn_task([] { embedding::embedding_warmup(); });

  utils::log_stderr(fmt::format("[startup] setup done in {}ms", elapsed_ms(start)));
  return {};
}

}  // namespace papyrel::host
