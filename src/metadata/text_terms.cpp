/*
 * Decodes, cuts, counts and classifies UTF-8 text for the line tests. Functions that need
 * characters walk the bytes with utils::next_code_point, which moves the index past the code point
 * it returns; the loops rely on that step to end. ASCII-only helpers compare bytes directly.
 * Results of type std::string_view are slices of the argument, so the caller's buffer must outlive
 * them. The functions keep no state between calls and can be called in any order.
 */
#include "metadata/text_terms.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "utils/text.h"

namespace papyrel::metadata {

using utils::is_ascii_digit;

std::string_view trim_view(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    // The decode moves `next`, not `start`, so the first character that is not white space stays
    // inside the view.
    if (!is_white_space(utils::next_code_point(text, next))) break;
    start = next;
  }
  std::size_t end = start;
  std::size_t i = start;
  while (i < text.size()) {
    char32_t c = utils::next_code_point(text, i);
    // `end` is the byte after the last character that is not white space, so inner spaces stay: "
    // a b " gives start 1 and end 4, hence "a b". For a blank text both stop at text.size() and
    // the view is empty.
    if (!is_white_space(c)) end = i;
  }
  return text.substr(start, end - start);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte characters lie outside a..z and pass unchanged, so an offset found in the
  // copy also fits the original.
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i < text.size()) {
    // The offset is taken before decoding, so a word ends ahead of its separator however many
    // bytes that separator has.
    std::size_t at = i;
    char32_t c = utils::next_code_point(text, i);
    if (is_white_space(c)) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  // The loop closes a word only at white space; a word that reaches the end of the text is added
  // here.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

// Gives the size split_words would return, without building the vector.
std::size_t count_words(std::string_view text) {
  std::size_t n = 0;
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = utils::next_code_point(text, i);
    if (is_white_space(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++n;
    }
  }
  return n;
}

std::string join_words(std::string_view text) {
  std::string out;
  for (auto w : split_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.append(separator);
    out.append(lines[i]);
  }
  return out;
}

char32_t first_char(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t i = 0;
  return utils::next_code_point(text, i);
}

// Decodes from the start on each call, so the cost grows with `index`; a loop over a whole text
// should decode it directly.
char32_t char_at(std::string_view text, std::size_t index) {
  std::size_t i = 0;
  std::size_t k = 0;
  while (i < text.size()) {
    char32_t c = utils::next_code_point(text, i);
    if (k == index) return c;
    ++k;
  }
  return 0;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    utils::next_code_point(text, i);
    ++n;
  }
  return n;
}

// Stops at the end of a shorter text, so the result never exceeds text.size() and first_chars can
// pass it to substr.
std::size_t byte_prefix_of_chars(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  std::size_t k = 0;
  while (i < text.size() && k < chars) {
    utils::next_code_point(text, i);
    ++k;
  }
  return i;
}

std::string_view first_chars(std::string_view text, std::size_t chars) {
  return text.substr(0, byte_prefix_of_chars(text, chars));
}

