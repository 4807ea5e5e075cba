// Making a page consistent again after its blocks were replaced wholesale (layout regrouping, OCR
// blocks): the blocks go into reading order (two columns between full-width blocks when the page
// has them) and every page-level text, the quality verdict and, for pages that became mostly OCR
// text, the source type are recomputed. Page number, size and characters stay.
#pragma once

#include <utility>
#include <vector>

#include "pdf/structured_page.h"

namespace papyrel::pdf {

void rebuild_page_from_blocks(StructuredPage& page, std::vector<StructuredBlock> blocks);

// The spanning blocks (box wider than 0.62) and the column blocks, each in input order.
std::pair<std::vector<StructuredBlock>, std::vector<StructuredBlock>> split_spanning_blocks(
    std::vector<StructuredBlock> blocks);

// Moves the column blocks whose top lies in [band_start, band_end) to `out`: left side first, then
// right side, each by top ascending.
void take_block_band(std::vector<StructuredBlock>& column_blocks, double band_start, double band_end,
                     std::vector<StructuredBlock>& out);

}  // namespace papyrel::pdf
