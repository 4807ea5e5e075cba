// Four passes of the LaTeX sanitizer that walk the text by code point instead of through
// patterns: control characters and mail pictographs go, the bare command word "\textn" becomes
// "\text{n}", and a backslash typed directly before a Greek letter or a maths symbol becomes the
// matching command. Each returns a new text, never fails and keeps no state; the output is valid
// UTF-8 (an invalid byte of the input becomes U+FFFD). strip_control_chars also cleans the text of
// imported DOCX files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace papyrel::latex {

// Drops U+0000-U+0008, U+000B, U+000C, U+000E-U+001F and U+007F-U+009F; tab, line feed and
// carriage return stay.
std::string strip_control_chars(std::string_view text);

// Drops U+2709 (envelope), U+FE0F (variation selector-16, after any character) and U+1F4E7.
std::string strip_mail_symbols(std::string_view text);

// "\textn" not followed by an ASCII letter becomes "\text{n}"; longer words such as "\textnormal"
// pass unchanged.
std::string fix_bare_textn(std::string_view text);

// A backslash followed by a character of the symbol map becomes that character's command, with
// nothing added after it ('\' + U+03B1 -> '\alpha').
std::string expand_backslash_symbols(std::string_view text);

// The command of the symbol map for one code point, or nothing.
std::optional<std::string_view> backslash_symbol_command(char32_t c);

}  // namespace papyrel::latex