bool is_white_space(char32_t c) { return utils::is_unicode_whitespace(c); }

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_upper_case_char(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lower_case_char(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_lower_letter_alpha(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) &&
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

// Title-case digraphs such as U+01C5 have neither property and count as uncased.
bool is_cased_char(char32_t c) { return is_upper_case_char(c) || is_lower_case_char(c); }

// Accepts what is_alphanumeric_char accepts, plus the underscore.
bool is_word_char(char32_t c) {
  if (c == '_') return true;
  if (is_letter(c) || is_ascii_digit(c)) return true;
  if (c < 0x80) return false;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// One unbroken span: unlike is_cjk_ideograph it takes in U+4DC0..U+4DFF and leaves out
// U+F900..U+FAFF.
bool is_han_span_char(char32_t c) { return c >= 0x3400 && c <= 0x9FFF; }

std::size_t count_ascii_digit_bytes(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if (c >= '0' && c <= '9') ++n;
  return n;
}

// An empty needle matches every text; an empty list matches none.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (text.starts_with(p)) return true;
  return false;
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  for (auto s : suffixes)
    if (text.ends_with(s)) return true;
  return false;
}

bool equals_any(std::string_view text, std::initializer_list<std::string_view> values) {
  for (auto v : values)
    if (text == v) return true;
  return false;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  // find would report an empty needle at the same position again and again, and the loop would not
  // end.
  if (needle.empty()) return 0;
  std::size_t n = 0;
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string_view::npos) {
    ++n;
    // Skips the whole match, so overlapping ones are not counted: "aa" occurs twice in "aaaa", not
    // three times.
    pos += needle.size();
  }
  return n;
}

bool contains_institution_or_lab_word(std::string_view upper) {
  // Matches substrings, not whole words: "LABORATOR" covers singular and plural, and "LAB" is also
  // found in "COLLABORATION".
  return contains_any(upper, {"UNIVERSITY", "COLLEGE", "LABORATOR", "INSTITUTE", "SCHOOL", "DEPARTMENT", "LAB",
                              "CENTER", "CENTRE"});
}

bool is_all_capitals(std::string_view t) {
  bool cased = false;
  std::size_t i = 0;
  while (i < t.size()) {
    char32_t c = utils::next_code_point(t, i);
    // Digits, punctuation and uncased scripts do not decide: "R 3.2" passes, while "2021" fails
    // because `cased` stays false.
    if (!is_cased_char(c)) continue;
    cased = true;
    if (!is_upper_case_char(c)) return false;
  }
  return cased;
}

std::size_t count_char(std::string_view text, char c) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

std::size_t count_basic_cjk(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size())
    if (is_cjk_ideograph(utils::next_code_point(text, i))) ++n;
  return n;
}

std::size_t count_ext_b_cjk(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size())
    if (is_cjk_ideograph_with_ext_b(utils::next_code_point(text, i))) ++n;
  return n;
}

bool is_unmapped_glyph(char32_t c) { return c == U'\uFFFD' || (c >= 0xE000 && c <= 0xF8FF); }

std::string_view without_leading_unmapped(std::string_view word) {
  while (!word.empty()) {
    std::size_t i = 0;
    if (!is_unmapped_glyph(utils::next_code_point(word, i))) break;
    // `i` now holds the glyph's byte length; a word made only of such glyphs ends up empty.
    word.remove_prefix(i);
  }
  return word;
}

std::string_view strip_chars(std::string_view word, std::u32string_view set) {
  while (!word.empty()) {
    std::size_t i = 0;
    char32_t c = utils::next_code_point(word, i);
    if (set.find(c) == std::u32string_view::npos) break;
    word.remove_prefix(i);
  }
  // Decoding runs forward only, so the last character is found by stepping back over continuation
  // bytes (10xxxxxx): for a final "é" that is one step, and both bytes go together.
  while (!word.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = word.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    char32_t c = utils::next_code_point(word, i);
    if (set.find(c) == std::u32string_view::npos) break;
    word.remove_suffix(word.size() - start);
  }
  return word;
}

bool is_legible_text(std::string_view text) {
  std::size_t total = 0;
  std::size_t good = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = utils::next_code_point(text, i);
    if (is_white_space(c)) continue;
    ++total;
    // u_ispunct covers the punctuation categories only, so symbols such as "+" or "♥" count
    // against the text.
    if (is_alphanumeric_char(c) || u_ispunct(static_cast<UChar32>(c))) ++good;
  }
  // Nine in ten in whole numbers: 9 good of 10 pass (90 >= 90), 8 of 9 fail (80 < 81). A blank
  // text is not legible.
  return total > 0 && good * 10 >= total * 9;
}

// Callers get the regex itself with no error to check, so pass only patterns fixed in the source,
// not ones built from input.
utils::Regex fixed_regex(const char* pattern) { return utils::Regex::compile(pattern).value(); }

}  // namespace papyrel::metadata
