// Letters as the page prints them, from each text engine on its own and from the merged page
// texts: a page set by pdflatex in Computer Modern (Œ œ Æ æ Ø ø ß as glyphs of their own, Ł and ł as
// a stroke over L and l, ligature glyphs), its ligatures mapped as pdflatex maps them, to a space,
// to U+FFFD, or not at all. Every word reads as printed: no letter spelled out ("OEuvre"), no
// U+FFFD, no stroke left over, no ligature broken ("Di erential").
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pdf/native_text.h"
#include "pdf/plain_text.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/text_extract.h"
#include "support/latex_pages.h"
#include "support/temp_dir.h"

namespace papyrel::pdf {
namespace {

namespace fs = std::filesystem;
using testing::LigatureMapping;

struct Mapping {
  const char* name;
  LigatureMapping ligatures;
};

const std::vector<Mapping>& mappings() {
  static const std::vector<Mapping> all = {
      {"as pdflatex maps them", LigatureMapping::as_set},
      {"ligatures mapped to a space", LigatureMapping::to_space},
      {"ligatures mapped to U+FFFD", LigatureMapping::to_replacement_character},
      {"no text mapping", LigatureMapping::no_text_mapping},
  };
  return all;
}

// Each page is set once, when a test first needs it.
class LettersAsPrinted : public ::testing::TestWithParam<std::size_t> {
 protected:
  static void TearDownTestSuite() {
    pdfs_.clear();
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!testing::have_pdflatex()) GTEST_SKIP() << "pdflatex is not installed";
    if (dir_ == nullptr) dir_ = new testing::TempDir();
    const std::size_t k = GetParam();
    if (!pdfs_.contains(k))
      pdfs_[k] = testing::set_with_pdflatex(dir_->path(), testing::letters_page(mappings()[k].ligatures).latex,
                                            "letters" + std::to_string(k));
    ASSERT_TRUE(pdfs_[k]) << "pdflatex failed";
  }

  std::string path() const { return pdfs_[GetParam()]->string(); }

  // Every word of the page in `text`, and nothing in it that is no letter of the page.
  static void expect_letters_as_printed(const std::string& text, const char* road) {
    SCOPED_TRACE(road);
    const auto page = testing::letters_page(LigatureMapping::as_set);
    EXPECT_EQ(testing::missing_source_word_list(page.words, text), std::vector<std::string>{}) << text;
    for (const char* wrong : {"\xEF\xBF\xBD", "\xCC\xB7", "OEuvre", "AEsir", "Caesar", "coeur"})
      EXPECT_EQ(text.find(wrong), std::string::npos) << wrong << " in " << text;
  }

  static testing::TempDir* dir_;
  static std::map<std::size_t, std::optional<fs::path>> pdfs_;
};

testing::TempDir* LettersAsPrinted::dir_ = nullptr;
std::map<std::size_t, std::optional<fs::path>> LettersAsPrinted::pdfs_;

TEST_P(LettersAsPrinted, EachEngineAndTheMergedPagesReadThePrintedLetters) {
  SCOPED_TRACE(mappings()[GetParam()].name);
  {
    auto binding = bind_pdfium();
    ASSERT_TRUE(binding) << binding.error();
    auto native = extract_native_page_texts(*binding, path());
    ASSERT_TRUE(native) << native.error();
    ASSERT_EQ(native->size(), 1u);
    expect_letters_as_printed((*native)[0].text, "native engine");
  }
  auto plain = plain_text_pages(path());
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_EQ(plain->size(), 1u);
  expect_letters_as_printed((*plain)[0], "second engine");

  auto merged = extract_text_by_pages(path());
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(merged->size(), 1u);
  expect_letters_as_printed((*merged)[0], "page texts");

  auto structured = extract_structured_pages(path(), false);
  ASSERT_TRUE(structured) << structured.error();
  ASSERT_EQ(structured->pages.size(), 1u);
  expect_letters_as_printed(structured->pages[0].text, "structured page");
  EXPECT_NE(structured->pages[0].search_text.find("\xC5\x93uvre"), std::string::npos) << "search text: œuvre";
}

INSTANTIATE_TEST_SUITE_P(Mappings, LettersAsPrinted, ::testing::Range<std::size_t>(0, 4));

}  // namespace
}  // namespace papyrel::pdf
