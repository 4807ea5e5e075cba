// Sentence segmentation of one line of text under review, and the conversions between UTF-8 byte
// positions, character positions and UTF-16 offsets (the unit the editor addresses text in) that
// the grammar check shares. A character is a Unicode scalar value; one at or above U+10000 counts
// two UTF-16 code units. Pure functions; inputs are valid UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace papyrel::grammar {

using Utf16Range = std::pair<std::size_t, std::size_t>;

// The sentences of one line: consecutive, non-empty pieces that together make up the whole line.
// A sentence ends after a run of terminators (. ! ? ; … 。 ！ ； ？) and any closers (" ' ) ] 」 』)
// when white space and then more text follows (the white space stays with the sentence), or when
// a CJK character follows directly. «3.14», «e.g.x» and a terminator at the end make no break.
std::vector<std::string_view> split_gec_sentences(std::string_view line);

std::size_t utf16_len(std::string_view s);

// Entry k is the UTF-16 offset at which character k starts; the last entry (index = number of
// characters) is the total length.
std::vector<std::size_t> utf16_offsets(std::string_view s);

// For character indices a <= b <= number of characters: (table[a], table[b]).
std::optional<Utf16Range> char_range_to_utf16(std::string_view s, std::size_t a, std::size_t b);

// A byte range of `s` as a UTF-16 range; nothing when start > end, an end lies beyond `s` or is
// not a character boundary.
std::optional<Utf16Range> byte_range_to_utf16(std::string_view s, std::size_t start, std::size_t end);

// The part of `s` covering UTF-16 offsets [start, end): nothing when start > end or an offset
// falls inside a surrogate pair or beyond the end; the empty text when start == end. The result
// points into `s`.
std::optional<std::string_view> slice_utf16_range(std::string_view s, std::size_t start, std::size_t end);

}  // namespace papyrel::grammar
