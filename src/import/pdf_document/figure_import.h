// The figure pass of a PDF imported into a writing document: the PDF's embedded raster images
// (less the scanned page backgrounds behind real text) and the figures, tables and formulas the
// render pipeline cuts from rendered pages (seeded with the figure placements found in the page
// content) are stored as assets of the document. When the render pipeline finds a figure on a
// page, that page's embedded images leave the result (their files stay stored). The pass never
// fails: problems become lines of the import report and of the application log.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/app_config.h"
#include "pdf/figure_render.h"
#include "pdf/strategy/figure_manifest.h"
#include "pdf/structured_page.h"
#include "figures/figure_placements.h"

namespace papyrel::import {

struct FigureImportResult {
  std::vector<pdf::DocumentImageRef> images;
  std::vector<pdf::PageTable> tables;
  std::vector<pdf::PageFormula> formulas;
};

inline constexpr std::size_t kDocumentImportMaxFigures = 80;
// The pass's private temporary folder, "<prefix>XXXXXX" (utils/temp_folder.h).
inline constexpr const char* kFigureTempFolderPrefix = "papyrel-pdf-figures-";
inline constexpr std::uint32_t kDocumentImportRenderWidth = 1600;

// Runs the pass; `warnings` is the import report, appended to in order. `progress` may be empty.
// Its engine work (the embedded images, their placement on the pages, the render pass) runs in PDF
// workers, each step within `limit_seconds` (the document import passes its extraction's limit).
// A render pass whose worker fails or runs over adds "Figure render stopped: {}" and keeps the
// embedded images; the images it saved before stay in the document's assets.
FigureImportResult import_pdf_figures_into_document(const std::string& pdf_path, const std::string& document_id,
                                                    const std::vector<std::string>& page_texts,
                                                    std::optional<kernel::PdfFigureExtractionMode> mode,
                                                    const pdf::PdfImportProgressSink& progress,
                                                    std::vector<std::string>& warnings,
                                                    std::uint64_t limit_seconds = 120);

// At least 120 characters that are not white space.
bool has_editable_text(std::string_view text);

// One "figure" seed per placement, in order.
std::vector<pdf::VectorFigureSeed> placements_to_figure_seeds(
    const std::vector<figures::FigurePlacement>& placements);

// The ids of manifest figures taken for scanned page backgrounds: page-sized rasters on pages
// with editable text, and, when most pages have editable text, whole size groups of page-sized
// rasters that recur over many pages. A scan is drawn over the page: `image_cover` gives, by page,
// the largest share of the page one drawn image covers (largest_image_cover), and a raster on a
// page where no image covers kScanPageCover of it (a born-digital page, whose pictures are
// figures however many pixels they hold) is never a scan background. A page the map does not
// name is judged by the raster alone.
inline constexpr double kScanPageCover = 0.75;
std::vector<std::string> scan_background_ids(const std::vector<pdf::FigureRecord>& figures,
                                             const std::vector<std::string>& page_texts,
                                             const std::map<std::uint32_t, double>& image_cover = {});

// The pages that hold a raster of a scanned page's size, ascending; only their images' placement
// decides whether those rasters are scans.
std::vector<std::uint32_t> page_sized_raster_pages(const std::vector<pdf::FigureRecord>& figures);

// The asset name of an embedded figure: "pdf_import_" and the file with "/" and "\" made "_".
std::string embedded_asset_name(const pdf::FigureRecord& figure);

}  // namespace papyrel::import
