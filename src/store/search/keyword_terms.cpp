/*
 * Cuts query text into terms, classifies them, and builds the patterns and literal tests that look
 * for them in a chunk. split_keyword_terms cuts at separators and trims each piece with
 * is_keyword_word_char, the same character test has_token_prefix uses to find where a token
 * starts. Terms with two or more CJK ideographs are matched as plain substrings, while others get
 * word boundaries in the phrase pattern. Text is read as UTF-8, but lengths are counted in bytes.
 * The functions are independent of each other's calls and keep no changing state.
 */
#include "store/search/keyword_terms.h"

#include <unicode/uchar.h>

#include "utils/text.h"
#include "utils/unicode_ranges.h"

namespace papyrel::store::search {

using utils::next_code_point;

bool is_search_whitespace(char32_t c) { return utils::is_unicode_whitespace(c); }

// Besides white space, only the fullwidth comma, colon and semicolon and the ideographic comma and
// full stop separate terms. An ASCII comma does not: "rna,dna" stays one term.
bool is_term_separator(char32_t c) {
  switch (c) {
    case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0x3001: case 0x3002:
      return true;
    default:
      return is_search_whitespace(c);
  }
}

// Hyphen and underscore count as word characters, so trimming leaves them on a term: "-r" keeps
// its hyphen.
bool is_keyword_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  }
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(u)) {
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::size_t count_cjk_ideographs(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();)
    if (utils::is_cjk_ideograph_with_ext_b(next_code_point(text, i))) ++n;
  return n;
}

namespace {

// Trims characters that are not word characters from both ends.
std::string_view trim_non_word(std::string_view piece) {
  std::size_t begin = 0;
  while (begin < piece.size()) {
    std::size_t next = begin;
    if (is_keyword_word_char(next_code_point(piece, next))) break;
    begin = next;
  }
  // UTF-8 is decoded forwards, so the end is found by walking the whole rest and remembering where
  // the last word character stopped. "(rna)," gives begin 1 and end 4; a piece without word
  // characters gives an empty view.
  std::size_t end = begin;
  for (std::size_t i = begin; i < piece.size();) {
    char32_t c = next_code_point(piece, i);
    if (is_keyword_word_char(c)) end = i;
  }
  return piece.substr(begin, end - begin);
}

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

}  // namespace

std::vector<std::string> split_keyword_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::size_t piece_start = 0;
  auto flush = [&](std::size_t piece_end) {
    auto term = trim_non_word(text.substr(piece_start, piece_end - piece_start));
    if (!term.empty()) terms.emplace_back(term);
  };
  for (std::size_t i = 0; i < text.size();) {
    // `at` is the separator's first byte and `i` the byte after it, so a separator of several
    // bytes falls in neither piece.
    std::size_t at = i;
    char32_t c = next_code_point(text, i);
    if (is_term_separator(c)) {
      flush(at);
      piece_start = i;
    }
  }
  // The last piece has no separator after it to close it.
  flush(text.size());
  return terms;
}

bool is_exact_term(std::string_view s) {
  if (s.empty()) return false;
  bool upper = false, lower = false, digit = false;
  bool sep = s.find_first_of("-_") != std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_code_point(s, i);
    upper = upper || is_upper(c);
    lower = lower || is_lower(c);
    digit = digit || (c >= '0' && c <= '9');
  }
  const std::size_t n = s.size();
  // Without capitals a digit, hyphen or underscore is needed, and three bytes: "il6" passes, "rna"
  // and "p5" do not.
  if (!upper) return n >= 3 && (digit || sep);
  // Capitals without small letters pass at any length ("DNA"), as do mixed letters with a digit,
  // hyphen or underscore ("Rna-seq").
  if (!lower || digit || sep) return true;
  std::size_t first_end = 0;
  char32_t first = next_code_point(s, first_end);
  // What is left is mixed case with letters alone, which must start with a capital: "Rna" passes,
  // "mRNA" does not, and "The" falls to the word list below.
  if (!is_upper(first) || n < 3) return false;
  std::string lowered = utils::to_lower(s);
  for (const char* article : {"a", "an", "the", "this", "that", "these", "those"})
    if (lowered == article) return false;
  return true;
}

std::optional<utils::Regex> build_phrase_regex(const std::vector<std::string>& terms) {
  // The separator must occur at least once between terms, so "rna seq" finds "rna, seq" and
  // "rna-seq" but not "rnaseq". A single term has no phrase.
  if (terms.size() < 2) return std::nullopt;
  // One or more of: white space, , ; : . ! ' " ? ( ) - and the fullwidth/ideographic punctuation.
  static const std::string kSeparator = "[\\s,;:.!'\"?()\\-\\x{FF0C}\\x{3002}\\x{FF1B}\\x{FF1A}\\x{3001}]+";
  std::string pattern;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) pattern += kSeparator;
    // Ideographs run on without spaces, so a word boundary would miss the term inside a longer
    // run.
    if (count_cjk_ideographs(terms[i]) >= 2)
      pattern += utils::regex_escape(terms[i]);
    else
      pattern += whole_word_pattern(terms[i]);
  }
  return compile_optional(pattern);
}

bool has_token_prefix(std::string_view text, std::string_view term) {
  if (term.size() < 2 || text.empty()) return false;
  // A token that starts with the term's bytes and is at least as long holds the whole term as
  // word characters, so the term must consist of word characters, and the token starts where an
  // occurrence of the term does not follow a word character.
  for (std::size_t i = 0; i < term.size();)
    if (!is_keyword_word_char(next_code_point(term, i))) return false;
  // Goes on to later occurrences when one lies inside a token: "rna" in "mrna rnaseq" fails at
  // byte 1 after the "m" and succeeds at byte 5 after the space.
  for (std::size_t pos = text.find(term); pos != std::string_view::npos; pos = text.find(term, pos + 1)) {
    if (pos == 0) return true;
    std::size_t prev = pos - 1;
    while (prev > 0 && pos - prev < 4 && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80) --prev;
    std::size_t probe = prev;
    // If the character before does not end exactly at `pos`, the bytes in between are not one
    // whole character, and the term counts as starting a token.
    if (!is_keyword_word_char(next_code_point(text, probe)) || probe != pos) return true;
  }
  return false;
}

bool term_matches_chunk_fields(std::string_view term, std::string_view t1, std::string_view t2,
                               std::string_view t3) {
  // A bare substring test would find short Latin terms inside other words, so it is kept to terms
  // with at least two ideographs.
  if (count_cjk_ideographs(term) < 2) return false;
  return t1.find(term) != std::string_view::npos || t2.find(term) != std::string_view::npos ||
         t3.find(term) != std::string_view::npos;
}

std::vector<std::string> split_query_terms(std::string_view term) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is closed too. Pieces under two bytes are
  // dropped: "covid-19" gives "covid" and "19", "il-6" only "il".
  for (std::size_t i = 0; i <= term.size(); ++i) {
    if (i == term.size() || term[i] == '-' || term[i] == '_') {
      if (i - start >= 2) pieces.emplace_back(term.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

std::string whole_word_pattern(std::string_view text) { return "\\b" + utils::regex_escape(text) + "\\b"; }

// A pattern that fails to compile becomes an absent one, so callers must check before matching;
// the error itself is dropped.
std::optional<utils::Regex> compile_optional(const std::string& pattern) {
  auto compiled = utils::Regex::compile(pattern);
  if (!compiled) return std::nullopt;
  return std::move(*compiled);
}

}  // namespace papyrel::store::search
