// The one clipboard helper: puts PNG images or text on the desktop clipboard through the tool of
// the running session, found on PATH at call time: `wl-copy` in a Wayland session
// (WAYLAND_DISPLAY set), else `xclip` in an X11 session (DISPLAY set). Both tools stay in the
// background to serve the clipboard; the call returns once they have taken the data.
//
// Errors: "Clipboard unavailable: {why}" when no session or no tool is there, "{tool} failed:
// {how it ended}: {its message}" when the tool refuses.
#pragma once

#include <string_view>

#include "utils/result.h"

namespace papyrel::utils {

// Replaces the clipboard's content with a PNG image (type image/png).
Status copy_png_to_clipboard(std::string_view png_bytes);

// Replaces the clipboard's content with UTF-8 text.
Status copy_text_to_clipboard(std::string_view text);

}  // namespace papyrel::utils
