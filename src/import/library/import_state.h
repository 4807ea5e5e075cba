// Where a library stands with its imports: the folder-import mark, the document-id prefix of
// folder imports, the pending PDFs (statistics and paths), stalled folder imports, and the list of
// failed imports that still matter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "import/library/import_logs.h"
#include "import/library/pending.h"
#include "utils/result.h"

namespace papyrel::commands::library {

struct StalledFolderImport {
  std::string library_name;
  std::uint32_t pending_count = 0;
};

void to_json(nlohmann::ordered_json& j, const StalledFolderImport& s);

// Only the exact stored value "1" counts; a missing store or a read error is false.
bool is_library_folder_import_in_progress(const std::string& library_name);

// The stored prefix; null when absent or empty. A store read error is the command's error.
Result<std::optional<std::string>> get_library_import_document_id_prefix(const std::string& library_name);

Result<PendingPdfStats> get_library_pending_pdf_stats(std::string library_name);

// The pending paths, computed on the blocking pool; also used by the background import tasks.
Result<std::vector<std::string>> list_pending_pdf_paths(std::string library_name);

// Flagged libraries with PDFs still pending. The flag of a flagged library with nothing pending is
// cleared, unless an import of that library is running in this process.
Result<std::vector<StalledFolderImport>> list_stalled_folder_imports();

// The failed-import log entries whose files are unchanged; stale entries leave the log.
Result<std::vector<FailedImportPdfEntry>> get_library_failed_import_pdfs(std::string library_name);

}  // namespace papyrel::commands::library
