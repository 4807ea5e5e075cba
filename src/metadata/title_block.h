// The title as the first page sets it: the block of consecutive lines in the page's largest type,
// found from the laid-out page (font sizes and positions) instead of the shape of plain text lines.
// A block labelled "title" by the layout pass is taken as it is; without such labels, a run of
// lines that share one type size larger than the page's body type stands for one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/structured_page.h"
#include "utils/result.h"

namespace papyrel::metadata {

// What a title block must be: 24 to 400 bytes and at least 4 words once trimmed, its top edge in
// the upper 65% of the page, and no ":" at its end (the first half of a title cut in two).
inline constexpr std::size_t kTitleBlockMinBytes = 24;
inline constexpr std::size_t kTitleBlockMaxBytes = 400;
inline constexpr std::size_t kTitleBlockMinWords = 4;
inline constexpr double kTitleBlockMaxTop = 0.65;

// The largest `font_size` among the spans of the block's lines, from 0; spans without a size and
// sizes that are not numbers are passed over.
float block_max_font_size(const pdf::StructuredBlock& block);

// The title block of a laid-out page: among the qualifying blocks the one in the largest type, at
// equal size the longer, then the later one. Its text leaves out the smaller marks that open or
// close a title line (footnote stars, affiliation letters). Nothing when no block qualifies or
// the text is mostly not letters (a text layer with a broken encoding).
std::optional<std::string> largest_type_title_block(const pdf::StructuredPage& page);

// The title block without a byline set under the title in the title's type, as the document's
// author metadata (the PDF's Author entry) names it: the closing words that repeat those names go,
// and a block of those names alone is no title block.
std::optional<std::string> title_block_without_byline(const std::optional<std::string>& block,
                                                      std::string_view author_metadata);

// One line of the laid-out page: its text and the size of its type.
struct LaidOutLine {
  std::string text;
  float font_size = 0.0f;  // 0 when unknown
};

// What the title choice uses of the laid-out first page.
struct FirstPageLayout {
  std::optional<std::string> title_block;
  std::vector<LaidOutLine> lines;  // in reading order
};

FirstPageLayout first_page_layout(const pdf::StructuredPage& page);

// The first page of a PDF laid out from its text layer; empty for a PDF without pages. Fails with
// the engine's message.
Result<FirstPageLayout> read_first_page_layout(const std::string& pdf_path);

// A title found in plain text may run on from its last line into the next one, set in smaller
// type (the author line after it). When the laid-out lines show the title's start and such a
// drop, the title is cut before it (the marks that close its last line, such as a footnote star,
// left out); otherwise it is returned unchanged.
std::string cut_title_at_font_drop(std::string_view title, const std::vector<LaidOutLine>& lines);

}  // namespace papyrel::metadata
