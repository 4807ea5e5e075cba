// The one clipboard helper: puts PNG images or text on the desktop clipboard, and reads what it
// holds, through the tools of the running session, found on PATH at call time: `wl-copy` and
// `wl-paste` in a Wayland session (WAYLAND_DISPLAY set), else `xclip` in an X11 session (DISPLAY
// set). The writing tools stay in the background to serve the clipboard; a call returns once they
// have taken the data.
//
// Errors: "Clipboard unavailable: {why}" when no session or no tool is there, "{tool} failed:
// {how it ended}: {its message}" when the tool refuses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace papyrel::utils {

// Replaces the clipboard's content with a PNG image (type image/png).
Status copy_png_to_clipboard(std::string_view png_bytes);

// Replaces the clipboard's content with UTF-8 text.
Status copy_text_to_clipboard(std::string_view text);

// What the clipboard holds, for a caller that borrows it and must put it back.
struct ClipboardContent {
  enum class Kind {
    kEmpty,  // no program owns the clipboard, or it offers no type at all
    kText,   // only text: `text` holds it, and copy_text_to_clipboard(text) gives it back
    kOther,  // something that cannot be put back as text (an image, copied files, ...)
  };
  Kind kind = Kind::kEmpty;
  std::string text;  // UTF-8, with kText
  // The types offered, as the session names them ("UTF8_STRING", "image/png", ...), without the
  // X11 bookkeeping targets (TARGETS, TIMESTAMP, MULTIPLE, SAVE_TARGETS).
  std::vector<std::string> types;
};

// True when the session's tools for writing and for reading the clipboard are both on PATH now.
bool clipboard_available();

// Reads the clipboard. Text in any text type (plain or rich, "text/html" too) counts as text and
// is read from its plain form; a clipboard that offers anything else, or text only in a form that
// cannot be read plainly, is kOther.
Result<ClipboardContent> read_clipboard();

}  // namespace papyrel::utils
