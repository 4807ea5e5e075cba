/*
 * Cuts a byte span and its surroundings out of UTF-8 text without splitting a character. Both ends
 * are moved to character starts, then one walk goes backwards from the span and another forwards,
 * each counting visible code points.
 */
#include "store/search/context_text.h"

#include <algorithm>

#include "utils/text.h"

namespace papyrel::store::search {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// In "é!", whose first character takes two bytes, offset 1 moves back to 0. The text's end counts
// as a boundary and stays.
std::size_t clamp_to_char_start(std::string_view text, std::uint64_t offset) {
  std::size_t pos = static_cast<std::size_t>(std::min<std::uint64_t>(offset, text.size()));
  while (pos > 0 && pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) --pos;
  return pos;
}

bool is_visible(char32_t c) { return c != U'\n' && c != U' '; }

}  // namespace

ContextTriple context_triple_of_text(std::string_view text, std::uint64_t start, std::uint64_t end,
                                     std::uint64_t before, std::uint64_t after) {
  const std::size_t len = text.size();
  const std::size_t s = clamp_to_char_start(text, start);
  const std::size_t e = clamp_to_char_start(text, end);

  std::size_t b = s;
  if (before > 0) {
    std::uint64_t counted = 0;
    std::size_t pos = s;
    while (pos > 0) {
      std::size_t char_start = pos - 1;
      while (char_start > 0 && is_continuation(static_cast<unsigned char>(text[char_start]))) --char_start;
      // next_code_point advances its position argument, so a copy is passed to keep char_start.
      std::size_t probe = char_start;
      char32_t c = utils::next_code_point(text, probe);
      pos = char_start;
      if (is_visible(c) && ++counted == before) {
        b = char_start;
        break;
      }
    }
  }

  std::size_t a = e;
  if (after > 0 && e != len) {
    std::uint64_t counted = 0;
    std::size_t pos = e;
    a = len;
    while (pos < len) {
      char32_t c = utils::next_code_point(text, pos);
      if (is_visible(c) && ++counted == after) {
        a = pos;
        break;
      }
    }
  }

  ContextTriple triple;
  triple.before = std::string(text.substr(b, s - b));
  // With the end before the start, e - s would wrap, so the span stays empty.
  if (e > s) triple.span = std::string(text.substr(s, e - s));
  triple.after = std::string(text.substr(e, a - e));
  return triple;
}

}  // namespace papyrel::store::search
