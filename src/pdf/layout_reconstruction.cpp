/*
 * Each character or line goes to at most one layout region. Each region's share then becomes one
 * block, an empty placeholder or nothing, and what no region claimed is grouped into paragraphs.
 * reconstruct_blocks_from_layout drives this: it takes the character route when the page has
 * characters, else the line route followed by a check for uncovered text regions. Both routes
 * finish in rebuild_page_from_blocks, so the page is rewritten in place. When every region is
 * labelled "abandon", a copy taken beforehand lets the page be put back if regrouping leaves it
 * blank.
 */
#include "pdf/layout_reconstruction.h"

#include <algorithm>

#include "pdf/page_rebuild.h"
#include "pdf/reading_order.h"
#include "pdf/text_assembly.h"
#include "pdf/text_quality.h"
#include "utils/text.h"

namespace papyrel::pdf {

namespace {

constexpr double kContainMargin = 0.006;

bool label_is(const LayoutBox& box, const char* label) { return box.label && *box.label == label; }

// Regions whose text never reaches the page text.
bool is_dropped_region(const LayoutBox& box) {
  return label_is(box, "table") || label_is(box, "figure") || label_is(box, "formula");
}

double box_area(const LayoutBox& b) { return b.width * b.height; }

double overlap_area(const BBox& a, const LayoutBox& b) {
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  // Both sides are clamped before multiplying: boxes apart in both directions, with w = -0.2 and h
  // = -0.1, would otherwise yield a positive area of 0.02.
  return std::max(0.0, w) * std::max(0.0, h);
}

BBox to_bbox(const LayoutBox& b) { return BBox{b.x, b.y, b.width, b.height}; }

std::string role_of(const LayoutBox& box) { return box.label ? *box.label : std::string("unknown"); }

// The region a character belongs to: the smallest region containing its centre (with a small
// margin), else the region covering most of it (at least 45 %); none makes it loose.
std::optional<std::size_t> region_of_char(const TextChar& c, const std::vector<LayoutBox>& boxes) {
  const double cx = c.bbox.x + c.bbox.width / 2.0;
  const double cy = c.bbox.y + c.bbox.height / 2.0;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const LayoutBox& b = boxes[i];
    const bool inside = b.x - kContainMargin <= cx && cx <= b.x + b.width + kContainMargin &&
                        b.y - kContainMargin <= cy && cy <= b.y + b.height + kContainMargin;
    // Among nested regions the smallest wins, so a caption box inside a larger one keeps its own
    // characters; on equal areas the earlier region stays.
    if (inside && (!best || box_area(b) < box_area(boxes[*best]))) best = i;
  }
  if (best) return best;
  const double char_area = c.bbox.width * c.bbox.height;
  // Guards the division below; written as a negation so that a NaN area is refused along with zero
  // and negative ones.
  if (!(char_area > 0.0)) return std::nullopt;
  double best_ratio = 0.0;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const double ratio = overlap_area(c.bbox, boxes[i]) / char_area;
    // Reached only when no region holds the centre. With a character area of 0.0002 and an overlap
    // of 0.0001 the ratio is 0.5, which is enough. On equal ratios the later region wins, unlike
    // in the loop above.
    if (ratio >= 0.45 && (!best || ratio >= best_ratio)) {
      best = i;
      best_ratio = ratio;
    }
  }
  return best;
}

// The region a line belongs to: the one covering most of it, at least 55 %.
std::optional<std::size_t> region_of_line(const StructuredLine& line, const std::vector<LayoutBox>& boxes) {
  // A line without a box cannot be placed and ends up among the loose lines.
  if (!line.bbox) return std::nullopt;
  const double line_area = line.bbox->width * line.bbox->height;
  if (!(line_area > 0.0)) return std::nullopt;
  std::optional<std::size_t> best;
  double best_ratio = 0.0;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const double ratio = overlap_area(*line.bbox, boxes[i]) / line_area;
    if (ratio >= 0.55 && (!best || ratio >= best_ratio)) {
      best = i;
      best_ratio = ratio;
    }
  }
  return best;
}

// The role and box are set after build_text_block so that the region's own values stand. The block
// therefore spans the whole region, not just its lines, and cover_text_regions finds it fully
// inside that region.
StructuredBlock region_block(std::vector<StructuredLine> lines, const LayoutBox& box, TextSourceType source) {
  StructuredBlock block = build_text_block(std::move(lines), source);
  block.role = role_of(box);
  block.bbox = to_bbox(box);
  return block;
}

