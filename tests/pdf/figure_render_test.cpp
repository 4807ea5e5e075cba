/*
 * Drives the pass that picks candidate pages, renders them, finds figures and saves crops, with no
 * PDF, model or disk involved. The tests supply page images, detector boxes and a saver that
 * records names, then compare the saved names, warnings and progress events. These recordings live
 * in the fixture and grow over several runs within one test, so a test that runs the pass again
 * clears what it compares.
 */
#include "pdf/figure_render.h"

#include <atomic>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pdf/page_canvas.h"

namespace papyrel::pdf {
namespace {

// Coordinates are fractions of the page, measured from the top left corner.
LayoutBox box(double x, double y, double w, double h, std::optional<std::string> label = "figure") {
  return LayoutBox{std::move(label), x, y, w, h};
}

class PagesRenderer : public PageRenderer {
 public:
  std::map<std::uint32_t, RenderedPage> pages;  // pages not listed fail to render
  // Logs each request before the lookup, so pages that fail to render are listed as well.
  std::vector<std::uint32_t> rendered;
  Result<RenderedPage> render_page(const std::string&, std::uint32_t page, std::uint32_t) override {
    rendered.push_back(page);
    auto it = pages.find(page);
    if (it == pages.end()) return Errf("pdfium page {}: no such page", page);
    RenderedPage copy = it->second;
    // Stamps the requested number on the copy, so a test can register an image without setting its
    // page.
    copy.page = page;
    return copy;
  }
  // Table and formula extraction fail throughout, which forces the pass to fall back to saving
  // such regions as images.
  Result<TableRows> extract_table_rows(const std::string&, std::uint32_t, const LayoutBox&) override {
    return Err("no text layer");
  }
  Result<std::string> extract_formula_latex(const std::string&, std::uint32_t, const LayoutBox&) override {
    return Err("no text layer");
  }
};

// Answers with the same boxes whatever page it is shown, and reports itself as model-backed or not
// as the test asks.
class BoxesDetector : public LayoutDetector {
 public:
  BoxesDetector(bool model, std::vector<LayoutBox> boxes) : model_(model), boxes_(std::move(boxes)) {}
  Result<std::vector<LayoutBox>> detect(const RenderedPage&) override { return boxes_; }
  bool is_model_backed() const override { return model_; }

 private:
  bool model_;
  std::vector<LayoutBox> boxes_;
};

struct Saved {
  std::string document;
  std::string name;
};

class RenderPass : public ::testing::Test {
 protected:
  PagesRenderer renderer_;
  std::vector<Saved> saved_;
  std::vector<PdfImportProgress> events_;
  int detector_loads_ = 0;
  bool model_ = false;
  std::vector<LayoutBox> boxes_;
  // Names listed here make the saver return an error, and a refused save is not recorded in
  // saved_.
  std::set<std::string> failing_names_;

  // Sets up the loader, saver and progress sink around the fixture's members and runs the pass
  // once. Tests set the members first, because the detector copies the boxes when it is loaded.
  FigureRenderResult run(const std::vector<std::string>& texts, const std::vector<std::uint32_t>& extra = {},
                         const std::vector<VectorFigureSeed>& seeds = {}, FigureRenderOptions options = {}) {
    // The counter gives each run a path of its own, so nothing remembered by path can carry over
    // from an earlier run. The file does not exist, which is fine since the renderer ignores the
    // path.
    static std::atomic<int> n{0};
    const std::string path = fmt::format("/nonexistent/render-pass-{}.pdf", n++);
    auto load = [&]() -> std::unique_ptr<LayoutDetector> {
      ++detector_loads_;
      return std::make_unique<BoxesDetector>(model_, boxes_);
    };
    DocumentAssetSaver save = [&](std::string_view doc, std::string_view name, std::string_view) -> Result<std::string> {
      if (failing_names_.count(std::string(name))) return Err("Failed to write asset: disk full");
      saved_.push_back({std::string(doc), std::string(name)});
      return "assets/" + std::string(name);
    };
    PdfImportProgressSink sink = [&](const PdfImportProgress& p) { events_.push_back(p); };
    return render_figures_with_renderer(renderer_, load, path, "doc-9", texts, extra, seeds, options, save, sink);
  }

