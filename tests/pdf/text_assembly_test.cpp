#include <gtest/gtest.h>

#include "pdf/text_assembly.h"
#include "utils/text.h"

namespace papyrel::pdf {
namespace {

struct Run {
  std::string text;
  double x;
  double y;
  double char_width = 0.008;
  double height = 0.012;
  double gap = 0.001;
  std::optional<std::string> font = std::string("Times");
  std::optional<float> size = 10.0f;
};

// Characters of `run`, left to right, indexes continuing from `next_index` (0 gives all zero).
std::vector<TextChar> chars_of(const Run& run, std::int32_t* next_index = nullptr) {
  std::vector<TextChar> out;
  double x = run.x;
  std::size_t i = 0;
  while (i < run.text.size()) {
    TextChar c;
    c.ch = utils::next_code_point(run.text, i);
    c.bbox = BBox{x, run.y, run.char_width, run.height};
    c.font_name = run.font;
    c.font_size = run.size;
    if (next_index != nullptr) c.index = (*next_index)++;
    out.push_back(c);
    x += run.char_width + run.gap;
  }
  return out;
}

std::vector<TextChar> concat(std::vector<std::vector<TextChar>> parts) {
  std::vector<TextChar> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::string> texts(const std::vector<StructuredLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.raw_text);
  return out;
}

TEST(LinesFromChars, EmptyInput) {
  EXPECT_TRUE(lines_from_chars({}).empty());
  const StructuredPage page = page_from_text_chars(1, 595, 842, TextSourceType::native, {});
  EXPECT_EQ(page.quality_issues, std::vector<std::string>{"noText"});
  EXPECT_TRUE(page.blocks.empty());
}

TEST(LinesFromChars, RowsTopToBottomAndSpacesFromGaps) {
  // Second word of the first line starts after a gap of 0.02 (> space threshold), the full stop
  // follows directly; the second row is read after the first even though given first.
  auto chars = concat({chars_of({"lower", 0.1, 0.3}), chars_of({"Hello", 0.1, 0.1}), chars_of({"world.", 0.164, 0.1})});
  const auto lines = lines_from_chars(chars);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"Hello world.", "lower"}));
  ASSERT_TRUE(lines[0].bbox);
  EXPECT_NEAR(lines[0].bbox->x, 0.1, 1e-12);
  EXPECT_NEAR(lines[0].bbox->width, 0.164 + 6 * 0.009 - 0.001 - 0.1, 1e-12);
  EXPECT_EQ(lines[0].search_text, "hello world.");
  EXPECT_EQ(lines[0].font_name, std::optional<std::string>("Times"));
}

TEST(LinesFromChars, ZeroHeightCharsUseDefaultMedian) {
  // m = 0.012: row tolerance 0.0078.
  auto a = chars_of({"ab", 0.1, 0.1000, 0.008, 0.0});
  auto b = chars_of({"cd", 0.13, 0.1070, 0.008, 0.0});  // within tolerance: same row
  auto c = chars_of({"ef", 0.1, 0.1160, 0.008, 0.0});  // 0.009 from the row centre: new row
  const auto lines = lines_from_chars(concat({a, b, c}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].normalized_text, "ab cd");
  EXPECT_EQ(lines[1].normalized_text, "ef");
}

// m = 0.012: the piece gap is max(3.4 m, 0.045) = 0.045. A gap wider than that parts two pieces of
// a row only when the row holds too few word gaps to judge, or the gap stands out against them:
// the word gaps of a justified line are all stretched alike, however wide.
TEST(LinesFromChars, WideGapsPartPiecesUnlessTheyAreTheLinesOwnSpacing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> words;  // each word and the gap before it
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"one gap wider than the piece gap", {{"left", 0.0}, {"far", 0.05}}, {"left", "far"}},
      {"one gap just under it", {{"left", 0.0}, {"near", 0.044}}, {"left near"}},
      {"a justified line stretched wide", {{"The", 0.0}, {"well-known", 0.06}, {"estimator", 0.06}, {"is", 0.065}},
       {"The well-known estimator is"}},
      {"word gaps, then a cell far off", {{"Standard", 0.0}, {"error", 0.012}, {"of", 0.012}, {"0.25", 0.08}},
       {"Standard error of", "0.25"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TextChar> chars;
    double x = 0.1;
    for (const auto& [word, gap] : c.words) {
      x += gap;
      auto w = chars_of({word, x, 0.1});
      x = w.back().bbox.x + w.back().bbox.width;
      chars.insert(chars.end(), w.begin(), w.end());
    }
    EXPECT_EQ(texts(lines_from_chars(chars)), c.lines);
  }
}