void reconstruct_from_chars(StructuredPage& page, const std::vector<LayoutBox>& boxes) {
  std::vector<std::vector<TextChar>> buckets(boxes.size());
  std::vector<TextChar> loose;
  for (const TextChar& c : page.chars) {
    if (auto i = region_of_char(c, boxes)) {
      buckets[*i].push_back(c);
    } else {
      loose.push_back(c);
    }
  }
  std::vector<StructuredBlock> blocks;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const LayoutBox& box = boxes[i];
    // Skipping the region discards its bucket: these characters were claimed, so they do not
    // return as loose text either.
    if (is_dropped_region(box)) continue;
    if (label_is(box, "abandon")) {
      // When recovery declines, the region's characters are dropped and no placeholder is left.
      if (auto b = recover_abandon_block(box, lines_from_chars(buckets[i]), page.source_type)) blocks.push_back(std::move(*b));
      continue;
    }
    std::vector<StructuredLine> lines;
    if (!buckets[i].empty()) lines = lines_from_chars(buckets[i]);
    // Tests the lines rather than the bucket, because characters that form no line must still lead
    // to a placeholder.
    if (!lines.empty()) {
      blocks.push_back(region_block(std::move(lines), box, page.source_type));
    } else if (is_text_role(box.label)) {
      blocks.push_back(placeholder_block_for_box(box, page.source_type));
    }
  }
  if (!loose.empty()) {
    std::vector<StructuredLine> lines = lines_from_chars(loose);
    order_lines_for_reading(lines);
    for (auto& b : group_lines_into_blocks(std::move(lines), page.source_type))
      if (keep_loose_block(b)) blocks.push_back(std::move(b));
  }
  rebuild_page_from_blocks(page, std::move(blocks));
}

// Adds a placeholder for every text region that no rebuilt block of its role covers.
void cover_text_regions(StructuredPage& page, const std::vector<LayoutBox>& boxes) {
  std::vector<StructuredBlock> placeholders;
  for (const LayoutBox& box : boxes) {
    if (!is_text_role(box.label)) continue;
    const bool covered = std::any_of(page.blocks.begin(), page.blocks.end(), [&](const StructuredBlock& b) {
      if (b.role != box.label || !b.bbox) return false;
      const double area = b.bbox->width * b.bbox->height;
      // The share is taken of the block's area, not the region's: a small block lying wholly
      // inside a large region of the same role covers it.
      return area > 0.0 && overlap_area(*b.bbox, box) >= 0.55 * area;
    });
    if (!covered) placeholders.push_back(placeholder_block_for_box(box, page.source_type));
  }
  if (placeholders.empty()) return;
  std::vector<StructuredBlock> blocks = std::move(page.blocks);
  for (auto& p : placeholders) blocks.push_back(std::move(p));
  rebuild_page_from_blocks(page, std::move(blocks));
}

}  // namespace

std::size_t count_word_chars(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = utils::next_code_point(text, i);
    if (is_alphanumeric(c) || is_cjk_ideograph(c)) ++n;
  }
  return n;
}

StructuredBlock placeholder_block_for_box(const LayoutBox& box, TextSourceType source) {
  StructuredBlock block;
  block.bbox = to_bbox(box);
  block.role = box.label;
  block.quality_score = 0.0f;
  block.quality_issues = {"noText"};
  block.source_type = source;
  return block;
}

// Position counts only for blocks of at most 12 visible characters, and only by their top edge: a
// short block at y 0.90 goes, one at 0.50 stays.
bool keep_loose_block(const StructuredBlock& block) {
  if (!block.bbox) return true;
  if (count_visible_chars(block.normalized_text) > 12) return true;
  return block.bbox->y >= 0.035 && block.bbox->y <= 0.88;
}

std::optional<StructuredBlock> recover_abandon_block(const LayoutBox& box, std::vector<StructuredLine> lines,
                                                     TextSourceType source) {
  if (!label_is(box, "abandon")) return std::nullopt;
  // The region must lie within the body and be wide enough for a column: x 0.10, y 0.20, width
  // 0.30 and height 0.50 pass, with the right edge at 0.40 and the bottom at 0.70.
  if (!(box.x >= 0.08 && box.x + box.width <= 0.96 && box.y >= 0.1 && box.width >= 0.28 &&
        box.y + box.height <= 0.84))
    return std::nullopt;
  sort_lines_by_position(lines);
  if (lines.size() < 3) return std::nullopt;
  StructuredBlock block = build_text_block(std::move(lines), source);
  const std::size_t visible = count_visible_chars(block.normalized_text);
  const std::size_t word = count_word_chars(block.normalized_text);
  // Integer form of a 62 % share: of 100 visible characters, 62 word characters pass (6200 against
  // 6200) and 61 do not.
  if (visible < 100 || word * 100 < visible * 62) return std::nullopt;
  block.role = "plain_text";
  block.bbox = to_bbox(box);
  block.quality_issues.push_back("recoveredFromAbandon");
  return block;
}

