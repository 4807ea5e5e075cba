/*
 * Runs the text extraction over a set of real papers and compares the totals with reference tools
 * instead of exact output. load_papers reads the list of papers, and each test skips itself when
 * that list is empty. One test looks for the known title in the first two pages, one counts
 * sentences run together, and one checks that the quality score tells a garbled text layer from
 * good ones. The first two also print their totals, so that a drift shows up before a limit is
 * crossed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include <unicode/uchar.h>

#include "pdf/native_text.h"
#include "pdf/pdf_worker.h"
#include "pdf/plain_text.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/text_extract.h"
#include "pdf/text_quality.h"
#include "support/word_recall.h"
#include "support/temp_dir.h"
#include "support/standard_tools.h"
#include "utils/text.h"

namespace papyrel::pdf {
namespace {

namespace fs = std::filesystem;

struct Paper {
  std::string id;
  fs::path pdf;
  std::string title;
  bool garbled = false;
};

// An absent groundtruth.json gives an empty list, and a record whose PDF is not on disk is left
// out, so a partial copy of the data still runs. Malformed JSON throws from parse and fails the
// test.
std::vector<Paper> load_papers() {
  const fs::path root = testing::testdata_dir() / "rvignettes-jss";
  std::ifstream in(root / "groundtruth.json");
  if (!in) return {};
  const auto records = nlohmann::json::parse(in);
  std::vector<Paper> papers;
  for (const auto& r : records) {
    Paper p;
    p.id = r.value("id", "");
    p.pdf = root / r.value("pdf", "");
    p.title = r.value("title_plain", "");
    p.garbled = r.value("garbled_text_layer", false);
    if (fs::exists(p.pdf)) papers.push_back(std::move(p));
  }
  return papers;
}

// Lower-cased alphanumeric words, so that line breaks, hyphenation marks and punctuation do not
// decide the comparison.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  while (i < text.size()) {
    // next_code_point moves i past the character it returns, which is what ends this loop.
    const char32_t c = utils::next_code_point(text, i);
    if (is_alphanumeric(c)) {
      utils::append_utf8(word, c);
    } else if (!word.empty()) {
      // Any other character closes the word, so "well-known" becomes "well" and "known". The check
      // for an empty word keeps runs of separators from adding empty entries.
      words.push_back(utils::to_lower(word));
      word.clear();
    }
  }
  // Text that ends in a letter or digit has no separator after it to store its last word.
  if (!word.empty()) words.push_back(utils::to_lower(word));
  return words;
}

bool contains_title(std::string_view text, std::string_view title) {
  const auto t = words_of(title);
  const auto w = words_of(text);
  // std::search finds an empty pattern at the very start, so without this check a paper with no
  // title would count as found in any text that has words.
  if (t.empty()) return false;
  // The title's words must appear next to each other and in order; a running header or footnote
  // between them makes the match fail.
  return std::search(w.begin(), w.end(), t.begin(), t.end()) != w.end();
}

TEST(RealPapers, EveryPaperYieldsPagesAndTitlesAreFound) {
  const auto papers = load_papers();
  if (papers.empty()) GTEST_SKIP() << "shared test data (rvignettes-jss) not present";

  int ours = 0;
  int reference = 0;
  bool have_reference = true;
  for (const auto& paper : papers) {
    SCOPED_TRACE(paper.id);
    auto pages = extract_text_by_pages_with_timeout(paper.pdf.string(), 120);
    ASSERT_TRUE(pages) << pages.error().to_string();
    ASSERT_FALSE(pages->empty());
    // The title may follow a cover page, so two pages are searched. A one-page paper adds an empty
    // string instead of reading past the end.
    std::string first_two = (*pages)[0] + "\n" + (pages->size() > 1 ? (*pages)[1] : std::string());
    const bool found = contains_title(first_two, paper.title);
    ours += found ? 1 : 0;
    const auto ref = testing::pdftotext(paper.pdf, 1, 2);
    if (!ref) {
      // One paper without reference text makes the reference total too low to compare, so the
      // comparison is dropped for the whole run. The checks that each paper yields pages still
      // hold.
      have_reference = false;
    } else {
      reference += contains_title(*ref, paper.title) ? 1 : 0;
    }
    if (!found) std::printf("[title not found] %s: %s\n", paper.id.c_str(), paper.title.c_str());
  }
  std::printf("[titles] papers=%zu ours=%d pdftotext=%s\n", papers.size(), ours,
              have_reference ? std::to_string(reference).c_str() : "unavailable");
  if (have_reference) {
    EXPECT_GE(ours, reference);
  }
}


// Our text-layer engine keeps the word gap that the layout shows after sentence punctuation: over
// the sample papers its page texts run sentences together hardly more often than Poppler's text
// of the same pages (which also has joins of its own, where the PDF sets no gap).
TEST(RealPapers, SentencePunctuationKeepsItsWordGap) {
  const auto papers = load_papers();
  if (papers.empty()) GTEST_SKIP() << "shared test data (rvignettes-jss) not present";
  std::size_t ours = 0;
  std::size_t poppler = 0;
  for (const auto& paper : papers) {
    SCOPED_TRACE(paper.id);
    // Declared outside the inner block because the texts are needed after the binding has gone out
    // of scope.
    std::vector<StructuredPage> native;
    {
      auto binding = bind_pdfium();
      ASSERT_TRUE(binding) << binding.error();
      auto pages = extract_native_page_texts(*binding, paper.pdf.string());
      ASSERT_TRUE(pages) << pages.error();
      native = std::move(*pages);
    }
    auto plain = plain_text_pages(paper.pdf.string());
    ASSERT_TRUE(plain) << plain.error();
    // With equal page counts both totals cover the same pages.
    ASSERT_EQ(native.size(), plain->size());
    for (const auto& page : native) ours += testing::count_sentence_joins(page.text);
    for (const auto& page : *plain) poppler += testing::count_sentence_joins(page);
  }
  std::printf("[sentence joins] papers=%zu ours=%zu poppler=%zu\n", papers.size(), ours, poppler);
  // Allows one and a half times Poppler's count in whole numbers: 10 joins there permit 15 here,
  // and 0 permit none.
  EXPECT_LE(ours * 2, poppler * 3);
}

// The paper whose text layer decodes to junk glyphs is poor on every page (the issue that sends a
// block to OCR); the other papers read well.
TEST(RealPapers, GarbledTextLayerScoresPoor) {
  const auto papers = load_papers();
  if (papers.empty()) GTEST_SKIP() << "shared test data (rvignettes-jss) not present";
  for (const auto& paper : papers) {
    SCOPED_TRACE(paper.id);
    auto extraction = extract_structured_pages(paper.pdf.string(), false);
    ASSERT_TRUE(extraction) << extraction.error();
    double sum = 0;
    std::size_t unreadable = 0;
    for (const auto& page : extraction->pages) {
      sum += page.quality_score;
      for (const auto& issue : page.quality_issues) unreadable += issue == "lowReadableCharacterRatio" ? 1 : 0;
    }
    const double pages = static_cast<double>(extraction->pages.size());
    // An extraction without pages gives 0 / 0, which is NaN. Both comparisons of the mean below
    // are false for NaN, so such a paper fails whichever branch it takes.
    const double mean = sum / pages;
    if (paper.garbled) {
      EXPECT_LT(mean, 0.62);
      EXPECT_EQ(unreadable, extraction->pages.size());
    } else {
      EXPECT_GE(mean, 0.85);
      // A good paper may have a few odd pages, such as 2 flagged out of 20.
      EXPECT_LE(static_cast<double>(unreadable), 0.1 * pages);
    }
  }
}

}  // namespace
}  // namespace papyrel::pdf
