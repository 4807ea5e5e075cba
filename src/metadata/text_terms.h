// Text terms shared by the paper-metadata heuristics: trimming to views, ASCII-only case copies
// (byte positions stay valid in the original), word and line splitting, and the character classes
// the line tests are defined with. The CJK ranges differ between the tests on purpose, so each
// range set has its own predicate.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "utils/regex.h"
#include "utils/substring.h"
#include "utils/text.h"
#include "utils/unicode_ranges.h"

namespace papyrel::metadata {

// Leading and trailing Unicode White_Space removed, as a view into `text`.
std::string_view trim_view(std::string_view text);
// Only a..z changed to A..Z (resp. A..Z to a..z); every other byte unchanged.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
// Pieces between runs of Unicode White_Space, empty pieces dropped.
std::vector<std::string_view> split_words(std::string_view text);
std::size_t count_words(std::string_view text);
// The words joined with single spaces.
std::string join_words(std::string_view text);
using utils::split_lines;
std::string join_lines(const std::vector<std::string>& lines, std::string_view separator);

// Decoding helpers.
char32_t first_char(std::string_view text);                 // 0 for an empty text
char32_t char_at(std::string_view text, std::size_t index);  // index-th code point, 0 past the end
std::size_t char_count(std::string_view text);
// Byte length of the first `chars` code points.
std::size_t byte_prefix_of_chars(std::string_view text, std::size_t chars);
std::string_view first_chars(std::string_view text, std::size_t chars);

bool is_white_space(char32_t c);
// ASCII letter or a character with the Unicode Alphabetic property.
bool is_letter(char32_t c);
// ASCII A..Z, or a non-ASCII character with the Uppercase property.
bool is_upper_case_char(char32_t c);
// True when the text has cased letters and every one of them is upper case.
bool is_all_capitals(std::string_view text);
// ASCII a..z, or a non-ASCII character with the Lowercase property.
bool is_lower_case_char(char32_t c);
// ASCII a..z, or a non-ASCII character that is Alphabetic and Lowercase.
bool is_lower_letter_alpha(char32_t c);
bool is_cased_char(char32_t c);  // Uppercase or Lowercase
// Letter, digit (including non-ASCII numeric characters) or '_'.
bool is_word_char(char32_t c);
// ASCII letter or digit, Alphabetic, or general category Nd, Nl or No.
bool is_alphanumeric_char(char32_t c);

// CJK ideograph in U+3400..U+4DBF, U+4E00..U+9FFF, U+F900..U+FAFF (line classifiers and the
// title-shape tests).
using utils::is_cjk_ideograph;
// The three ranges above plus U+20000..U+2A6DF (abstract extraction, title terms, front-matter block).
using utils::is_cjk_ideograph_with_ext_b;
// U+3400..U+9FFF, the Han test of the title and abstract choice.
bool is_han_span_char(char32_t c);

std::size_t count_ascii_digit_bytes(std::string_view text);
using utils::contains;
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles);
bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes);
bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes);
bool equals_any(std::string_view text, std::initializer_list<std::string_view> values);
std::size_t count_occurrences(std::string_view text, std::string_view needle);

// Institution words of the formatted segments and the title pass: "UNIVERSITY", "COLLEGE",
// "LABORATOR", "INSTITUTE", "SCHOOL", "DEPARTMENT", "LAB", "CENTER", "CENTRE" (matched in an
// upper copy).
bool contains_institution_or_lab_word(std::string_view upper);

// The common view of one line: trimmed text, its byte length and its ASCII-upper copy.
struct LineView {
  std::string_view t;
  std::size_t n;
  std::string u;
  explicit LineView(std::string_view line) : t(trim_view(line)), n(t.size()), u(ascii_upper(t)) {}
};

// Bytes equal to `c`.
std::size_t count_char(std::string_view text, char c);

template <class Pred>
bool all_chars(std::string_view text, Pred pred) {
  std::size_t i = 0;
  while (i < text.size())
    if (!pred(utils::next_code_point(text, i))) return false;
  return true;
}

template <class Pred>
bool any_char(std::string_view text, Pred pred) {
  std::size_t i = 0;
  while (i < text.size())
    if (pred(utils::next_code_point(text, i))) return true;
  return false;
}

// CJK ideographs of the line classifiers' ranges, and of the ranges with Extension B.
std::size_t count_basic_cjk(std::string_view text);
std::size_t count_ext_b_cjk(std::string_view text);

// Most characters (nine in ten of those that are not white space) are letters, digits or
// punctuation: text a broken font encoding turned into symbols ("P❡♥❛❧✐③❡❞") is not.
bool is_legible_text(std::string_view text);

// A glyph a text layer could not map to a letter: the replacement character or a private-use
// code ("\uFFFDLukasz" for a stroked L whose font names no character). It stands for a letter.
bool is_unmapped_glyph(char32_t c);
// The word without unmapped glyphs before its first letter.
std::string_view without_leading_unmapped(std::string_view word);

// The word without the listed code points at its two ends.
std::string_view strip_chars(std::string_view word, std::u32string_view set);

// A fixed pattern of the line tests: a compile failure is a programming error the tests catch.
utils::Regex fixed_regex(const char* pattern);

// The public DOI resolver's domain, in the two cases the tests compare.
inline constexpr std::string_view kDoiDomainUpper = "DOI.ORG";
inline constexpr std::string_view kDoiDomainLower = "doi.org";

}  // namespace papyrel::metadata
