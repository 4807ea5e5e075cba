// Desktop stand-ins for tests: fake clipboard tools, browsers, `xdg-open` and `xdotool`, written as
// shell scripts into a folder that the test puts first on PATH. Each records how it was called in
// the log folder, and the tools that keep desktop state (the clipboard, the active window) keep it
// in files there, so that a test can set it up and read it back across processes (a `papyrel
// serve` child included).
//
// Every call that touches the desktop is appended to <log_dir>/events as one line, in order:
//   "xclip set <text>", "xclip get <target>", "wl-copy set <text>", "wl-paste get <type or types>",
//   "<launcher> <arguments>", "xdotool search ...", "xdotool windowactivate <id>",
//   "xdotool key <keys> active=<the window that had the focus>".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/scoped_env.h"

namespace papyrel::testing {

// Writes executable `xclip`, `wl-copy` and `wl-paste` scripts into `bin_dir`. A write records its
// arguments in <log_dir>/<tool>.args and its input in <log_dir>/<tool>.data, then fails with the
// text of FAKE_CLIP_FAIL when that is set, else becomes the clipboard's content and leaves a
// background child holding its output (as the real tools do while they serve the clipboard; it ends
// once the log folder is gone) and exits 0. A read answers from the clipboard's content, "not available" / "Nothing is copied" when
// it is empty, and fails with FAKE_CLIP_FAIL when that is set.
void write_fake_clipboard_tools(const std::filesystem::path& bin_dir, const std::filesystem::path& log_dir);

// Makes the fake clipboard hold `text` under `types` (as if another program had copied it; X11
// bookkeeping targets are added), or nothing with no types.
void set_fake_clipboard(const std::filesystem::path& log_dir, const std::vector<std::string>& types,
                        std::string_view text = {});
// The fake clipboard's text and types (without the bookkeeping targets) now.
std::string fake_clipboard_text(const std::filesystem::path& log_dir);
std::vector<std::string> fake_clipboard_types(const std::filesystem::path& log_dir);

// Writes a program that records its arguments one per line in <log_dir>/<name>.args and exits with
// `exit_code`. A launcher that `shows_window` (a browser) also writes its process id to
// <log_dir>/viewer.pid, unless <log_dir>/no-window exists: the fake xdotool then shows window 4242
// for that process.
void write_fake_launcher(const std::filesystem::path& bin_dir, const std::filesystem::path& log_dir,
                         const std::string& name, int exit_code = 0, bool shows_window = true);

// Writes a fake `xdotool`: `search --onlyvisible --pid P` lists windows 1111 and 4242 (the latter on
// top) for the process in viewer.pid and nothing for any other; `windowactivate W` makes W active
// unless <log_dir>/refuse-activate exists; `getactivewindow` answers the active window (777, a
// window of another program, until one is activated); `key K` is recorded with the active window,
// and when <log_dir>/steal-focus-after holds K another program takes the focus after it.
void write_fake_xdotool(const std::filesystem::path& bin_dir, const std::filesystem::path& log_dir);

// The lines of <log_dir>/events so far.
std::vector<std::string> fake_desktop_events(const std::filesystem::path& log_dir);

}  // namespace papyrel::testing