TEST(BuildTextLine, WordGapsGetSpacesAlsoNextToPunctuationButNeverAtCjkOrSpaces) {
  // Each previous character ends at x = 0.11; the next one starts at 0.15 (a gap of 0.04).
  struct Case {
    char32_t previous;
    char32_t next;
    double threshold;
    bool space;
  };
  const Case cases[] = {
      {U'a', U'b', 0.039, true},       // letters a word gap apart
      {U'a', U'b', 0.04, false},       // a gap at the threshold is no word gap
      {U'.', U'A', 0.039, true},       // "computing. After": the full stop and the next sentence
      {U'.', U'A', 0.04, false},       // "Std.Dev.": set tight, stays joined
      {U'a', U'.', 0.039, true},       // punctuation after a word gap, as laid out
      {U',', U'b', 0.039, true},       // "a, b" without a space in the text layer
      {U')', U'(', 0.039, true},
      {U'a', U'\u4E2D', 0.0, false},  // never next to an ideograph
      {U'\u4E2D', U'.', 0.0, false},
      {U'a', U' ', 0.0, false},        // never next to a space the layer holds
      {U' ', U'b', 0.0, false},
  };
  for (const auto& c : cases) {
    TextChar previous{c.previous, 0, BBox{0.10, 0.1, 0.01, 0.01}};
    TextChar next{c.next, 0, BBox{0.15, 0.1, 0.01, 0.01}};
    EXPECT_EQ(needs_space_between(previous, next, c.threshold), c.space)
        << std::hex << static_cast<std::uint32_t>(c.previous) << " " << static_cast<std::uint32_t>(c.next) << " "
        << c.threshold;
  }

  // In a line: the sentence end that the layout spaces out gets its space, the tight
  // abbreviation keeps none.
  auto sentence = concat({chars_of({"is.", 0.1, 0.1}), chars_of({"After", 0.14, 0.1}),
                          chars_of({"e.g.", 0.19, 0.1})});
  auto joined = build_text_line(sentence, 0.002);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->raw_text, "is. After e.g.");

  // A space the text layer holds is not doubled; a segment of spaces only gives no line.
  auto segment = concat({chars_of({"ab", 0.1, 0.1}), chars_of({" ", 0.118, 0.1}), chars_of({"cd", 0.16, 0.1})});
  auto line = build_text_line(segment, 0.002);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->raw_text, "ab cd");
  EXPECT_FALSE(build_text_line(chars_of({"   ", 0.1, 0.1}), 0.002));
  EXPECT_FALSE(build_text_line({}, 0.002));
}

TEST(BuildTextLine, IndexOrderAndDropCapital) {
  // Any non-zero index switches to index order; all zero keeps left-to-right order.
  std::vector<TextChar> segment = chars_of({"abc", 0.1, 0.1});
  segment[0].index = 2;
  segment[1].index = 1;
  segment[2].index = 3;
  // Spaces follow the geometry of neighbours in text order: "a" and "c" are 0.01 apart.
  EXPECT_EQ(build_text_line(segment, 0.002)->raw_text, "ba c");
  for (auto& c : segment) c.index = 0;
  EXPECT_EQ(build_text_line(segment, 0.002)->raw_text, "abc");

  // A tall leftmost capital comes first even when its index is later.
  std::int32_t index = 0;
  std::vector<TextChar> words = chars_of({"nce upon", 0.136, 0.1}, &index);
  TextChar cap{U'O', index, BBox{0.1, 0.1, 0.035, 0.04}, std::string("Times"), 30.0f};
  words.push_back(cap);
  EXPECT_EQ(build_text_line(words, 0.002)->raw_text, "Once upon");
}

TEST(LinesFromChars, DropCapitalJoinsItsFirstLine) {
  std::int32_t index = 0;
  TextChar cap{U'T', index++, BBox{0.10, 0.10, 0.03, 0.036}, std::string("Times"), 30.0f};
  auto first = chars_of({"his is the first line", 0.131, 0.10}, &index);
  auto second = chars_of({"and the second one", 0.131, 0.112}, &index);
  auto third = chars_of({"with a third", 0.131, 0.124}, &index);
  std::vector<TextChar> chars = concat({{cap}, first, second, third});
  const auto lines = lines_from_chars(chars);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].raw_text, "This is the first line");

  // Without a small letter at its right edge the capital stays on the row of its own centre.
  std::vector<TextChar> alone = concat({{cap}, chars_of({"his is the first line", 0.2, 0.10})});
  const auto lines2 = lines_from_chars(alone);
  EXPECT_EQ(lines2[0].raw_text, "his is the first line");
}

