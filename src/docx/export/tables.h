// Table and bibliography blocks of an export.
//
// A table becomes one Word table 9360 dxa wide, centred, with light grey borders, every row kept
// on one page and its header rows shaded with a bold paragraph mark; its header-row count is
// recorded so that the patching step can make Word repeat those rows on every page. A row without
// cells gets one empty cell, since Word refuses a row with none.
//
// A bibliography becomes an optional "Heading1" title and one "Bibliography" paragraph per entry
// that has content: a bookmark around the label "[label] " (the entry's number when the label is
// blank), then the entry's runs. Bookmark ids are unique in the whole document.
#pragma once

#include "docx/block_model.h"
#include "docx/export/export_state.h"

namespace papyrel::docx {

inline constexpr std::string_view kHeaderShadingFill = "D9EAF7";
inline constexpr std::string_view kTableBorderColor = "D9D9D9";

void render_table_block(DocxExportBlock::Table block, DocxExportState& state);
void render_bibliography_block(DocxExportBlock::Bibliography block, DocxExportState& state);

}  // namespace papyrel::docx
