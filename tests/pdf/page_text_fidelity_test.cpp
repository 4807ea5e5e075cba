// Text as the page shows it, on pages pdflatex sets here: letters with accents in TeX's default
// font encoding (drawn as the letter and a spacing accent), a ligature whose glyph has a name but no
// usable character, compounds, suspended compounds and words TeX hyphenated at line ends, and a
// justified paragraph whose word gaps are as wide as a column gap. Each is read through the native
// engine, the second engine, the page texts the library import stores and the structured pages of
// the document import.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pdf/native_text.h"
#include "pdf/plain_text.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/text_extract.h"
#include "support/latex_pages.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/word_recall.h"
#include "utils/text.h"

namespace papyrel::pdf {
namespace {

namespace fs = std::filesystem;

// Accents over and under letters (and over a dotless i, and a math letter), one accent over no
// letter, and the ff ligature mapped to a space, as some fonts' character maps have it.
constexpr const char* kAccentsPage = R"(\pdfgentounicode=1
\input glyphtounicode.tex
\pdfglyphtounicode{ff}{0020}
\documentclass{article}
\pagestyle{empty}
\begin{document}
Universit\"at N\"urnberg, Sch\"olkopf, Fern\'andez, G\"ottingen, Chauss\'e, na\"\i ve,
\c{C}elik, \v{S}ediv\'y, Erd\H{o}s, \r{A}ngstr\"om, Ma\~{n}ana, $\hat\beta$ estimates.

The acute sign \'{} alone. NOISeq: Differential expression and the effect of offsets.
\end{document}
)";

const std::vector<std::string> kAccentedWords = {
    "Universität", "Nürnberg", "Schölkopf", "Fernández", "Göttingen", "Chaussé", "naïve",
    "Çelik",       "Šedivý",   "Erdős",     "Ångström",  "Mañana",    "β̂"};

struct Readings {
  std::vector<std::pair<std::string, std::string>> texts;  // road, text
};

std::string joined(const std::vector<std::string>& pages) {
  std::string out;
  for (const auto& p : pages) out += p + "\n\n";
  return out;
}

Readings read_every_road(const fs::path& pdf) {
  Readings r;
  {
    auto binding = bind_pdfium();
    EXPECT_TRUE(binding) << binding.error();
    auto native = extract_native_pdfium_pages(*binding, pdf.string());
    EXPECT_TRUE(native) << native.error();
    std::string text, search, blocks;
    for (const auto& page : *native) {
      text += page.text + "\n\n";
      search += page.search_text + " ";
      for (const auto& block : page.blocks) blocks += block.normalized_text + "\n\n";
    }
    r.texts.emplace_back("native page text", text);
    r.texts.emplace_back("native search text", search);
    r.texts.emplace_back("native blocks", blocks);
  }
  auto plain = plain_text_pages(pdf.string());
  EXPECT_TRUE(plain) << plain.error();
  r.texts.emplace_back("second engine", joined(*plain));
  auto stored = extract_text_by_pages(pdf.string());
  EXPECT_TRUE(stored) << stored.error();
  r.texts.emplace_back("library import page texts", joined(*stored));
  auto structured = extract_structured_pages(pdf.string(), true);
  EXPECT_TRUE(structured) << structured.error();
  std::string document;
  for (const auto& page : structured->pages) document += page.text + "\n\n";
  r.texts.emplace_back("document import pages", document);
  return r;
}

class PageTextFidelity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_pdflatex()) GTEST_SKIP() << "pdflatex is not installed";
  }
  testing::TempDir tmp_;
  // The document import's pass runs without a layout model or OCR here.
  testing::ScopedEnv no_ocr_{"PAPYREL_PDF_OCR", "off"};
};

TEST_F(PageTextFidelity, AccentsAndUnmappedLigaturesReadAsThePageShowsThem) {
  const auto pdf = testing::set_with_pdflatex(tmp_.path(), kAccentsPage, "accents");
  ASSERT_TRUE(pdf);
  for (const auto& [road, text] : read_every_road(*pdf).texts) {
    SCOPED_TRACE(road);
    const bool search = road.find("search") != std::string::npos;
    for (const auto& word : kAccentedWords) {
      const std::string wanted = search ? utils::to_lower(word) : word;
      EXPECT_NE(text.find(wanted), std::string::npos) << wanted << " in " << text;
    }
    // Only the accent over no letter stays apart.
    EXPECT_EQ(text.find("\u00B4 alone"), text.find("\u00B4"));
    EXPECT_NE(text.find("\u00B4 alone"), std::string::npos);
    // The second engine reads the ff glyph as its font maps it, a space; the native one by its name.
    if (road != "second engine") {
      EXPECT_NE(text.find(search ? "differential expression" : "Differential expression"), std::string::npos) << text;
      EXPECT_NE(text.find("effect of offsets"), std::string::npos) << text;
    }
  }
}

TEST_F(PageTextFidelity, LineEndHyphensAndJustifiedLinesReadAsWritten) {
  const auto page = testing::known_words_page();
  const auto pdf = testing::set_with_pdflatex(tmp_.path(), page.latex, "known");
  ASSERT_TRUE(pdf);
  for (const auto& [road, text] : read_every_road(*pdf).texts) {
    if (road == "native search text") continue;
    SCOPED_TRACE(road);
    // Every word of the source is there as written: no compound lost its hyphen, no suspended
    // compound was joined to its "and", no broken word kept its hyphen.
    const auto missing = testing::missing_source_word_list(page.words, text);
    EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
    // The words of one line stay together, also across the wide gaps of the loose paragraph (the
    // second engine lays that paragraph out in pieces of its own).
    if (road != "second engine") {
      const auto [found, total] = testing::word_pairs_found(page.words, text);
      EXPECT_EQ(found, total);
    }
  }
}

}  // namespace
}  // namespace papyrel::pdf
