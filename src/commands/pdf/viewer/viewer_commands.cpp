/*
 * Opens a PDF in the browser on request and logs around it. Both open commands take the same path:
 * log the request, call open_pdf_in_browser, log the outcome through outcome_fields. They differ
 * in their log wording and in whether the caller gets the outcome back.
 */
#include "commands/pdf/viewer/viewer_commands.h"

#include <fmt/format.h>

#include "utils/app_log.h"

namespace papyrel::commands::pdf {

namespace {

// The three search flags stay separate so that a log line can show a search that was asked for but
// not performed.
std::string outcome_fields(const pdf_viewer::PdfOpenOutcome& o) {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  return fmt::format("viewer_backend={}, search_requested={}, search_supported={}, search_performed={}",
                     o.viewer_backend, b(o.search_requested), b(o.search_supported), b(o.search_performed));
}

}  // namespace

Status open_pdf_with_page(std::string file_path, std::optional<std::uint32_t> page_number,
                          std::optional<std::string> search_text) {
  // Logged before the open, so that a request leaves a trace even when the open fails.
  utils::append_app_log("[pdf_command] Received open PDF request: " +
                        pdf_viewer::describe_open_request(file_path, page_number, search_text));
  // A failure returns from here, so the "finished" line below stands only for an open that
  // succeeded.
  PAPYREL_TRY(const auto outcome, pdf_viewer::open_pdf_in_browser(file_path, page_number, search_text));
  utils::append_app_log("[pdf_command] Open finished: " + outcome_fields(outcome));
  // The outcome is dropped: a caller that must know whether the search ran needs the detailed
  // command.
  return Ok();
}

Result<pdf_viewer::PdfOpenOutcome> open_pdf_with_page_detailed(std::string file_path,
                                                               std::optional<std::uint32_t> page_number,
                                                               std::optional<std::string> search_text) {
  utils::append_app_log("[pdf_command] Received detailed open PDF request: " +
                        pdf_viewer::describe_open_request(file_path, page_number, search_text));
  // Not const, unlike in the plain command, so that the return can move the outcome into the
  // Result.
  PAPYREL_TRY(auto outcome, pdf_viewer::open_pdf_in_browser(file_path, page_number, search_text));
  utils::append_app_log("[pdf_command] Detailed open finished: " + outcome_fields(outcome));
  return outcome;
}

void register_pdf_viewer_commands(app::CommandRegistry& r) {
  r.async("open_pdf_with_page", &open_pdf_with_page, app::arg<std::string>("filePath"),
         app::opt<std::uint32_t>("pageNumber"), app::opt<std::string>("searchText"));
  r.async("open_pdf_with_page_detailed", &open_pdf_with_page_detailed, app::arg<std::string>("filePath"),
         app::opt<std::uint32_t>("pageNumber"), app::opt<std::string>("searchText"));
  r.sync("get_pdf_viewer_capabilities", &pdf_viewer::get_pdf_viewer_capabilities);
}

}  // namespace papyrel::commands::pdf
