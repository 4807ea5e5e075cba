// Synthetic rendered pages for the figure tests: white pages with black rectangles, rules and
// plot-like drawings placed in page fractions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "pdf/layout/layout_box.h"
#include "pdf/render/pdfium_renderer.h"

namespace papyrel::pdf {

inline RenderedPage white_page(std::uint32_t width, std::uint32_t height, std::uint32_t number = 1) {
  RenderedPage page;
  page.width = width;
  page.height = height;
  page.page = number;
  page.pixels.assign(static_cast<std::size_t>(width) * height * 4, 255);
  return page;
}

// Paints pixels [x0, x1) x [y0, y1) black.
inline void fill_pixels(RenderedPage& page, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                        std::uint32_t y1) {
  for (std::uint32_t y = y0; y < std::min(y1, page.height); ++y)
    for (std::uint32_t x = x0; x < std::min(x1, page.width); ++x) {
      std::uint8_t* p = page.pixels.data() + (static_cast<std::size_t>(y) * page.width + x) * 4;
      p[0] = p[1] = p[2] = 0;
    }
}

// The fraction rectangle, rounded to pixels.
inline void fill(RenderedPage& page, double x, double y, double w, double h) {
  fill_pixels(page, static_cast<std::uint32_t>(std::lround(x * page.width)),
              static_cast<std::uint32_t>(std::lround(y * page.height)),
              static_cast<std::uint32_t>(std::lround((x + w) * page.width)),
              static_cast<std::uint32_t>(std::lround((y + h) * page.height)));
}

// A plot inside the box: a frame, grid lines every 20 pixels and a diagonal, so its ink is spread
// over the whole box like a chart's.
inline void draw_plot(RenderedPage& page, double x, double y, double w, double h) {
  const auto x0 = static_cast<std::uint32_t>(std::lround(x * page.width));
  const auto y0 = static_cast<std::uint32_t>(std::lround(y * page.height));
  const auto x1 = static_cast<std::uint32_t>(std::lround((x + w) * page.width));
  const auto y1 = static_cast<std::uint32_t>(std::lround((y + h) * page.height));
  fill_pixels(page, x0, y0, x1, y0 + 2);
  fill_pixels(page, x0, y1 - 2, x1, y1);
  fill_pixels(page, x0, y0, x0 + 2, y1);
  fill_pixels(page, x1 - 2, y0, x1, y1);
  for (std::uint32_t gy = y0 + 20; gy + 2 < y1; gy += 20) fill_pixels(page, x0, gy, x1, gy + 1);
  for (std::uint32_t gx = x0 + 20; gx + 2 < x1; gx += 20) fill_pixels(page, gx, y0, gx + 1, y1);
  for (std::uint32_t k = 0; k + x0 < x1; ++k) {
    const auto yy = y1 - 1 - static_cast<std::uint32_t>(static_cast<double>(k) * (y1 - y0 - 1) / std::max(x1 - x0, 1u));
    fill_pixels(page, x0 + k, yy > y0 + 3 ? yy - 3 : y0, x0 + k + 1, yy + 1);
  }
}

}  // namespace papyrel::pdf
