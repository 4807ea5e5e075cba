/*
 * Binds three command names to their handlers and names the arguments each takes; the two flag
 * commands are registered as synchronous, the evidence extraction as asynchronous and marked as
 * waiting on the network.
 */
#include "downloads/commands.h"

#include "downloads/oa_evidence.h"
#include "downloads/web_download.h"
#include "kernel/command_registry.h"

namespace papyrel::downloads {

void register_downloads_commands(kernel::CommandRegistry& r) {
  r.sync("cancel_web_paper_download_task", &cancel_web_paper_download_task, kernel::arg<std::string>("taskId"));
  r.sync("clear_web_paper_download_task", &clear_web_paper_download_task, kernel::arg<std::string>("taskId"));
  r.async("extract_open_access_evidence_rows", &extract_open_access_evidence_rows_command,
          kernel::arg<std::vector<EvidencePdfExtractItem>>("items"), kernel::arg<std::vector<std::string>>("queries"))
      .waits_on_network();
}

}  // namespace papyrel::downloads
