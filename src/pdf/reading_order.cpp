#include "pdf/reading_order.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "pdf/text_quality.h"
#include "utils/text.h"

namespace papyrel::pdf {

namespace {

struct PositionKey {
  double y;
  double x;
};

PositionKey key_of(const StructuredLine& line) {
  if (!line.bbox) return {2.0, 0.0};
  return {line.bbox->y, line.bbox->x};
}

// y ascending; when neither y is below the other (equal or NaN), x ascending.
bool position_less(const StructuredLine& a, const StructuredLine& b) {
  const PositionKey ka = key_of(a);
  const PositionKey kb = key_of(b);
  if (ka.y < kb.y) return true;
  if (kb.y < ka.y) return false;
  return ka.x < kb.x;
}

bool is_left_side(const StructuredLine& line) {
  if (!line.bbox) return true;
  return line.bbox->x + line.bbox->width / 2.0 < 0.5;
}

// A short line centred on the page that bridges the gutter (the second line of a centred title
// above two columns of authors) belongs to neither column. Read as a column line it would come
// after the whole left column of its band, tearing the title apart.
bool is_centred_across_gutter(const BBox& b) {
  const double centre = b.x + b.width / 2.0;
  return b.x < 0.48 && b.x + b.width > 0.52 && std::fabs(centre - 0.5) <= 0.05;
}

// The text without its trailing white space, as utils::trim_end cuts it, without copying.
std::string_view trimmed_end(std::string_view s) {
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!utils::is_unicode_whitespace(utils::next_code_point(s, i))) end = i;
  }
  return s.substr(0, end);
}

}  // namespace

void sort_lines_by_position(std::vector<StructuredLine>& lines) {
  std::stable_sort(lines.begin(), lines.end(), position_less);
}

void take_line_band(std::vector<StructuredLine>& column_lines, double band_start, double band_end,
                    std::vector<StructuredLine>& out) {
  std::vector<StructuredLine> rest;
  std::vector<StructuredLine> left;
  std::vector<StructuredLine> right;
  rest.reserve(column_lines.size());
  for (auto& line : column_lines) {
    const double y = key_of(line).y;
    if (band_start <= y && y < band_end) {
      (is_left_side(line) ? left : right).push_back(std::move(line));
    } else {
      rest.push_back(std::move(line));
    }
  }
  column_lines = std::move(rest);
  sort_lines_by_position(left);
  sort_lines_by_position(right);
  for (auto& line : left) out.push_back(std::move(line));
  for (auto& line : right) out.push_back(std::move(line));
}

void order_lines_for_reading(std::vector<StructuredLine>& lines) {
  if (lines.size() >= 2) sort_lines_by_position(lines);
  int left_count = 0;
  int right_count = 0;
  for (const auto& line : lines) {
    if (!line.bbox) continue;
    const BBox& b = *line.bbox;
    if (b.x < 0.42 && b.width > 0.12 && b.x + b.width < 0.58) ++left_count;
    if (b.x > 0.48 && b.width > 0.12 && b.x + b.width > 0.63) ++right_count;
  }
  if (left_count < 2 || right_count < 2) return;

  std::vector<StructuredLine> spanning;
  std::vector<StructuredLine> column_lines;
  for (auto& line : lines) {
    bool is_spanning = false;
    if (line.bbox) {
      const BBox& b = *line.bbox;
      is_spanning = b.width > 0.62 || (b.x < 0.35 && b.x + b.width > 0.65) || is_centred_across_gutter(b);
    }
    (is_spanning ? spanning : column_lines).push_back(std::move(line));
  }

  std::vector<StructuredLine> out;
  out.reserve(lines.size());
  double band_start = -0.01;
  for (auto& line : spanning) {
    const double top = line.bbox->y;
    take_line_band(column_lines, band_start, top, out);
    out.push_back(std::move(line));
    band_start = top;
  }
  take_line_band(column_lines, band_start, 1.01, out);
  sort_lines_by_position(column_lines);
  for (auto& line : column_lines) out.push_back(std::move(line));
  lines = std::move(out);
}

std::vector<StructuredBlock> group_lines_into_blocks(std::vector<StructuredLine> lines, TextSourceType source) {
  return group_lines_into_blocks(std::move(lines), source, nullptr);
}

std::vector<StructuredBlock> group_lines_into_blocks(std::vector<StructuredLine> lines, TextSourceType source,
                                                     const InlineWords* seen) {
  std::vector<StructuredBlock> blocks;
  std::vector<StructuredLine> group;
  for (auto& line : lines) {
    if (!group.empty()) {
      const StructuredLine& previous = group.back();
      bool split = false;
      if (previous.bbox && line.bbox) {
        const BBox& p = *previous.bbox;
        const BBox& c = *line.bbox;
        const double threshold = std::max(0.65 * std::max(p.height, c.height), 0.006);
        if (c.y - (p.y + p.height) > threshold) split = true;
        const bool p_left = p.x + p.width / 2.0 < 0.5;
        const bool c_left = c.x + c.width / 2.0 < 0.5;
        // A change of column: two narrow lines on either side of the middle that share no stretch
        // of the page's width (the short last line of a paragraph under its full lines, both of one
        // column centred near the middle, is no change of column).
        const double overlap = std::min(p.x + p.width, c.x + c.width) - std::max(p.x, c.x);
        if (p.width < 0.62 && c.width < 0.62 && p_left != c_left && overlap <= 0.0) split = true;
        // A change of type size between two lines of words (a title over its author line, a label
        // over a title, a heading over its text) starts a new paragraph; a line of marks (an
        // affiliation's number set above its line) does not.
        if (previous.font_size && line.font_size && *previous.font_size > 0.0f && *line.font_size > 0.0f &&
            utils::count_code_points(previous.normalized_text) > 3 && utils::count_code_points(line.normalized_text) > 3) {
          const float low = std::min(*previous.font_size, *line.font_size);
          const float high = std::max(*previous.font_size, *line.font_size);
          if (low < 0.85f * high) split = true;
        }
        if (c.x - p.x > 0.018) {
          const std::string_view prev_text = trimmed_end(previous.normalized_text);
          if (!prev_text.empty()) {
            const char last = prev_text.back();
            if (last == '.' || last == '!' || last == '?' || last == ':') split = true;
          }
        }
      }
      if (split) {
        blocks.push_back(build_text_block(std::move(group), source, seen));
        group.clear();
      }
    }
    group.push_back(std::move(line));
  }
  if (!group.empty()) blocks.push_back(build_text_block(std::move(group), source, seen));
  return blocks;
}

}  // namespace papyrel::pdf
