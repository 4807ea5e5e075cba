/*
 * Builds up to two patterns for a query of a single ordinary term: the term as a whole word, and a
 * variant in which its separators are interchangeable. Other queries get an empty result.
 */
#include "vector_db/keyword_terms.h"

#include <string>

namespace papyrel::vector_db {

namespace {

// Escapes exactly the characters # $ & ( ) * + - . ? [ \ ] ^ { | } ~ and leaves all others as
// they are, so the whole-word pattern keeps its documented shape (\bc\+\+\b for "c++").
std::string escape_term(std::string_view text) {
  constexpr std::string_view kSpecial = "#$&()*+-.?[\\]^{|}~";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A pattern that fails to compile becomes an absent one, so callers see no error, only a missing
// pattern.
std::optional<utils::Regex> compile_or_absent(const std::string& pattern) {
  auto compiled = utils::Regex::compile(pattern);
  if (!compiled) return std::nullopt;
  return std::move(*compiled);
}

}  // namespace

KeywordTermRegex build_keyword_term_regex(std::string_view text, std::size_t term_count, bool exact_token) {
  KeywordTermRegex result;
  if (term_count != 1 || exact_token) return result;
  result.whole_word = compile_or_absent("\\b" + escape_term(text) + "\\b");
  if (text.find_first_of("-_") == std::string_view::npos) return result;
  std::string tolerant;
  for (char c : text) {
    if (c == '-' || c == '_') {
      // One or more separators of any kind may stand here, so "foo-bar" also finds "foo_bar" and
      // "foo  bar".
      tolerant += "[\\s\\-_]+";
    } else {
      tolerant.push_back(c);
    }
  }
  result.separator_tolerant = compile_or_absent("\\b" + tolerant + "\\b");
  return result;
}

}  // namespace papyrel::vector_db
