// Patterns for a single-word keyword query: the word as a whole word, and the word with any run
// of blanks, hyphens and underscores where it has a hyphen or an underscore ("a-b" also finds
// "a b" and "a_b").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/regex.h"

namespace papyrel::store {

struct KeywordTermRegex {
  std::optional<utils::Regex> whole_word;
  std::optional<utils::Regex> separator_tolerant;
};

// `text` is the normalised query (lower-cased terms joined by single blanks). Both patterns are
// absent unless there is exactly one term and the query is not an exact technical token; a
// pattern that does not compile is absent.
KeywordTermRegex build_keyword_term_regex(std::string_view text, std::size_t term_count, bool exact_token);

// "\b{}\b" around the text with every "-" and "_" replaced by "[\s\-_]+" and every other character
// escaped, so the separators tolerate spaces, hyphens and underscores while user text stays literal.
std::string separator_flexible_pattern(std::string_view text);

}  // namespace papyrel::store
