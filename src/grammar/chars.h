// Character classes the grammar check decides by: letters (Unicode Alphabetic), alphanumerics
// (letters and every character of a numeric general category), upper- and lower-case (the Unicode
// properties), white space (White_Space). A character is one Unicode scalar value.
#pragma once

#include <string_view>

#include <unicode/uchar.h>

#include "utils/text.h"

namespace papyrel::grammar {

inline bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_isUAlphabetic(static_cast<UChar32>(c));
}

inline bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return is_letter(c) || (c >= '0' && c <= '9');
  return is_letter(c) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

inline bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_isUUppercase(static_cast<UChar32>(c));
}

inline bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_isULowercase(static_cast<UChar32>(c));
}

using utils::is_unicode_whitespace;

// True when some character of `s` satisfies `pred`.
template <class Pred>
bool any_char(std::string_view s, Pred pred) {
  for (std::size_t pos = 0; pos < s.size();)
    if (pred(utils::next_code_point(s, pos))) return true;
  return false;
}

// True when every character of `s` satisfies `pred` (also for the empty text).
template <class Pred>
bool all_chars(std::string_view s, Pred pred) {
  for (std::size_t pos = 0; pos < s.size();)
    if (!pred(utils::next_code_point(s, pos))) return false;
  return true;
}

}  // namespace papyrel::grammar
