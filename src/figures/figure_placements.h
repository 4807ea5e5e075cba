// Where figures sit on the pages of a PDF, found without rendering: each page's content is walked
// with the current transformation matrix, and the boxes where Form XObjects or images are drawn
// become placements; a page with neither gives the region of vector drawing above its last
// figure or table caption. Placements that the PDF's embedded raster images already cover are
// dropped. Boxes are page fractions, origin at the page box's top-left corner, y downwards; the
// page's /Rotate is not applied.
//
// The PDF-to-document import passes the placements to the figure render pipeline as seeds.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pdf/strategy/figure_manifest.h"
#include "figures/pdf_objects.h"
#include "utils/result.h"

namespace papyrel::figures {

using figures::PdfObject;
using figures::PdfObjectId;
using figures::PdfObjectSource;
using pdf::FigureRecord;

struct FigurePlacement {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  std::uint32_t page = 0;  // 1-based
};

// A 2D affine matrix [a b c d e f]: (x, y) maps to (a x + c y + e, b x + d y + f).
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};
// `m` applied first, then `then`.
Matrix concat(const Matrix& m, const Matrix& then);

// A rectangle in PDF user space (points, y upward), as minimum and maximum corners.
struct PdfRect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
};

// The placements of every page, sorted by page, then y; or "Failed to load PDF: {}".
Result<std::vector<FigurePlacement>> find_figure_placements(const std::string& pdf_path,
                                                            const std::vector<FigureRecord>& embedded);
// The same over an object source (never fails).
std::vector<FigurePlacement> find_figure_placements_in(const PdfObjectSource& source,
                                                       const std::vector<FigureRecord>& embedded);

// The pages that carry a placement and an embedded figure.
std::set<std::uint32_t> placement_pages_with_embedded_figures(const std::vector<FigurePlacement>& placements,
                                                              const std::vector<FigureRecord>& embedded);

bool is_plausible_placement_box(double x, double y, double w, double h);

// A raw rectangle clipped to the page box and made a plausible placement box, or none.
std::optional<FigurePlacement> normalize_placement_rect(const PdfRect& raw, const PdfRect& page_box);

// The page-level clean-up: near-duplicates merged, neighbours joined, contained boxes dropped,
// implausible ones removed; sorted by page and y.
std::vector<FigurePlacement> merge_placements(std::vector<FigurePlacement> placements);

}  // namespace papyrel::figures
