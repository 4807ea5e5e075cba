/*
 * Sorts a page's blocks by top then left edge, and reorders them by column when a left and a right
 * column run side by side. In that case the wide blocks cut the page into horizontal bands, and
 * each band's column blocks are moved out ahead of the wide block that ends it. The page texts,
 * join offsets and quality figures are then all derived from that one final order, so the ordering
 * must be finished before any of them is computed.
 */
#include "pdf/page_rebuild.h"

#include <algorithm>
#include <cmath>

#include "pdf/float_order.h"
#include "pdf/text_quality.h"

namespace papyrel::pdf {

namespace {

// A block without a box gets 2.0, past the last band's end of 1.01, so it sorts to the bottom and
// no band takes it.
double key_y(const StructuredBlock& b) { return b.bbox ? b.bbox->y : 2.0; }
double key_x(const StructuredBlock& b) { return b.bbox ? b.bbox->x : 0.0; }

bool by_position(const StructuredBlock& a, const StructuredBlock& b) {
  const auto ay = total_order_key(key_y(a)), by = total_order_key(key_y(b));
  if (ay != by) return ay < by;
  return total_order_key(key_x(a)) < total_order_key(key_x(b));
}

bool is_left_column(const BBox& b) { return b.x < 0.42 && b.width > 0.15 && b.x + b.width < 0.58; }
bool is_right_column(const BBox& b) { return b.x > 0.48 && b.width > 0.15 && b.x + b.width > 0.63; }
// Judges by the box's centre, unlike the stricter column tests above, so narrow or oddly placed
// blocks still fall on one side. A block without a box counts as left.
bool is_left_side(const StructuredBlock& b) { return !b.bbox || b.bbox->x + b.bbox->width / 2.0 < 0.5; }

bool is_two_column(const std::vector<StructuredBlock>& blocks) {
  for (const auto& l : blocks) {
    if (!l.bbox || !is_left_column(*l.bbox)) continue;
    for (const auto& r : blocks) {
      if (!r.bbox || !is_right_column(*r.bbox)) continue;
      const double overlap = std::min(l.bbox->y + l.bbox->height, r.bbox->y + r.bbox->height) -
                             std::max(l.bbox->y, r.bbox->y);
      // One pair sharing enough height settles it: a left block from 0.10 to 0.50 and a right one
      // from 0.45 to 0.90 overlap by 0.05 and pass.
      if (overlap > 0.04) return true;
    }
  }
  return false;
}

std::string join_texts(const std::vector<StructuredBlock>& blocks, bool raw) {
  std::string out;
  for (const auto& b : blocks) {
    // Tests the normalized text even when joining raw text, so both page texts draw on the same
    // blocks.
    if (b.normalized_text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += raw ? b.raw_text : b.normalized_text;
  }
  return out;
}

}  // namespace

std::pair<std::vector<StructuredBlock>, std::vector<StructuredBlock>> split_spanning_blocks(
    std::vector<StructuredBlock> blocks) {
  std::pair<std::vector<StructuredBlock>, std::vector<StructuredBlock>> out;
  for (auto& b : blocks) {
    // Blocks without a box go to the columns, so the caller may read a spanning block's box
    // unchecked.
    if (b.bbox && b.bbox->width > 0.62) {
      out.first.push_back(std::move(b));
    } else {
      out.second.push_back(std::move(b));
    }
  }
  return out;
}

void take_block_band(std::vector<StructuredBlock>& column_blocks, double band_start, double band_end,
                     std::vector<StructuredBlock>& out) {
  std::vector<StructuredBlock> moved, rest;
  for (auto& b : column_blocks) {
    const double y = key_y(b);
    // The half-open range puts a block level with a spanning block's top into the next band, after
    // that block. Spanning tops of 0.10 and 0.50 give bands from -0.01, 0.10 and 0.50.
    if (band_start <= y && y < band_end) {
      moved.push_back(std::move(b));
    } else {
      rest.push_back(std::move(b));
    }
  }
  column_blocks = std::move(rest);
  std::stable_sort(moved.begin(), moved.end(), [](const StructuredBlock& a, const StructuredBlock& b) {
    const bool al = is_left_side(a), bl = is_left_side(b);
    if (al != bl) return al;
    return total_order_key(key_y(a)) < total_order_key(key_y(b));
  });
  for (auto& b : moved) out.push_back(std::move(b));
}

void rebuild_page_from_blocks(StructuredPage& page, std::vector<StructuredBlock> blocks) {
  if (blocks.empty()) {
    page.text.clear();
    page.raw_text.clear();
    page.normalized_text.clear();
    page.search_text.clear();
    page.quality_score = 0.0f;
    page.quality_issues = {"noText"};
    page.blocks.clear();
    return;
  }
  std::stable_sort(blocks.begin(), blocks.end(), by_position);
  if (is_two_column(blocks)) {
    auto [spanning, columns] = split_spanning_blocks(std::move(blocks));
    std::stable_sort(spanning.begin(), spanning.end(), by_position);
    std::vector<StructuredBlock> ordered;
    double band_start = -0.01;
    for (auto& s : spanning) {
      const double top = s.bbox->y;
      take_block_band(columns, band_start, top, ordered);
      ordered.push_back(std::move(s));
      band_start = top;
    }
    take_block_band(columns, band_start, 1.01, ordered);
    // What remains has a top outside every band, such as blocks without a box; appending it keeps
    // its text on the page.
    std::stable_sort(columns.begin(), columns.end(), by_position);
    for (auto& b : columns) ordered.push_back(std::move(b));
    blocks = std::move(ordered);
  }

  page.raw_text = join_texts(blocks, true);
  page.normalized_text = join_texts(blocks, false);
  // The blocks' line-end joins at their places in the page text.
  page.line_end_joins.clear();
  std::size_t offset = 0;
  for (const auto& b : blocks) {
    if (b.normalized_text.empty()) continue;
    // Must mirror the separator and the skipping in join_texts. After a first block of 10 bytes
    // the second starts at 12, so its join at 3 lands at 15.
    if (offset > 0) offset += 2;
    for (const LineEndJoin& join : b.line_end_joins) page.line_end_joins.push_back(LineEndJoin{offset + join.point, join.kind});
    offset += b.normalized_text.size();
  }
  page.text = page.normalized_text;
  page.search_text = make_search_text(page.normalized_text);
  std::size_t lines = 0;
  std::size_t ocr_chars = 0, other_chars = 0;
  for (const auto& b : blocks) {
    lines += b.lines.size();
    (b.source_type == TextSourceType::ocr ? ocr_chars : other_chars) += count_visible_chars(b.normalized_text);
  }
  TextQuality quality = score_text_quality(page.normalized_text, lines);
  page.quality_score = quality.score;
  page.quality_issues = std::move(quality.issues);
  // The type only ever changes to OCR here; with fewer than 16 OCR characters, or a tie, the page
  // keeps the type it had.
  if (ocr_chars >= 16 && ocr_chars > other_chars) page.source_type = TextSourceType::ocr;
  page.blocks = std::move(blocks);
}

}  // namespace papyrel::pdf
