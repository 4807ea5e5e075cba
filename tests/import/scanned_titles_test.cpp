// Titles of scanned first pages, one page per layout that sets a title and the lines around it
// apart differently: an author line, a list of six names, a version or running line above the
// title, a title of two lines, the first author's name right under the title, authors with
// numbered affiliations, a last title line of two capitalised words, a title shaped like a list of
// names. Each page is set here in the standard fonts, rendered and wrapped as an image-only PDF (a
// scan). The document import must suggest the true title, and the library import's title road
// (the same sources and choice, read from the same file) must give the same.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "import/pdf_document/pdf_document_import.h"
#include "metadata/header_meta.h"
#include "metadata/metadata.h"
#include "metadata/pdf_title.h"
#include "pdf/text_extract.h"
#include "import_fixtures.h"
#include "support/pdf_fixtures.h"
#include "support/scanned_pdf.h"
#include "support/scoped_env.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::import {
namespace {

namespace fs = std::filesystem;
using testing::PdfText;

struct ScannedPage {
  const char* kind;
  std::vector<std::string> above;  // small lines above the title (a version, a running line)
  std::vector<std::string> title;  // the title's lines
  std::vector<std::string> names;  // names set side by side right under the title, or one author line
  double gap = 26.0;               // from the last title baseline to the author baseline, points
  std::vector<std::string> affiliations;
  std::uint32_t width_px = 1240;  // the scan's width: 150 dpi on A4; 2480 is 300 dpi
};

std::string title_of(const ScannedPage& p) {
  std::string out;
  for (const auto& line : p.title) out += (out.empty() ? "" : " ") + line;
  return out;
}

testing::PdfSpec typeset(const ScannedPage& p) {
  testing::PdfPageSpec page;
  double y = 842.0 - 70.0;
  for (const auto& line : p.above) {
    page.texts.push_back(PdfText{72.0, y, line, "Times-Roman", 9.0});
    y -= 30.0;
  }
  for (std::size_t k = 0; k < p.title.size(); ++k) {
    if (k) y -= 24.0;
    page.texts.push_back(PdfText{72.0, y, p.title[k], "Helvetica-Bold", 18.0});
  }
  y -= p.gap;
  if (p.names.size() == 1) {
    page.texts.push_back(PdfText{72.0, y, p.names[0], "Times-Roman", 12.0});
  } else {
    for (std::size_t k = 0; k < p.names.size(); ++k)
      page.texts.push_back(PdfText{72.0 + 230.0 * static_cast<double>(k), y, p.names[k], "Times-Roman", 12.0});
  }
  y -= 20.0;
  for (const auto& line : p.affiliations) {
    page.texts.push_back(PdfText{72.0, y, line, "Times-Roman", 10.0});
    y -= 13.0;
  }
  y -= 30.0;
  page.texts.push_back(PdfText{72.0, y, "Abstract", "Times-Bold", 11.0});
  y -= 18.0;
  for (auto& t : testing::text_lines(testing::sample_lines(14, 3), 72.0, y, 13.0, 10.0)) page.texts.push_back(t);
  testing::PdfSpec document;
  document.pages.push_back(std::move(page));
  return document;
}

const std::vector<ScannedPage>& pages() {
  static const std::vector<ScannedPage> all = {
      {"an author line of two names joined by and",
       {},
       {"Bootstrap Intervals for Ratios of Means"},
       {"Marta Kowalczyk and Jonas Lindqvist"},
       34.0,
       {"Department of Statistics, University of Warsaw"}},
      {"a list of six names",
       {},
       {"Small Area Estimation with Survey Weights"},
       {"Ann Lee, Bo Chen, Eva Roth, Ian Moss, Li Wei and Tom Hart"},
       34.0,
       {"School of Mathematics, University of Leeds"},
       2480},
      {"a version line above the title",
       {"Version 1.4-2, March 2021"},
       {"Exact Permutation Tests for Paired Designs"},
       {"Samuel Okafor and Elena Petrova"},
       34.0,
       {"Faculty of Mathematics, Charles University"}},
      {"a running line above the title",
       {"Journal of Applied Statistics (2019) 46:1021-1040"},
       {"Robust Variance Components Estimation"},
       {"Ingrid Solberg and Pablo Ortega"},
       34.0,
       {"Norwegian Computing Center, Oslo"},
       2480},
      {"a title of two lines",
       {},
       {"Efficient Computation of Marginal", "Likelihoods for Gaussian Processes"},
       {"Aiko Tanaka and Rahul Mehta"},
       34.0,
       {"Graduate School of Economics, Kyoto University"}},
      {"the first author's name right under the title",
       {},
       {"Sparse Principal Components for Curves"},
       {"Aiko Tanaka", "Rahul Mehta"},
       17.0,
       {"Kyoto University"}},
      {"authors on one line, numbered affiliations below",
       {},
       {"Copula Models for Dependent Claims"},
       {"Daniel Okafor1, Sofia Rossi2 and Wei Zhang1"},
       34.0,
       {"1 School of Mathematics, University of Leeds", "2 Department of Statistics, University of Bologna"},
       2480},
      {"a last title line of two capitalised words",
       {},
       {"Dynamic Factor Models for High-Dimensional", "Time Series"},
       {"Tomas Herrera, Ingrid Solberg and Wei Zhang"},
       22.0,
       {"Departamento de Estadistica, Universidad de Chile"}},
      {"a title shaped like a list of names",
       {},
       {"Regression Models and Survival Analysis"},
       {"Priya Nair and Mark Young"},
       34.0,
       {"Department of Biostatistics, Johns Hopkins University"}},
  };
  return all;
}

class ScannedTitles : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(PAPYREL_RESOURCES_DIR) / "ocr" / "en_dict.txt"))
      GTEST_SKIP() << "OCR models are not in the build's resources";
  }
  // The scan of a typeset page.
  fs::path scan_of(const ScannedPage& p) {
    const fs::path typeset_pdf = testing::write_pdf(tmp_ / "typeset.pdf", typeset(p));
    return testing::write_pdf(tmp_ / "scan.pdf", testing::scanned_copy(typeset_pdf.string(), {1}, p.width_px));
  }
  testing::ScopedEnv models_{"PAPYREL_OCR_MODEL_DIR", (fs::path(PAPYREL_RESOURCES_DIR) / "ocr").string()};
  testing::TempDir tmp_;
};

