// The PDF-to-document import on the real sample papers: pages, a title and figures stored as the
// document's assets. The R vignettes draw their plots as vectors, so their figures come from the
// render pipeline: every rendered crop must hold ink and none may be a whole page.
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "documents/document_assets.h"
#include "import/pdf_document/pdf_document_import.h"
#include "pdf/crop.h"
#include "support/temp_dir.h"
#include "support/word_recall.h"
#include "utils/files.h"
#include "utils/image.h"

namespace papyrel::import {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> papers(const std::string& set) {
  std::vector<fs::path> out;
  const fs::path dir = testing::testdata_dir() / set / "pdf";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".pdf") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

struct PaperOutcome {
  std::size_t embedded = 0;
  std::size_t rendered = 0;
  std::optional<std::string> title;
};

// The plain titles of the ground truth by file stem.
std::map<std::string, std::string> ground_truth_titles(const std::string& set) {
  std::map<std::string, std::string> out;
  auto text = utils::read_file(testing::testdata_dir() / set / "groundtruth.json");
  if (!text) return out;
  for (const auto& entry : nlohmann::json::parse(*text)) {
    for (const char* key : {"plaintitle", "title_plain"})
      if (entry.contains(key) && entry[key].is_string()) out[entry["id"].get<std::string>()] = entry[key].get<std::string>();
  }
  return out;
}

class RealPaperImport : public ::testing::TestWithParam<std::string> {
 protected:

  // Imports one paper into document `id` and checks what came back; returns the figure counts.
  PaperOutcome import_and_check(const fs::path& paper, const std::string& id) {
    PaperOutcome outcome;
    std::size_t events = 0;
    auto r = import_pdf_document_text([&](const pdf::PdfImportProgress&) { ++events; }, paper.string(), id,
                                      std::nullopt);
    EXPECT_TRUE(r) << r.error();
    if (!r) return outcome;
    EXPECT_FALSE(r->pages.empty());
    EXPECT_GE(r->page_count, r->pages.size());
    EXPECT_EQ(r->structured_pages.size(), r->page_count);
    outcome.title = r->suggested_title;
    std::size_t characters = 0;
    for (const auto& p : r->pages) characters += p.size();
    EXPECT_GT(characters, 1000u);
    for (const auto& image : r->images) {
      auto file = documents::resolve_document_asset_path(id, image.relative_path);
      EXPECT_TRUE(file) << image.relative_path;
      if (!file) continue;
      auto decoded = utils::decode_image(*utils::read_file(*file));
      EXPECT_TRUE(decoded) << image.relative_path;
      if (!decoded) continue;
      if (image.relative_path.rfind("assets/pdf_render_", 0) != 0) {
        ++outcome.embedded;
        continue;
      }
      ++outcome.rendered;
      // A rendered crop: a region of its page, never the whole page, holding figure-like ink.
      EXPECT_TRUE(image.bbox) << image.relative_path;
      if (image.bbox) {
        EXPECT_LE(image.bbox->width * image.bbox->height, 0.5) << image.relative_path;
      }
      pdf::RenderedPage crop{decoded->pixels, image.page, decoded->width, decoded->height};
      EXPECT_TRUE(pdf::crop_has_figure_ink(crop)) << image.relative_path;
    }
    EXPECT_EQ(r->images.empty() ? 0u : 1u,
              static_cast<std::size_t>(std::count(r->warnings.begin(), r->warnings.end(),
                                                  fmt::format("Imported {} figure(s) from the PDF.", r->images.size()))));
    if (outcome.rendered > 0) {
      EXPECT_GT(events, 0u);
    }
    return outcome;
  }

  testing::TempAppData app_data_;
};

TEST_P(RealPaperImport, PagesTitleAndFigures) {
  const auto set = papers(GetParam());
  if (set.empty()) GTEST_SKIP() << "shared test data (" << GetParam() << ") not present";
  const auto truth = ground_truth_titles(GetParam());
  std::size_t rendered_total = 0;
  std::size_t papers_with_rendered = 0;
  std::size_t titled = 0;
  std::size_t titles_matching = 0;
  std::string report;
  for (std::size_t i = 0; i < set.size(); ++i) {
    SCOPED_TRACE(set[i].filename().string());
    const auto outcome = import_and_check(set[i], fmt::format("doc-{}", i));
    rendered_total += outcome.rendered;
    papers_with_rendered += outcome.rendered > 0 ? 1 : 0;
    std::string title_state = "none";
    if (outcome.title && !outcome.title->empty()) {
      ++titled;
      title_state = "given";
      const auto it = truth.find(set[i].stem().string());
      if (it != truth.end() && testing::word_recall(it->second, *outcome.title) >= 0.8) {
        ++titles_matching;
        title_state = "matches";
      }
    }
    report += fmt::format("  {:<45} embedded {:>2}  rendered {:>2}  title {}\n", set[i].filename().string(),
                          outcome.embedded, outcome.rendered, title_state);
  }
  std::cout << "[document import, " << GetParam() << "] titles given " << titled << "/" << set.size()
            << ", matching the ground truth " << titles_matching << "\n"
            << report;
  // The title comes from the first page's front matter (no layout model ships to mark title
  // blocks); most papers must get one.
  EXPECT_GE(titled * 3, set.size() * 2) << report;
  // Most of these papers have figures; vector plots reach the document through the renderer. (Crops
  // of text are no longer among them: figure_crops_real_papers_test.cpp counts what is left.)
  EXPECT_GE(papers_with_rendered * 2, set.size()) << report;
  EXPECT_GE(rendered_total, set.size());
}

INSTANTIATE_TEST_SUITE_P(Sets, RealPaperImport, ::testing::Values("rvignettes-jss", "publisher-templates"),
                         [](const auto& info) { return info.param == "rvignettes-jss" ? std::string("RVignettes")
                                                                                      : std::string("PublisherTemplates"); });

}  // namespace
}  // namespace papyrel::import
