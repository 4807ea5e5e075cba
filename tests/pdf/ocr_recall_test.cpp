// OCR word recall on real papers: pages 1 and 2 of the shared sample papers are rendered, wrapped
// as image-only PDFs (what a scanner gives) and read back by the document import's extraction with
// the layout and OCR pass; the OCR text is judged against the original page's text layer. Words
// found show what was read; neighbouring word pairs found show the reading order as well (lines of
// two columns read across the page lose the pairs that run down a column).
//
// The papers come in three kinds of layout (support/ocr_sample_papers.h): journal and conference
// templates set in two columns, templates in one column, and statistics papers in one column. Each
// kind prints its figures and holds its own floors. bench/ocr_bench.cpp reads the same pages with
// another OCR program for comparison.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "pdf/text_extract.h"
#include "support/ocr_sample_papers.h"
#include "support/scanned_pdf.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/word_recall.h"

namespace papyrel::pdf {
namespace {

namespace fs = std::filesystem;

fs::path ocr_model_dir() { return fs::path(PAPYREL_RESOURCES_DIR) / "ocr"; }

constexpr std::uint32_t kScanWidth = testing::kOcrSampleScanWidth;

const testing::OcrSampleKind& kind(const char* name) {
  static const auto kinds = testing::ocr_sample_kinds(testing::testdata_dir());
  for (const auto& k : kinds)
    if (std::string(k.name) == name) return k;
  throw std::logic_error(name);
}

struct Recall {
  int words_found = 0, words = 0;
  int pairs_found = 0, pairs = 0;
  double lowest_page = 1.0;
  double words_share() const { return words == 0 ? 0.0 : static_cast<double>(words_found) / words; }
  double pairs_share() const { return pairs == 0 ? 0.0 : static_cast<double>(pairs_found) / pairs; }
};

class OcrRecall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ocr_model_dir() / "en_dict.txt")) GTEST_SKIP() << "OCR models are not in the build's resources";
  }

  // Scans pages 1 and 2 of each paper of the kind and reads them back; a paper absent from the
  // sample data is passed over, and a kind without any paper skips.
  Recall read_kind(const testing::OcrSampleKind& sample) {
    const char* kind = sample.name;
    Recall all;
    for (const std::string& name : sample.papers) {
      const fs::path source = sample.folder / name;
      if (!fs::exists(source)) continue;
      SCOPED_TRACE(name);
      auto original = extract_text_by_pages(source.string());
      if (!original) {
        ADD_FAILURE() << original.error();
        continue;
      }
      const std::vector<std::uint32_t> pages =
          original->size() >= 2 ? std::vector<std::uint32_t>{1, 2} : std::vector<std::uint32_t>{1};
      const fs::path scan = testing::write_pdf(dir_ / (name + ".scan.pdf"),
                                               testing::scanned_copy(source.string(), pages, kScanWidth));
      auto read = extract_structured_pages(scan.string(), true);
      if (!read) {
        ADD_FAILURE() << read.error();
        continue;
      }
      for (std::size_t i = 0; i < pages.size() && i < read->pages.size(); ++i) {
        const std::string& reference = (*original)[pages[i] - 1];
        const std::string& text = read->pages[i].text;
        EXPECT_EQ(read->pages[i].source_type, TextSourceType::ocr);
        const auto [wf, wt] = testing::words_found(reference, text);
        const auto [pf, pt] = testing::word_pairs_found(reference, text);
        if (wt == 0) continue;
        all.words_found += wf;
        all.words += wt;
        all.pairs_found += pf;
        all.pairs += pt;
        const double page_recall = static_cast<double>(wf) / wt;
        all.lowest_page = std::min(all.lowest_page, page_recall);
        std::printf("[ocr recall] %-14s %-48s p%u words %4d/%4d = %.3f  pairs %.3f\n", kind, name.c_str(), pages[i],
                    wf, wt, page_recall, pt == 0 ? 0.0 : static_cast<double>(pf) / pt);
      }
    }
    if (all.words == 0) return all;
    std::printf("[ocr recall] %s: words %d/%d = %.3f, word pairs %.3f, lowest page %.3f\n", kind, all.words_found,
                all.words, all.words_share(), all.pairs_share(), all.lowest_page);
    return all;
  }

  testing::ScopedEnv models_{"PAPYREL_OCR_MODEL_DIR", ocr_model_dir().string()};
  testing::ScopedEnv ocr_on_{"PAPYREL_PDF_OCR", nullptr};
  testing::TempDir dir_;
};

// Two columns under a full-width title block; line pitches of the two columns drift apart at
// headings, equations and figures, so the bands of the columns do not line up across the page.
TEST_F(OcrRecall, TwoColumnPages) {
  const Recall r = read_kind(kind("two-column"));
  if (r.words == 0) GTEST_SKIP() << "shared test data (publisher-templates) not present";
  // Read across the page, the bands of the two columns merge: about 0.37 of the words and 0.34 of
  // the pairs, 0.08 on the worst page.
  EXPECT_GE(r.words_share(), 0.92);
  EXPECT_GE(r.pairs_share(), 0.88);
  EXPECT_GE(r.lowest_page, 0.80);
}

TEST_F(OcrRecall, OneColumnTemplates) {
  const Recall r = read_kind(kind("one-column"));
  if (r.words == 0) GTEST_SKIP() << "shared test data (publisher-templates) not present";
  // Footnotes beside a page tab and rules over lines cost page-wide bands about 0.91 of the words.
  EXPECT_GE(r.words_share(), 0.94);
  EXPECT_GE(r.pairs_share(), 0.86);
}

// Statistics papers: title pages with abstracts and keyword lists, running text, code listings in
// typewriter type and small-type footnotes.
TEST_F(OcrRecall, OneColumnPapers) {
  const Recall r = read_kind(kind("papers"));
  if (r.words == 0) GTEST_SKIP() << "shared test data (rvignettes-jss) not present";
  EXPECT_GE(r.words_share(), 0.95);
  EXPECT_GE(r.pairs_share(), 0.93);
}

// Lines of small type, in book, sans-serif and typewriter faces: the recogniser drops most word
// spaces of the sans-serif (about one word in five is read on its own) unless the gaps in the
// image put them back; the typewriter's wide letter cells must not split its words.
TEST_F(OcrRecall, SmallTypeKeepsItsWordGaps) {
  for (const char* font : {"Helvetica", "Times-Roman", "Courier"})
    for (const double size : {5.0, 6.5}) {
      SCOPED_TRACE(std::string(font) + " " + std::to_string(size));
      const auto lines = testing::sample_lines(12, static_cast<std::size_t>(size * 2));
      testing::PdfSpec doc;
      doc.pages.push_back({});
      doc.pages[0].texts = testing::text_lines(lines, 72, 700, size * 1.2, size, font);
      const fs::path source = testing::write_pdf(dir_ / "small.pdf", doc);
      const fs::path scan = testing::write_pdf(dir_ / "small-scan.pdf",
                                               testing::scanned_copy(source.string(), {1}, kScanWidth));
      auto read = extract_structured_pages(scan.string(), true);
      ASSERT_TRUE(read) << read.error();
      std::string want;
      for (const auto& l : lines) want += l + "\n";
      const double recall = testing::word_recall(want, read->pages[0].text);
      std::printf("[ocr recall] small type %-12s %.1f pt: words %.3f\n", font, size, recall);
      EXPECT_GE(recall, 0.95) << read->pages[0].text;
    }
}

}  // namespace
}  // namespace papyrel::pdf
