/*
 * Binds the web download and evidence command names to their handlers, together with the names and
 * types of their arguments.
 */
#include "commands/downloads/web_download_commands.h"

#include "downloads/oa_evidence.h"
#include "downloads/web_download.h"
#include "import/library/web_downloads_dir.h"

namespace papyrel::commands::openalex_search {

void register_web_download_commands(app::CommandRegistry& r) {
  // This command and the evidence extraction are the two marked as waiting on the network; taskId
  // is optional here but required by the cancel and clear commands.
  r.async("download_pdfs_to_library", &download_pdfs_to_library_command, app::arg<std::string>("libraryName"),
         app::arg<std::vector<DownloadPdfItem>>("items"), app::opt<std::string>("taskId")).waits_on_network();
  // Cancel and clear are registered as synchronous, unlike the other commands here.
  r.sync("cancel_web_paper_download_task", &cancel_web_paper_download_task, app::arg<std::string>("taskId"));
  r.sync("clear_web_paper_download_task", &clear_web_paper_download_task, app::arg<std::string>("taskId"));
  r.async("ensure_library_web_download_dir", &ensure_library_web_download_dir, app::arg<std::string>("libraryName"));
  r.async("delete_web_paper_download_files", &delete_web_paper_download_files, app::arg<std::string>("libraryName"),
         app::arg<std::vector<std::string>>("paths"));
  r.async("extract_open_access_evidence_rows", &extract_open_access_evidence_rows_command,
         app::arg<std::vector<EvidencePdfExtractItem>>("items"), app::arg<std::vector<std::string>>("queries")).waits_on_network();
}

}  // namespace papyrel::commands::openalex_search