  std::vector<std::string> saved_names() const {
    std::vector<std::string> out;
    for (const auto& s : saved_) out.push_back(s.name);
    return out;
  }
};

TEST_F(RenderPass, NoCandidatePages) {
  // Neither page mentions a figure and no seeds are passed, so the pass must end before it loads a
  // detector, renders a page or reports progress.
  auto result = run({"Plain prose without any pictures at all. " + std::string(600, 'x'), "More prose. " + std::string(600, 'y')});
  EXPECT_EQ(result.warnings, (std::vector<std::string>{
                                 "No figure candidate pages found (no caption text, embedded raster, or vector placement hints)."}));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(detector_loads_, 0);
  EXPECT_TRUE(renderer_.rendered.empty());
}

TEST_F(RenderPass, FullPageModeStopsAtTheLimit) {
  // The pages are blank, yet they are saved: full-page mode takes the page as it is and does not
  // look for ink.
  for (std::uint32_t p = 1; p <= 3; ++p) renderer_.pages[p] = white_page(400, 500);
  FigureRenderOptions options;
  options.max_figures = 2;
  options.mode = PdfFigureExtractionMode::RenderFullPage;
  auto result = run({"Figure 1: a", "Figure 2: b", "Figure 3: c"}, {}, {}, options);
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"pdf_render_p1_1.png", "pdf_render_p2_1.png"}));
  EXPECT_EQ(saved_[0].document, "doc-9");
  ASSERT_EQ(result.figures.size(), 2u);
  // With the whole page saved there is no box and no kind, and both keys are left out of the JSON.
  EXPECT_EQ(nlohmann::ordered_json(result.figures[0]).dump(), R"({"page":1,"relativePath":"assets/pdf_render_p1_1.png"})");
  EXPECT_EQ(result.warnings, (std::vector<std::string>{"Figure limit (2) reached; remaining candidate pages were omitted.",
                                                       "Imported 2 figure(s) via full-page render (built-in PDF engine)."}));
  // Page 3 gets no event because the limit of two is reached first, but it still counts in
  // pageTotal.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(nlohmann::ordered_json(events_[1]).dump(),
            R"({"phase":"render","page":2,"pageTotal":3,"message":"Rendering page 2 for figures…"})");
  EXPECT_EQ(detector_loads_, 1);  // loaded in full-page mode too
}

TEST_F(RenderPass, CropsSavedTopToBottomThenLeftToRight) {
  auto page = white_page(1000, 1000);
  // Given out of order on purpose: lower left, upper right, upper left. The expected order is the
  // upper row from left to right, x 0.3 then 0.65, and then the blob at y 0.55.
  const std::vector<LayoutBox> blobs = {box(0.1, 0.55, 0.25, 0.2), box(0.65, 0.2, 0.25, 0.2), box(0.3, 0.2, 0.25, 0.2)};
  for (const auto& b : blobs) draw_plot(page, b.x, b.y, b.width, b.height);
  renderer_.pages[2] = page;
  boxes_ = blobs;
  // With this detector, which is not model-backed, both modes must give the same crops.
  for (auto mode : {PdfFigureExtractionMode::Auto, PdfFigureExtractionMode::RenderLayoutFigures}) {
    saved_.clear();
    FigureRenderOptions options;
    options.mode = mode;
    auto result = run({"text", "Figure 2 shows three plots."}, {}, {}, options);
    EXPECT_EQ(saved_names(),
              (std::vector<std::string>{"pdf_render_p2_1.png", "pdf_render_p2_2.png", "pdf_render_p2_3.png"}));
    ASSERT_EQ(result.figures.size(), 3u);
    // The tolerance allows for crop edges that move a little against the detected box.
    EXPECT_NEAR(result.figures[0].bbox->x, 0.3, 0.01);
    EXPECT_NEAR(result.figures[1].bbox->x, 0.65, 0.01);
    EXPECT_NEAR(result.figures[2].bbox->y, 0.55, 0.01);
    for (const auto& f : result.figures) EXPECT_FALSE(f.kind);
    EXPECT_EQ(result.warnings.back(), "Imported 3 figure(s) via layout render (built-in PDF engine).");
  }

  // A failed save uses up its number: the next crop is still requested as the second.
  saved_.clear();
  failing_names_ = {"pdf_render_p2_1.png"};
  auto result = run({"text", "Figure 2 shows three plots."});
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"pdf_render_p2_2.png", "pdf_render_p2_3.png"}));
  EXPECT_EQ(result.warnings.front(), "Could not save rendered figure: Failed to write asset: disk full");
}