TEST(BuildTextLine, SpansFollowFontChanges) {
  auto segment = concat({chars_of({"ab", 0.1, 0.1}), chars_of({"cd", 0.118, 0.1})});
  segment[2].font_size = 10.5f;
  segment[3].font_size = 10.5f;
  EXPECT_EQ(build_text_line(segment, 0.002)->spans.size(), 1u);
  segment[2].font_size = 10.75f;
  segment[3].font_size = 10.75f;
  auto line = build_text_line(segment, 0.002);
  ASSERT_EQ(line->spans.size(), 2u);
  EXPECT_EQ(line->spans[0].raw_text, "ab");
  EXPECT_EQ(line->spans[1].raw_text, "cd");
  segment[2].font_size.reset();
  segment[3].font_size = 10.0f;
  EXPECT_EQ(build_text_line(segment, 0.002)->spans.size(), 3u);
  segment[2].font_size = 10.0f;
  segment[2].font_name = "Bold";
  EXPECT_EQ(build_text_line(segment, 0.002)->spans.size(), 3u);
}

TEST(DominantFont, LaterCharacterWinsATie) {
  std::vector<TextChar> chars(6);
  const char* names[] = {"A", "B", "A", "B", "A", "B"};
  for (int i = 0; i < 6; ++i) {
    chars[i].font_name = std::string(names[i]);
    chars[i].font_size = static_cast<float>(8 + i);
  }
  const auto [name, size] = dominant_font(chars);
  EXPECT_EQ(name, std::optional<std::string>("B"));
  EXPECT_EQ(size, std::optional<float>(13.0f));
  EXPECT_FALSE(dominant_font({}).first);
}

TEST(LinesFromChars, ColumnGutterSplitsNarrowGaps) {
  // Four rows of two columns whose gutter (0.02) is narrower than the segment gap: each row splits at
  // the gutter; a fifth row whose right part is short is split by the shared gutter too.
  std::vector<TextChar> chars;
  for (int r = 0; r < 4; ++r) {
    const double y = 0.1 + 0.02 * r;
    auto left = chars_of({"leftcolumntextxxxxxxxxxxxxxxxxxxxxxxxxx", 0.08, y, 0.009, 0.012, 0.001});
    auto right = chars_of({"rightcolumntextyyyyyyyyyyyyyyyyyyyyyyyy", 0.5, y, 0.009, 0.012, 0.001});
    chars.insert(chars.end(), left.begin(), left.end());
    chars.insert(chars.end(), right.begin(), right.end());
  }
  auto left5 = chars_of({"leftcolumntextxxxxxxxxxxxxxxxxxxxxxxxxx", 0.08, 0.18, 0.009, 0.012, 0.001});
  auto right5 = chars_of({"end", 0.5, 0.18, 0.009, 0.012, 0.001});
  chars.insert(chars.end(), left5.begin(), left5.end());
  chars.insert(chars.end(), right5.begin(), right5.end());
  const auto lines = lines_from_chars(chars);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[8].raw_text, "leftcolumntextxxxxxxxxxxxxxxxxxxxxxxxxx");
  EXPECT_EQ(lines[9].raw_text, "end");

  // The page reads the left column down, then the right column.
  const StructuredPage page = page_from_text_chars(1, 595, 842, TextSourceType::native, chars);
  EXPECT_EQ(page.chars.size(), chars.size());
  EXPECT_EQ(page.text.rfind("leftcolumn", 0), 0u);
  EXPECT_LT(page.text.rfind("leftcolumn"), page.text.find("rightcolumn"));
}

// Two columns whose baselines are out of step: a long right-column line sits between two lines of
// the left column, within the row tolerance of both. The row must not carry the first left line
// into the second ("... ends.Second line ..."); every text line stays a line of its own.
TEST(LinesFromChars, LinesOfOneColumnNeverShareARow) {
  const double h = 0.0168;
  std::int32_t index = 0;
  std::vector<TextChar> chars;
  auto add = [&](const papyrel::pdf::Run& run) {
    auto c = chars_of(run, &index);
    chars.insert(chars.end(), c.begin(), c.end());
  };
  // Body rows above fix the median height at h.
  for (int r = 0; r < 6; ++r) add({"filler text of the body in its own size", 0.1, 0.1 + 0.02 * r, 0.008, h});
  add({"it ends.", 0.1, 0.300, 0.008, h});
  add({"Second line", 0.1, 0.3167, 0.008, h});
  add({"the right column holds a long line of text here", 0.55, 0.308, 0.008, h});
  const auto lines = texts(lines_from_chars(chars));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "it ends."), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Second line"), lines.end());
  for (const auto& l : lines) EXPECT_EQ(l.find("ends.Second"), std::string::npos) << l;

  // Footnote lines in small type set closer than the body's row tolerance stay apart too, while an
  // accent drawn over its letter, a little higher, stays on its line and is read with the letter.
  chars.clear();
  index = 0;
  for (int r = 0; r < 8; ++r) add({"filler text of the body in its own size", 0.1, 0.1 + 0.02 * r, 0.008, h});
  add({"See the note.", 0.1, 0.600, 0.006, 0.0134});
  add({"Templates follow", 0.1, 0.6105, 0.006, 0.0134});
  add({"resume", 0.1, 0.7, 0.008, h});
  TextChar accent = chars.back();
  accent.ch = U'\u00b4';
  accent.bbox.x = chars[chars.size() - 1].bbox.x;
  accent.bbox.y -= 0.004;
  accent.index = index++;
  chars.push_back(accent);
  const auto small = texts(lines_from_chars(chars));
  EXPECT_NE(std::find(small.begin(), small.end(), "See the note."), small.end());
  EXPECT_NE(std::find(small.begin(), small.end(), "Templates follow"), small.end());
  EXPECT_NE(std::find(small.begin(), small.end(), "resum\u00e9"), small.end());
}