TEST_P(ScannedTitles, BothImportsGiveTheTrueTitle) {
  const ScannedPage& p = pages()[GetParam()];
  SCOPED_TRACE(p.kind);
  const fs::path scan = scan_of(p);
  auto result = import_pdf_document_text({}, scan.string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->structured_pages.size(), 1u);
  ASSERT_EQ(result->structured_pages.front().source_type, pdf::TextSourceType::ocr);
  const std::string title = title_of(p);
  EXPECT_EQ(result->suggested_title, title);

  // The library import's road: its page texts (none for a scan), the same sources and choice.
  auto layer = pdf::extract_text_by_pages(scan.string());
  ASSERT_TRUE(layer) << layer.error();
  const auto chosen = metadata::choose_title_and_abstract(
      metadata::gather_title_sources(scan.string(), *layer, "scan", metadata::default_cover_ocr()));
  EXPECT_EQ(chosen.title, title);
  EXPECT_FALSE(chosen.from_fallback);

  // The names are never the title, and nothing of the page is lost: a name is offered as (part of)
  // the author or stays in the text. The author line of two names joined by "and" is offered as the
  // author and taken out of the text. The title does not stay behind in the text.
  const std::string page = metadata::collapse_whitespace(result->pages.front());
  const std::string author = result->suggested_author.value_or("");
  for (const auto& name : p.names)
    EXPECT_TRUE(page.find(name) != std::string::npos || author.find(name) != std::string::npos) << name;
  if (GetParam() == 0) {
    EXPECT_TRUE(author.starts_with(p.names.front())) << author;
    EXPECT_EQ(page.find(p.names.front()), std::string::npos) << page;
  }
  EXPECT_EQ(page.find(title), std::string::npos) << page;
  EXPECT_NE(page.find("Abstract"), std::string::npos) << page;
}

INSTANTIATE_TEST_SUITE_P(Layouts, ScannedTitles, ::testing::Range<std::size_t>(0, 9));

// Through the host: scans imported into a library are listed under the title that the document
// import of the same files suggests.
TEST_F(ScannedTitles, LibraryAndDocumentImportAgreeThroughTheHost) {
  if (!fs::exists(fs::path(PAPYREL_RESOURCES_DIR) / "tokenizer.json"))
    GTEST_SKIP() << "tokenizer.json is not in the build's resources (shared test data absent)";
  const fs::path folder = tmp_ / "scans";
  fs::create_directories(folder);
  std::map<std::string, std::string> expected;  // file name -> title
  for (std::size_t k : {std::size_t{0}, std::size_t{2}, std::size_t{7}}) {
    const std::string name = "scan" + std::to_string(k) + ".pdf";
    fs::rename(scan_of(pages()[k]), folder / name);
    age_file(folder / name);
    expected[name] = title_of(pages()[k]);
  }
  testing::ServeSession s(tmp_ / "app");
  using namespace std::chrono_literals;
  auto imported = s.call("import_pdf_directory_complete",
                         {{"directoryPath", folder.string()}, {"documentIdPrefix", "scan"}, {"libraryName", "lab"}}, 600s);
  ASSERT_TRUE(imported.ok) << imported.error;
  ASSERT_EQ(imported.value.size(), expected.size()) << imported.value.dump();
  for (const auto& document : imported.value) {
    const std::string name = fs::path(document.value("file_path", "")).filename().string();
    SCOPED_TRACE(name);
    ASSERT_TRUE(expected.count(name));
    EXPECT_EQ(document["title"], expected[name]);
    auto suggested = s.call("read_pdf_text_for_document_import", {{"path", (folder / name).string()}}, 600s);
    ASSERT_TRUE(suggested.ok) << suggested.error;
    EXPECT_EQ(suggested.value["suggestedTitle"], document["title"]);
  }
  EXPECT_EQ(s.close_and_wait(), 0);
}

}  // namespace
}  // namespace papyrel::import
