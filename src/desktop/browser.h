// Starting the program that shows a PDF: a browser of the Chromium family or Firefox in a new
// window, whose built-in PDF viewer honours the "#page=" fragment of a file URL, else the
// desktop's default handler (`xdg-open`), which opens the file but not at a page.
//
// Browsers are programs on PATH, looked up at call time in a fixed order (Chrome, Chromium, Edge,
// then Firefox). A started browser is left to run on its own; its process id is kept only to find
// the window it opens.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace papyrel::desktop {

// The outcome's `viewerBackend` for each way of opening.
inline constexpr std::string_view kChromeBackend = "chrome-external";
inline constexpr std::string_view kFirefoxBackend = "firefox-external";
inline constexpr std::string_view kDefaultHandlerBackend = "system-default";

struct BrowserCandidate {
  std::string_view program;  // looked up on PATH
  std::string_view backend;
};

// The browsers tried, in order.
std::span<const BrowserCandidate> browser_candidates();

// Whether the program is on PATH now.
bool browser_path_usable(std::string_view program);

// Starts `program --new-window <url>` and answers its process id. A browser that ends at once with
// a failure (no display, a broken installation) did not open the file: "Failed to execute browser
// command: {}". One that ends at once with success has handed the URL to a browser already
// running, whose window is not this process's.
Result<int> launch_browser_new_window(std::string_view program, const std::string& url);

// Hands the target to xdg-open: "Failed to open URL: {}".
Status open_with_default_handler(const std::string& target);

}  // namespace papyrel::desktop
