#include "library/import_state.h"

#include "library/common.h"
#include "library/library_info.h"
#include "library/pending.h"
#include "store/library_manager.h"
#include "store/library_paths.h"
#include "store/storage.h"

namespace papyrel::library {

bool folder_import_flag_set(const fs::path& store) {
  auto value = store::get_library_kv(store, store::kFolderImportInProgressKey);
  return value && *value && **value == "1";
}

bool is_library_folder_import_in_progress(const std::string& library_name) {
  auto store = resolve_vector_sqlite_path_for_library(library_name);
  return store && folder_import_flag_set(*store);
}

Result<std::optional<std::string>> get_library_import_document_id_prefix(const std::string& library_name) {
  auto store = resolve_vector_sqlite_path_for_library(library_name);
  if (!store) return std::optional<std::string>{};
  PAPYREL_TRY(auto value, store::get_library_kv(*store, store::kImportDocumentIdPrefixKey));
  if (!value || value->empty()) return std::optional<std::string>{};
  return value;
}

Result<PendingPdfStats> get_library_pending_pdf_stats(std::string library_name) {
  return run_blocking_joined("get_library_pending_pdf_stats join", [name = std::move(library_name)]() -> Result<PendingPdfStats> {
    PAPYREL_TRY(auto pending, compute_library_pending(name));
    return pending_stats_of(pending);
  });
}

Result<std::vector<std::string>> list_pending_pdf_paths(std::string library_name) {
  return run_blocking_joined("list_pending_pdf_paths_for_library join",
                             [name = std::move(library_name)]() -> Result<std::vector<std::string>> {
                               PAPYREL_TRY(auto pending, compute_library_pending(name));
                               return std::move(pending.pending_paths);
                             });
}

Result<std::vector<FailedImportPdfEntry>> get_library_failed_import_pdfs(std::string library_name) {
  PAPYREL_TRY(auto info, get_library_info(library_name));
  if (!info.folder_path) return std::vector<FailedImportPdfEntry>{};
  // A store whose indexed files cannot be listed is reported rather than answered from the log.
  PAPYREL_CHECK(list_indexed_file_paths(library_name));
  return current_failed_import_entries(library_name);
}

}  // namespace papyrel::library
