/*
 * Joins LaTeX fragments by looking back over the output's tail, so that a space goes in only where
 * a control word would run into a letter.
 */
#include "math/latex_text.h"

#include "utils/text.h"

namespace papyrel::math {

using utils::is_ascii_letter;

bool ends_with_control_word(std::string_view text) {
  std::size_t i = text.size();
  while (i > 0 && is_ascii_letter(text[i - 1])) --i;
  if (i == text.size() || i == 0 || text[i - 1] != '\\') return false;
  // "\\alpha" is a line break followed by letters, not a command.
  std::size_t backslashes = 0;
  for (std::size_t j = i; j > 0 && text[j - 1] == '\\'; --j) ++backslashes;
  // `\\\alpha` ends in three backslashes, a line break and then a command.
  return backslashes % 2 == 1;
}

void append_latex(std::string& out, std::string_view fragment) {
  if (!fragment.empty() && is_ascii_letter(fragment.front()) && ends_with_control_word(out)) out.push_back(' ');
  out.append(fragment);
}

}  // namespace papyrel::math
