// Width tables that disagree with the font: a TrueType font the file does not hold, whose table
// gives every code the same width, runs past code 255, or is missing. No table removes a letter
// ("Million" never reads "Milion") or breaks a word apart ("Mi l l i on"), on either engine and in
// the merged page texts; a font reached through a form is mended too, and tables no reader can
// make sense of leave the page readable.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pdf/mupdf_context.h"
#include "pdf/native_text.h"
#include "pdf/plain_text.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/text_extract.h"
#include "support/latex_pages.h"
#include "support/pdf_fixtures.h"
#include "support/raw_pdf.h"
#include "support/temp_dir.h"

namespace papyrel::pdf {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kLines = {"Million Billion Illinois villages", "The shell will fill all spells.",
                                         "Apple coffee bookkeeper succeeded."};

std::string words_of_lines() {
  std::string out;
  for (const auto& line : kLines) out += line + " ";
  return out;
}

// The page text of each road: the native engine, the second engine and the merged page texts.
struct Readings {
  std::string native;
  std::string plain;
  std::string merged;
};

Readings read_every_road(const fs::path& pdf) {
  Readings out;
  {
    auto binding = bind_pdfium();
    EXPECT_TRUE(binding) << binding.error();
    if (!binding) return out;
    auto native = extract_native_page_texts(*binding, pdf.string());
    EXPECT_TRUE(native) << native.error();
    if (native && !native->empty()) out.native = native->front().text;
  }
  auto plain = plain_text_pages(pdf.string());
  EXPECT_TRUE(plain) << plain.error();
  if (plain && !plain->empty()) out.plain = plain->front();
  auto merged = extract_text_by_pages(pdf.string());
  EXPECT_TRUE(merged) << merged.error();
  if (merged && !merged->empty()) out.merged = merged->front();
  return out;
}

void expect_every_word(const Readings& r, const std::string& words) {
  EXPECT_EQ(testing::missing_source_word_list(words, r.native), std::vector<std::string>{}) << "native: " << r.native;
  EXPECT_EQ(testing::missing_source_word_list(words, r.plain), std::vector<std::string>{}) << "second: " << r.plain;
  EXPECT_EQ(testing::missing_source_word_list(words, r.merged), std::vector<std::string>{}) << "merged: " << r.merged;
}

TEST(FontWidths, NoWidthTableRemovesOrSplitsALetter) {
  struct Case {
    const char* what;
    const char* font;
    std::optional<testing::PdfWidthTable> widths;
  };
  const std::vector<Case> cases = {
      {"every width 500, within single-byte codes", "Arial", testing::PdfWidthTable{32, 255, 500}},
      {"every width 500, past code 255", "Arial", testing::PdfWidthTable{32, 300, 500}},
      {"from code 0 far past code 255", "Arial", testing::PdfWidthTable{0, 1000, 500}},
      {"past code 255, a font the engine stands in for", "Verdana", testing::PdfWidthTable{32, 300, 500}},
      {"narrow widths past code 255", "Georgia", testing::PdfWidthTable{32, 400, 420}},
      {"no width table", "Arial", std::nullopt},
  };
  testing::TempDir tmp;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    testing::PdfPageSpec page;
    page.texts = testing::text_lines(kLines, 72, 720, 16, 12, c.font);
    for (auto& t : page.texts) {
      t.truetype = true;
      t.widths = c.widths;
    }
    const fs::path pdf = testing::write_pdf(tmp.path() / fmt::format("widths{}.pdf", k), testing::PdfSpec{{page}});
    expect_every_word(read_every_road(pdf), words_of_lines());
  }
}

