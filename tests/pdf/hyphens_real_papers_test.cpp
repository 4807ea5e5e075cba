// Hyphens on the 43 sample papers, against pdftotext on the same files in the same run: the first
// halves of suspended compounds ("semi- and nonparametric", "small- to medium-sized") keep their
// hyphen in the page texts the library import stores and in page text cleaned for search results,
// as pdftotext keeps them; and cleaning a cleaned page again changes no character of it but white
// space (a paragraph that the first clean-up joined may be cut at its brackets by a second).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pdf/native_text.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/text_cleanup.h"
#include "pdf/text_extract.h"
#include "pdf/word_vocabulary.h"
#include "support/standard_tools.h"
#include "support/temp_dir.h"
#include "utils/text.h"

namespace papyrel::pdf {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> sample_papers() {
  std::vector<fs::path> out;
  for (const std::string set : {"rvignettes-jss", "publisher-templates"}) {
    std::ifstream in(testing::testdata_dir() / set / "groundtruth.json");
    if (!in) continue;
    for (const auto& r : nlohmann::json::parse(in)) {
      const fs::path pdf = testing::testdata_dir() / set / r.value("pdf", "");
      if (fs::exists(pdf)) out.push_back(pdf);
    }
  }
  return out;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// First halves of suspended compounds: a letter, a hyphen, white space, then "and", "or" or "to"
// as a word of its own.
std::size_t suspended_compounds(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find('-'); at != std::string_view::npos; at = text.find('-', at + 1)) {
    if (at == 0 || !is_letter(text[at - 1])) continue;
    std::size_t k = at + 1;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\n' || text[k] == '\t')) ++k;
    if (k == at + 1) continue;
    std::size_t end = k;
    while (end < text.size() && is_letter(text[end])) ++end;
    const std::string_view word = text.substr(k, end - k);
    if ((word == "and" || word == "or" || word == "to") && (end == text.size() || !is_letter(text[end]))) ++count;
  }
  return count;
}

std::string without_white_space(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (!utils::is_unicode_whitespace(utils::next_code_point(text, i))) out.append(text.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> split_pages(const std::string& text) {
  std::vector<std::string> pages;
  std::size_t start = 0;
  for (std::size_t ff = text.find('\f'); ff != std::string::npos; ff = text.find('\f', start)) {
    pages.push_back(text.substr(start, ff - start));
    start = ff + 1;
  }
  if (start < text.size()) pages.push_back(text.substr(start));
  return pages;
}

TEST(HyphensOnRealPapers, SuspendedCompoundsKeptAndCleaningOnce) {
  const auto papers = sample_papers();
  if (papers.empty()) GTEST_SKIP() << "shared test data not present";
  if (!testing::pdftotext(papers.front(), 1, 1)) GTEST_SKIP() << "pdftotext is not installed";
  // The word list the program reads from its tokenizer file, as it does at run time.
  const fs::path tokenizer = fs::path(PAPYREL_RESOURCES_DIR) / "tokenizer.json";
  const WordVocabulary vocabulary = read_word_vocabulary(fs::exists(tokenizer) ? tokenizer.string() : std::string());
  const WordVocabulary* words = vocabulary.size() > 0 ? &vocabulary : nullptr;
  std::size_t reference = 0, library = 0, search = 0, pages_checked = 0, lines_changed_by_second_clean = 0;
  for (const auto& pdf : papers) {
    SCOPED_TRACE(pdf.filename().string());
    const auto whole = testing::pdftotext(pdf);
    ASSERT_TRUE(whole);
    const std::size_t theirs = suspended_compounds(*whole);
    reference += theirs;

    auto stored = extract_text_by_pages(pdf.string());
    ASSERT_TRUE(stored) << stored.error();
    std::size_t ours = 0;
    for (const auto& page : *stored) ours += suspended_compounds(page);
    library += ours;
    EXPECT_GE(ours, theirs);

    std::vector<StructuredPage> native;
    {
      auto binding = bind_pdfium();
      ASSERT_TRUE(binding) << binding.error();
      auto read = extract_native_page_texts(*binding, pdf.string());
      ASSERT_TRUE(read) << read.error();
      native = std::move(*read);
    }
    std::size_t cleaned = 0;
    std::vector<std::string> raw_pages = split_pages(*whole);
    for (const auto& page : native) raw_pages.push_back(page.text);
    for (const auto& page : native) cleaned += suspended_compounds(clean_extracted_pdf_text(page.text, words));
    search += cleaned;
    EXPECT_GE(cleaned, theirs);

    for (const auto& raw : raw_pages) {
      const std::string once = clean_extracted_pdf_text(raw, words);
      const std::string twice = clean_extracted_pdf_text(once, words);
      ++pages_checked;
      if (twice != once) ++lines_changed_by_second_clean;
      EXPECT_EQ(without_white_space(twice), without_white_space(once)) << raw.substr(0, 200);
    }
  }
  std::printf("[suspended compounds] papers=%zu pdftotext=%zu library import pages=%zu cleaned for search=%zu\n",
              papers.size(), reference, library, search);
  std::printf("[clean-up] pages cleaned twice=%zu, characters other than white space changed by the second clean-up "
              "on none, white space on %zu (word list: %s)\n",
              pages_checked, lines_changed_by_second_clean, words ? "yes" : "no");
  EXPECT_GT(reference, 0u);
}

}  // namespace
}  // namespace papyrel::pdf
