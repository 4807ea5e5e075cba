// Text primitives of keyword search: character classes, term splitting, the exact-term rule and the
// pattern builders shared by keyword matching and hybrid hit refinement.
//
// Every pattern built here takes lower-cased query text and treats it as literal text: the query
// never contributes pattern syntax, whatever the user typed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/regex.h"
#include "utils/text.h"
#include "store/keyword_terms.h"

namespace papyrel::store::search {

// White space: ASCII 9..13, space and every other White_Space character.
bool is_search_whitespace(char32_t c);
// Term separators: white space and the fullwidth/ideographic comma, colon, semicolon, full stop.
bool is_term_separator(char32_t c);
// Word characters: letters and digits (Unicode Alphabetic / Numeric), "-" and "_".
bool is_keyword_word_char(char32_t c);
std::size_t count_cjk_ideographs(std::string_view text);

// Cuts at term separators, trims non-word characters from both ends of each piece, drops empties.
std::vector<std::string> split_keyword_terms(std::string_view text);

// True for acronyms, capitalised words and terms with digits, hyphens or underscores.
bool is_exact_term(std::string_view text);

// Every run of white space becomes one space; both ends trimmed.
using utils::collapse_whitespace;

// Terms as whole words in order, separated by white space or listed punctuation; none for < 2 terms.
std::optional<utils::Regex> build_phrase_regex(const std::vector<std::string>& terms);

// True when some maximal run of word characters of `text` starts with `term` (term >= 2 bytes).
bool has_token_prefix(std::string_view text, std::string_view term);

// A term of two or more CJK ideographs matches anywhere as a substring of one of the texts.
bool term_matches_chunk_fields(std::string_view term, std::string_view t1, std::string_view t2,
                               std::string_view t3);

// The pieces of `term` cut at "-" and "_", those of 2 bytes or more, in order.
std::vector<std::string> split_query_terms(std::string_view term);

// "\b{}\b" around the escaped text.
std::string whole_word_pattern(std::string_view text);

using store::separator_flexible_pattern;

// Compiles `pattern`; a pattern that does not compile is absent.
std::optional<utils::Regex> compile_optional(const std::string& pattern);

// True when the optional pattern is present and finds a match in `text`.
inline bool matches(const std::optional<utils::Regex>& re, std::string_view text) {
  return re && re->is_match(text);
}

}  // namespace papyrel::store::search
