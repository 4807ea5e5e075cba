// Small scanning helpers shared by the LaTeX text passes: brace groups counted by depth, runs of
// ASCII letters, and the test that keeps a longer command whole. Positions are byte offsets on
// character boundaries; every helper only reads its text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace papyrel::commands::latex {

inline bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The position just after the "}" that closes the group opened by the "{" at `open` ("{" adds one,
// "}" takes one away, backslashes are not looked at); nothing when the group never closes.
std::optional<std::size_t> group_end(std::string_view text, std::size_t open);

// The run of ASCII letters that starts at `pos` (possibly empty).
std::string_view letter_run(std::string_view text, std::size_t pos);

// True when `text` continues at `pos` with `prefix`.
inline bool continues_with(std::string_view text, std::size_t pos, std::string_view prefix) {
  return pos <= text.size() && text.substr(pos).substr(0, prefix.size()) == prefix;
}

// Every occurrence of `from` (plain text, left to right, without overlap) replaced by `to`; a text
// without `from` is returned without building a new one.
std::string replace_plain(std::string text, std::string_view from, std::string_view to);

// Runs `pass` again and again on its own output until one run changes nothing or `max_passes`
// runs have been made.
template <class Pass>
std::string repeat_pass(std::string text, int max_passes, Pass pass) {
  for (int i = 0; i < max_passes; ++i) {
    std::string next = pass(text);
    if (next == text) break;
    text = std::move(next);
  }
  return text;
}

// The byte length of the UTF-8 character that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead);

}  // namespace papyrel::commands::latex
