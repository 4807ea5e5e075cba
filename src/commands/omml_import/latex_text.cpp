/*
 * Joins LaTeX fragments so that a command keeps its own name, and maps text to LaTeX one character
 * at a time through that same joining step.
 */
#include "commands/omml_import/latex_text.h"

#include "utils/text.h"

namespace papyrel::commands::omml_import {

namespace {
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

bool ends_with_control_word(std::string_view text) {
  std::size_t i = text.size();
  while (i > 0 && is_ascii_letter(text[i - 1])) --i;
  if (i == text.size() || i == 0 || text[i - 1] != '\\') return false;
  // "\\alpha" is a line break followed by letters, not a command.
  std::size_t backslashes = 0;
  for (std::size_t j = i; j > 0 && text[j - 1] == '\\'; --j) ++backslashes;
  return backslashes % 2 == 1;
}

void append_latex(std::string& out, std::string_view fragment) {
  // Without the space, '\alpha' followed by 'x' would read as the command '\alphax'.
  if (!fragment.empty() && is_ascii_letter(fragment.front()) && ends_with_control_word(out)) out.push_back(' ');
  out.append(fragment);
}

std::string map_chars_to_latex(std::string_view text, std::string_view (*mapped)(char32_t)) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // next_code_point moves `pos` past the character, so the bytes from `start` to `pos` are the
    // original, kept when `mapped` returns nothing.
    const std::string_view replacement = mapped(utils::next_code_point(text, pos));
    append_latex(out, replacement.empty() ? text.substr(start, pos - start) : replacement);
  }
  return out;
}

}  // namespace papyrel::commands::omml_import
