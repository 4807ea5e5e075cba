// Where a library stands with its imports: the folder-import mark, the document-id prefix of
// folder imports, the pending PDFs (statistics and paths), and the list of failed imports that
// still matter. (Stalled folder imports need the import's task registry:
// import/library/library_maintenance.h.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/import_logs.h"
#include "library/pending.h"
#include "utils/result.h"

namespace papyrel::library {

// Only the exact stored value "1" counts; a library without a store is not importing. A store
// that cannot be read is its error, never a false "no".
Result<bool> is_library_folder_import_in_progress(const std::string& library_name);

// The folder-import mark of a store file, by the same rule.
Result<bool> folder_import_flag_set(const std::filesystem::path& store);

// The stored prefix; null when absent or empty. A store that cannot be read is the command's error.
Result<std::optional<std::string>> get_library_import_document_id_prefix(const std::string& library_name);

Result<PendingPdfStats> get_library_pending_pdf_stats(std::string library_name);

// The pending paths, computed on the blocking pool; also used by the background import tasks.
Result<std::vector<std::string>> list_pending_pdf_paths(std::string library_name);

// The failed-import log entries whose files are unchanged; the log itself is only read.
Result<std::vector<FailedImportPdfEntry>> get_library_failed_import_pdfs(std::string library_name);

}  // namespace papyrel::library
