// Pixel work that shapes and vets figure regions before they become image crops: a region is cut
// above a dense full-width band of the page (the caption or body text under a figure), shrunk to
// the bounding box of its ink, and copied out of the rendered page; three tests accept or refuse a
// crop from how its ink is spread over its rows (a tall solid block with hardly any text-like rows
// is refused; for figures, crop_has_figure_ink has the last word). Ink is a pixel whose red, green
// and blue sum to less than 744. Pure functions of their inputs; none reports an error.
#pragma once

#include <cstdint>
#include <optional>

#include "pdf/layout/layout_box.h"
#include "pdf/render/pdfium_renderer.h"

namespace papyrel::pdf {

// A box's pixels on a page of W x H: floor for the left and top edges, ceil for the right and
// bottom edges, clamped to the page.
struct PixelSpan {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
};
PixelSpan pixel_span(const LayoutBox& box, std::uint32_t width, std::uint32_t height);

// The box with its height cut above the first run of four rows (scanned from 0.36 to 0.93 of the
// page) whose ink covers more than 52% of the page width, when the cut falls inside the box and
// more than 0.1 below its top.
LayoutBox trim_at_dense_band(const RenderedPage& page, const LayoutBox& box);

// The box shrunk to its ink plus a 2% margin (at least 2 pixels); none when the box holds too
// little ink or only one row or column of it, or comes out under 16 pixels either way.
std::optional<LayoutBox> shrink_box_to_ink(const RenderedPage& page, const LayoutBox& box);

// The box's pixels as a page of their own (same page number); none when a side is 15 pixels or
// less.
std::optional<RenderedPage> crop_page_region(const RenderedPage& page, const LayoutBox& box);

// More than a sixth of the rows solid (ink above 72%), taller than 1.1 times the width and fewer
// than a twentieth of the rows text-like (ink strictly between 8% and 55%).
bool is_solid_block(const RenderedPage& crop);

// The tests for layout figures and vector seeds, for ink-blob regions, and for table and formula
// regions saved as images. A crop without a region fails all three.
bool figure_crop_has_ink(const RenderedPage& page, const std::optional<LayoutBox>& region);
bool blob_crop_has_ink(const RenderedPage& page, const std::optional<LayoutBox>& region);
bool region_crop_is_usable(const RenderedPage& page, const std::optional<LayoutBox>& region);

}  // namespace papyrel::pdf
