// Post-processing of the filtered raw spans into the suggestions the user interface shows: near
// edits are joined, citation markers ([12], [3-5], [7a]) are kept out of the suggestions,
// suggestions that would damage acronyms, numbers, abbreviations, names and domain terms are
// dropped, and each survivor is labelled spelling or grammar. Stateless: the same input always
// gives the same output (the two marker expressions are compiled once and shared read-only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "grammar/diff.h"
#include "grammar/records.h"

namespace papyrel::grammar {

// `spans` are in UTF-16 offsets of the whole `text`, ordered by start.
std::vector<GecSpan> postprocess_gec_spans(std::string_view text, const std::vector<GecRawSpan>& spans);

// s trimmed is non-empty, holds no white space, and every character is alphanumeric or one of
// ' ’ - . /
bool is_single_token(std::string_view s);

// Character indices of the upper-case characters of `s`.
std::vector<std::size_t> uppercase_char_positions(std::string_view s);

}  // namespace papyrel::grammar
