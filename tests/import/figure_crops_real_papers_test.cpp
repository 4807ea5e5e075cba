// The rendered figure crops of the PDF-to-document import on the real sample papers, judged by
// the page's own words as a standard tool reads them (pdftotext -bbox, run on the same file): a
// crop of which more than 30% is covered by word boxes is text, not a figure; so is one whose ink
// lies almost all inside word boxes (a code listing or a loosely set table covers less of its
// area). The shares of such crops are printed with the crops that remain figures; both are held to
// bounds, so that neither text crops come back nor figures are lost to the text test.
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "documents/document_assets.h"
#include "import/pdf_document/figure_import.h"
#include "pdf/text_extract.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/image.h"
#include "utils/process.h"
#include "utils/regex.h"

namespace papyrel::import {
namespace {

namespace fs = std::filesystem;

struct WordBox {
  double x0, y0, x1, y1;  // page fractions, y downwards
};

// Every page's word boxes by 1-based page number, as pdftotext -bbox gives them; empty when the
// tool is missing or fails.
std::map<std::uint32_t, std::vector<WordBox>> pdftotext_words(const fs::path& pdf) {
  std::map<std::uint32_t, std::vector<WordBox>> out;
  utils::ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  options.stdin_from_dev_null = true;
  auto run = utils::run_process({"pdftotext", "-bbox", pdf.string(), "-"}, options);
  if (!run || !run->success()) return out;
  const auto page_re = utils::Regex::compile(R"re(<page width="([0-9.]+)" height="([0-9.]+)">)re").value();
  const auto word_re =
      utils::Regex::compile(R"re(<word xMin="([0-9.-]+)" yMin="([0-9.-]+)" xMax="([0-9.-]+)" yMax="([0-9.-]+)">)re")
          .value();
  const std::string& html = run->stdout_text;
  const auto pages = page_re.find_all(html);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const double w = std::stod(std::string(pages[p].group(html, 1)));
    const double h = std::stod(std::string(pages[p].group(html, 2)));
    const std::size_t end = p + 1 < pages.size() ? pages[p + 1].start : html.size();
    auto& words = out[static_cast<std::uint32_t>(p + 1)];
    const std::string_view body = std::string_view(html).substr(pages[p].end, end - pages[p].end);
    for (const auto& m : word_re.find_all(body)) {
      auto num = [&](int g) { return std::stod(std::string(m.group(body, g))); };
      words.push_back({num(1) / w, num(2) / h, num(3) / w, num(4) / h});
    }
  }
  return out;
}

// The share of the box covered by the words.
double word_cover(const pdf::BBox& box, const std::vector<WordBox>& words) {
  const double area = box.width * box.height;
  if (area <= 0) return 0;
  double covered = 0;
  for (const auto& w : words) {
    const double dx = std::min(box.x + box.width, w.x1) - std::max(box.x, w.x0);
    const double dy = std::min(box.y + box.height, w.y1) - std::max(box.y, w.y0);
    if (dx > 0 && dy > 0) covered += dx * dy;
  }
  return covered / area;
}

// The share of the crop's ink (pixels darker than an even grey of 248) that lies inside a word
// box grown by 0.003 of the page each way; 0 for a crop without ink.
double ink_in_words(const utils::RgbaImage& crop, const pdf::BBox& box, const std::vector<WordBox>& words) {
  std::vector<std::uint8_t> in_word(static_cast<std::size_t>(crop.width) * crop.height, 0);
  const double grow = 0.003;
  for (const auto& w : words) {
    const double l = (w.x0 - grow - box.x) / box.width * crop.width;
    const double r = (w.x1 + grow - box.x) / box.width * crop.width;
    const double t = (w.y0 - grow - box.y) / box.height * crop.height;
    const double b = (w.y1 + grow - box.y) / box.height * crop.height;
    const auto x0 = static_cast<std::int64_t>(std::max(0.0, std::floor(l)));
    const auto x1 = static_cast<std::int64_t>(std::min<double>(crop.width, std::ceil(r)));
    const auto y0 = static_cast<std::int64_t>(std::max(0.0, std::floor(t)));
    const auto y1 = static_cast<std::int64_t>(std::min<double>(crop.height, std::ceil(b)));
    for (auto y = y0; y < y1; ++y)
      for (auto x = x0; x < x1; ++x) in_word[static_cast<std::size_t>(y) * crop.width + x] = 1;
  }
  std::uint64_t ink = 0, inside = 0;
  for (std::size_t k = 0; k < in_word.size(); ++k) {
    const std::uint8_t* p = crop.pixels.data() + k * 4;
    if (static_cast<unsigned>(p[0]) + p[1] + p[2] >= 744) continue;
    ++ink;
    inside += in_word[k];
  }
  return ink == 0 ? 0.0 : static_cast<double>(inside) / static_cast<double>(ink);
}

class FigureCropsOfRealPapers : public ::testing::Test {
 protected:
  testing::TempAppData app_data_;
};

TEST_F(FigureCropsOfRealPapers, FewCropsAreText) {
  std::vector<std::pair<std::string, fs::path>> papers;
  for (const char* set : {"rvignettes-jss", "publisher-templates"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(testing::testdata_dir() / set / "pdf", ec))
      if (e.path().extension() == ".pdf") papers.emplace_back(set, e.path());
  }
  if (papers.empty()) GTEST_SKIP() << "shared test data not present";
  std::sort(papers.begin(), papers.end());
  if (pdftotext_words(papers.front().second).empty()) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";

  struct Tally {
    std::size_t papers = 0, crops = 0, covered = 0, inked = 0;
  };
  std::map<std::string, Tally> tallies;
  Tally all;
  std::string report;
  for (std::size_t i = 0; i < papers.size(); ++i) {
    const auto& [set, paper] = papers[i];
    SCOPED_TRACE(paper.filename().string());
    auto texts = pdf::extract_text_by_pages(paper.string());
    ASSERT_TRUE(texts) << texts.error();
    const std::string id = fmt::format("crops-{}", i);
    std::vector<std::string> warnings;
    const auto result = import_pdf_figures_into_document(paper.string(), id, *texts, std::nullopt, {}, warnings);
    const auto words = pdftotext_words(paper);
    Tally& tally = tallies[set];
    ++tally.papers;
    for (const auto& image : result.images) {
      if (image.relative_path.rfind("assets/pdf_render_", 0) != 0 || !image.bbox) continue;
      auto file = documents::resolve_document_asset_path(id, image.relative_path);
      ASSERT_TRUE(file) << image.relative_path;
      auto crop = utils::decode_image(*utils::read_file(*file));
      ASSERT_TRUE(crop) << image.relative_path;
      const auto it = words.find(image.page);
      const std::vector<WordBox> none;
      const auto& page_words = it == words.end() ? none : it->second;
      const double cover = word_cover(*image.bbox, page_words);
      const double inked = ink_in_words(*crop, *image.bbox, page_words);
      ++tally.crops;
      tally.covered += cover > 0.3 ? 1 : 0;
      tally.inked += inked > 0.95 ? 1 : 0;
      if (cover > 0.3 || inked > 0.95)
        report += fmt::format("  text-like: {} {} word cover {:.2f}, ink in words {:.2f}, box ({:.3f}, {:.3f}, {:.3f}, {:.3f})\n",
                              paper.filename().string(), image.relative_path, cover, inked, image.bbox->x,
                              image.bbox->y, image.bbox->width, image.bbox->height);
    }
  }
  for (const auto& [set, t] : tallies) {
    std::cout << fmt::format(
        "[figure crops] {}: {} papers, {} rendered crops; more than 30% covered by the page's words: {} "
        "(share {:.3f}); ink more than 95% inside words: {}\n",
        set, t.papers, t.crops, t.covered, t.crops ? static_cast<double>(t.covered) / t.crops : 0.0, t.inked);
    all.crops += t.crops;
    all.covered += t.covered;
    all.inked += t.inked;
  }
  std::cout << report;
  RecordProperty("text_like_crops", fmt::format("{}/{}", all.covered, all.crops));
  ASSERT_GT(all.crops, 0u);
  EXPECT_LE(static_cast<double>(all.covered) / static_cast<double>(all.crops), 0.02) << report;
  EXPECT_LE(static_cast<double>(all.inked) / static_cast<double>(all.crops), 0.02) << report;
  // The figures themselves stay: the sample papers' plots are vector drawings cut by the renderer.
  EXPECT_GE(all.crops - all.covered, 105u);
}

}  // namespace
}  // namespace papyrel::import
