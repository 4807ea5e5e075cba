/*
 * Puts the desktop functions within reach of the command registry and wraps the two PDF opens in
 * log lines. Both opens run the same open_pdf_in_browser; one drops the outcome and answers only
 * success or failure, the other returns it. The remaining commands are registered directly,
 * without a wrapper here.
 */
#include "desktop/commands.h"

#include <fmt/format.h>

#include "desktop/desktop_shell.h"
#include "utils/app_log.h"

namespace papyrel::desktop {

namespace {

std::string outcome_fields(const PdfOpenOutcome& o) {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  return fmt::format("viewer_backend={}, search_requested={}, search_supported={}, search_performed={}",
                     o.viewer_backend, b(o.search_requested), b(o.search_supported), b(o.search_performed));
}

}  // namespace

Status open_pdf_with_page(std::string file_path, std::optional<std::uint32_t> page_number,
                          std::optional<std::string> search_text) {
  utils::append_app_log("[pdf_command] Received open PDF request: " +
                        describe_open_request(file_path, page_number, search_text));
  // A failed open returns from this line with its error, so the log then holds the request line
  // but no finished line. A search that could not run is not such a failure: it shows up as
  // search_performed=false in the finished line.
  PAPYREL_TRY(const auto outcome, open_pdf_in_browser(file_path, page_number, search_text));
  utils::append_app_log("[pdf_command] Open finished: " + outcome_fields(outcome));
  return Ok();
}

Result<PdfOpenOutcome> open_pdf_with_page_detailed(std::string file_path, std::optional<std::uint32_t> page_number,
                                                   std::optional<std::string> search_text) {
  utils::append_app_log("[pdf_command] Received detailed open PDF request: " +
                        describe_open_request(file_path, page_number, search_text));
  PAPYREL_TRY(auto outcome, open_pdf_in_browser(file_path, page_number, search_text));
  utils::append_app_log("[pdf_command] Detailed open finished: " + outcome_fields(outcome));
  return outcome;
}

// The argument descriptors follow the order of each function's parameters, and the opt entries
// match its std::optional ones. The names given here are the keys a caller uses, so they must
// change together with the callers.
void register_desktop_commands(kernel::CommandRegistry& r) {
  r.async("open_pdf_with_page", &open_pdf_with_page, kernel::arg<std::string>("filePath"),
          kernel::opt<std::uint32_t>("pageNumber"), kernel::opt<std::string>("searchText"));
  r.async("open_pdf_with_page_detailed", &open_pdf_with_page_detailed, kernel::arg<std::string>("filePath"),
          kernel::opt<std::uint32_t>("pageNumber"), kernel::opt<std::string>("searchText"));
  r.sync("get_pdf_viewer_capabilities", &get_pdf_viewer_capabilities);
  r.sync("open_folder_in_shell", &open_folder_in_shell, kernel::arg<std::string>("path"));
  r.sync("copy_text_to_clipboard", &copy_text_to_clipboard_command, kernel::arg<std::string>("text"));
  r.sync("open_external_url_in_shell", &open_external_url_in_shell, kernel::arg<std::string>("url"));
  r.sync("debug_log_llm_messages", &debug_log_llm_messages, kernel::arg<std::vector<DebugChatMessage>>("messages"));
}

}  // namespace papyrel::desktop
