// Which regions of one PDF page become figure images, which tables and formulas stay text, and
// what the user is told. The page is rendered once; its layout boxes come from the layout cache or
// the detector. With a model-backed detector that found boxes, figures, tables and formulas come
// from the model (plus the page's vector figure seeds where the model saw nothing); otherwise the
// seeds, or failing them ink blobs, are the figures. On a page with a text layer, figure regions
// that are the page's own text are dropped and mixed ones cut to their drawing (text_crops.h).
// Every chosen region is cropped out of the rendered page as a PNG and vetted by the ink tests.
//
// A table region stays text when the text layer gives a small, regular grid; a formula region
// when its LaTeX passes the quality check. Otherwise the region is framed and saved as an image,
// with a warning, or dropped with a warning when it is too large for a reliable crop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/layout/layout_box.h"
#include "pdf/layout/layout_detector.h"
#include "pdf/render/pdfium_renderer.h"
#include "utils/result.h"

namespace papyrel::pdf {

// One cropped region: its box (with the label "figure", "table" or "formula"), PNG bytes, page.
using FigureCrop = FigureImage;

struct RegionTable {
  LayoutBox region;
  TableRows rows;
};

struct RegionFormula {
  LayoutBox region;
  std::string latex;
};

struct PageFigureSelection {
  std::vector<FigureCrop> crops;
  std::vector<RegionTable> tables;
  std::vector<RegionFormula> formulas;
  std::vector<std::string> warnings;  // for the user, in the order they arose
};

// What becomes of one table or formula region.
struct RegionOutcome {
  enum class Kind { TextTable, TextFormula, ImageRegion, WarningOnly };
  Kind kind = Kind::WarningOnly;
  LayoutBox region;  // the model's box (text) or the padded box (image)
  TableRows rows;
  std::string latex;
  std::string warning;
};

// Characters (code points), those at 128 and above counting 2.
std::size_t text_display_width(std::string_view text);

// Whether rows read from the text layer form a text table: at least 2 rows of the first row's 2 to
// 8 cells, no cell over 120 characters, column widths plus 4 per column at most 80.
bool is_text_table(const TableRows& rows);

RegionOutcome handle_table_region(PageRenderer& renderer, const std::string& pdf_path, std::uint32_t page,
                                  const LayoutBox& table);
RegionOutcome handle_formula_region(PageRenderer& renderer, const std::string& pdf_path, std::uint32_t page,
                                    const RenderedPage& rendered, const LayoutBox& formula,
                                    const std::vector<LayoutBox>& page_boxes);

// The LaTeX as accepted by the quality check, possibly without a one- or two-character prefix
// cut off at the first "\\"; none when refused.
std::optional<std::string> accept_formula_latex(std::string_view latex);

// One PNG crop per box whose pixel span is at least 8 pixels each way, in order. Errors: "invalid
// page bitmap buffer", "encode crop png: {}" (the first error ends the call).
Result<std::vector<FigureCrop>> encode_region_crops(const RenderedPage& page, const std::vector<LayoutBox>& boxes);

// The seed regions trimmed, shrunk to ink, kept when at least 0.08 each way, sorted top to bottom
// and merged (label "figure") until no two lie within 0.04 of each other both ways.
std::vector<LayoutBox> prepare_seed_regions(const RenderedPage& page, const std::vector<LayoutBox>& seeds);

// The regions of one page. Errors: the renderer's, the detector's, the crop encoder's.
Result<PageFigureSelection> select_layout_figures(PageRenderer& renderer, LayoutDetector& detector,
                                                  const std::string& pdf_path, std::uint32_t page,
                                                  std::uint32_t width, const std::vector<LayoutBox>& seeds);

}  // namespace papyrel::pdf
