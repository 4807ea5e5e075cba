// Unicode-aware text helpers shared by every module (ICU underneath).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace papyrel::utils {

// Removes Unicode white space (White_Space property) at both ends / at the start / at the end.
std::string trim(std::string_view text);
std::string trim_start(std::string_view text);
std::string trim_end(std::string_view text);
bool is_blank(std::string_view text);

// Full Unicode lower-casing (root locale), as used for case-insensitive comparisons.
std::string to_lower(std::string_view text);

// ASCII-only lower-casing, for keys and file extensions.
std::string ascii_lower(std::string_view text);

bool is_unicode_whitespace(char32_t c);

// Decodes one UTF-8 code point at `pos`, advancing it; invalid bytes yield U+FFFD and advance by one.
// ASCII is decoded inline, since scanning loops over page text are mostly ASCII.
char32_t next_code_point_multibyte(std::string_view text, std::size_t& pos);
inline char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  return next_code_point_multibyte(text, pos);
}
void append_utf8(std::string& out, char32_t c);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or stray bytes).
bool is_valid_utf8(std::string_view bytes);

// The length of the run of ASCII bytes that opens the text (the whole size when all are ASCII).
std::size_t ascii_prefix_length(std::string_view text);

// ASCII character classes, for `char` as well as code points: a byte above 0x7F is in none.
constexpr bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
constexpr bool is_ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
constexpr bool is_ascii_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
constexpr bool is_ascii_letter(char32_t c) { return is_ascii_upper(c) || is_ascii_lower(c); }
constexpr bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
// The value of a hexadecimal digit (either case), or -1 for any other character.
constexpr int ascii_hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
  return -1;
}

// Number of UTF-8 code points.
std::size_t count_code_points(std::string_view text);

// Cuts to at most `max_chars` code points.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// Compares with ASCII letters folded to lower case; other bytes must match exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

// Runs of Unicode white space become one space; none is kept at either end.
std::string collapse_whitespace(std::string_view text);

// Every occurrence of `from` (not empty) replaced by `to`, left to right, without overlap.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// A copy without control characters: those below U+0020 other than tab, line feed and carriage
// return, and those from U+007F to U+009F.
std::string strip_control_chars(std::string_view text);

// The position of the first occurrence of `needle` in `haystack` at or after `from`, or npos, as
// std::string_view::find gives it; made for scanning long texts many times (16 bytes at a time).
std::size_t find_substring(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// The text in double quotes as diagnostics show values: a double quote, a backslash and control
// characters (C0, DEL and C1) escaped by a backslash ("\n", "\t", "\0", "\u{1b}", "\u{85}", ...).
std::string debug_quote(std::string_view text);

// Lines split at line feeds; a CR right before a LF belongs to the break; a final LF starts no line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace papyrel::utils
