/*
 * Cuts a line into sentences and translates positions between the UTF-8 bytes of a text and its
 * UTF-16 offsets. Both jobs decode one code point at a time, so positions are counted in whole
 * characters. A byte range is first turned into character indices and then looked up in the offset
 * table, while slicing goes the opposite way and counts units until the requested offsets are met.
 * A range that cannot be mapped comes back as nullopt instead of being rounded.
 */
#include "grammar/offsets.h"

#include "utils/text.h"

namespace papyrel::grammar {

namespace {

bool is_terminator(char32_t c) {
  switch (c) {
    case U'.': case U'!': case U'?': case U';': case U'\u2026': case U'\u3002': case U'\uFF01': case U'\uFF1B':
    case U'\uFF1F':
      return true;
    default:
      return false;
  }
}

bool is_closer(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U')': case U']': case U'\u300D': case U'\u300F':
      return true;
    default:
      return false;
  }
}

bool is_cjk_start(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

std::size_t utf16_units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

}  // namespace

std::vector<std::string_view> split_gec_sentences(std::string_view line) {
  std::vector<char32_t> chars;
  std::vector<std::size_t> starts;  // byte offset of each character
  for (std::size_t pos = 0; pos < line.size();) {
    starts.push_back(pos);
    chars.push_back(utils::next_code_point(line, pos));
  }
  const std::size_t n = chars.size();
  std::vector<std::size_t> bounds{0};
  std::size_t i = 0;
  while (i < n) {
    if (!is_terminator(chars[i])) {
      ++i;
      continue;
    }
    // In "Hi. Yo" the run starts at index 2, j stops at the space (3) and k at the "Y" (4), so
    // byte 4 becomes a bound and the pieces are "Hi. " and "Yo".
    std::size_t j = i;
    while (j < n && is_terminator(chars[j])) ++j;
    if (j == n) break;
    while (j < n && is_closer(chars[j])) ++j;
    if (j == n) break;
    if (utils::is_unicode_whitespace(chars[j])) {
      std::size_t k = j;
      while (k < n && utils::is_unicode_whitespace(chars[k])) ++k;
      if (k == n) {
        ++i;
        continue;
      }
      bounds.push_back(starts[k]);
      i = k;
    } else if (is_cjk_start(chars[j])) {
      bounds.push_back(starts[j]);
      i = j;
    } else {
      ++i;
    }
  }
  std::vector<std::string_view> sentences;
  for (std::size_t b = 0; b < bounds.size(); ++b) {
    const std::size_t start = bounds[b];
    const std::size_t stop = b + 1 < bounds.size() ? bounds[b + 1] : line.size();
    // An empty line leaves the single bound 0 with stop 0, which this test turns into no sentence
    // at all.
    if (stop > start) sentences.push_back(line.substr(start, stop - start));
  }
  return sentences;
}

std::size_t utf16_len(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size();) n += utf16_units(utils::next_code_point(s, pos));
  return n;
}

std::vector<std::size_t> utf16_offsets(std::string_view s) {
  std::vector<std::size_t> table{0};
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    n += utf16_units(utils::next_code_point(s, pos));
    table.push_back(n);
  }
  return table;
}

std::optional<Utf16Range> char_range_to_utf16(std::string_view s, std::size_t a, std::size_t b) {
  const auto table = utf16_offsets(s);
  // With a <= b settled first, checking b alone keeps both lookups inside the table.
  if (a > b || b >= table.size()) return std::nullopt;
  return Utf16Range{table[a], table[b]};
}

std::optional<Utf16Range> byte_range_to_utf16(std::string_view s, std::size_t start, std::size_t end) {
  if (start > end || end > s.size()) return std::nullopt;
  auto is_boundary = [&](std::size_t pos) {
    return pos == s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
  };
  // Must come before the counting, which would otherwise be handed parts of a character.
  if (!is_boundary(start) || !is_boundary(end)) return std::nullopt;
  const std::size_t before = utils::count_code_points(s.substr(0, start));
  const std::size_t inside = utils::count_code_points(s.substr(start, end - start));
  return char_range_to_utf16(s, before, before + inside);
}

std::optional<std::string_view> slice_utf16_range(std::string_view s, std::size_t start, std::size_t end) {
  if (start > end) return std::nullopt;
  if (start == end) return std::string_view(s.data(), 0);
  std::optional<std::size_t> start_byte;
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    // Set only on an exact hit. For "a", U+1F600, "b" the characters start at units 0, 1 and 3, so
    // [1, 3) yields bytes 1 to 5, while a start of 2 is stepped over and ends in nullopt.
    if (units == start) start_byte = pos;
    if (units == end) return start_byte ? std::optional(s.substr(*start_byte, pos - *start_byte)) : std::nullopt;
    if (units > end) return std::nullopt;
    units += utf16_units(utils::next_code_point(s, pos));
  }
  // The loop tests offsets only where a character starts, so an end equal to the total length is
  // met here.
  if (units == end && start_byte) return s.substr(*start_byte);
  return std::nullopt;
}

}  // namespace papyrel::grammar
