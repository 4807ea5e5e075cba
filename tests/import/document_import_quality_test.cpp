// The PDF-to-document import judged on the real sample papers against pdftotext on the same files
// in the same run: page-1 word recall (the front-matter step takes out the title, author and date
// lines, never a paragraph of the paper), the suggested titles, and sentence joins ("computing.After")
// in the page texts. Scans made here from the papers' first pages (rendered, wrapped as image-only
// PDFs) show the titles the import suggests for a page without a text layer.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "import/pdf_document/pdf_document_import.h"
#include "support/scanned_pdf.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/word_recall.h"
#include "support/standard_tools.h"
#include "metadata/metadata.h"
#include "utils/text.h"

namespace papyrel::import {
namespace {

namespace fs = std::filesystem;

struct Paper {
  std::string set;
  std::string id;
  fs::path pdf;
  std::string title;
};

std::vector<Paper> papers(const std::string& set) {
  std::ifstream in(testing::testdata_dir() / set / "groundtruth.json");
  if (!in) return {};
  std::vector<Paper> out;
  for (const auto& r : nlohmann::json::parse(in)) {
    Paper p{set, r.value("id", ""), testing::testdata_dir() / set / r.value("pdf", ""), r.value("title_plain", "")};
    if (fs::exists(p.pdf)) out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const Paper& a, const Paper& b) { return a.id < b.id; });
  return out;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  std::size_t i = 0;
  auto flush = [&] {
    if (!word.empty()) out.push_back(utils::to_lower(word));
    word.clear();
  };
  while (i < text.size()) {
    const char32_t c = utils::next_code_point(text, i);
    if (u_isalnum(static_cast<UChar32>(c))) {
      utils::append_utf8(word, c);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

bool same_title(std::string_view a, std::string_view b) {
  return metadata::normalize_for_match(a) == metadata::normalize_for_match(b);
}

class DocumentImportQuality : public ::testing::Test {
 protected:
  void SetUp() override {
    if (papers("rvignettes-jss").empty()) GTEST_SKIP() << "shared test data (rvignettes-jss) not present";
    if (!testing::pdftotext(papers("rvignettes-jss").front().pdf, 1, 1)) GTEST_SKIP() << "pdftotext is not installed";
  }
};

// Born-digital papers: page-1 recall, no paragraph lost to the front matter, titles, sentence joins.
TEST_F(DocumentImportQuality, BornDigitalPapersAgainstPdftotext) {
  std::string report;
  std::size_t joins = 0, reference_joins = 0;
  std::map<std::string, std::pair<int, int>> titles;  // set -> (exact, papers)
  int rvignettes_below = 0, rvignettes = 0;
  for (const std::string set : {"rvignettes-jss", "publisher-templates"}) {
    for (const Paper& paper : papers(set)) {
      SCOPED_TRACE(paper.id);
      auto result = import_pdf_document_text({}, paper.pdf.string(), std::nullopt, std::nullopt);
      ASSERT_TRUE(result) << result.error();
      ASSERT_FALSE(result->pages.empty());
      const auto page1 = testing::pdftotext(paper.pdf, 1, 1);
      const auto whole = testing::pdftotext(paper.pdf, 1, 100000);
      ASSERT_TRUE(page1 && whole);

      // What the import hands over of page 1: its text and the front matter taken out of it as the
      // suggested title, author and date.
      std::string returned = result->pages.front();
      for (const auto& suggestion : {result->suggested_title, result->suggested_author, result->suggested_date})
        if (suggestion) returned += "\n" + *suggestion;
      const double recall = testing::word_recall(*page1, returned);
      if (set == "rvignettes-jss") {
        ++rvignettes;
        if (recall < 0.93) ++rvignettes_below;
      }

      // What the front-matter step took out of page 1: lines of a few lines' length at most (the
      // title, author, affiliation and date lines), never a paragraph; the title is no author.
      std::map<std::string, int> kept;
      for (auto line : utils::split_lines(result->pages.front())) ++kept[utils::collapse_whitespace(line)];
      for (auto line : utils::split_lines(result->structured_pages.front().text)) {
        const std::string form = utils::collapse_whitespace(line);
        if (form.empty() || kept[form]-- > 0) continue;
        EXPECT_LE(words(form).size(), 40u) << "paragraph taken out of page 1: " << form;
      }
      if (result->suggested_author && result->suggested_title) {
        EXPECT_FALSE(same_title(*result->suggested_author, *result->suggested_title));
      }

      auto& [exact, count] = titles[set];
      ++count;
      const bool title_ok = result->suggested_title && same_title(*result->suggested_title, paper.title);
      exact += title_ok ? 1 : 0;

      std::size_t ours = 0;
      for (const auto& page : result->pages) ours += testing::count_sentence_joins(page);
      const std::size_t theirs = testing::count_sentence_joins(*whole);
      joins += ours;
      reference_joins += theirs;
      // Per paper: at most 1.2 times pdftotext's joins, or one more.
      EXPECT_LE(ours * 5, std::max(theirs * 6, (theirs + 1) * 5)) << "ours " << ours << ", pdftotext " << theirs;

      report += fmt::format("  {:<42} page-1 recall {:.3f}  joins {:>3} (pdftotext {:>3})  title {}\n", paper.id,
                            recall, ours, theirs, title_ok ? "exact" : "\"" + result->suggested_title.value_or("") + "\"");
    }
  }
  std::printf("[document import vs pdftotext]\n%s", report.c_str());
  std::printf("[document import] rvignettes-jss page-1 recall below 0.93: %d of %d\n", rvignettes_below, rvignettes);
  for (const auto& [set, counts] : titles)
    std::printf("[document import] %s suggested titles exact: %d of %d\n", set.c_str(), counts.first, counts.second);
  std::printf("[document import] sentence joins: ours %zu, pdftotext %zu\n", joins, reference_joins);

  // No sample paper loses page-1 text beyond its front matter.
  EXPECT_EQ(rvignettes_below, 0);
  EXPECT_GE(titles["rvignettes-jss"].first, 27);
  EXPECT_GE(titles["publisher-templates"].first, 12);
  EXPECT_LE(joins * 5, reference_joins * 6);
}

// Scans: the papers' first pages rendered and wrapped as image-only PDFs. The papers are read in
// four groups (every fourth paper) that can run side by side; each group's titles are held to a
// floor, which also holds the whole set.
class ScannedFirstPages : public DocumentImportQuality, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    DocumentImportQuality::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(fs::path(PAPYREL_RESOURCES_DIR) / "ocr" / "en_dict.txt"))
      GTEST_SKIP() << "OCR models are not in the build's resources";
  }
  testing::ScopedEnv models_{"PAPYREL_OCR_MODEL_DIR", (fs::path(PAPYREL_RESOURCES_DIR) / "ocr").string()};
  testing::TempDir tmp_;
};

TEST_P(ScannedFirstPages, SuggestedTitles) {
  const auto all = papers("rvignettes-jss");
  int exact = 0, scans = 0;
  std::string report;
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < all.size(); i += 4) {
    const Paper& paper = all[i];
    SCOPED_TRACE(paper.id);
    const fs::path scan = tmp_.path() / (paper.id + ".pdf");
    testing::write_pdf(scan, testing::scanned_copy(paper.pdf.string(), {1}, 1700));
    auto result = import_pdf_document_text({}, scan.string(), std::nullopt, std::nullopt);
    ASSERT_TRUE(result) << result.error();
    ++scans;
    const bool ok = result->suggested_title && same_title(*result->suggested_title, paper.title);
    exact += ok ? 1 : 0;
    report += fmt::format("  {:<42} {}\n", paper.id, ok ? "exact" : "\"" + result->suggested_title.value_or("") + "\"");
  }
  std::printf("[document import, scans, group %d] suggested titles exact: %d of %d\n%s", GetParam(), exact, scans,
              report.c_str());
  // The cover's title band gives the title where the page's OCR text has none that stands; a few
  // covers stay out of reach (a two-word title above the author line, a last title line of two
  // capitalised words read as a name).
  EXPECT_GE(exact + 2, scans);
}

INSTANTIATE_TEST_SUITE_P(Groups, ScannedFirstPages, ::testing::Values(0, 1, 2, 3));

}  // namespace
}  // namespace papyrel::import
