// The figure pass of the PDF-to-document import that renders pages: it picks the candidate pages
// (caption text, embedded rasters, cached layout regions, vector placement seeds), renders each
// one, lets the layout figure selection (or, in full-page mode, the whole page) give the images,
// saves every image as an asset of the document, and returns the image references, tables,
// formulas and user-facing warnings. It reports per-page progress as "pdf-import-progress". It
// never fails as a whole: every problem becomes a warning.
//
// It holds one engine binding (and with it the process-wide engine lock) for the whole call and
// loads the layout detector once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/app_config.h"
#include "pdf/layout/layout_detector.h"
#include "pdf/render/pdfium_renderer.h"
#include "pdf/strategy/layout_figures.h"
#include "pdf/structured_page.h"
#include "utils/result.h"

namespace papyrel::pdf {

using kernel::PdfFigureExtractionMode;

struct FigureRenderOptions {
  std::size_t max_figures = 80;  // images saved by one call, figures, tables and formulas alike
  std::uint32_t width = 1600;    // render width in pixels (raised to 400 by the renderer)
  PdfFigureExtractionMode mode = PdfFigureExtractionMode::Auto;
};

// A box where the PDF places a figure drawing (label "figure", page fractions).
struct VectorFigureSeed {
  std::uint32_t page = 0;
  LayoutBox box;
};

// One saved image: "kind" only for table and formula crops, "bbox" only when the crop had a region.
struct DocumentImageRef {
  std::optional<std::string> kind;
  std::uint32_t page = 0;
  std::string relative_path;
  std::optional<BBox> bbox;
};
void to_json(nlohmann::ordered_json& j, const DocumentImageRef& ref);

struct RenderedTable {
  TableRows rows;
  LayoutBox region;
  std::uint32_t page = 0;
};

struct RenderedFormula {
  std::string latex;
  LayoutBox region;
  std::uint32_t page = 0;
};

struct FigureRenderResult {
  std::vector<DocumentImageRef> figures;  // in save order
  std::vector<RenderedTable> tables;
  std::vector<RenderedFormula> formulas;
  std::vector<std::string> warnings;
  std::vector<std::uint32_t> seed_pages;  // pages whose seeds led to a saved image
};

// The payload of "pdf-import-progress".
struct PdfImportProgress {
  std::uint32_t page = 0;        // ordinal among the candidate pages started
  std::uint32_t page_total = 0;  // number of candidate pages
  std::string message;           // "Rendering page {} for figures…" with the real page number
};
void to_json(nlohmann::ordered_json& j, const PdfImportProgress& progress);

inline constexpr const char* kPdfImportProgressEvent = "pdf-import-progress";

// Stores an image of the document; the asset path ("assets/<name>") or the store's error.
using DocumentAssetSaver =
    std::function<Result<std::string>(std::string_view document_id, std::string_view requested_name, std::string_view bytes)>;
using PdfImportProgressSink = std::function<void(const PdfImportProgress&)>;

// The whole pass over the built-in engine. `progress` may be empty (no events).
FigureRenderResult render_figures_with_pdfium(const std::string& pdf_path, const std::string& document_id,
                                              const std::vector<std::string>& page_texts,
                                              const std::vector<std::uint32_t>& extra_pages,
                                              const std::vector<VectorFigureSeed>& seeds,
                                              const FigureRenderOptions& options, const DocumentAssetSaver& save,
                                              const PdfImportProgressSink& progress);

// The pass after binding, over a given renderer; the detector is loaded only when some page is a
// candidate.
FigureRenderResult render_figures_with_renderer(PageRenderer& renderer,
                                                const std::function<std::unique_ptr<LayoutDetector>()>& load_detector,
                                                const std::string& pdf_path, const std::string& document_id,
                                                const std::vector<std::string>& page_texts,
                                                const std::vector<std::uint32_t>& extra_pages,
                                                const std::vector<VectorFigureSeed>& seeds,
                                                const FigureRenderOptions& options, const DocumentAssetSaver& save,
                                                const PdfImportProgressSink& progress);

// The whole page as one crop without a region.
Result<PageFigureSelection> render_full_page_figure(PageRenderer& renderer, const std::string& pdf_path,
                                                    std::uint32_t page, std::uint32_t width);

}  // namespace papyrel::pdf
