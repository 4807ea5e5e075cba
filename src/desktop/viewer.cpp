/*
 * Opens a PDF outside the program and reports what came of it. The path becomes an encoded file
 * URL, the browsers found are tried in order until one starts, and the default handler is used
 * only when none did. The process id of the started browser then links the open to the search,
 * which types into that process's window. The same candidate list and the same search check also
 * answer what the viewer can do without opening anything.
 */
#include "desktop/viewer.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "desktop/browser.h"
#include "utils/app_log.h"
#include "utils/text.h"

namespace papyrel::desktop {

namespace fs = std::filesystem;

namespace {

const char* yes_no(bool value) { return value ? "true" : "false"; }

// A relative path names a file below the current folder; a file URL always holds the whole path.
std::string absolute_path_text(std::string_view path) {
  // An empty path stays empty and is not resolved to the current folder.
  if (path.empty() || path.front() == '/') return std::string(path);
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(std::string(path)), ec);
  // The added slash keeps the promise that a non-empty result starts with "/". build_pdf_file_url
  // drops the first character unseen and would otherwise cut a letter off the name.
  return ec ? "/" + std::string(path) : absolute.string();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PdfOpenOutcome& outcome) {
  j = nlohmann::ordered_json{{"viewerBackend", outcome.viewer_backend},
                             {"searchRequested", outcome.search_requested},
                             {"searchSupported", outcome.search_supported},
                             {"searchPerformed", outcome.search_performed}};
}

void to_json(nlohmann::ordered_json& j, const PdfViewerCapabilities& capabilities) {
  j = nlohmann::ordered_json{{"viewerBackend", capabilities.viewer_backend},
                             {"supportsPageJump", capabilities.supports_page_jump},
                             {"supportsSearchInViewer", capabilities.supports_search_in_viewer}};
}

std::string describe_open_request(std::string_view file_path, std::optional<std::uint32_t> page_number,
                                  const std::optional<std::string>& search_text) {
  return fmt::format("file_path={}, page_number={}, search_text={}", utils::debug_quote(file_path),
                     page_number ? fmt::format("Some({})", *page_number) : "None",
                     search_text ? "Some(" + utils::debug_quote(*search_text) + ")" : "None");
}

// Flushes after each message, so the line is visible at once even when standard output is a pipe.
void log_viewer(std::string_view message) {
  utils::append_app_log(fmt::format("[pdf_viewer] {}", message));
  std::fputs(fmt::format("[PDF Viewer] {}\n", message).c_str(), stdout);
  std::fflush(stdout);
}

std::string encode_path_segment(std::string_view segment) {
  std::string out;
  // The bytes are taken as unsigned: a negative char would widen to a large number and print more
  // than two hex digits. The two UTF-8 bytes of "é" become "%C3%A9".
  for (unsigned char c : segment) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", static_cast<unsigned>(c));
  }
  return out;
}

std::string build_pdf_file_url(std::string_view path, std::optional<std::uint32_t> page_number) {
  // On Linux "\" is an ordinary character of a name (encoded as %5C), never a separator, and there
  // is no drive or server part: every component is encoded, empty ones too, so "//" stays "//".
  const std::string absolute = absolute_path_text(path);
  std::string url = "file:///";
  if (absolute.size() > 1) {
    const std::string_view rest = std::string_view(absolute).substr(1);
    for (std::size_t start = 0;;) {
      const std::size_t slash = rest.find('/', start);
      url += encode_path_segment(rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) break;
      url += '/';
      start = slash + 1;
    }
  }
  // The fragment is added after the encoding, so its "#" stays a separator while one in a file
  // name has become "%23".
  if (page_number && *page_number != 0) {
    url += fmt::format("#page={}", *page_number);
    log_viewer(fmt::format("Using page fragment: page={}", *page_number));
  }
  return url;
}

// Reports the first browser found on PATH, without starting it. An open can end with a later
// candidate, or with the default handler, if that browser fails to start.
PdfViewerCapabilities get_pdf_viewer_capabilities() {
  PdfViewerCapabilities capabilities;
  capabilities.viewer_backend = std::string(kDefaultHandlerBackend);
  for (const BrowserCandidate& candidate : browser_candidates()) {
    if (!browser_path_usable(candidate.program)) continue;
    capabilities.viewer_backend = std::string(candidate.backend);
    capabilities.supports_page_jump = true;
    capabilities.supports_search_in_viewer = !in_viewer_search_unavailable().has_value();
    break;
  }
  return capabilities;
}

// The file check comes before any launch, and the search comes last because it needs the process
// id of a started browser. From the search on, nothing turns the result into an error.
Result<PdfOpenOutcome> open_pdf_in_browser(const std::string& file_path, std::optional<std::uint32_t> page_number,
                                           const std::optional<std::string>& search_text,
                                           const SearchPauses& pauses) {
  log_viewer("Received request: " + describe_open_request(file_path, page_number, search_text));
  PdfOpenOutcome outcome;
  // The text is trimmed once here: "  " counts as no request, and the trimmed form is what gets
  // searched for.
  const std::string search = search_text ? utils::trim(*search_text) : std::string();
  outcome.search_requested = !search.empty();

  // A browser shows its own error page for a missing file, and xdg-open fails late: neither may
  // pass for an opened paper.
  std::error_code ec;
  // A directory is refused as well, since only a regular file passes. The path is made absolute
  // the same way as for the URL, so the file checked is the file opened.
  if (file_path.empty() || !fs::is_regular_file(fs::path(absolute_path_text(file_path)), ec))
    return Errf("PDF file not found: {}", file_path);

  const std::string url = build_pdf_file_url(file_path, page_number);
  log_viewer(fmt::format("Final URL to open: {}", url));

  std::optional<int> browser_pid;
  for (const BrowserCandidate& candidate : browser_candidates()) {
    if (!browser_path_usable(candidate.program)) continue;
    log_viewer(fmt::format("Attempting to open with browser: {}", candidate.program));
    auto pid = launch_browser_new_window(candidate.program, url);
    if (!pid) {
      log_viewer(fmt::format("Failed to open with {}: {}", candidate.program, pid.error()));
      // A browser that is installed but does not start only costs this attempt; the next candidate
      // gets the same URL.
      continue;
    }
    log_viewer(fmt::format("Successfully opened PDF with browser: {}", candidate.program));
    browser_pid = *pid;
    outcome.viewer_backend = std::string(candidate.backend);
    break;
  }
  if (!browser_pid) {
    log_viewer("Using system default handler");
    // Without the fragment: the handlers ignore the page, and some refuse a file URL that has one.
    PAPYREL_CHECK(open_with_default_handler(build_pdf_file_url(file_path, std::nullopt)));
    outcome.viewer_backend = std::string(kDefaultHandlerBackend);
  }

  // Filled in even when no search was asked for, so the caller learns whether one would be
  // possible.
  outcome.search_supported = browser_pid.has_value() && !in_viewer_search_unavailable().has_value();
  if (outcome.search_requested) {
    // Called even when search_supported is false: the call then returns the reason, which goes
    // into the log. It blocks for the configured pauses, so the outcome is returned only after the
    // typing has finished or failed.
    if (auto st = trigger_in_viewer_search(browser_pid, search, pauses); st)
      outcome.search_performed = true;
    else
      log_viewer(fmt::format("Failed to trigger search on Linux: {}", st.error()));
  }
  log_viewer(fmt::format("Open outcome: search_requested={}, search_supported={}, search_performed={}",
                         yes_no(outcome.search_requested), yes_no(outcome.search_supported),
                         yes_no(outcome.search_performed)));
  return outcome;
}

}  // namespace papyrel::desktop
