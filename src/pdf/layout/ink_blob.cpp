/*
 * Finds figure-like regions from pixel darkness alone. detect_ink_blobs measures the share of
 * non-white pixels in each grid cell, flood-fills touching inked cells, turns each blob's cell
 * range back into page fractions and keeps the largest plausible ones. The detector class only
 * forwards to it, while filter_ink_blob_candidates applies the same plausibility test and order to
 * boxes supplied by a caller. Nothing is kept between calls.
 */
#include "pdf/layout/ink_blob.h"

#include <algorithm>
#include <cmath>

namespace papyrel::pdf {

namespace {

constexpr std::size_t kRows = 32;
constexpr std::size_t kCols = 24;

void sort_by_area(std::vector<LayoutBox>& boxes) {
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const LayoutBox& a, const LayoutBox& b) { return a.width * a.height > b.width * b.height; });
}

}  // namespace

Result<std::vector<LayoutBox>> InkBlobDetector::detect(const RenderedPage& page) { return detect_ink_blobs(page); }

// Aspect compares page fractions, not pixels: a box 0.5 wide and 0.16 high gives 0.32 and passes,
// 0.6 by 0.16 gives 0.267 and fails. The last test drops narrow, tall boxes starting near the top
// edge.
bool is_plausible_figure_box(double x, double y, double width, double height) {
  const double area = width * height;
  const double aspect = height / std::max(width, 1e-9);
  return width >= 0.2 && height >= 0.16 && height <= 0.52 && area >= 0.035 && area <= 0.5 && aspect >= 0.3125 &&
         aspect <= 3.2 && !(height > 0.22 && width < 0.22 && y < 0.09);
}

std::vector<LayoutBox> filter_ink_blob_candidates(std::vector<LayoutBox> boxes) {
  std::vector<LayoutBox> kept;
  for (auto& b : boxes)
    if (is_plausible_figure_box(b.x, b.y, b.width, b.height)) kept.push_back(std::move(b));
  sort_by_area(kept);
  return kept;
}

std::vector<LayoutBox> detect_ink_blobs(const RenderedPage& page) {
  const std::size_t w = page.width;
  const std::size_t h = page.height;
  // The size check covers the unchecked pointer reads below, at four bytes per pixel.
  if (w < 64 || h < 64 || page.pixels.size() < w * h * 4) return {};
  const std::size_t top = static_cast<std::size_t>(std::floor(0.11 * static_cast<double>(h)));
  const std::size_t bottom = static_cast<std::size_t>(std::floor(0.91 * static_cast<double>(h)));
  const std::size_t band = std::max<std::size_t>(bottom > top ? bottom - top : 0, 1);

  std::vector<double> fraction(kRows * kCols, 0.0);
  std::vector<bool> ink(kRows * kCols, false);
  for (std::size_t r = 0; r < kRows; ++r) {
    // Multiplying before dividing makes each row end where the next begins, so no pixel line is
    // skipped or counted twice.
    const std::size_t y0 = top + r * band / kRows;
    const std::size_t y1 = std::min(h, top + (r + 1) * band / kRows);
    for (std::size_t c = 0; c < kCols; ++c) {
      const std::size_t x0 = c * w / kCols;
      const std::size_t x1 = std::min(w, (c + 1) * w / kCols);
      std::size_t count = 0, total = 0;
      for (std::size_t y = y0; y < y1; ++y) {
        const std::uint8_t* p = page.pixels.data() + (y * w + x0) * 4;
        for (std::size_t x = x0; x < x1; ++x, p += 4) {
          // Near-white is background: 248 in all three channels sums to 744 and is not ink, one
          // step darker is. The fourth byte is ignored.
          if (static_cast<unsigned>(p[0]) + p[1] + p[2] < 744) ++count;
          ++total;
        }
      }
      const std::size_t i = r * kCols + c;
      fraction[i] = total ? static_cast<double>(count) / static_cast<double>(total) : 0.0;
      ink[i] = fraction[i] >= 0.028;
    }
  }

  std::vector<LayoutBox> kept;
  std::vector<bool> taken(kRows * kCols, false);
  for (std::size_t start = 0; start < kRows * kCols; ++start) {
    if (!ink[start] || taken[start]) continue;
    std::size_t min_c = kCols, max_c = 0, min_r = kRows, max_r = 0, n = 0;
    double sum = 0.0;
    std::vector<std::size_t> stack = {start};
    taken[start] = true;
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      const std::size_t r = i / kCols, c = i % kCols;
      min_c = std::min(min_c, c);
      max_c = std::max(max_c, c);
      min_r = std::min(min_r, r);
      max_r = std::max(max_r, r);
      ++n;
      sum += fraction[i];
      auto push = [&](std::size_t j) {
        if (ink[j] && !taken[j]) {
          // Marked when pushed, not when popped, so a cell reached from two neighbours enters n
          // and sum once.
          taken[j] = true;
          stack.push_back(j);
        }
      };
      if (c > 0) push(i - 1);
      if (c + 1 < kCols) push(i + 1);
      if (r > 0) push(i - kCols);
      if (r + 1 < kRows) push(i + kCols);
    }
    const double W = static_cast<double>(max_c + 1 - min_c) / kCols;
    // Rows span only 0.8 of the page height, starting at 0.11: rows 8 to 15 give H = 0.2 and t =
    // 0.31.
    const double H = static_cast<double>(max_r - min_r + 1) / kRows * 0.8;
    const double t = static_cast<double>(min_r) / kRows * 0.8 + 0.11;
    const double mean = sum / static_cast<double>(n);
    // A blob of barely inked cells (0.028 each) fails the mean test.
    if (H > 0.5 || H * W > 0.48 || mean < 0.032) continue;
    LayoutBox box;
    box.label = "figure";
    box.x = std::max(static_cast<double>(min_c) / kCols - 0.012, 0.0);
    box.y = std::max(t - 0.012, 0.055);
    box.width = std::min(W + 0.024, 1.0 - box.x);
    box.height = std::min(H + 0.024, 1.0 - box.y);
    if (is_plausible_figure_box(box.x, box.y, box.width, box.height)) kept.push_back(std::move(box));
  }
  // Sorting must precede the cut, so that the three largest survive.
  sort_by_area(kept);
  if (kept.size() > 3) kept.resize(3);
  return kept;
}

}  // namespace papyrel::pdf
