// Unicode text segmentation over UTF-8 (ICU break iterators): extended grapheme clusters and
// default word boundaries. Each returns the boundaries as byte offsets, 0 and the text's size
// included (just 0 for the empty text); without ICU's data every character is its own segment.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace papyrel::utils {

std::vector<std::size_t> grapheme_boundaries(std::string_view text);
std::vector<std::size_t> word_boundaries(std::string_view text);

}  // namespace papyrel::utils
