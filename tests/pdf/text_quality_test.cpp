/*
 * Holds the PDF text functions to exact results on short literal strings, so a moved threshold or
 * folding rule shows up as a failed row. The first tests go from scoring, counting and search
 * folding up to blocks and pages, which carry the search text and issue codes of the lower steps.
 * The later ones judge junk text layers: measure_text_garble counts words and glyphs with the help
 * of a vocabulary callback, and the verdicts and comparisons work on those counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pdf/text_quality.h"

namespace papyrel::pdf {
namespace {

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct QualityCase {
  const char* name;
  std::string text;
  // Passed beside the text rather than counted from it, so a row can claim 12 lines for a string
  // without a line break.
  std::size_t lines;
  float score;
  std::vector<std::string> issues;
};

TEST(ScoreTextQuality, ScoresAndIssueCodes) {
  const std::string words100 = repeat("abcd ", 25);  // 100 visible characters, 25 words
  // Neighbouring rows fix where a penalty starts. Two replacement characters among 100 visible
  // ones cost 0.2, three among 102 cost 0.55. The 72 letters make 6 a line over 12 lines, which is
  // fragmented, but about 6.5 over 11, which is not. The last row collects 0.55, 0.55 and 0.25, so
  // 1 - 1.35 would be negative and is clamped.
  const std::vector<QualityCase> cases = {
      {"empty", "", 3, 0.0f, {"noText"}},
      {"white space only", " \n\t ", 1, 0.0f, {"noText"}},
      {"ten letters", "abcdefghij", 1, 1.0f - 0.55f, {"tooLittleText"}},
      {"fifty letters", repeat("abcdefghij", 5), 1, 1.0f - 0.18f, {"sparseText"}},
      {"three replacement chars in 100", repeat("abcd ", 24) + "ab\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "d", 1, 0.45f,
       {"garbledUnicode"}},
      {"two replacement chars in 100", repeat("abcd ", 24) + "ab\xEF\xBF\xBD\xEF\xBF\xBD", 1, 0.8f,
       {"someGarbledUnicode"}},
      {"one replacement char in 200", repeat("abcd ", 49) + "abc\xEF\xBF\xBD", 1, 0.8f, {"someGarbledUnicode"}},
      {"seven equal letters spaced", words100 + " a a a a a a a", 1, 1.0f - 0.12f, {"repeatedGlyphs"}},
      {"seven full stops", words100 + " .......", 1, 1.0f, {}},
      {"72 chars over 12 lines", repeat("abcdef ", 12), 12, 1.0f - 0.18f - 0.15f, {"sparseText", "fragmentedLines"}},
      {"72 chars over 11 lines", repeat("abcdef ", 12), 11, 1.0f - 0.18f, {"sparseText"}},
      {"unreadable symbols", repeat("#$%& ", 30), 1, 1.0f - 0.25f, {"lowReadableCharacterRatio"}},
      {"fragmented words", repeat("a b c d e f g h i j ", 3) + repeat("longerword ", 10), 1, 1.0f - 0.18f,
       {"fragmentedWords"}},
      {"garbled short unreadable clamps to 0", "\x01\x02\x03", 1, 0.0f,
       {"garbledUnicode", "tooLittleText", "lowReadableCharacterRatio"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TextQuality q = score_text_quality(c.text, c.lines);
    EXPECT_FLOAT_EQ(q.score, c.score);
    EXPECT_EQ(q.issues, c.issues);
  }
}

TEST(CountTextStats, CountsClassesIndependently) {
  const TextStats s = count_text_stats("ab \x01 \xE4\xB8\xAD\xEF\xBF\xBD\n\xEE\x80\x80");  // a b ^A 中 U+FFFD PUA
  EXPECT_EQ(s.non_whitespace, 6u);
  EXPECT_EQ(s.cjk, 1u);
  // The control, replacement and private-use characters are garbled and still belong to the
  // visible count above, so 3 of 6 is a true share.
  EXPECT_EQ(s.garbled, 3u);
}

TEST(MakeSearchText, FoldsCaseScriptDigitsAndSpaces) {
  // "H₂O⁺ — Energy²" with runs of spaces.
  EXPECT_EQ(make_search_text("  H\xE2\x82\x82O\xE2\x81\xBA   \xE2\x80\x94  Energy\xC2\xB2  "), "h2o+ - energy2");
  EXPECT_EQ(make_search_text("\xE2\x88\x92x"), "\xE2\x88\x92x");  // U+2212 is not folded
  EXPECT_EQ(make_search_text("\xC3\x84rger"), "\xC3\xA4rger");
  EXPECT_EQ(make_search_text(""), "");
}

StructuredLine line(const std::string& text, std::optional<BBox> box = std::nullopt) {
  StructuredLine l;
  l.raw_text = text;
  l.normalized_text = text;
  l.search_text = make_search_text(text);
  l.bbox = box;
  return l;
}

// A line ending in a word's hyphen joins the next as the one decision about such hyphens says
// (line_end_hyphens.h); any other line end joins with a space.
TEST(BuildTextBlock, JoinsLinesAtWordHyphensByTheOneDecision) {
  struct Case {
    std::vector<std::string> lines;
    std::string normalized;
  };
  // A hyphen is dropped only where it splits a plain word. Before a capital or a digit, or in a
  // word that already has hyphens, it stays and the halves join without a space. Before "and" it
  // stays and a space follows. Lines are trimmed first, and blank ones add nothing.
  const std::vector<Case> cases = {
      {{"the exam-", "ple text"}, "the example text"},
      {{"the non-", "Gaussian text"}, "the non-Gaussian text"},
      {{"COVID-", "19 cases"}, "COVID-19 cases"},
      {{"pre-", "and post-processing"}, "pre- and post-processing"},
      {{"a state-of-the-", "art method"}, "a state-of-the-art method"},
      {{"a dash--", "then more"}, "a dash-- then more"},
      {{"-", "x"}, "- x"},  // a lone "-" is no word's hyphen
      {{"  padded  ", "", "   ", "end"}, "padded end"},
  };
  for (const auto& c : cases) {
    std::vector<StructuredLine> lines;
    for (const auto& s : c.lines) lines.push_back(line(s));
    const StructuredBlock b = build_text_block(std::move(lines), TextSourceType::native);
    EXPECT_EQ(b.normalized_text, c.normalized);
    // Search text has to be made from the joined text: folding line by line would leave "exam-
    // ple", which a search for "example" misses.
    EXPECT_EQ(b.search_text, make_search_text(c.normalized));
  }
}

TEST(BuildTextBlock, RawTextBoxAndSpans) {
  std::vector<StructuredLine> lines;
  lines.push_back(line("first", BBox{0.1, 0.2, 0.3, 0.02}));
  lines.push_back(line(""));
  lines.push_back(line("third", BBox{0.05, 0.25, 0.2, 0.02}));
  const StructuredBlock b = build_text_block(std::move(lines), TextSourceType::ocr);
  EXPECT_EQ(b.raw_text, "first\n\nthird");
  ASSERT_TRUE(b.bbox);
  EXPECT_DOUBLE_EQ(b.bbox->x, 0.05);
  EXPECT_DOUBLE_EQ(b.bbox->y, 0.2);
  // The box is the union of the lines that have one; the empty line has none and is passed over.
  // The right edge is max(0.1 + 0.3, 0.05 + 0.2) = 0.4, less 0.05; the bottom is 0.27, less 0.2.
  EXPECT_DOUBLE_EQ(b.bbox->width, 0.35);
  EXPECT_NEAR(b.bbox->height, 0.07, 1e-12);
  EXPECT_EQ(b.source_type, TextSourceType::ocr);
  EXPECT_FALSE(b.role);
  ASSERT_EQ(b.lines.size(), 3u);
  EXPECT_EQ(b.lines[0].spans.size(), 1u);
  EXPECT_TRUE(b.lines[1].spans.empty());  // empty raw text gets no span
  EXPECT_EQ(b.lines[0].spans[0].raw_text, "first");
  EXPECT_EQ(b.quality_issues, std::vector<std::string>{"tooLittleText"});
}

TEST(PageFromPlainText, EmptyStringGivesNoTextPage) {
  const StructuredPage p = page_from_plain_text(4, "", TextSourceType::pdfExtract);
  EXPECT_EQ(p.page, 4u);
  EXPECT_TRUE(p.text.empty());
  // Empty text makes no block at all, rather than one block without lines.
  EXPECT_TRUE(p.blocks.empty());
  EXPECT_EQ(p.quality_score, 0.0f);
  EXPECT_EQ(p.quality_issues, std::vector<std::string>{"noText"});
}

TEST(PageFromPlainText, CleansTextAndBuildsOneBlock) {
  const std::string raw = "Intro\xEF\xAC\x81 line\r\n\r\nsecond para-\ngraph here\n";
  const StructuredPage p = page_from_plain_text(1, raw, TextSourceType::pdfExtract);
  EXPECT_EQ(p.raw_text, raw);
  EXPECT_EQ(p.text, "Introfi line\n\n\nsecond paragraph here");
  EXPECT_EQ(p.normalized_text, p.text);
  EXPECT_EQ(p.search_text, "introfi line second paragraph here");
  EXPECT_EQ(p.width, 0.0f);
  ASSERT_EQ(p.blocks.size(), 1u);
  ASSERT_EQ(p.blocks[0].lines.size(), 2u);  // blank lines are dropped
  // A line's raw text is cut from the cleaned page text, not from the input, so the word broken
  // over two input lines is whole here.
  EXPECT_EQ(p.blocks[0].lines[1].raw_text, "second paragraph here");
  EXPECT_FALSE(p.blocks[0].lines[0].bbox);
  EXPECT_EQ(p.source_type, TextSourceType::pdfExtract);
  EXPECT_TRUE(p.chars.empty());
}

}  // namespace
}  // namespace papyrel::pdf

namespace papyrel::pdf {
namespace {

// A small vocabulary standing in for the tokenizer's.
bool known(std::string_view w) {
  // Built on the first call and kept. The lookup is exact and the list is lower case, so "The" in
  // the texts below is known only because measure_text_garble lower-cases a word before it asks.
  static const std::vector<std::string> words = {"the", "random", "effects", "are", "model", "of", "linear",
                                                 "mixed", "well", "known", "we", "fit"};
  return std::find(words.begin(), words.end(), w) != words.end();
}

TEST(TextGarble, WordsAndGlyphsThatMakeAJunkLayer) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t words, known_words, unmapped;
    bool garbled;
  };
  const std::string prose = repeat("The random effects of the linear mixed model are well-known. ", 4);
  // The same sentence in a font whose glyphs map to symbols, and shifted by three letters.
  const std::string symbols =
      repeat("\xE2\x9D\x9A\xE2\x9D\xA4\xE2\x9D\xA1 r\xE2\x9D\x9B\xE2\x99\xA5\xE2\x9D\x9E\xE2\x99\xA6\xE2\x99\xA0 ", 12);
  const std::string shifted = repeat("Wkh udqgrp hiihfwv ri wkh olqhdu pla hg prgho. ", 3);
  // The verdict has two independent grounds. Words: 24 or 27 with none known are junk, while 18
  // are too few to say. The symbols are properly mapped characters, so there only the words give
  // the layer away. Glyphs: 2 private-use ones among 82 visible characters are 2.4 % and condemn a
  // layer of known words, 1 among 81 is 1.2 % and does not. The pair also counts as a word, the
  // single one does not.
  const std::vector<Case> cases = {
      {"prose: every word known, hyphens and end punctuation set apart", prose, 44, 44, 0, false},
      {"figures, one-letter words and CJK are not judged", "1972 x y 2.5 a \xE4\xB8\xAD\xE6\x96\x87 (12) of", 1, 1,
       0, false},
      {"symbols for letters", symbols, 24, 0, 0, true},
      {"letters shifted", shifted, 27, 0, 0, true},
      {"too few words to judge", repeat("Wkh udqgrp ", 9), 18, 0, 0, false},
      {"private-use glyphs beyond 2 %", repeat("the model ", 10) + "\xEE\x80\x80\xEE\x80\x81", 21, 20, 2, true},
      {"one private-use glyph in 80", repeat("the model ", 10) + "\xEE\x80\x80", 20, 20, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TextGarble g = measure_text_garble(c.text, known);
    EXPECT_EQ(g.words, c.words);
    EXPECT_EQ(g.known_words, c.known_words);
    EXPECT_EQ(g.unmapped, c.unmapped);
    EXPECT_EQ(text_is_garbled(g), c.garbled);
  }
  // Without a vocabulary only the glyphs count.
  const TextGarble blind = measure_text_garble(shifted, nullptr);
  EXPECT_EQ(blind.words, 0u);
  EXPECT_FALSE(text_is_garbled(blind));
}

TEST(TextGarble, AReadingBetterThanAJunkLayer) {
  const std::string prose = repeat("The random effects of the linear mixed model are well known. ", 4);
  const TextGarble junk = measure_text_garble(repeat("Wkh udqgrp hiihfwv ri wkh olqhdu pla hg prgho. ", 4), known);
  const TextGarble unmapped =
      measure_text_garble(repeat("the model \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD ", 10), known);
  EXPECT_TRUE(reads_better_than(measure_text_garble(prose, known), junk));
  EXPECT_TRUE(reads_better_than(measure_text_garble(repeat("the model ", 20), known), unmapped));
  // A reading that is junk as well, or that lost most of the text, is not better.
  EXPECT_FALSE(reads_better_than(junk, junk));
  // All six words are known, but they stand against 36 in the junk layer, so too much text is
  // gone.
  EXPECT_FALSE(reads_better_than(measure_text_garble("The random effects of the model.", known), junk));
  // Text in another language: a reading that knows no more of its words is not better.
  const TextGarble latin = measure_text_garble(repeat("Lorem ipsum dolor sit amet, consectetuer elit. ", 5), known);
  // 35 words with none in the vocabulary look the same as junk to the verdict. The comparison is
  // what keeps such a layer from being replaced by a reading that gains no known words.
  EXPECT_TRUE(text_is_garbled(latin));
  EXPECT_FALSE(reads_better_than(latin, latin));
}

// What a new reading of a page must keep of a short layer of words, and when a few words are
// mostly unknown.
TEST(TextGarble, AReadingKeepsTheWordsOfTheLayer) {
  struct Case {
    const char* name;
    std::string layer, reading;
    bool keeps;
  };
  // Words are compared without regard to case. Two of the three layer words are enough and one is
  // not. A layer with no word of two letters has nothing to lose, so any reading keeps it.
  const std::vector<Case> cases = {
      {"the layer's words among more", "Annotations page text", "ANNOTATIONS page text and a paragraph", true},
      {"half of them kept", "Annotations page text", "page text DIIDIDD", true},
      {"one of three kept", "Annotations page text", "\xE6\x96\x87\xE5\xAD\x97 page \xE5\x9B\xBE", false},
      {"none kept: marks read as letters", "Annotations page text", "DIIDIDDD IIDIDD", false},
      {"a layer without words of two letters", "12 ( x )", "anything", true},
      {"an empty reading loses a layer of words", "Journal of Statistics", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keeps_words_of(c.layer, c.reading), c.keeps) << c.name;

  // Three of five words are unknown. That is far fewer words than text_is_garbled needs for a
  // verdict, so short layers have this test of their own.
  EXPECT_TRUE(mostly_unknown_words(measure_text_garble("the model DIIDIDDD IIDIDD DDIIDI", known)));
  EXPECT_FALSE(mostly_unknown_words(measure_text_garble("the random model", known)));
  EXPECT_FALSE(mostly_unknown_words(measure_text_garble("1972 \xE4\xB8\xAD\xE6\x96\x87", known)));  // no word judged
}

}  // namespace
}  // namespace papyrel::pdf
