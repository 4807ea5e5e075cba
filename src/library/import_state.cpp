/*
 * Answers a library's import questions from two sources: settings kept under fixed keys in its
 * store, and the pending and failed PDF lists worked out by neighbouring code. The two queries by
 * library name share one helper, which keeps "no store or no value" apart from a failed read. The
 * pending queries move the name into a job on the blocking pool, so the job owns its text while it
 * runs.
 */
#include "library/import_state.h"

#include "library/common.h"
#include "library/library_info.h"
#include "library/pending.h"
#include "store/library_manager.h"
#include "store/library_paths.h"
#include "store/storage.h"

namespace papyrel::library {

// Takes the store's path instead of a library name, for callers that already have the file at
// hand.
Result<bool> folder_import_flag_set(const fs::path& store) {
  PAPYREL_TRY(auto value, store::get_library_kv(store, store::kFolderImportInProgressKey));
  return value && *value == "1";
}

namespace {

// The value under `key` in the library's store; none without a store or value.
Result<std::optional<std::string>> library_setting(const std::string& library_name, std::string_view key) {
  PAPYREL_TRY(auto store, open_library_store_for_reading(library_name));
  if (!store) return std::optional<std::string>{};
  auto value = store::read_library_kv(store->db, key);
  // Only a failed key read gets this prefix; a failed open passes through with its own text.
  if (!value) return Errf("get_library_kv: {}", value.error());
  return value;
}

}  // namespace

Result<bool> is_library_folder_import_in_progress(const std::string& library_name) {
  PAPYREL_TRY(auto value, library_setting(library_name, store::kFolderImportInProgressKey));
  return value && *value == "1";
}

Result<std::optional<std::string>> get_library_import_document_id_prefix(const std::string& library_name) {
  PAPYREL_TRY(auto value, library_setting(library_name, store::kImportDocumentIdPrefixKey));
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
                               // The list is moved out, since the rest of the computed result is
                               // dropped here.
                               return std::move(pending.pending_paths);
                             });
}

Result<std::vector<FailedImportPdfEntry>> get_library_failed_import_pdfs(std::string library_name) {
  PAPYREL_TRY(auto info, get_library_info(library_name));
  // Without a folder the answer is an empty list, and neither the index nor the log is consulted.
  if (!info.folder_path) return std::vector<FailedImportPdfEntry>{};
  // A store whose indexed files cannot be listed is reported rather than answered from the log.
  PAPYREL_CHECK(list_indexed_file_paths(library_name));
  return current_failed_import_entries(library_name);
}

}  // namespace papyrel::library
