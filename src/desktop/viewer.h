// Opening a paper outside the program at a page, optionally searching for a passage in it. The
// program does not show PDFs itself: it turns the file's path into a file URL with a "#page="
// fragment, starts a browser in a new window with it (see browser.h) or, without one, hands the
// file to the desktop's default handler, and then runs the in-viewer search (viewer_search.h)
// when a search text was given.
//
// The outcome says truthfully what happened: which backend opened the file, whether a search
// could be run in it and whether it was. Opening never fails because of the search; it fails
// when the file does not exist or nothing could open it.
//
// Log lines of this module go through log_viewer: "[pdf_viewer] ..." in the app log and
// "[PDF Viewer] ..." on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/viewer_search.h"
#include "utils/result.h"

namespace papyrel::desktop {

struct PdfOpenOutcome {
  // "chrome-external", "firefox-external" or "system-default" (see browser.h).
  std::string viewer_backend;
  // A search text was given and is not blank.
  bool search_requested = false;
  // The search can run for this open: a browser process was started and the session has a
  // display, xdotool and a clipboard tool.
  bool search_supported = false;
  // The search sequence was typed into the viewer.
  bool search_performed = false;
};
void to_json(nlohmann::ordered_json& j, const PdfOpenOutcome& outcome);

struct PdfViewerCapabilities {
  std::string viewer_backend;  // the backend an open would use now
  bool supports_page_jump = false;  // a browser is there (the default handler ignores the page)
  bool supports_search_in_viewer = false;
};
void to_json(nlohmann::ordered_json& j, const PdfViewerCapabilities& capabilities);

// Opens the file at the page (none or 0: the first) and searches for the text when given.
// Errors: "PDF file not found: {path}", "Failed to open URL: {}" (neither a browser nor the
// default handler took it). A search that could not run only leaves `search_performed` false.
Result<PdfOpenOutcome> open_pdf_in_browser(const std::string& file_path, std::optional<std::uint32_t> page_number,
                                           const std::optional<std::string>& search_text,
                                           const SearchPauses& pauses = {});

// What an open would do in this session now; looks at PATH and the environment only.
PdfViewerCapabilities get_pdf_viewer_capabilities();

// "file:///" and the absolute path (a relative one is taken from the current folder), each
// component encoded by encode_path_segment, then "#page=N" for a page above 0. The search text
// never goes into the URL.
std::string build_pdf_file_url(std::string_view path, std::optional<std::uint32_t> page_number);

// Every byte except ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string encode_path_segment(std::string_view segment);

// The three values of an open request as log lines show them:
// `file_path="/a/b.pdf", page_number=Some(3), search_text=None`.
std::string describe_open_request(std::string_view file_path, std::optional<std::uint32_t> page_number,
                                  const std::optional<std::string>& search_text);

void log_viewer(std::string_view message);

}  // namespace papyrel::desktop
