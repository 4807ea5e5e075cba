/*
 * Builds up to two word-bounded patterns from a single-term query, escaping the user's text so
 * that it matches literally.
 */
#include "store/keyword_terms.h"

#include <string>

namespace papyrel::store {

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
  // Without a hyphen or underscore the second pattern would find nothing beyond the first, so it
  // is left out.
  if (text.find_first_of("-_") == std::string_view::npos) return result;
  result.separator_tolerant = compile_or_absent(separator_flexible_pattern(text));
  return result;
}

std::string separator_flexible_pattern(std::string_view text) {
  std::string body;
  std::size_t literal_start = 0;
  // Runs one step past the end so that the last literal piece is added too; the end test comes
  // first and keeps `text[i]` in range. For "a-b" the pieces "a" and "b" give \ba[\s\-_]+b\b.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '_') {
      body += utils::regex_escape(text.substr(literal_start, i - literal_start));
      if (i < text.size()) body += "[\\s\\-_]+";
      literal_start = i + 1;
    }
  }
  return "\\b" + body + "\\b";
}

}  // namespace papyrel::store