// Every test must pass before the page is replaced; any early return keeps the regrouped page.
void restore_page_when_emptied(StructuredPage& page, StructuredPage saved, const std::vector<LayoutBox>& boxes) {
  if (boxes.size() < 2) return;
  if (!std::all_of(boxes.begin(), boxes.end(), [](const LayoutBox& b) { return label_is(b, "abandon"); })) return;
  if (!utils::is_blank(page.text)) return;
  if (!std::any_of(boxes.begin(), boxes.end(),
                   [](const LayoutBox& b) { return b.y >= 0.1 && b.y < 0.7 && b.width >= 0.28; }))
    return;
  if (!(saved.quality_score >= 0.75f)) return;
  if (count_visible_chars(saved.text) < 80) return;
  // Words (between white space) holding at least three letters.
  std::size_t words = 0;
  // Only white space resets this count, so digits and punctuation do not split a word: "3rd-rate"
  // counts six letters and is one word.
  std::size_t letters = 0;
  std::size_t i = 0;
  const std::string& t = saved.text;
  while (i < t.size()) {
    const char32_t c = utils::next_code_point(t, i);
    if (utils::is_unicode_whitespace(c)) {
      words += letters >= 3 ? 1 : 0;
      letters = 0;
    } else if (is_alphabetic(c)) {
      ++letters;
    }
  }
  // The last word has no white space after it and is counted here.
  words += letters >= 3 ? 1 : 0;
  if (words < 8) return;
  page = std::move(saved);
}

void reconstruct_blocks_from_lines(StructuredPage& page, const std::vector<LayoutBox>& boxes) {
  // A page without blocks is left alone here; its placeholders come from cover_text_regions.
  if (boxes.empty() || page.blocks.empty()) return;
  std::vector<StructuredLine> all;
  for (const auto& b : page.blocks)
    for (const auto& l : b.lines) all.push_back(l);
  const bool any_line_box = std::any_of(all.begin(), all.end(), [](const StructuredLine& l) { return l.bbox.has_value(); });
  // Lines without boxes all end up loose, so on a page that has text an empty bucket would not
  // show that its region is empty.
  const bool placeholders_allowed = utils::is_blank(page.normalized_text) || any_line_box;

  std::vector<std::vector<StructuredLine>> buckets(boxes.size());
  std::vector<StructuredLine> loose;
  for (auto& line : all) {
    if (auto i = region_of_line(line, boxes)) {
      buckets[*i].push_back(std::move(line));
    } else {
      loose.push_back(std::move(line));
    }
  }
  std::vector<StructuredBlock> blocks;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const LayoutBox& box = boxes[i];
    if (is_dropped_region(box)) continue;
    if (label_is(box, "abandon")) {
      if (auto b = recover_abandon_block(box, std::move(buckets[i]), page.source_type)) blocks.push_back(std::move(*b));
      continue;
    }
    if (!buckets[i].empty()) {
      sort_lines_by_position(buckets[i]);
      blocks.push_back(region_block(std::move(buckets[i]), box, page.source_type));
    } else if (placeholders_allowed && is_text_role(box.label)) {
      blocks.push_back(placeholder_block_for_box(box, page.source_type));
    }
  }
  if (!loose.empty()) {
    order_lines_for_reading(loose);
    // The line route keeps every loose block; keep_loose_block is applied only on the character
    // route.
    for (auto& b : group_lines_into_blocks(std::move(loose), page.source_type)) blocks.push_back(std::move(b));
  }
  rebuild_page_from_blocks(page, std::move(blocks));
}

void reconstruct_blocks_from_layout(StructuredPage& page, const std::vector<LayoutBox>& boxes) {
  if (boxes.empty()) return;
  std::optional<StructuredPage> saved;
  // The same first two conditions as in restore_page_when_emptied, so the page is cloned only when
  // it could be put back. The copy must precede the regrouping, which overwrites the page.
  if (boxes.size() >= 2 &&
      std::all_of(boxes.begin(), boxes.end(), [](const LayoutBox& b) { return label_is(b, "abandon"); }))
    saved = clone_structured_page(page);

  if (!page.chars.empty()) {
    reconstruct_from_chars(page, boxes);
  } else {
    // Whether text regions need placeholders is decided on the page as it was: a page of plain
    // text (lines without boxes) gets none.
    bool any_text = false;
    bool any_box = false;
    for (const auto& b : page.blocks) {
      for (const auto& l : b.lines) {
        any_text = any_text || !utils::is_blank(l.normalized_text);
        any_box = any_box || l.bbox.has_value();
      }
    }
    // Must be computed before the next call replaces the blocks.
    const bool cover = page.blocks.empty() || !any_text || any_box;
    reconstruct_blocks_from_lines(page, boxes);
    if (cover) cover_text_regions(page, boxes);
  }
  // Comes last because it judges the page text as finally rebuilt.
  if (saved) restore_page_when_emptied(page, std::move(*saved), boxes);
}

}  // namespace papyrel::pdf
