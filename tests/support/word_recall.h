// Word recall for judging recognised text against a reference: words are runs of letters and
// digits, compared lower-cased; each occurrence of a reference word is matched at most once.
#pragma once

#include <string_view>
#include <utility>

namespace papyrel::testing {

// (occurrences of `reference`'s words found in `text`, occurrences in `reference`).
std::pair<int, int> words_found(std::string_view reference, std::string_view text);

// found / total, 0 for a reference without words.
double word_recall(std::string_view reference, std::string_view text);

}  // namespace papyrel::testing
