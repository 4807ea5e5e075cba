// Reading order of positioned lines (one or two columns between full-width lines) and their grouping
// into paragraph blocks.
#pragma once

#include <vector>

#include "pdf/structured_page.h"

namespace papyrel::pdf {

// Stable sort by the box's y, then x; a line without a box sorts after every boxed line.
void sort_lines_by_position(std::vector<StructuredLine>& lines);

void order_lines_for_reading(std::vector<StructuredLine>& lines);

// Moves the column lines whose y lies in [band_start, band_end) to `out`: left side first, then
// right side, each sorted by position.
void take_line_band(std::vector<StructuredLine>& column_lines, double band_start, double band_end,
                    std::vector<StructuredLine>& out);

// Paragraph blocks of lines in reading order: a new block starts at a vertical gap, a change of
// column (two narrow lines on either side of the middle that share no stretch of the width), an
// indented line after a sentence's end, or a change of type size (more than 15 %).
std::vector<StructuredBlock> group_lines_into_blocks(std::vector<StructuredLine> lines, TextSourceType source);
// The same, the blocks' line-end hyphens decided with the words of `seen` (build_text_block).
std::vector<StructuredBlock> group_lines_into_blocks(std::vector<StructuredLine> lines, TextSourceType source,
                                                     const InlineWords* seen);

}  // namespace papyrel::pdf