// Hand-made fonts: the font reached only through a form, through a form that holds itself in its
// resources, and tables that measure no code, which the native engine reads as no table (the font's
// own glyphs measure it); the second engine reads some of them with no advance, and the merged page
// texts take the native engine's reading.
TEST(FontWidths, FontsReachedThroughFormsAndSenselessTables) {
  std::string widths;
  for (int code = 32; code <= 300; ++code) widths += "500 ";
  const std::string past_255 = "/FirstChar 32/LastChar 300/Widths[" + widths + "]";
  const std::string content = "BT /F1 12 Tf 72 700 Td (Million Billion Illinois villages) Tj ET";
  enum class Expect { every_road, native_and_merged, page_read };
  struct Case {
    const char* what;
    std::string font_entries;
    bool in_form;
    bool form_holds_itself;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"table past code 255 on the page", past_255, false, false, Expect::every_road},
      {"table past code 255 in a form", past_255, true, false, Expect::every_road},
      {"table past code 255 in a form that holds itself", past_255, true, true, Expect::every_road},
      {"Widths not an array", "/FirstChar 32/LastChar 300/Widths 7", false, false, Expect::every_road},
      {"Widths a reference to nothing", "/FirstChar 32/LastChar 300/Widths 99 0 R", true, false, Expect::every_road},
      {"FirstChar past LastChar", "/FirstChar 200/LastChar 100/Widths[500]", false, false, Expect::native_and_merged},
      {"FirstChar below 0", "/FirstChar -5/LastChar 300/Widths[500]", false, false, Expect::native_and_merged},
      {"FirstChar past 255", "/FirstChar 300/LastChar 400/Widths[500]", false, false, Expect::native_and_merged},
      // Three widths for the codes 32 to 34 and none for the letters: the file gives them no
      // advance, and they stand on one spot in every reader. The page is read all the same.
      {"LastChar at the largest integer, three widths", "/FirstChar 32/LastChar 2147483647/Widths[500 500 500]",
       false, false, Expect::page_read},
  };
  testing::TempDir tmp;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    testing::RawPdf raw;
    const int font = raw.add("<</Type/Font/Subtype/TrueType/BaseFont/Arial/Encoding/WinAnsiEncoding" + c.font_entries + ">>");
    const std::string fonts = "/Font<</F1 " + testing::ref(font) + ">>";
    if (c.in_form) {
      const int form = raw.reserve();
      const std::string own = c.form_holds_itself ? "/XObject<</Fx " + testing::ref(form) + ">>" : "";
      raw.set_stream(form, "/Type/XObject/Subtype/Form/BBox[0 0 612 792]/Resources<<" + fonts + own + ">>", content);
      raw.add_page("/MediaBox[0 0 612 792]/Resources<</XObject<</Fx " + testing::ref(form) + ">>>>", "/Fx Do");
    } else {
      raw.add_page("/MediaBox[0 0 612 792]/Resources<<" + fonts + ">>", content);
    }
    const fs::path pdf = tmp.path() / fmt::format("raw{}.pdf", k);
    testing::write_bytes(pdf, raw.bytes());
    const Readings r = read_every_road(pdf);
    const std::string words = "Million Billion Illinois villages";
    switch (c.expect) {
      case Expect::every_road:
        expect_every_word(r, words);
        break;
      case Expect::native_and_merged:
        EXPECT_EQ(testing::missing_source_word_list(words, r.native), std::vector<std::string>{}) << r.native;
        EXPECT_EQ(testing::missing_source_word_list(words, r.merged), std::vector<std::string>{}) << r.merged;
        break;
      case Expect::page_read:
        EXPECT_NE(r.merged.find("Mi"), std::string::npos) << r.merged;
        break;
    }
  }
}

// A page whose resources name a thousand fonts the file does not hold, each with a table, and show
// one of them: the page is read within a small part of its budget (the fonts it never shows are not
// all loaded to be measured).
TEST(FontWidths, APageNamingAThousandFontsIsReadWithinASmallBudget) {
  constexpr int kFonts = 1000;
  testing::RawPdf raw;
  std::string widths;
  for (int code = 32; code <= 126; ++code) widths += "500 ";
  const int table = raw.add("[" + widths + "]");
  std::string fonts = "/Font<<";
  for (int k = 0; k < kFonts; ++k) {
    const int font = raw.add(fmt::format(
        "<</Type/Font/Subtype/TrueType/BaseFont/Font{}/Encoding/WinAnsiEncoding/FirstChar 32/LastChar 126/Widths {}>>", k,
        testing::ref(table)));
    fonts += fmt::format("/F{} {}", k, testing::ref(font));
  }
  fonts += ">>";
  raw.add_page("/MediaBox[0 0 612 792]/Resources<<" + fonts + ">>",
               "BT /F0 12 Tf 72 700 Td (Million Billion Illinois villages) Tj ET");
  testing::TempDir tmp;
  const fs::path pdf = tmp.path() / "fonts.pdf";
  testing::write_bytes(pdf, raw.bytes());
  auto budget = std::make_shared<mupdf::MemoryBudget>(64 * 1024 * 1024);
  mupdf::ScopedMemoryBudget scope(budget);
  auto binding = bind_pdfium();
  ASSERT_TRUE(binding) << binding.error();
  auto pages = extract_native_page_texts(*binding, pdf.string());
  ASSERT_TRUE(pages) << pages.error();
  EXPECT_EQ(testing::missing_source_word_list("Million Billion Illinois villages", pages->front().text),
            std::vector<std::string>{});
  // Each font loaded takes some 40 KB; loading all of them would take 40 MB.
  EXPECT_LE(budget->peak(), 16u * 1024 * 1024);
}

}  // namespace
}  // namespace papyrel::pdf