// Two columns whose gutter (about 10 points) is narrower than the gap rule asks of type with tall
// boxes: the white band down the middle of the rows still splits them; a single column whose lines
// have wide word gaps here and there is never split.
TEST(LinesFromChars, WhiteBandBetweenColumnsSplitsRows) {
  const double h = 0.0169;
  std::vector<TextChar> chars;
  auto add = [&](const papyrel::pdf::Run& run) {
    auto c = chars_of(run);
    chars.insert(chars.end(), c.begin(), c.end());
  };
  for (int r = 0; r < 8; ++r) {
    const double y = 0.1 + 0.02 * r;
    add({"left column words run on to the gutter", 0.08, y, 0.0108, h, 0.0});   // ends at about 0.4904
    add({"right column text goes on and on here", 0.507, y, 0.0108, h, 0.0});
  }
  const auto lines = texts(lines_from_chars(chars));
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "left column words run on to the gutter");
  EXPECT_EQ(lines[1], "right column text goes on and on here");

  chars.clear();
  for (int r = 0; r < 12; ++r) {
    const double y = 0.1 + 0.02 * r;
    // One wide word gap per line, at a different place in every line.
    const std::string left(static_cast<std::size_t>(20 + 2 * r), 'a');
    const double left_end = 0.08 + 0.0108 * static_cast<double>(left.size());
    add({left, 0.08, y, 0.0108, h, 0.0});
    add({std::string(static_cast<std::size_t>((0.9 - left_end) / 0.0108), 'b'), left_end + 0.012, y, 0.0108, h, 0.0});
  }
  const auto single = texts(lines_from_chars(chars));
  EXPECT_EQ(single.size(), 12u);
  for (const auto& l : single) EXPECT_NE(l.find("a b"), std::string::npos) << l;
}

// Glyph runs of one line drawn out of their order on the line (a line number drawn after its line,
// plot labels): read side by side, with the gap between them as a word gap.
TEST(BuildTextLine, GlyphRunsDrawnOutOfOrderReadInLineOrder) {
  std::int32_t index = 0;
  auto words = chars_of({"typesetting language", 0.2, 0.1}, &index);
  auto number = chars_of({"28", 0.12, 0.1}, &index);
  EXPECT_EQ(build_text_line(concat({number, words}), 0.004)->raw_text, "28 typesetting language");
  auto later = concat({words, number});
  std::stable_sort(later.begin(), later.end(), [](const TextChar& a, const TextChar& b) { return a.bbox.x < b.bbox.x; });
  EXPECT_EQ(build_text_line(later, 0.004)->raw_text, "28 typesetting language");

  // Two labels drawn right to left stay apart.
  index = 0;
  auto right = chars_of({"Strozzi", 0.4, 0.1}, &index);
  auto left = chars_of({"Ridolfi", 0.3, 0.1}, &index);
  EXPECT_EQ(build_text_line(concat({left, right}), 0.004)->raw_text, "Ridolfi Strozzi");

  // An accent drawn after its letter, over it, keeps the content order.
  index = 0;
  auto eta = chars_of({"ab", 0.3, 0.1}, &index);
  TextChar hat = eta[0];
  hat.ch = U'\u02c6';
  hat.index = index++;
  EXPECT_EQ(build_text_line(concat({eta, {hat}}), 0.004)->raw_text, "ab\u02c6");

  // Right-to-left text keeps its content order.
  index = 0;
  std::vector<TextChar> hebrew;
  for (char32_t c : std::u32string(U"\u05e9\u05dc\u05d5\u05dd")) {
    TextChar t;
    t.ch = c;
    t.index = index;
    t.bbox = BBox{0.5 - 0.009 * index, 0.1, 0.008, 0.012};
    ++index;
    hebrew.push_back(t);
  }
  std::reverse(hebrew.begin(), hebrew.end());
  EXPECT_EQ(build_text_line(hebrew, 0.004)->raw_text, "\u05e9\u05dc\u05d5\u05dd");
}

}  // namespace
}  // namespace papyrel::pdf
