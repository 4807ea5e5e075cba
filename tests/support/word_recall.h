// Word recall for judging recognised text against a reference: words are runs of letters and
// digits, compared lower-cased; each occurrence of a reference word is matched at most once. The
// pair form does the same for neighbouring words, so it also judges the reading order: lines of
// two columns read across the page lose the pairs that run from one line of a column to the next.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace papyrel::testing {

// (occurrences of `reference`'s words found in `text`, occurrences in `reference`).
std::pair<int, int> words_found(std::string_view reference, std::string_view text);

// found / total, 0 for a reference without words.
double word_recall(std::string_view reference, std::string_view text);

// (occurrences of `reference`'s neighbouring word pairs found in `text`, pairs in `reference`).
std::pair<int, int> word_pairs_found(std::string_view reference, std::string_view text);

// Places where a lower-case letter, then ".", ",", ";" or ":", then an upper-case letter stand with
// no space between them: two sentences (or list items) run together.
std::size_t count_sentence_joins(std::string_view text);

}  // namespace papyrel::testing
