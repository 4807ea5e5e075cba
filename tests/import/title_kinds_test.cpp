// Titles of small first pages, one per kind of layout that misleads a title road: a footnote mark
// over the end of the title's last word, a word of the title set in typewriter type a size down, a
// label of the document's kind ("Software Manual", "Vignette") above or below the title, in its
// type or smaller, a byline under a subtitle in the subtitle's type, and a scanned report whose
// second page, with a text layer, is its table of contents. pdflatex sets each page here (the scan
// is a rendered page with the contents page added). The library import's title road and the
// document import must both give the true title.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "import/pdf_document/pdf_document_import.h"
#include "metadata/metadata.h"
#include "metadata/pdf_title.h"
#include "pdf/text_extract.h"
#include "support/latex_pages.h"
#include "support/pdf_fixtures.h"
#include "support/scanned_pdf.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace papyrel::import {
namespace {

namespace fs = std::filesystem;

struct TitleKind {
  const char* kind;
  std::string head;  // what comes after \begin{document}, before the body
  std::string title;
};

const std::string kBody =
    "\\section{Introduction}\nThis note describes the methods of the package with examples for the data sets that "
    "come with it and a discussion of the output of its functions.\n\\end{document}\n";

std::string centred(const std::string& lines) { return "\\begin{center}\n" + lines + "\\end{center}\n"; }

const std::vector<TitleKind>& kinds() {
  static const std::vector<TitleKind> all = {
      {"a footnote mark over the end of the last word",
       "\\title{Robust Estimation in Linear Regression Analysis\\thanks{Supported by a grant.}}\n"
       "\\author{Anna Berger\\\\University of Example \\and Tom Kraus\\\\Institute of Statistics}\n"
       "\\date{March 2021}\n\\maketitle\n",
       "Robust Estimation in Linear Regression Analysis"},
      {"a typewriter word a size down at the end of the title",
       "\\title{Complete formulas used by {\\fontsize{14}{16}\\selectfont\\texttt{coverage}}}\n"
       "\\author{Jane Miller\\\\Department of Mathematics, Example University}\n\\date{}\n\\maketitle\n",
       "Complete formulas used by coverage"},
      {"a label of the document's kind in the title's type above it",
       centred("{\\LARGE Software Manual}\\\\[0.5em]\n{\\LARGE Fitting Mixed Models with Crossed Random Effects}\\\\[1.5em]\n"
               "{\\large Peter Lang and Maria Rossi}\\\\[0.5em]\n{\\normalsize Version 1.2, June 2020}\n"),
       "Fitting Mixed Models with Crossed Random Effects"},
      {"a smaller label of the document's kind above the title",
       centred("{\\large Technical Report}\\\\[1.5em]\n{\\LARGE Fitting Mixed Models with Crossed Random Effects}\\\\[1.5em]\n"
               "{\\large Peter Lang and Maria Rossi}\n"),
       "Fitting Mixed Models with Crossed Random Effects"},
      {"a label of the document's kind below the title",
       centred("{\\LARGE Fitting Mixed Models with Crossed Random Effects}\\\\[1em]\n{\\Large Vignette}\\\\[1.5em]\n"
               "{\\large Peter Lang and Maria Rossi}\n"),
       "Fitting Mixed Models with Crossed Random Effects"},
      {"a byline under a subtitle in its type",
       centred("{\\LARGE Mapping levels of a factor}\\\\[1em]\n{\\Large The gdata package}\\\\[0.3em]\n"
               "{\\Large by Gregory R. Warnes}\n"),
       "Mapping levels of a factor"},
  };
  return all;
}

std::string document_of(const TitleKind& k) { return "\\documentclass{article}\n\\begin{document}\n" + k.head + kBody; }

// The title both roads give the PDF at `pdf`.
struct Titles {
  std::string library;
  std::optional<std::string> document;
};

Titles titles_of(const fs::path& pdf, const metadata::CoverOcr& cover_ocr) {
  Titles out;
  auto pages = pdf::extract_text_by_pages(pdf.string());
  EXPECT_TRUE(pages) << pages.error();
  out.library = metadata::choose_title_and_abstract(
                    metadata::gather_title_sources(pdf.string(), pages ? *pages : std::vector<std::string>{},
                                                   pdf.stem().string(), cover_ocr))
                    .title;
  auto imported = import_pdf_document_text({}, pdf.string(), std::nullopt, std::nullopt);
  EXPECT_TRUE(imported) << imported.error();
  if (imported) out.document = imported->suggested_title;
  return out;
}

class TitleKinds : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    if (!testing::have_pdflatex()) GTEST_SKIP() << "pdflatex is not installed";
  }
  testing::TempDir tmp_;
};

TEST_P(TitleKinds, BothRoadsGiveTheTrueTitle) {
  const TitleKind& k = kinds()[GetParam()];
  SCOPED_TRACE(k.kind);
  const auto pdf = testing::set_with_pdflatex(tmp_.path(), document_of(k), "first");
  ASSERT_TRUE(pdf);
  const Titles titles = titles_of(*pdf, {});
  EXPECT_EQ(titles.library, k.title);
  EXPECT_EQ(titles.document.value_or(""), k.title);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TitleKinds, ::testing::Range<std::size_t>(0, 6));

// A scanned report: its title page has no text layer (the cover OCR reads its title), its second
// page is a table of contents with one. No line of the contents page is the title, on either road.
TEST(ScannedReportWithContents, TheContentsPageIsNoTitleSource) {
  if (!fs::exists(fs::path(PAPYREL_RESOURCES_DIR) / "ocr" / "en_dict.txt"))
    GTEST_SKIP() << "OCR models are not in the build's resources";
  testing::ScopedEnv models{"PAPYREL_OCR_MODEL_DIR", (fs::path(PAPYREL_RESOURCES_DIR) / "ocr").string()};
  testing::TempDir tmp;
  const std::string title = "Robust Regression with Bounded Influence";
  testing::PdfSpec typeset;
  {
    testing::PdfPageSpec page;
    page.texts.push_back(testing::PdfText{72.0, 760.0, title, "Helvetica-Bold", 18.0});
    page.texts.push_back(testing::PdfText{72.0, 726.0, "Helga Brandt and Oskar Lindgren", "Times-Roman", 12.0});
    page.texts.push_back(testing::PdfText{72.0, 706.0, "Institute of Statistics, University of Vienna", "Times-Roman", 10.0});
    page.texts.push_back(testing::PdfText{72.0, 680.0, "Research Report No. 12", "Times-Roman", 10.0});
    typeset.pages.push_back(std::move(page));
  }
  const fs::path source = testing::write_pdf(tmp.path() / "typeset.pdf", typeset);
  testing::PdfSpec report = testing::scanned_copy(source.string(), {1}, 1240);
  {
    testing::PdfPageSpec contents;
    contents.texts = testing::text_lines(
        {"Contents", "Robust Methods for Scale and Location Estimation........3",
         "2.1 Methods........ 2.2 M-functions ........",
         "Tuning Constants and Weights for Bounded Influence........7",
         "3 Simulations ........................................ 8", "4 Discussion ........................................... 11"},
        72.0, 760.0, 28.0, 11.0);
    report.pages.push_back(std::move(contents));
  }
  const fs::path pdf = testing::write_pdf(tmp.path() / "report.pdf", report);
  const Titles titles = titles_of(pdf, metadata::default_cover_ocr());
  EXPECT_EQ(titles.library, title);
  EXPECT_EQ(titles.document.value_or(""), title);
}

}  // namespace
}  // namespace papyrel::import
