/*
 * Sorts pixels into ink and near-white background, then judges the crop by how its ink is spread
 * over five vertical bands and a strip along the top. Too little ink, or ink crowded to the left
 * with a nearly empty middle, makes it no figure, as does a crop too small or short of pixel data.
 */
#include "pdf/crop.h"

#include <algorithm>
#include <array>

namespace papyrel::pdf {

bool crop_has_figure_ink(const RenderedPage& crop) {
  const std::uint64_t w = crop.width;
  const std::uint64_t h = crop.height;
  if (w < 32 || h < 32) return false;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(w * h, 4ull, &bytes) || crop.pixels.size() < bytes) return false;
  const std::uint64_t band_width = w / 5;
  // With h = 100 the top strip is rows 0 to 11.
  const auto top_rows = static_cast<std::uint64_t>(std::max(static_cast<double>(h) * 0.12, 1.0));

  std::array<std::uint64_t, 5> bands{};
  std::uint64_t top = 0;
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint8_t* row = crop.pixels.data() + y * w * 4;
    for (std::uint64_t x = 0; x < w; ++x) {
      const std::uint8_t* p = row + x * 4;
      // Three channels at 248 sum to 744 and are skipped; at 247 they sum to 741 and count as ink.
      if (static_cast<unsigned>(p[0]) + p[1] + p[2] > 743) continue;
      // Widths not divisible by five leave columns over: w = 33 gives bands of 6, and x = 32 would
      // fall in band 5 without the clamp.
      ++bands[std::min<std::uint64_t>(x / band_width, 4)];
      if (y < top_rows) ++top;
    }
  }
  const double area = static_cast<double>(w) * static_cast<double>(h);
  const double left = static_cast<double>(bands[0]) / area;
  const double middle = static_cast<double>(bands[1] + bands[2] + bands[3]) / area;
  const double total = static_cast<double>(bands[0] + bands[1] + bands[2] + bands[3] + bands[4]) / area;
  const double top_share = static_cast<double>(top) / (static_cast<double>(w) * static_cast<double>(top_rows));
  if (total < 0.008) return false;
  if (left > 0.06 && middle < 0.018) return false;
  if (middle < 0.025 && left > 0.05 && top_share > 0.14) return false;
  return true;
}

}  // namespace papyrel::pdf
