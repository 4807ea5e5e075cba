// Regrouping a page's text by the regions of the layout model: one block per text region with the
// region's label as its role, the text of figures, tables and formulas removed, stray text outside
// every region kept as ordinary paragraphs, an empty placeholder block for each text region that
// received no text (region OCR fills those later), and the page text rebuilt from the new blocks.
// Pages with text-layer characters are regrouped character by character; all others line by line.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "pdf/layout/layout_box.h"
#include "pdf/structured_page.h"

namespace papyrel::pdf {

// Does nothing without boxes; never fails.
void reconstruct_blocks_from_layout(StructuredPage& page, const std::vector<LayoutBox>& boxes);

// The line-level regrouping (pages without characters).
void reconstruct_blocks_from_lines(StructuredPage& page, const std::vector<LayoutBox>& boxes);

// A "plain_text" block with the issue "recoveredFromAbandon" from the lines of an abandon region
// inside the page body, when they hold enough prose.
std::optional<StructuredBlock> recover_abandon_block(const LayoutBox& box, std::vector<StructuredLine> lines,
                                                     TextSourceType source);

// Puts the saved page back when regrouping by all-abandon regions emptied a page of good prose.
void restore_page_when_emptied(StructuredPage& page, StructuredPage saved, const std::vector<LayoutBox>& boxes);

StructuredBlock placeholder_block_for_box(const LayoutBox& box, TextSourceType source);

// False for a short block near the top or bottom edge (page numbers, running heads).
bool keep_loose_block(const StructuredBlock& block);

// Letters, digits and CJK ideographs.
std::size_t count_word_chars(std::string_view text);

}  // namespace papyrel::pdf
