// Titles and authors of first pages in the shapes a researcher's own papers take: one and two
// columns, the standard classes, pdflatex, XeLaTeX and LuaLaTeX, titles joined by "and", titles
// wrapped over several lines (also in a column beside body text), a table of contents on the first
// page, bylines with accented and stroked letters. The pages are set from the sources beside them
// in tests/fixtures/first_pages (make_pages.sh sets them again). Both title roads must give the
// true title, and the document import must offer the byline, never the title or a contents entry,
// and keep every other line of the page.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "import/pdf_document/pdf_document_import.h"
#include "metadata/header_meta.h"
#include "metadata/metadata.h"
#include "metadata/pdf_title.h"
#include "pdf/text_extract.h"
#include "support/temp_dir.h"
#include "utils/text.h"

namespace papyrel::import {
namespace {

namespace fs = std::filesystem;

struct FirstPage {
  const char* file;                   // in tests/fixtures/first_pages
  const char* title;                  // as the page prints it
  const char* author;                 // a name the suggested author must hold; none: nothing is offered
  std::optional<const char*> date{};  // the date the page prints under the byline, offered as the
                                      // date or within the author line
};

// Every page is a kind: its file name says which.
const std::vector<FirstPage>& first_pages() {
  static const std::vector<FirstPage> all = {
      {"and_title_article_pdflatex", "Sparse Models and Kernel Methods", "Berglund", "June 2023"},
      {"and_title_byline_xelatex", "Bayesian Inference and Markov Chains", "Berglund", "June 2023"},
      {"and_title_amsart_xelatex", "REGRESSION MODELS AND SURVIVAL ANALYSIS", "BERGLUND"},
      {"and_title_amsart_short_lualatex", "MARKOV CHAINS AND MIXING TIMES", "HÁJEK"},
      {"and_title_report_lualatex", "Survival Analysis and Kernel Smoothing", "Rossi", "March 2021"},
      {"and_title_names_pdflatex", "Markov Chains and Mixing Times", "Levin"},
      {"and_title_info_author_pdflatex", "Kernel Methods and Sparse Models", "Berglund"},
      {"wrapped_title_twocolumn_xelatex", "Penalized Splines in Practice: A Naïve Approach", "Berglund"},
      {"wrapped_title_in_column_xelatex", "Penalized Splines in Practice: A Naïve Approach", "Hájek"},
      {"wrapped_title_in_column_lualatex", "Bayesian Inference and Markov Chains for Sparse Kernel Models", "Rossi"},
      {"ragged_twocolumn_pdflatex", "On Sums of Additive Bases of Integers", "Paul Erd"},
      {"contents_after_title_pdflatex", "Spectral Methods of Ångström and Fourier", "Berglund", "June 2023"},
      {"contents_after_title_xelatex", "Fitting Sparse Additive Models with Penalized Splines", "Hájek", "June 2023"},
      {"contents_first_lualatex", "Kernel Smoothing of Survival Curves", nullptr},
      {"byline_stroked_pdflatex", "Sufficient Statistics for Affine Flow Models: A Geometric Approach", "ukasz W",
       "June 2023"},
      {"byline_university_xelatex", "Sufficient Statistics for Affine Flow Models", "Hájek", "June 2023"},
      {"authblk_marks_xelatex", "Sparse Models and Kernel Methods for Survival Data", "Berglund", "June 2023"},
      {"revtex_like_twocolumn_lualatex", "Kernel Methods and Sparse Models for Lattice Spin Systems", "Berglund"},
      {"three_line_title_lualatex",
       "A Comparison of Penalized Likelihood and Bayesian Methods for Sparse Additive Models in High Dimensions "
       "with Applications to Genomic Data",
       "Rossi"},
  };
  return all;
}

fs::path page_path(const FirstPage& p) {
  return fs::path(PAPYREL_SOURCE_DIR) / "tests" / "fixtures" / "first_pages" / (std::string(p.file) + ".pdf");
}

std::string collapsed(std::string_view text) { return metadata::collapse_whitespace(text); }

class FirstPageShapes : public ::testing::TestWithParam<std::size_t> {
 protected:
  testing::TempAppData app_data_;
};

TEST_P(FirstPageShapes, TitleAuthorAndPageText) {
  const FirstPage& p = first_pages()[GetParam()];
  SCOPED_TRACE(p.file);
  const fs::path pdf = page_path(p);
  ASSERT_TRUE(fs::exists(pdf)) << pdf;

  // The library import's title road.
  auto pages = pdf::extract_text_by_pages(pdf.string());
  ASSERT_TRUE(pages) << pages.error();
  const auto chosen = metadata::choose_title_and_abstract(
      metadata::gather_title_sources(pdf.string(), *pages, pdf.stem().string(), {}));
  EXPECT_EQ(collapsed(chosen.title), p.title);

  // The document import.
  auto imported = import_pdf_document_text({}, pdf.string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(collapsed(imported->suggested_title.value_or("")), p.title);
  const std::string author = imported->suggested_author.value_or("");
  if (p.author) {
    EXPECT_NE(author.find(p.author), std::string::npos) << "suggested author: " << author;
    // The author line never holds the title, nor the title a name of the byline.
    EXPECT_EQ(metadata::normalize_for_match(author).find(metadata::normalize_for_match(p.title)), std::string::npos)
        << author;
    EXPECT_EQ(imported->suggested_title.value_or("").find(p.author), std::string::npos);
  } else {
    EXPECT_FALSE(imported->suggested_author) << author;
  }
  if (p.date) {
    const bool offered = imported->suggested_date == std::string(*p.date) || author.find(*p.date) != std::string::npos;
    EXPECT_TRUE(offered) << "author: " << author << ", date: " << imported->suggested_date.value_or("");
  }

  // The page text keeps every line but the title's, the author's and the date's.
  ASSERT_FALSE(imported->pages.empty());
  ASSERT_FALSE(imported->structured_pages.empty());
  const std::string kept = "\n" + imported->pages.front() + "\n";
  // What the import takes out of the page it offers: the title's lines (also with the byline after
  // the title's last words), the author line and the date line.
  const std::string offered = metadata::normalize_for_match(p.title + (" " + author));
  for (auto line : utils::split_lines(imported->structured_pages.front().text)) {
    const std::string form = collapsed(line);
    if (form.empty() || kept.find(utils::trim(line)) != std::string::npos) continue;
    const std::string normalized = metadata::normalize_for_match(form);
    const bool front_matter = offered.find(normalized) != std::string::npos ||
                              form == collapsed(author) || form == collapsed(imported->suggested_date.value_or(""));
    EXPECT_TRUE(front_matter) << "line lost from the page text: " << form;
  }
}

INSTANTIATE_TEST_SUITE_P(Generated, FirstPageShapes, ::testing::Range<std::size_t>(0, first_pages().size()),
                         [](const auto& info) { return std::string(first_pages()[info.param].file); });

}  // namespace
}  // namespace papyrel::import
