#include "desktop/viewer_search.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "utils/app_log.h"
#include "utils/clipboard.h"
#include "utils/process.h"
#include "utils/text.h"

namespace papyrel::desktop {

namespace {

// xdotool answers at once; a hung X connection must not hold the command forever.
constexpr std::chrono::seconds kXdotoolTimeout{5};

// Key groups of the viewer's find sequence, in xdotool's key names.
constexpr std::array<std::string_view, 5> kKeyGroups = {"ctrl+f", "ctrl+a", "BackSpace", "ctrl+v", "Return"};

std::mutex& search_mutex() {
  static std::mutex m;
  return m;
}

// Runs xdotool; its standard output, or "xdotool failed: ..." when it refuses.
Result<utils::ProcessResult> xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  utils::ProcessOptions options;
  options.timeout = kXdotoolTimeout;
  PAPYREL_TRY(utils::ProcessResult run, utils::run_process(args, options));
  if (run.timed_out || run.signal != 0)
    return Errf("xdotool failed: {}", utils::describe_process_end(run, options));
  return run;
}

Status expect_success(const utils::ProcessResult& run, std::string_view what) {
  if (run.success()) return Ok();
  const std::string message = utils::trim(run.stderr_text);
  return Errf("{}: xdotool {}{}{}", what, utils::describe_process_end(run), message.empty() ? "" : ": ", message);
}

Status check_active_window(const std::string& window) {
  PAPYREL_TRY(const auto run, xdotool({"getactivewindow"}));
  PAPYREL_CHECK(expect_success(run, "Could not tell which window is active"));
  if (utils::trim(run.stdout_text) != window)
    return Errf("The viewer window {} is no longer the active window; no further keys were sent", window);
  return Ok();
}

// Types the find sequence, checking before each group that the viewer still has the focus.
Status send_find_keystrokes(const std::string& window, const SearchPauses& pauses) {
  for (std::size_t i = 0; i < kKeyGroups.size(); ++i) {
    PAPYREL_CHECK(check_active_window(window));
    PAPYREL_TRY(const auto run, xdotool({"key", std::string(kKeyGroups[i])}));
    PAPYREL_CHECK(expect_success(run, "Could not send keys to the viewer"));
    if (i < pauses.after_key_group.size()) std::this_thread::sleep_for(pauses.after_key_group[i]);
  }
  return Ok();
}

std::string describe_types(const std::vector<std::string>& types) {
  std::string out;
  for (const std::string& t : types) out += (out.empty() ? "" : ", ") + t;
  return out;
}

// The part that borrows the clipboard; the caller holds the search lock.
Status search_in_window(int pid, const std::string& window, const std::string& search_text,
                        const SearchPauses& pauses) {
  PAPYREL_TRY(const auto activated, xdotool({"windowactivate", window}));
  PAPYREL_CHECK(expect_success(activated, "Could not bring the viewer window to the front"));
  std::this_thread::sleep_for(pauses.after_activation);

  auto saved = utils::read_clipboard();
  if (!saved) return Errf("Clipboard error: could not read what it holds: {}", saved.error());
  if (saved->kind == utils::ClipboardContent::Kind::kOther)
    return Errf("The clipboard holds something other than text ({}), which could not be put back; the search "
                "was not performed",
                describe_types(saved->types));

  Status typed;
  if (auto set = utils::copy_text_to_clipboard(search_text); !set) {
    log_viewer_windows(fmt::format("Failed to set clipboard: {}", set.error()));
    typed = Errf("Clipboard error: {}", set.error());
  } else {
    typed = send_find_keystrokes(window, pauses);
  }
  // Given back whatever happened above: the user's clipboard is never left holding our text.
  if (auto restored = utils::copy_text_to_clipboard(saved->text); !restored)
    log_viewer_windows(fmt::format("Failed to restore clipboard: {}", restored.error()));
  PAPYREL_CHECK(typed);
  log_viewer_windows(fmt::format("Search triggered in browser (pid={})", pid));
  return Ok();
}

}  // namespace

void log_viewer_windows(std::string_view message) {
  utils::append_app_log(fmt::format("[pdf_viewer_windows] {}", message));
  std::fputs(fmt::format("[PDF Viewer] {}\n", message).c_str(), stdout);
  std::fflush(stdout);
}

std::optional<std::string> in_viewer_search_unavailable() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return "No X11 display (DISPLAY is not set)";
  if (!utils::find_executable("xdotool")) return "xdotool is not on PATH";
  if (!utils::clipboard_available()) return "No clipboard tool (xclip, or wl-copy and wl-paste) is on PATH";
  return std::nullopt;
}

Result<std::optional<std::string>> find_window_by_process_id(int pid) {
  PAPYREL_TRY(const auto run, xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
  const auto lines = utils::split_lines(run.stdout_text);
  // xdotool lists windows bottom to top; the last is the one in front, normally the new one.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string id = utils::trim(*it);
    if (!id.empty()) return std::optional<std::string>(std::move(id));
  }
  // It exits with 1 and says nothing when no window matches; anything else is a failure of its own.
  if (run.success() || (run.exit_code == 1 && utils::is_blank(run.stderr_text))) return std::optional<std::string>();
  PAPYREL_CHECK(expect_success(run, "Could not look for the viewer window"));
  return std::optional<std::string>();
}

Status trigger_in_viewer_search(std::optional<int> browser_pid, const std::string& search_text,
                                const SearchPauses& pauses) {
  if (!browser_pid)
    return Err("No browser process was started for this file; keys are only typed into a viewer window this "
               "program opened");
  if (auto why = in_viewer_search_unavailable()) return Err(*why);
  std::this_thread::sleep_for(pauses.before_window_search);

  PAPYREL_TRY(const auto window, find_window_by_process_id(*browser_pid));
  if (!window) return Errf("Could not find a window of browser process {}", *browser_pid);
  log_viewer_windows(fmt::format("Found viewer window by PID: {}", *browser_pid));

  std::lock_guard lock(search_mutex());
  return search_in_window(*browser_pid, *window, search_text, pauses);
}

}  // namespace papyrel::desktop
