// Searching inside the browser's PDF viewer: the program has no channel into the viewer, so it
// acts like the user. It waits for the window, brings it to the front, borrows the clipboard for
// the search text and types the viewer's find sequence (Ctrl+F, select all, Backspace, Ctrl+V,
// Enter), then gives the clipboard back what it held.
//
// On Linux this needs an X11 display (DISPLAY) and `xdotool` for windows and keys; the clipboard
// goes through utils/clipboard.h. Keys only ever go to the window of the browser process that the
// open call started, found by that process id: a foreground window of some other program could
// lose its text. The window must still be the active one before each group of keys, and the
// clipboard must hold nothing but text (or nothing), so that it can be put back; otherwise the
// search is not performed and the caller records that.
//
// Searches run one at a time from the moment the window is brought to the front until the
// clipboard is given back: the clipboard and the keyboard focus belong to the whole desktop.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace papyrel::desktop {

// The waits of one search. Tests shorten them; the commands use these.
struct SearchPauses {
  // For the started browser to show its window.
  std::chrono::milliseconds before_window_search{1800};
  // For the window manager to hand the window the focus.
  std::chrono::milliseconds after_activation{400};
  // After each key group but the last (the find field opening, clearing, pasting).
  std::array<std::chrono::milliseconds, 4> after_key_group{{std::chrono::milliseconds(400),
                                                            std::chrono::milliseconds(100),
                                                            std::chrono::milliseconds(100),
                                                            std::chrono::milliseconds(200)}};
};

// Why an in-viewer search cannot run in this session (no DISPLAY, no xdotool, no clipboard tool),
// or nothing when it can.
std::optional<std::string> in_viewer_search_unavailable();

// Runs the search in the window of `browser_pid` with the (already trimmed, non-empty) text.
// Without a process id, a display, the tools, the window, the focus or a clipboard that can be
// put back, nothing is typed and the failure says why.
Status trigger_in_viewer_search(std::optional<int> browser_pid, const std::string& search_text,
                                const SearchPauses& pauses = {});

// The topmost visible window of the process, as xdotool names windows (a decimal id); nothing
// when the process shows none.
Result<std::optional<std::string>> find_window_by_process_id(int pid);

// Logs "[pdf_viewer_windows] {message}" to the app log and "[PDF Viewer] {message}" to standard
// output.
void log_viewer_windows(std::string_view message);

}  // namespace papyrel::desktop
