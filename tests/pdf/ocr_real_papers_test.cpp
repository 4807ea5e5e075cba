// OCR on real papers of the shared test data with the real recognition model: the title band of
// every paper's cover read by cover OCR against the ground-truth titles, and a scanned copy of a
// real page read by the layout and OCR pass against the original page's text layer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "pdf/ocr/cover_ocr.h"
#include "pdf/text_extract.h"
#include "pdf/text_quality.h"
#include "support/scanned_pdf.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/word_recall.h"
#include "utils/text.h"

namespace papyrel::pdf {
namespace {

using testing::ScopedEnv;

namespace fs = std::filesystem;

fs::path ocr_model_dir() { return fs::path(PAPYREL_RESOURCES_DIR) / "ocr"; }
fs::path corpus() { return testing::testdata_dir() / "rvignettes-jss"; }

struct Paper {
  std::string id;
  fs::path pdf;
  std::string title;
};

std::vector<Paper> papers() {
  std::ifstream in(corpus() / "groundtruth.json");
  if (!in) return {};
  std::vector<Paper> out;
  for (const auto& r : nlohmann::json::parse(in)) {
    Paper p{r.value("id", ""), corpus() / r.value("pdf", ""), r.value("title_plain", "")};
    if (fs::exists(p.pdf)) out.push_back(std::move(p));
  }
  return out;
}

class RealPapersOcr : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ocr_model_dir() / "en_dict.txt")) GTEST_SKIP() << "OCR models are not in the build's resources";
    if (papers().empty()) GTEST_SKIP() << "shared test data (rvignettes-jss) not present";
  }
  ScopedEnv models_{"PAPYREL_OCR_MODEL_DIR", ocr_model_dir().string()};
};

// The papers are read in four groups (every fourth paper), so that the groups can run side by
// side; the recall is asserted per group, which also holds it over the whole set.
class CoverOcrGroup : public RealPapersOcr, public ::testing::WithParamInterface<int> {};

TEST_P(CoverOcrGroup, CoverOcrRecoversTheTitleWords) {
  const auto all = papers();
  int found = 0, total = 0;
  std::size_t read = 0;
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < all.size(); i += 4) {
    const Paper& paper = all[i];
    SCOPED_TRACE(paper.id);
    auto text = ocr_pdf_cover(paper.pdf.string());
    ASSERT_TRUE(text) << text.error();
    // The recognised lines of the band, one per line, nothing merged.
    EXPECT_EQ(text->find("\n\n"), std::string::npos);
    const auto [f, t] = testing::words_found(paper.title, *text);
    found += f;
    total += t;
    ++read;
    if (f < t) std::printf("[cover ocr] %s: %d of %d title words\n", paper.id.c_str(), f, t);
  }
  ASSERT_GT(total, 0);
  const double recall = static_cast<double>(found) / total;
  std::printf("[cover ocr] group %d: title word recall over %zu papers: %d of %d = %.3f\n", GetParam(), read, found,
              total, recall);
  EXPECT_GE(recall, 0.95);
}

INSTANTIATE_TEST_SUITE_P(EveryFourthPaper, CoverOcrGroup, ::testing::Values(0, 1, 2, 3));

TEST_F(RealPapersOcr, ScannedCopyOfARealPageIsReadByTheLayoutAndOcrPass) {
  const fs::path source = corpus() / "pdf" / "AER__AER.pdf";
  if (!fs::exists(source)) GTEST_SKIP() << "sample paper absent: " << source;
  auto original = extract_text_by_pages(source.string());
  ASSERT_TRUE(original) << original.error();

  testing::TempDir dir;
  const auto scan = testing::write_pdf(dir / "scan.pdf", testing::scanned_copy(source.string(), {1}, 1700));
  auto native_only = extract_structured_pages(scan.string(), false);
  ASSERT_TRUE(native_only);
  ASSERT_EQ(count_visible_chars(native_only->pages[0].text), 0u);  // no text layer at all

  auto result = extract_structured_pages(scan.string(), true);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->pages.size(), 1u);
  const StructuredPage& page = result->pages[0];
  EXPECT_EQ(page.source_type, TextSourceType::ocr);
  EXPECT_EQ(result->ocr_regions_used, 1u);
  const auto [found, total] = testing::words_found((*original)[0], page.text);
  const double recall = static_cast<double>(found) / total;
  std::printf("[scanned page] words of the text layer found by OCR: %d of %d = %.3f\n", found, total, recall);
  EXPECT_GE(recall, 0.90);
}

// A file that is no PDF and a page without text in the band: the cover OCR's failures.
TEST_F(RealPapersOcr, CoverOcrFailures) {
  testing::TempDir dir;
  testing::write_bytes(dir / "bad.pdf", testing::not_a_pdf());
  auto bad = ocr_pdf_cover((dir / "bad.pdf").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("pdfium load: ", 0), 0u) << bad.error();

  testing::PdfSpec low;
  low.pages.push_back({});
  low.pages[0].texts = testing::text_lines({"Only text near the bottom of the page"}, 72, 100);
  auto empty_band = ocr_pdf_cover(testing::write_pdf(dir / "low.pdf", low).string());
  ASSERT_FALSE(empty_band);
  EXPECT_EQ(empty_band.error(), "OCR region produced no text");

  ScopedEnv none("PAPYREL_OCR_MODEL_DIR", (dir / "absent").string());
  auto no_models = ocr_pdf_cover((dir / "low.pdf").string());
  ASSERT_FALSE(no_models);
  EXPECT_EQ(no_models.error(), "portable OCR models not found; run scripts/download_ocr_models.sh");
}

}  // namespace
}  // namespace papyrel::pdf
