// Positioned characters into the text tree: rows, column segments, lines with spans, then reading
// order, paragraph blocks and the page texts. Geometry in page fractions (y downward).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pdf/structured_page.h"

namespace papyrel::pdf {

// Rows top to bottom, segments left to right within a row. Accents drawn over or under letters are
// read with their letters (accents.h).
std::vector<StructuredLine> lines_from_chars(const std::vector<TextChar>& chars);

// Lines into reading order and paragraph blocks; the page's `chars` stay empty.
StructuredPage page_from_lines(std::uint32_t page_number, float width, float height, TextSourceType source,
                               std::vector<StructuredLine> lines);

// Both of the above for one native page; the page keeps the characters.
StructuredPage page_from_text_chars(std::uint32_t page_number, float width, float height, TextSourceType source,
                                    std::vector<TextChar> chars);

// Decides again, on the words of the whole document (as its pages write them inside their lines),
// every line-end hyphen that the pages' assembly decided on the words of one page, and rewrites the
// page texts, search texts and block texts where a decision changes.
void redecide_hyphens_on_document_words(std::vector<StructuredPage>& pages);

// One line from a segment (characters left to right) with the base space threshold.
std::optional<StructuredLine> build_text_line(const std::vector<TextChar>& segment, double base_space_threshold);
bool needs_space_between(const TextChar& previous, const TextChar& next, double threshold);
std::pair<std::optional<std::string>, std::optional<float>> dominant_font(const std::vector<TextChar>& chars);

}  // namespace papyrel::pdf
