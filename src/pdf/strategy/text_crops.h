// Figure regions that are text. On a page with a text layer, a region found by ink (an ink blob, a
// vector placement, a model box) may hold body text, a code listing or a ruled table: ink the
// page's own characters account for. The region's ink is split three ways: inside a character box
// (text), on a thin straight rule that runs across a good part of the region (table rules, axes,
// frames), and the rest (drawing: curves, marks, fills, pictures). A region without drawing is
// text and gives no figure; one with drawing is cut to it, keeping the short text lines that go
// with a figure (labels, a legend, a caption line) and leaving out the body text above and below.
// `chars` are the page's text-layer characters (PageRenderer::page_chars). Pure functions of their
// inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pdf/layout/layout_box.h"
#include "pdf/native_text.h"
#include "pdf/render/pdfium_renderer.h"

namespace papyrel::pdf {

// How a region's ink divides, in pixels of the rendered page.
struct RegionInk {
  std::uint64_t area = 0;
  std::uint64_t text = 0;     // inside a character box
  std::uint64_t rules = 0;    // on a thin straight rule at least a third of the region long
  std::uint64_t drawing = 0;  // any other ink
  // The drawing's extent in page fractions, its outermost stray pixels left out (meaningful when
  // `drawing` > 0).
  LayoutBox drawing_box;
  double scale = 1.0;  // the render width over 1600 pixels
};

RegionInk measure_region_ink(const RenderedPage& page, const LayoutBox& region, const std::vector<PageChar>& chars);

// True when the region holds so little drawing that it is text (or a ruled table) on a page with
// a text layer: a few stray pixels, or a drawing too small to be a figure (an icon beside a name).
bool is_text_region(const RegionInk& ink);

// The figure part of `region`: none when it is text; otherwise the region cut to its drawing and
// the text lines attached to it, within the region (its label kept). A page without characters
// leaves the region as it is.
std::optional<LayoutBox> figure_part_of_region(const RenderedPage& page, const LayoutBox& region,
                                               const std::vector<PageChar>& chars);

}  // namespace papyrel::pdf