TEST_F(RenderPass, TablesFormulasAndKinds) {
  auto page = white_page(1000, 1000);
  draw_plot(page, 0.1, 0.1, 0.5, 0.3);
  draw_plot(page, 0.1, 0.5, 0.6, 0.2);
  draw_plot(page, 0.1, 0.8, 0.5, 0.08);
  renderer_.pages[1] = page;
  // Declares the boxes to be a model's output, unlike the other tests of this fixture.
  model_ = true;
  boxes_ = {box(0.1, 0.1, 0.5, 0.3), box(0.1, 0.5, 0.6, 0.2, "table"), box(0.1, 0.8, 0.5, 0.08, "formula")};
  auto result = run({"Table 1 and Figure 1."});
  ASSERT_EQ(result.figures.size(), 3u);
  EXPECT_FALSE(result.figures[0].kind);
  EXPECT_EQ(result.figures[1].kind, "table");
  EXPECT_EQ(result.figures[2].kind, "formula");
  // A prefix check that ends after x, so the exact digits of the remaining box values are left
  // open.
  EXPECT_EQ(nlohmann::ordered_json(result.figures[1]).dump().rfind(R"({"kind":"table","page":1,"relativePath":"assets/pdf_render_p1_2.png","bbox":{"x":0.1,)", 0), 0u)
      << nlohmann::ordered_json(result.figures[1]).dump();
  // The fallback is reported per region in page order, and the summary still counts all three as
  // imported.
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{
                "Table on page 1 preserved as an image: the extracted grid is empty, too wide, or contains spanning text.",
                "Formula on page 1 preserved as an image: its text layer could not be reconstructed reliably.",
                "Imported 3 figure(s) via layout render (built-in PDF engine)."}));
}

TEST_F(RenderPass, SeedsMakeCandidatesAndCountTheirPages) {
  auto plotted = white_page(1000, 1000);
  draw_plot(plotted, 0.2, 0.2, 0.5, 0.3);
  renderer_.pages[3] = plotted;
  renderer_.pages[7] = white_page(1000, 1000);  // the seed finds no ink here
  // Eight pages of filler without captions, so the seeds alone make candidates; the detector has
  // no boxes either, and the crop must come from the seed.
  const std::vector<std::string> texts(8, std::string(700, 'w'));
  // Seeds arrive as pages 7, 3, 7, but each page is rendered once and in ascending order.
  auto result = run(texts, {}, {{7, box(0.2, 0.2, 0.5, 0.3)}, {3, box(0.2, 0.2, 0.5, 0.3)}, {7, box(0.1, 0.6, 0.5, 0.3)}});
  EXPECT_EQ(renderer_.rendered, (std::vector<std::uint32_t>{3, 7}));
  EXPECT_EQ(result.warnings.front(), "Using 3 vector Form placement seed(s) across 2 page(s).");
  // Page 7 was rendered but yielded no figure, so just page 3 is listed, although the opening
  // warning counts both.
  EXPECT_EQ(result.seed_pages, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(saved_names(), (std::vector<std::string>{"pdf_render_p3_1.png"}));
}

TEST_F(RenderPass, FailedPagesAreReportedAndNotCountedAsRendered) {
  renderer_.pages[2] = white_page(1000, 1000);  // renders, nothing on it
  // Page 5 lies beyond the three texts and becomes a candidate through the extra list, which makes
  // four candidates in total.
  auto result = run({"Figure 1", "Figure 2", "Figure 3"}, {5});
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{"Page 1 figure render failed: pdfium page 1: no such page",
                                      "Page 3 figure render failed: pdfium page 3: no such page",
                                      "Page 5 figure render failed: pdfium page 5: no such page",
                                      "Built-in PDF engine rendered 1 candidate page(s) but saved no figures."}));
  // Progress is reported for failed pages too: four events, while the summary counts one page as
  // rendered.
  EXPECT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_.back().page_total, 4u);
}

}  // namespace
}  // namespace papyrel::pdf
