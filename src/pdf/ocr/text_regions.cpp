#include "pdf/ocr/text_regions.h"

#include <algorithm>
#include <cmath>

#include "pdf/image_ops.h"
#include "pdf/ocr/line_ocr.h"

namespace papyrel::pdf {

namespace {

constexpr std::uint8_t kDarkBelow = 205;

// Images below this size in either direction hold no line.
constexpr std::uint32_t kMinImageSide = 32;

// The column search works on cells of a few pixels (about 550 across the image): a gutter is tens
// of pixels wide, and the search looks at every cell of a block for every candidate position.
std::uint32_t cell_size(std::uint32_t width) { return std::max<std::uint32_t>(2, width / 550); }

// Geometry rules of the cuts, in text-line heights (the measured ink height of one line).
constexpr double kGutterMinWidth = 1.2;     // a word gap is about a third of a line height
constexpr double kGutterMinRun = 3.5;       // and runs through several lines
constexpr double kGutterShareOfBlock = 0.5; // "most of the block's height"
constexpr double kColumnMinWidth = 5.0;     // each side holds real text, not a list label or a rule
constexpr double kColumnMinShare = 0.12;    //   (also relative to the block)
constexpr double kSideInkRows = 0.3;        // each side is inked along a good part of the gutter
constexpr double kSideInkRowsCap = 4.0;     //   or at least a few lines' worth
// White between paragraphs or blocks, not between lines: the gap to cut a block at is wider than
// this share of a line height and this many times the usual gap between lines (where the lines of
// two columns share their baselines, every line gap runs across the page).
constexpr double kPieceGap = 0.8;
constexpr double kPieceGapOverLineGap = 1.5;
constexpr int kMaxCutDepth = 16;

// Ink that fills a square this many line heights wide is a picture, a shaded box or a page tab,
// never the strokes of text.
constexpr double kSolidSide = 1.5;
// A straight run of dark pixels this many line heights long is a rule (a table or footnote rule,
// a column separator, a fraction bar, an underline), never part of a letter.
constexpr double kRuleLength = 3.0;

// A band taller than this many line heights is looked at for a nearly white row to split at (two
// lines of small type one white row apart measure about 1.6; one line of large type has no such
// row within it).
constexpr double kTallBand = 1.3;
// A row is nearly white when it holds at most this share of the band's densest row (and at most
// two pixels in a band of very light rows).
constexpr double kNearlyWhiteShare = 0.08;
// The edges of such a band are never split off thinner than kMinSplitPiece line heights; a piece
// under kSliverPiece line heights beside one over kLinePiece is never split off at all.
constexpr double kMinSplitPiece = 0.4;
constexpr double kSliverPiece = 0.5;
constexpr double kLinePiece = 1.1;
// A white band is no gutter where it crosses a line of type at least kLargerTypeLine line heights
// high that it is not kGutterOverCrossedLine times as wide as: the gap after a colon in a title of
// large type is as wide as a narrow body-text gutter, measured in the body's line heights. Runs of
// ink taller than kOneLineRun line heights are touching lines, not one line, and are not judged.
constexpr double kGutterOverCrossedLine = 1.0;
constexpr double kLargerTypeLine = 1.35;
constexpr double kOneLineRun = 2.4;

struct CellRect {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // exclusive right and bottom
  std::uint32_t width() const { return x1 - x0; }
  std::uint32_t height() const { return y1 - y0; }
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// The ink map folded into cells, with per-row prefix counts for constant-time row-segment tests.
class CellGrid {
 public:
  CellGrid(const InkMap& ink, std::uint32_t cell) : cell_(cell) {
    w_ = (ink.width + cell - 1) / cell;
    h_ = (ink.height + cell - 1) / cell;
    std::vector<std::uint8_t> cells(static_cast<std::size_t>(w_) * h_, 0);
    for (std::uint32_t y = 0; y < ink.height; ++y) {
      const std::uint8_t* row = ink.dark.data() + static_cast<std::size_t>(y) * ink.width;
      std::uint8_t* out = cells.data() + static_cast<std::size_t>(y / cell) * w_;
      for (std::uint32_t x = 0; x < ink.width; ++x)
        if (row[x]) out[x / cell] = 1;
    }
    prefix_.assign(static_cast<std::size_t>(w_ + 1) * h_, 0);
    for (std::uint32_t y = 0; y < h_; ++y) {
      std::uint32_t* p = prefix_.data() + static_cast<std::size_t>(y) * (w_ + 1);
      const std::uint8_t* c = cells.data() + static_cast<std::size_t>(y) * w_;
      for (std::uint32_t x = 0; x < w_; ++x) p[x + 1] = p[x] + c[x];
    }
  }
  std::uint32_t width() const { return w_; }
  std::uint32_t height() const { return h_; }
  std::uint32_t cell() const { return cell_; }
  // Dark cells of row y in columns [x0, x1).
  std::uint32_t dark(std::uint32_t y, std::uint32_t x0, std::uint32_t x1) const {
    const std::uint32_t* p = prefix_.data() + static_cast<std::size_t>(y) * (w_ + 1);
    return p[x1] - p[x0];
  }

