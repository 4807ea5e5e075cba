// The title block of a PDF's first page: among the structured blocks the layout pass labelled
// "title", the one that reads like a real title (24 to 400 bytes, at least four words, its top in
// the upper 65% of the page, not ending with ":") with the largest font; ties go to the longer
// text, then to the later block. A narrow helper, so that any title choice over structured pages
// can use it.
#pragma once

#include <vector>

#include "pdf_import/structured_page.h"

namespace papyrel::commands::pdf_document_import {

// The largest span font size over all lines of the block, starting from 0; spans without a size
// (or with one that is not a number) are passed over.
double block_max_font_size(const pdf_import::StructuredBlock& block);

bool qualifies_as_title_block(const pdf_import::StructuredBlock& block);

// The winning block in reading order, or null when none qualifies.
const pdf_import::StructuredBlock* choose_title_block(const std::vector<pdf_import::StructuredBlock>& blocks);

}  // namespace papyrel::commands::pdf_document_import
