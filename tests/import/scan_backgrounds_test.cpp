// Large pictures of a born-digital page are figures, not scan backgrounds: only a raster drawn
// over the page is taken for the scan behind its text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "documents/document_assets.h"
#include "import/pdf_document/figure_import.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"
#include "figures/image_cover.h"

namespace papyrel::import {
namespace {

namespace fs = std::filesystem;
using pdf::FigureRecord;

FigureRecord raster(std::string id, std::uint32_t page, std::uint32_t w = 1260, std::uint32_t h = 1800) {
  return FigureRecord{std::move(id), page, "f.png", w, h, "image/png"};
}

TEST(ScanBackgrounds, OnlyRastersDrawnOverThePage) {
  const std::string text(200, 'x');
  struct Case {
    std::string name;
    std::vector<FigureRecord> figures;
    std::vector<std::string> texts;
    std::map<std::uint32_t, double> cover;
    std::vector<std::string> skipped;
  };
  std::vector<std::string> ten(10, text);
  std::vector<FigureRecord> recurring;
  for (std::uint32_t p = 1; p <= 10; ++p) recurring.push_back(raster(fmt::format("r{}", p), p));
  std::map<std::uint32_t, double> half_scanned;
  for (std::uint32_t p = 1; p <= 10; ++p) half_scanned[p] = p <= 5 ? 1.0 : 0.3;
  const std::vector<Case> cases = {
      {"two heatmaps drawn as figures", {raster("a", 1), raster("b", 1)}, {text}, {{1, 0.31}}, {}},
      {"a scan drawn over the page", {raster("a", 1)}, {text}, {{1, 0.99}}, {"a"}},
      {"a scan on a page with margins", {raster("a", 1)}, {text}, {{1, kScanPageCover}}, {"a"}},
      {"a page whose drawing could not be read", {raster("a", 2)}, {text, text}, {{1, 0.1}}, {"a"}},
      // A size group recurring over the pages is skipped only where it is drawn over the page.
      {"a recurring size group", recurring, ten, half_scanned, {"r1", "r2", "r3", "r4", "r5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_background_ids(c.figures, c.texts, c.cover), c.skipped) << c.name;
  EXPECT_EQ(page_sized_raster_pages({raster("a", 4), raster("small", 2, 300, 400), raster("b", 4), raster("c", 1)}),
            (std::vector<std::uint32_t>{1, 4}));
}

// A page of text with `figures` drawn into boxes, and a page scanned: one picture over the whole
// page with its text laid invisibly over it.
testing::PdfSpec figures_and_scan() {
  auto picture = [](int w, int h, unsigned char shade) {
    testing::PdfPageImage image;
    image.width = w;
    image.height = h;
    image.rgb.resize(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t k = 0; k < image.rgb.size(); ++k) image.rgb[k] = static_cast<unsigned char>(shade + (k / 3 % 97));
    return image;
  };
  testing::PdfSpec doc;
  testing::PdfPageSpec born_digital;
  born_digital.texts = testing::text_lines(testing::sample_lines(12), 72, 780);
  for (const double x : {72.0, 310.0}) {
    auto heatmap = picture(1260, 1800, x < 100 ? 40 : 90);
    heatmap.box_x = x;
    heatmap.box_y = 150;
    heatmap.box_width = 210;
    heatmap.box_height = 300;
    born_digital.figures.push_back(std::move(heatmap));
  }
  testing::PdfPageSpec scanned;
  scanned.image = picture(1240, 1754, 120);
  for (auto& t : testing::text_lines(testing::sample_lines(12, 3), 72, 780)) {
    t.invisible = true;
    scanned.texts.push_back(std::move(t));
  }
  doc.pages = {born_digital, scanned};
  return doc;
}

TEST(ScanBackgrounds, ImageCoverOfDrawnPages) {
  testing::TempDir tmp;
  const fs::path pdf = testing::write_pdf(tmp / "figures.pdf", figures_and_scan());
  auto cover = figures::largest_image_cover(pdf.string(), {1, 2, 3, 0});
  ASSERT_TRUE(cover) << cover.error();
  ASSERT_EQ(cover->size(), 2u);  // pages beyond the document are left out
  EXPECT_NEAR(cover->at(1), 210.0 * 300.0 / (595.0 * 842.0), 1e-3);
  EXPECT_NEAR(cover->at(2), 1.0, 1e-6);
  EXPECT_FALSE(figures::largest_image_cover((tmp / "missing.pdf").string(), {1}));
}

TEST(ScanBackgrounds, TheImportKeepsLargeFiguresAndSkipsTheScan) {
  testing::TempDir tmp;
  utils::reset_app_data_dir_for_tests();
  utils::set_app_data_dir(tmp / "app");
  const fs::path pdf = testing::write_pdf(tmp / "figures.pdf", figures_and_scan());
  std::string text;
  for (const auto& line : testing::sample_lines(12)) text += line + "\n";
  std::vector<std::string> warnings;
  const auto result =
      import_pdf_figures_into_document(pdf.string(), "doc-scan", {text, text}, std::nullopt, {}, warnings);
  // Both heatmaps are stored (the figures rendered from page 1 then stand in for them in the
  // result); the scan is not.
  for (const char* name : {"assets/pdf_import_p1-0.png", "assets/pdf_import_p1-1.png"}) {
    auto file = documents::resolve_document_asset_path("doc-scan", name);
    EXPECT_TRUE(file) << name << ": " << file.error();
  }
  EXPECT_FALSE(documents::resolve_document_asset_path("doc-scan", "assets/pdf_import_p2-2.png"));
  for (const auto& image : result.images) EXPECT_NE(image.page, 2u) << image.relative_path;
  utils::reset_app_data_dir_for_tests();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "Skipped 1 embedded full-page scan background(s); editable text and local figure/table crops "
                      "were kept."),
            warnings.end())
      << fmt::format("{}", fmt::join(warnings, "\n"));
}

}  // namespace
}  // namespace papyrel::import