 private:
  std::uint32_t cell_ = 1;
  std::uint32_t w_ = 0, h_ = 0;
  std::vector<std::uint32_t> prefix_;
};

// The smallest rectangle inside `r` holding all its dark cells; empty when there is none.
CellRect trim(const CellGrid& g, CellRect r) {
  std::uint32_t top = r.y1, bottom = r.y0;
  for (std::uint32_t y = r.y0; y < r.y1; ++y)
    if (g.dark(y, r.x0, r.x1) > 0) {
      top = std::min(top, y);
      bottom = y + 1;
    }
  if (top >= bottom) return {};
  std::uint32_t left = r.x1, right = r.x0;
  for (std::uint32_t y = top; y < bottom; ++y) {
    if (g.dark(y, r.x0, r.x1) == 0) continue;
    // The first and last dark cell of the row, found through the prefix counts.
    std::uint32_t lo = r.x0, hi = r.x1;
    while (lo < hi && g.dark(y, lo, lo + 1) == 0) ++lo;
    while (hi > lo && g.dark(y, hi - 1, hi) == 0) --hi;
    left = std::min(left, lo);
    right = std::max(right, hi);
  }
  return CellRect{left, top, right, bottom};
}

struct Gutter {
  std::uint32_t cut = 0;        // cell column where the block is cut
  std::uint32_t y0 = 0, y1 = 0; // rows the gutter runs through
};

// True when the white band [left, right) × [y0, y1) runs through a word gap of a line of larger
// type than the body's (a title or heading set across the block): on both sides of the band, the
// line of ink at the rows where both sides are inked is taller than a body line, and the band is
// not wider than that line is high. Lines are measured in strips a few line heights wide along the
// band's edges; runs taller than kOneLineRun line heights are touching lines, not one line.
bool crosses_a_line_of_larger_type(const CellGrid& g, std::uint32_t left, std::uint32_t right, std::uint32_t y0,
                                   std::uint32_t y1, double line_cells) {
  const auto strip = static_cast<std::uint32_t>(std::max(2.0, std::ceil(4.0 * line_cells)));
  const std::uint32_t lx0 = left > strip ? left - strip : 0;
  const std::uint32_t rx1 = std::min(g.width(), right + strip);
  auto left_ink = [&](std::uint32_t y) { return g.dark(y, lx0, left) > 0; };
  auto right_ink = [&](std::uint32_t y) { return g.dark(y, right, rx1) > 0; };
  // The height of the run of inked rows of one side around row y (a line may reach above or below
  // the white band's rows).
  auto run_around = [&](std::uint32_t y, const auto& inked) {
    std::uint32_t top = y, bottom = y + 1;
    while (top > 0 && inked(top - 1)) --top;
    while (bottom < g.height() && inked(bottom)) ++bottom;
    return bottom - top;
  };
  const double width = right - left;
  for (std::uint32_t y = y0; y < y1; ++y) {
    if (!left_ink(y) || !right_ink(y)) continue;
    const double line = std::min(run_around(y, left_ink), run_around(y, right_ink));
    if (line >= kLargerTypeLine * line_cells && line <= kOneLineRun * line_cells &&
        width < kGutterOverCrossedLine * line)
      return true;
  }
  return false;
}

// A white band may start beside lines on one side only, such as the last line of a centred title
// above a row of author columns: when those lines end at white across the whole block at least a
// piece gap high, the gutter starts below that white, so the lines stay above the columns instead
// of joining one of them. The same at the band's lower end.
void leave_one_sided_ends(const CellGrid& g, const CellRect& r, std::uint32_t left, std::uint32_t right,
                          std::uint32_t min_piece_gap, Gutter& gutter) {
  auto both_sides = [&](std::uint32_t y) { return g.dark(y, r.x0, left) > 0 && g.dark(y, right, r.x1) > 0; };
  auto white = [&](std::uint32_t y) { return g.dark(y, r.x0, r.x1) == 0; };
  std::uint32_t first = gutter.y0;
  while (first < gutter.y1 && !both_sides(first)) ++first;
  if (first == gutter.y1) return;
  std::uint32_t last = gutter.y1;
  while (last > first && !both_sides(last - 1)) --last;

  std::uint32_t top = first;
  while (top > gutter.y0 && white(top - 1)) --top;
  bool inked_above = false;
  for (std::uint32_t y = gutter.y0; y < top && !inked_above; ++y) inked_above = !white(y);
  if (inked_above && first - top >= min_piece_gap) gutter.y0 = top;

  std::uint32_t bottom = last;
  while (bottom < gutter.y1 && white(bottom)) ++bottom;
  bool inked_below = false;
  for (std::uint32_t y = bottom; y < gutter.y1 && !inked_below; ++y) inked_below = !white(y);
  if (inked_below && bottom - last >= min_piece_gap) gutter.y1 = bottom;
}

// The best vertical white band of the block, if it qualifies as a gutter between columns.
std::optional<Gutter> find_gutter(const CellGrid& g, const CellRect& r, double line_cells, std::uint32_t min_piece_gap) {
  const auto window = static_cast<std::uint32_t>(std::max(2.0, std::ceil(kGutterMinWidth * line_cells)));
  if (r.width() < window + 2) return std::nullopt;
  const double min_run = std::max(kGutterShareOfBlock * r.height(), kGutterMinRun * line_cells);
  if (r.height() < min_run) return std::nullopt;

  // For every window position the longest run of rows with no ink in the window.
  std::uint32_t best_len = 0, best_x = 0, best_y0 = 0;
  for (std::uint32_t x = r.x0 + 1; x + window < r.x1; ++x) {
    std::uint32_t run = 0, start = r.y0;
    for (std::uint32_t y = r.y0; y <= r.y1; ++y) {
      if (y < r.y1 && g.dark(y, x, x + window) == 0) {
        if (run == 0) start = y;
        ++run;
        continue;
      }
      // Prefer the run nearest the block's middle among equally long ones: the gutter of two
      // columns, rather than white beside a short line.
      if (run > best_len ||
          (run == best_len && run > 0 &&
           std::abs(static_cast<double>(x) + window / 2.0 - (r.x0 + r.x1) / 2.0) <
               std::abs(static_cast<double>(best_x) + window / 2.0 - (r.x0 + r.x1) / 2.0))) {
        best_len = run;
        best_x = x;
        best_y0 = start;
      }
      run = 0;
    }
  }
  if (best_len < min_run) return std::nullopt;
  const std::uint32_t y0 = best_y0, y1 = best_y0 + best_len;

  // Widen the window to the whole white band through those rows and cut in its middle.
  auto column_white = [&](std::uint32_t x) {
    for (std::uint32_t y = y0; y < y1; ++y)
      if (g.dark(y, x, x + 1) != 0) return false;
    return true;
  };
  std::uint32_t left = best_x, right = best_x + window;
  while (left > r.x0 && column_white(left - 1)) --left;
  while (right < r.x1 && column_white(right)) ++right;
  if (left <= r.x0 || right >= r.x1) return std::nullopt;  // white up to the block's edge: a margin

  // Both sides hold text along the gutter, and enough of it to be a column.
  const double min_side_width = std::max(kColumnMinWidth * line_cells, kColumnMinShare * r.width());
  const double min_side_rows = std::min(kSideInkRows * best_len, kSideInkRowsCap * line_cells);
  auto side_ok = [&](std::uint32_t x0, std::uint32_t x1) {
    const CellRect side = trim(g, CellRect{x0, y0, x1, y1});
    if (side.empty() || side.width() < min_side_width) return false;
    std::uint32_t rows = 0;
    for (std::uint32_t y = y0; y < y1; ++y) rows += g.dark(y, x0, x1) > 0 ? 1 : 0;
    return rows >= min_side_rows;
  };
  if (!side_ok(r.x0, left) || !side_ok(right, r.x1)) return std::nullopt;
  if (crosses_a_line_of_larger_type(g, left, right, y0, y1, line_cells)) return std::nullopt;
  Gutter gutter{(left + right) / 2, y0, y1};
  leave_one_sided_ends(g, r, left, right, min_piece_gap, gutter);
  return gutter;
}

bool row_white(const CellGrid& g, const CellRect& r, std::uint32_t y) { return g.dark(y, r.x0, r.x1) == 0; }

// Moves the ends of a gutter's run to rows where the whole block is white, so that a cut never
// passes through a line beside the element that ends the gutter.
void align_to_white_rows(const CellGrid& g, const CellRect& r, Gutter& gutter) {
  if (gutter.y0 > r.y0) {
    for (std::uint32_t y = gutter.y0; y < gutter.y1; ++y)
      if (row_white(g, r, y)) {
        gutter.y0 = y;
        break;
      }
  }
  if (gutter.y1 < r.y1) {
    for (std::uint32_t y = gutter.y1; y > gutter.y0; --y)
      if (row_white(g, r, y - 1)) {
        gutter.y1 = y;
        break;
      }
  }
}

void cut_block(const CellGrid& g, CellRect r, double line_cells, std::uint32_t min_piece_gap, int depth,
               std::vector<CellRect>& leaves) {
  r = trim(g, r);
  if (r.empty()) return;
  if (depth < kMaxCutDepth) {
    if (auto gutter = find_gutter(g, r, line_cells, min_piece_gap)) {
      align_to_white_rows(g, r, *gutter);
      cut_block(g, CellRect{r.x0, r.y0, r.x1, gutter->y0}, line_cells, min_piece_gap, depth + 1, leaves);
      cut_block(g, CellRect{r.x0, gutter->y0, gutter->cut, gutter->y1}, line_cells, min_piece_gap, depth + 1, leaves);
      cut_block(g, CellRect{gutter->cut, gutter->y0, r.x1, gutter->y1}, line_cells, min_piece_gap, depth + 1, leaves);
      cut_block(g, CellRect{r.x0, gutter->y1, r.x1, r.y1}, line_cells, min_piece_gap, depth + 1, leaves);
      return;
    }
    // No gutter through most of the block: cut it at its wide horizontal gaps and look again at
    // each piece, where a gutter may run through most of a smaller height.
    const std::uint32_t min_gap = min_piece_gap;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
    std::uint32_t start = r.y0, white = 0;
    for (std::uint32_t y = r.y0; y < r.y1; ++y) {
      if (row_white(g, r, y)) {
        ++white;
        continue;
      }
      if (white >= min_gap && y - white > start) {
        pieces.emplace_back(start, y - white);
        start = y;
      }
      white = 0;
    }
    pieces.emplace_back(start, r.y1);
    if (pieces.size() > 1) {
      for (const auto& [y0, y1] : pieces)
        cut_block(g, CellRect{r.x0, y0, r.x1, y1}, line_cells, min_piece_gap, depth + 1, leaves);
      return;
    }
  }
  leaves.push_back(r);
}

// The ink rows of [x0, x1) × [y0, y1): a row counts when it holds at least `row_min` dark pixels.
std::vector<std::uint32_t> row_counts(const InkMap& ink, const LineBox& b) {
  std::vector<std::uint32_t> counts(b.y1 - b.y0, 0);
  for (std::uint32_t y = b.y0; y < b.y1; ++y) {
    const std::uint8_t* row = ink.dark.data() + static_cast<std::size_t>(y) * ink.width;
    std::uint32_t n = 0;
    for (std::uint32_t x = b.x0; x < b.x1; ++x) n += row[x];
    counts[y - b.y0] = n;
  }
  return counts;
}

// Splits the band [start, end) (indices into `counts`) at nearly white rows while it is taller than
// a text line allows; appends the pieces in order.
void split_tall_band(const std::vector<std::uint32_t>& counts, std::size_t start, std::size_t end,
                     std::uint32_t line_height, std::vector<std::pair<std::size_t, std::size_t>>& out) {
  const std::size_t h = end - start;
  if (line_height == 0 || static_cast<double>(h) <= kTallBand * line_height) {
    out.emplace_back(start, end);
    return;
  }
  // Never split off less than a text line's body (x-height): search only the inner rows.
  const auto edge = static_cast<std::size_t>(std::max(4.0, kMinSplitPiece * line_height));
  if (h <= 2 * edge) {
    out.emplace_back(start, end);
    return;
  }
  std::uint32_t densest = 0;
  for (std::size_t y = start; y < end; ++y) densest = std::max(densest, counts[y]);
  std::size_t best = start + edge;
  for (std::size_t y = start + edge; y < end - edge; ++y)
    if (counts[y] < counts[best]) best = y;
  const auto limit = std::max<double>(2.0, kNearlyWhiteShare * densest);
  if (counts[best] > limit) {
    out.emplace_back(start, end);
    return;
  }
  // Cut in the middle of the run of rows as light as the lightest one.
  std::size_t lo = best, hi = best + 1;
  while (lo > start + edge && counts[lo - 1] == counts[best]) --lo;
  while (hi < end - edge && counts[hi] == counts[best]) ++hi;
  const std::size_t cut = (lo + hi) / 2;
  // A line of large type (a title) has rows in its ascender or descender zone as light as the
  // white between two touching lines: a sliver of half a line height cut off a piece taller than
  // a line is its ascenders or descenders, which read as a stray "1".
  const double upper = static_cast<double>(cut - start) / line_height;
  const double lower = static_cast<double>(end - cut - 1) / line_height;
  if (std::min(upper, lower) < kSliverPiece && std::max(upper, lower) > kLinePiece) {
    out.emplace_back(start, end);
    return;
  }
  // Trim the white rows the cut leaves at the pieces' inner ends.
  std::size_t upper_end = cut, lower_start = cut + 1;
  while (upper_end > start && counts[upper_end - 1] == 0) --upper_end;
  while (lower_start < end && counts[lower_start] == 0) ++lower_start;
  if (upper_end > start) split_tall_band(counts, start, upper_end, line_height, out);
  if (lower_start < end) split_tall_band(counts, lower_start, end, line_height, out);
}

}  // namespace

InkMap make_ink_map(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  InkMap ink;
  ink.width = width;
  ink.height = height;
  ink.dark.resize(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0, n = ink.dark.size(); i < n; ++i)
    ink.dark[i] = rec709_grey(rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2]) < kDarkBelow ? 1 : 0;
  return ink;
}

TextScale measure_text_scale(const InkMap& ink) {
  TextScale scale;
  if (ink.width == 0 || ink.height == 0) return scale;
  // Strips narrow enough to stay inside one column of a two-column page.
  const std::uint32_t strip = std::max<std::uint32_t>(32, ink.width / 12);
  std::vector<std::uint32_t> heights, gaps;
  std::vector<bool> flags(ink.height);
  for (std::uint32_t x0 = 0; x0 < ink.width; x0 += strip) {
    const std::uint32_t x1 = std::min(ink.width, x0 + strip);
    for (std::uint32_t y = 0; y < ink.height; ++y) {
      const std::uint8_t* row = ink.dark.data() + static_cast<std::size_t>(y) * ink.width;
      std::uint32_t n = 0;
      for (std::uint32_t x = x0; x < x1 && n < 2; ++x) n += row[x];
      flags[y] = n >= 2;
    }
    std::size_t previous_end = 0;
    bool previous = false;
    for (const auto& [s, e] : find_ink_runs(flags, 2)) {
      if (e - s < 4) continue;
      heights.push_back(static_cast<std::uint32_t>(e - s));
      if (previous) gaps.push_back(static_cast<std::uint32_t>(s - previous_end));
      previous = true;
      previous_end = e;
    }
  }
  if (heights.empty()) return scale;
  auto median = [](std::vector<std::uint32_t>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  scale.line_height = median(heights);
  // Gaps between lines, not the white above a heading or around a figure.
  std::erase_if(gaps, [&](std::uint32_t g) { return g > 3 * scale.line_height; });
  if (!gaps.empty()) scale.line_gap = median(gaps);
  return scale;
}

void erase_solid_regions(InkMap& ink, std::uint32_t line_height) {
  if (line_height == 0 || ink.width == 0 || ink.height == 0) return;
  const std::uint32_t c = cell_size(ink.width);
  const std::uint32_t gw = (ink.width + c - 1) / c, gh = (ink.height + c - 1) / c;
  // Cells (nearly) all dark.
  std::vector<std::uint32_t> dark_count(static_cast<std::size_t>(gw) * gh, 0);
  for (std::uint32_t y = 0; y < ink.height; ++y) {
    const std::uint8_t* row = ink.dark.data() + static_cast<std::size_t>(y) * ink.width;
    std::uint32_t* out = dark_count.data() + static_cast<std::size_t>(y / c) * gw;
    for (std::uint32_t x = 0; x < ink.width; ++x) out[x / c] += row[x];
  }
  // Summed-area table of full cells, one row and column of zeros in front.
  std::vector<std::uint32_t> sat(static_cast<std::size_t>(gw + 1) * (gh + 1), 0);
  auto at = [&](std::uint32_t x, std::uint32_t y) -> std::uint32_t& { return sat[static_cast<std::size_t>(y) * (gw + 1) + x]; };
  for (std::uint32_t cy = 0; cy < gh; ++cy)
    for (std::uint32_t cx = 0; cx < gw; ++cx) {
      const std::uint32_t pw = std::min(c, ink.width - cx * c), ph = std::min(c, ink.height - cy * c);
      const bool full = dark_count[static_cast<std::size_t>(cy) * gw + cx] * 10 >= pw * ph * 9;
      at(cx + 1, cy + 1) = (full ? 1 : 0) + at(cx, cy + 1) + at(cx + 1, cy) - at(cx, cy);
    }
  const auto k = static_cast<std::uint32_t>(std::max(3.0, std::ceil(kSolidSide * line_height / c)));
  if (k > gw || k > gh) return;
  // Every k × k square of full cells is solid; squares are marked through a difference grid and
  // widened by one cell for the anti-aliased edge.
  std::vector<std::int32_t> mark(static_cast<std::size_t>(gw + 2) * (gh + 2), 0);
  auto m = [&](std::uint32_t x, std::uint32_t y) -> std::int32_t& { return mark[static_cast<std::size_t>(y) * (gw + 2) + x]; };
  bool any = false;
  for (std::uint32_t cy = 0; cy + k <= gh; ++cy)
    for (std::uint32_t cx = 0; cx + k <= gw; ++cx) {
      if (at(cx + k, cy + k) - at(cx, cy + k) - at(cx + k, cy) + at(cx, cy) != k * k) continue;
      any = true;
      const std::uint32_t x0 = cx, y0 = cy, x1 = std::min(gw, cx + k + 1) + 1, y1 = std::min(gh, cy + k + 1) + 1;
      // Shifted by one so that the widened square may start at cell -1.
      m(x0, y0) += 1;
      m(x1, y0) -= 1;
      m(x0, y1) -= 1;
      m(x1, y1) += 1;
    }
  if (!any) return;
  for (std::uint32_t y = 0; y < gh + 2; ++y)
    for (std::uint32_t x = 0; x < gw + 2; ++x) {
      if (x > 0) m(x, y) += m(x - 1, y);
    }
  for (std::uint32_t x = 0; x < gw + 2; ++x)
    for (std::uint32_t y = 1; y < gh + 2; ++y) m(x, y) += m(x, y - 1);
  for (std::uint32_t cy = 0; cy < gh; ++cy)
    for (std::uint32_t cx = 0; cx < gw; ++cx) {
      if (m(cx + 1, cy + 1) <= 0) continue;
      for (std::uint32_t y = cy * c; y < std::min(ink.height, (cy + 1) * c); ++y)
        std::fill_n(ink.dark.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * ink.width + cx * c),
                    std::min(c, ink.width - cx * c), std::uint8_t{0});
    }
}

void erase_rules(InkMap& ink, std::uint32_t line_height) {
  if (line_height == 0) return;
  const auto min_run = static_cast<std::uint32_t>(kRuleLength * line_height);
  const std::uint32_t w = ink.width, h = ink.height;
  std::vector<std::uint8_t> rule(ink.dark.size(), 0);
  auto mark = [&](std::uint32_t x, std::uint32_t y) {
    if (x < w && y < h) rule[static_cast<std::size_t>(y) * w + x] = 1;
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint32_t x = 0;
    while (x < w) {
      if (!ink.at(x, y)) {
        ++x;
        continue;
      }
      std::uint32_t e = x;
      while (e < w && ink.at(e, y)) ++e;
      if (e - x >= min_run)
        for (std::uint32_t k = x; k < e; ++k) {
          mark(k, y);
          mark(k, y - 1);  // the anti-aliased edge rows (y - 1 wraps past the image at row 0)
          mark(k, y + 1);
        }
      x = e;
    }
  }
  for (std::uint32_t x = 0; x < w; ++x) {
    std::uint32_t y = 0;
    while (y < h) {
      if (!ink.at(x, y)) {
        ++y;
        continue;
      }
      std::uint32_t e = y;
      while (e < h && ink.at(x, e)) ++e;
      if (e - y >= min_run)
        for (std::uint32_t k = y; k < e; ++k) {
          mark(x, k);
          mark(x - 1, k);
          mark(x + 1, k);
        }
      y = e;
    }
  }
  for (std::size_t i = 0; i < rule.size(); ++i)
    if (rule[i]) ink.dark[i] = 0;
}

std::vector<LineBox> find_text_columns(const InkMap& ink, const TextScale& scale) {
  std::vector<LineBox> blocks;
  if (ink.width == 0 || ink.height == 0) return blocks;
  const CellGrid grid(ink, cell_size(ink.width));
  const std::uint32_t c = grid.cell();
  std::vector<CellRect> leaves;
  const CellRect all{0, 0, grid.width(), grid.height()};
  if (scale.line_height == 0) {
    const CellRect r = trim(grid, all);
    if (!r.empty()) leaves.push_back(r);
  } else {
    const double piece_gap =
        std::max(kPieceGap * scale.line_height, kPieceGapOverLineGap * scale.line_gap + 1.0) / c;
    cut_block(grid, all, static_cast<double>(scale.line_height) / c,
              static_cast<std::uint32_t>(std::max(1.0, std::ceil(piece_gap))), 0, leaves);
  }
  for (const CellRect& r : leaves)
    blocks.push_back(LineBox{r.x0 * c, r.y0 * c, std::min(r.x1 * c, ink.width), std::min(r.y1 * c, ink.height)});
  return blocks;
}

std::vector<LineBox> segment_block_lines(const InkMap& ink, const LineBox& block, std::uint32_t line_height) {
  std::vector<LineBox> boxes;
  const LineBox b{block.x0, block.y0, std::min(block.x1, ink.width), std::min(block.y1, ink.height)};
  if (b.x1 <= b.x0 || b.y1 <= b.y0) return boxes;
  // The ink-row rule of segment_text_lines: the count needed follows the whole image's width.
  const std::uint32_t row_min = std::max<std::uint32_t>(ink.width / 900, 2);
  const auto counts = row_counts(ink, b);
  std::vector<bool> row_ink(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) row_ink[i] = counts[i] >= row_min;

  std::vector<std::pair<std::size_t, std::size_t>> bands;
  for (const auto& [s, e] : find_ink_runs(row_ink, 2)) split_tall_band(counts, s, e, line_height, bands);

  const std::uint32_t w = b.x1 - b.x0;
  std::vector<bool> column_ink(w);
  for (const auto& [s, e] : bands) {
    if (e - s < 4) continue;
    const std::size_t start = b.y0 + s, end = b.y0 + e;
    const std::size_t h = end - start;
    std::fill(column_ink.begin(), column_ink.end(), false);
    for (std::size_t y = start; y < end; ++y) {
      const std::uint8_t* row = ink.dark.data() + y * ink.width + b.x0;
      for (std::uint32_t x = 0; x < w; ++x)
        if (row[x]) column_ink[x] = true;
    }
    const std::size_t gap = std::min<std::size_t>(std::max<std::size_t>(2 * h, 10), 80);
    const std::size_t m = std::max<std::size_t>(h / 5, 2);
    for (const auto& [cs0, ce0] : find_ink_runs(column_ink, gap)) {
      if (ce0 - cs0 < 8) continue;
      const std::size_t cs = b.x0 + cs0, ce = b.x0 + ce0;
      LineBox box;
      box.x0 = static_cast<std::uint32_t>(cs > m ? cs - m : 0);
      box.y0 = static_cast<std::uint32_t>(start > m ? start - m : 0);
      box.x1 = static_cast<std::uint32_t>(std::min<std::size_t>(ce + m, ink.width));
      box.y1 = static_cast<std::uint32_t>(std::min<std::size_t>(end + m, ink.height));
      boxes.push_back(box);
    }
  }
  std::stable_sort(boxes.begin(), boxes.end(), [](const LineBox& a, const LineBox& c) {
    return a.y0 != c.y0 ? a.y0 < c.y0 : a.x0 < c.x0;
  });
  return boxes;
}

std::vector<LineBox> segment_lines_in_reading_order(const std::uint8_t* rgba, std::uint32_t width,
                                                    std::uint32_t height) {
  std::vector<LineBox> boxes;
  if (width < kMinImageSide || height < kMinImageSide) return boxes;
  InkMap ink = make_ink_map(rgba, width, height);
  const TextScale scale = measure_text_scale(ink);
  erase_solid_regions(ink, scale.line_height);
  erase_rules(ink, scale.line_height);
  for (const LineBox& block : find_text_columns(ink, scale)) {
    auto lines = segment_block_lines(ink, block, scale.line_height);
    boxes.insert(boxes.end(), lines.begin(), lines.end());
  }
  return boxes;
}

}  // namespace papyrel::pdf
