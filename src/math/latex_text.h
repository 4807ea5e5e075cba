// Building LaTeX text out of fragments without gluing a command word to the letters that follow it:
// "\partial" followed by "x" must stay two tokens ("\partial x"), or a LaTeX reader takes
// "\partialx" as one unknown command.
#pragma once

#include <string>
#include <string_view>

namespace papyrel::math {

// True when `text` ends with a control word (a backslash and ASCII letters, the backslash not
// itself escaped).
bool ends_with_control_word(std::string_view text);

// Appends `fragment`, with one space in between when `out` ends with a control word and `fragment`
// starts with an ASCII letter.
void append_latex(std::string& out, std::string_view fragment);

}  // namespace papyrel::math
