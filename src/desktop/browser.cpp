/*
 * Starts a browser on a URL in a new window, or passes a target to the desktop's default handler.
 * The caller walks the candidate list, skips programs that cannot be found and launches the others
 * in turn until one starts. The process id it gets back is its only link to that browser.
 */
#include "desktop/browser.h"

#include <array>
#include <chrono>

#include "utils/desktop_open.h"
#include "utils/process.h"

namespace papyrel::desktop {

namespace {

// A browser that cannot run (no display, missing libraries) gives up well within this.
constexpr std::chrono::milliseconds kBrowserWatch{500};

constexpr std::array<BrowserCandidate, 7> kCandidates = {{
    {"google-chrome", kChromeBackend},
    {"google-chrome-stable", kChromeBackend},
    {"chromium", kChromeBackend},
    {"chromium-browser", kChromeBackend},
    {"microsoft-edge", kChromeBackend},
    {"microsoft-edge-stable", kChromeBackend},
    {"firefox", kFirefoxBackend},
}};

}  // namespace

std::span<const BrowserCandidate> browser_candidates() { return kCandidates; }

bool browser_path_usable(std::string_view program) { return utils::find_executable(program).has_value(); }

Result<int> launch_browser_new_window(std::string_view program, const std::string& url) {
  auto start = utils::start_detached({std::string(program), "--new-window", url}, kBrowserWatch);
  if (!start) return Errf("Failed to execute browser command: {}", start.error());
  // A process still running when the watch ends has no recorded end and counts as started, as does
  // one that ended with success.
  if (start->ended && !start->ended->success())
    return Errf("Failed to execute browser command: {} ended at once with {}", program,
                utils::describe_process_end(*start->ended));
  return start->pid;
}

Status open_with_default_handler(const std::string& target) {
  if (auto st = utils::open_with_desktop_handler(target); !st) return Errf("Failed to open URL: {}", st.error());
  return Ok();
}

}  // namespace papyrel::desktop
