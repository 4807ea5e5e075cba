// The OCR recognisers and the line segmentation: CTC decoding, dictionaries, line widths, the
// choice between two readings, ink runs and line boxes on synthetic images, region crops, the
// line conversion, and the recognisers run on tiny generated models and on the real model.
#include <gtest/gtest.h>

#include <png.h>
#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "pdf/ocr/line_ocr.h"
#include "pdf/ocr/ocr_recognizer.h"
#include "pdf/pdf_job_abort.h"
#include "support/onnx_graphs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/text.h"

namespace papyrel::pdf {
namespace {

using testing::ScopedEnv;

namespace fs = std::filesystem;
using testing::TempDir;

// A white RGBA image with dark rectangles painted on it.
struct Canvas {
  // Pixels are stored row by row, four bytes each, so pixel (x, y) starts at byte (y * width + x)
  // * 4. The tests hand the raw buffer to the recogniser together with this width and height, so
  // the three have to agree.
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::uint8_t> pixels;
  Canvas(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4, 255) {}
  // Paints the half-open rectangle [x0, x1) by [y0, y1) and clips it to the canvas, so a rectangle
  // may touch or pass the edges. Three channels are written and the alpha byte keeps its 255,
  // which leaves the pixels opaque.
  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint8_t grey = 0) {
    for (std::uint32_t y = y0; y < y1 && y < height; ++y)
      for (std::uint32_t x = x0; x < x1 && x < width; ++x)
        for (int c = 0; c < 3; ++c) pixels[(static_cast<std::size_t>(y) * width + x) * 4 + c] = grey;
  }
  std::vector<LineBox> lines() const { return segment_text_lines(pixels.data(), width, height); }
  // The page gets its own copy of the pixels, so a test can shorten the page's buffer or change
  // its size without touching the canvas.
  RenderedPage page() const { return RenderedPage{pixels, 1, width, height}; }
};

fs::path ocr_model_dir() { return fs::path(PAPYREL_RESOURCES_DIR) / "ocr"; }
bool have_ocr_models() { return fs::exists(ocr_model_dir() / "en_dict.txt"); }

// --- CTC decoding -------------------------------------------------------------------------------

std::vector<float> one_hot_steps(const std::vector<std::size_t>& winners, std::size_t classes, float score = 0.9f) {
  // One row of `classes` scores per time step. The losing classes get 0.01, well under the
  // winner's score, so the winner of a step is never in doubt. A winner has to be below `classes`,
  // or it would land in the next step's row.
  std::vector<float> s(winners.size() * classes, 0.01f);
  for (std::size_t t = 0; t < winners.size(); ++t) s[t * classes + winners[t]] = score;
  return s;
}

TEST(CtcDecoding, GreedyRules) {
  // Class 0 is the CTC blank, so class k stands for dict[k - 1]: class 5 is "e". The empty string
  // keeps its place in the list, or "d" and "e" would move down by one class.
  const std::vector<std::string> dict = {"a", "b", "", "d", "e"};  // classes 1..5; class 3 is a blank line
  struct Case {
    const char* name;
    std::vector<std::size_t> winners;
    std::size_t classes;
    std::string text;
    float confidence;
  };
  // In {5, 5, 0, 5} the first two steps collapse into one "e" and the blank lets the second "e"
  // through. In {7, 7, 1} class 7 lies past the five entries, so it adds no text, and the "a"
  // after it is still read. Where nothing is emitted the confidence is 0 and not the result of a
  // division by zero.
  const std::vector<Case> cases = {
      {"repeat after a blank emits twice", {5, 5, 0, 5}, 6, "ee", 0.9f},
      {"a run emits once", {5, 5, 5}, 6, "e", 0.9f},
      {"all blank gives nothing", {0, 0, 0}, 6, "", 0.0f},
      {"empty dictionary entry still counts", {1, 3, 2}, 6, "ab", 0.9f},
      {"class beyond the dictionary emits nothing and blocks its repeat", {7, 7, 1}, 8, "a", 0.9f},
      {"no steps", {}, 6, "", 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scores = one_hot_steps(c.winners, c.classes);
    const auto out = ctc_greedy_decode(scores, c.winners.size(), c.classes, dict);
    EXPECT_EQ(out.text, c.text);
    EXPECT_FLOAT_EQ(out.confidence, c.confidence);
  }
}

TEST(CtcDecoding, ConfidenceIsTheMeanOfEmittedScoresAndTiesGoHigh) {
  const std::vector<std::string> dict = {"a", "b", "c"};
  // Step scores: a wins with 0.6, then b and c tie at 0.5 (the higher class, c, wins), then a blank.
  const std::vector<float> scores = {0.1f, 0.6f, 0.2f, 0.1f,   //
                                     0.0f, 0.0f, 0.5f, 0.5f,   //
                                     0.9f, 0.0f, 0.05f, 0.05f};
  // Three steps over four classes: the blank and the three dictionary entries.
  const auto out = ctc_greedy_decode(scores, 3, 4, dict);
  EXPECT_EQ(out.text, "ac");
  // The blank's 0.9 in the last step stays out of the mean: (0.6 + 0.5) / 2 = 0.55, where counting
  // it would give about 0.67.
  EXPECT_FLOAT_EQ(out.confidence, (0.6f + 0.5f) / 2.0f);
  // Each emitted entry keeps where it starts in the text and its time step.
  ASSERT_EQ(out.entries.size(), 2u);
  // The offset counts into the text, where "a" takes up position 0, and the step is the row of the
  // score table that "c" won.
  EXPECT_EQ(out.entries[1].offset, 1u);
  EXPECT_EQ(out.entries[1].step, 1u);

  // A positive NaN is larger than every number in the total order.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A single step in which the blank has 0.9 and class 1 is NaN. As NaN ranks highest, class 1
  // wins and "a" comes out; a plain greater-than comparison would have left the blank in front.
  const std::vector<float> with_nan = {0.9f, nan, 0.5f, 0.1f};
  EXPECT_EQ(ctc_greedy_decode(with_nan, 1, 4, dict).text, "a");
  // Zero classes: nothing at all.
  EXPECT_EQ(ctc_greedy_decode({}, 3, 0, dict).text, "");
}

// --- word gaps ----------------------------------------------------------------------------------

// A line image as the gap rule sees it: per column whether it holds ink, and the characters the
// recogniser read, each standing at the middle of its glyph (one time step per column). A glyph
// " " is a space the recogniser put; it has no ink and stands in the middle of the gap after it.
struct Glyph {
  std::string text;
  std::uint32_t gap_before;  // ink-free columns before the glyph
  std::uint32_t width = 6;
  std::uint32_t late = 0;    // columns the recogniser placed the character after its glyph's middle
};

// Both members use the same scale: an entry's step is a column index into `ink`. That is why the
// tests pass the ink's length as the number of time steps.
struct GapLine {
  CtcDecoded decoded;
  std::vector<bool> ink;
};

// Lays the glyphs out from left to right with `x` as the cursor. For word("ab", 0, 1) the "a" inks
// columns 4 to 9 with its entry at step 7, the "b" inks 11 to 16 with its entry at 14, and the
// blank margin of 4 brings the line to 21 columns.
GapLine gap_line(const std::vector<Glyph>& glyphs) {
  GapLine line;
  std::uint32_t x = 4;
  for (const Glyph& g : glyphs) {
    if (g.text == " ") {
      // The entry is added before the text grows, so its offset is where the space starts. A space
      // moves the cursor by its gap and inks nothing, which is why the word after it is given a
      // first gap of 0: the gap would otherwise be counted twice.
      line.decoded.entries.push_back({line.decoded.text.size(), x + g.gap_before / 2});
      line.decoded.text += g.text;
      x += g.gap_before;
      continue;
    }
    x += g.gap_before;
    // The middle of the glyph plus its delay. For a glyph 6 wide and 7 late this is 10 columns
    // after its left edge, so 4 columns past its ink and inside the white that follows.
    line.decoded.entries.push_back({line.decoded.text.size(), x + g.width / 2 + g.late});
    line.decoded.text += g.text;
    // Growing the vector keeps the earlier columns and fills the gap before this glyph with false,
    // so only the glyph's own columns need setting.
    line.ink.resize(x + g.width, false);
    for (std::uint32_t c = x; c < x + g.width; ++c) line.ink[c] = true;
    x += g.width;
  }
  line.ink.resize(x + 4, false);
  return line;
}

// Letters of `word` after a gap of `first_gap`, then `letter_gap` apart.
std::vector<Glyph> word(std::string_view letters, std::uint32_t first_gap, std::uint32_t letter_gap) {
  // Splits the word byte by byte, so it suits ASCII letters only. The glyphs keep the default
  // width of 6 and no delay.
  std::vector<Glyph> out;
  for (std::size_t i = 0; i < letters.size(); ++i)
    out.push_back({std::string(1, letters[i]), i == 0 ? first_gap : letter_gap});
  return out;
}

std::vector<Glyph> join(std::initializer_list<std::vector<Glyph>> parts) {
  std::vector<Glyph> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(WordGaps, SpacesWhereTheImageHasWordGaps) {
  constexpr double kInk = 20.0;  // ink height of the line: word gaps from 4 columns
  struct Case {
    const char* name;
    std::vector<Glyph> glyphs;
    std::string text;
  };
  // A limit of 4 columns explains the first two cases: gaps of 6 and 7 split, gaps of 1 to 3 do
  // not. The typewriter case shows that the limit cannot stand alone, as its letters are 5 and 6
  // apart and must stay together while its words are 14 apart. The figure, the full stop and the
  // late letter show gaps of 6 or 7 beside a character that must not become a space.
  const std::vector<Case> cases = {
      {"small type: the recogniser dropped the spaces",
       join({word("small", 0, 1), word("type", 6, 1), word("is", 7, 2)}), "small type is"},
      {"letters close together stay one word", word("together", 0, 3), "together"},
      {"a space the recogniser put is kept, one it dropped added",
       join({word("one", 0, 1), {{" ", 7}}, word("two", 0, 1), word("three", 7, 1)}), "one two three"},
      {"typewriter type: letters up to a third apart, words further",
       join({word("int", 0, 6), {{" ", 14}}, word("main", 0, 5), word("void", 14, 6)}), "int main void"},
      {"a narrow figure standing apart does not split a number",
       join({word("in", 0, 1), {{" ", 7}}, word("1", 0, 1), word("972", 6, 1)}), "in 1972"},
      {"signs in wide cells do not split a name", join({word("is", 0, 1), word(".", 6, 1), word("cl", 6, 1)}),
       "is.cl"},
      {"a doubled letter read late, in the white after it, does not split its word",
       join({word("wil", 0, 1), {{"l", 1, 6, 7}, {" ", 7}}, word("not", 0, 1)}), "will not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GapLine line = gap_line(c.glyphs);
    // The number of steps equals the number of columns here, so step and column need no scaling.
    // The call changes the text and the entries in place.
    keep_word_gaps(line.decoded, line.ink.size(), line.ink, kInk);
    EXPECT_EQ(line.decoded.text, c.text);
    // The entries follow the new text: each starts where its character now stands.
    for (const auto& e : line.decoded.entries) ASSERT_LT(e.offset, line.decoded.text.size());
  }

  // Nothing to measure against: a line without ink, or without characters.
  GapLine blank = gap_line(word("abc", 0, 8));
  // Clearing the ink leaves the entries as they were. The letters are 8 columns apart, twice the
  // limit, yet without ink there is no gap to measure and the text must come back unchanged.
  std::fill(blank.ink.begin(), blank.ink.end(), false);
  keep_word_gaps(blank.decoded, blank.ink.size(), blank.ink, kInk);
  EXPECT_EQ(blank.decoded.text, "abc");
  CtcDecoded none;
  // The opposite case: ten columns full of ink, but no character that a space could be put before
  // or after.
  keep_word_gaps(none, 10, std::vector<bool>(10, true), kInk);
  EXPECT_EQ(none.text, "");
}

// --- dictionaries and widths --------------------------------------------------------------------

TEST(OcrDictionary, LinesAndPadding) {
  // The newline at the end closes the last entry and does not open an empty one, which would shift
  // the padding by one class.
  EXPECT_EQ(split_dictionary("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  // The carriage return goes with the line end, while an empty line in the middle stays an entry,
  // because the position of a line is its class number.
  EXPECT_EQ(split_dictionary("a\r\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  // Entries are not trimmed: blanks around a character belong to the entry.
  EXPECT_EQ(split_dictionary(" x \n"), (std::vector<std::string>{" x "}));
  EXPECT_TRUE(split_dictionary("").empty());

  auto dict = split_dictionary("a\nb\nc\n");  // N = 3 entries
  // Class 0 is the blank and needs no entry, so the list is filled up to classes - 1. For 5
  // classes that makes 4 entries, and one space is added to the three letters.
  pad_dictionary(dict, 5);                   // a model of N + 2 classes
  EXPECT_EQ(dict, (std::vector<std::string>{"a", "b", "c", " "}));
  auto dynamic = split_dictionary("a\nb\nc\n");
  // Without a declared class count there is no length to fill up to, so the list stays as read.
  pad_dictionary(dynamic, std::nullopt);
  EXPECT_EQ(dynamic.size(), 3u);
  pad_dictionary(dynamic, 2);  // never shortened
  EXPECT_EQ(dynamic.size(), 3u);
}

// The width is w * 48 / h, held between 8 and 4096. 300x30 gives 480, 10000x20 would give 24000
// and stops at 4096, and 40x400 gives 4.8 and is raised to 8. A height of 0 counts as 1, so 7x0
// gives 7 * 48 = 336. 97x96 gives 48.5, which becomes 49.
TEST(OcrInputWidth, ScaledToFortyEightRowsWithinBounds) {
  struct Case {
    std::uint32_t w, h, expected;
  };
  for (const auto& c : std::vector<Case>{{300, 30, 480}, {10000, 20, 4096}, {40, 400, 8}, {100, 48, 100},
                                         {7, 0, 336}, {0, 10, 8}, {101, 48, 101}, {97, 96, 49}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(ocr_input_width(c.w, c.h), c.expected);
  }
}

TEST(OcrReadingChoice, EnglishUnlessChineseIsClearlyBetterOrHoldsIdeographs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    RecognizedLine zh, en;
    bool zh_wins;
  };
  // The Chinese reading has to beat the English one by more than 0.1: 0.95 is above 0.80 + 0.1,
  // 0.85 is not. A comparison with NaN is false, so such a reading falls to the English side
  // without a check of its own.
  const std::vector<Case> cases = {
      {"0.85 is not above 0.80 + 0.1", {"Hello", {}, 0.85f}, {"Hello", {}, 0.80f}, false},
      {"clearly more confident", {"Hel1o", {}, 0.95f}, {"Hello", {}, 0.80f}, true},
      {"one ideograph wins whatever the confidence", {"中a", {}, 0.1f}, {"Hello", {}, 0.99f}, true},
      {"equal readings give English", {"x", {}, 0.5f}, {"y", {}, 0.5f}, false},
      {"NaN gives English", {"x", {}, nan}, {"y", {}, 0.1f}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares addresses, not texts: the function returns a reference to one of its two arguments.
    // A caller has to keep both readings alive for as long as it uses the result.
    EXPECT_EQ(&choose_line_reading(c.zh, c.en), c.zh_wins ? &c.zh : &c.en);
  }
}

// --- line segmentation --------------------------------------------------------------------------

TEST(InkRuns, BridgeGapsUpToTheLimit) {
  auto flags = [](const std::string& s) {
    std::vector<bool> f;
    for (char c : s) f.push_back(c == '#');
    return f;
  };
  using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
  // Runs are half-open pairs. The gap of 2 at positions 2 and 3 is bridged, which gives {0, 6};
  // the gap of 3 at positions 6 to 8 is over the limit, so a new run starts at 9.
  EXPECT_EQ(find_ink_runs(flags("##..##...#"), 2), (Runs{{0, 6}, {9, 10}}));
  EXPECT_EQ(find_ink_runs(flags("..##..."), 2), (Runs{{2, 4}}));  // never ends in false flags
  // With a limit of 0 a single false flag is enough to end a run.
  EXPECT_EQ(find_ink_runs(flags("#.#"), 0), (Runs{{0, 1}, {2, 3}}));
  EXPECT_EQ(find_ink_runs(flags("...."), 2), Runs{});
}

TEST(LineSegmentation, BandsGapsMarginsAndColumnSplits) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::vector<std::array<std::uint32_t, 4>> rects;  // x0, y0, x1, y1 (exclusive)
    std::vector<LineBox> expected;
  };
  // The expected boxes fit a margin of a fifth of the band's height, at least 2: 20 rows give 4,
  // 100 rows give 20, 6 rows give 2. A band is split at a gap wider than twice its height, capped
  // at 80 columns, so 20 rows split at 41 and 100 rows at 81. Margins are added after the split
  // and may overlap, as with rows 28 to 38 and 37 to 47, and they are cut off at the edge of the
  // image.
  const std::vector<Case> cases = {
      {"two rows 2 blank rows apart form one band", 200, 100, {{20, 30, 120, 36}, {20, 38, 120, 44}},
       {{18, 28, 122, 46}}},
      {"3 blank rows apart they form two bands", 200, 100, {{20, 30, 120, 36}, {20, 39, 120, 45}},
       {{18, 28, 122, 38}, {18, 37, 122, 47}}},
      {"a band 3 rows high is dropped", 200, 100, {{20, 30, 120, 33}}, {}},
      {"a band 4 rows high stays", 200, 100, {{20, 30, 120, 34}}, {{18, 28, 122, 36}}},
      {"20-row band: 40 blank columns stay one box (margin 4)", 300, 100, {{20, 30, 60, 50}, {100, 30, 140, 50}},
       {{16, 26, 144, 54}}},
      {"20-row band: 41 blank columns split", 300, 100, {{20, 30, 60, 50}, {101, 30, 141, 50}},
       {{16, 26, 64, 54}, {97, 26, 145, 54}}},
      {"100-row band: gap capped at 80, margin 20", 400, 200, {{40, 50, 100, 150}, {181, 50, 240, 150}},
       {{20, 30, 120, 170}, {161, 30, 260, 170}}},
      {"a run 7 wide is dropped", 200, 100, {{20, 30, 27, 40}}, {}},
      {"a run 8 wide stays", 200, 100, {{20, 30, 28, 40}}, {{18, 28, 30, 42}}},
      {"a line touching the right and bottom edges keeps its last column and row", 100, 40, {{60, 30, 100, 40}},
       {{58, 28, 100, 40}}},
      {"boxes with the same top come out left to right", 400, 100, {{300, 30, 340, 40}, {20, 30, 60, 40}},
       {{18, 28, 62, 42}, {298, 28, 342, 42}}},
      {"an image 31 pixels high yields nothing", 200, 31, {{20, 10, 120, 20}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas canvas(c.width, c.height);
    for (const auto& r : c.rects) canvas.fill(r[0], r[1], r[2], r[3]);
    // The comparison covers the order of the boxes as well as their corners, so it also holds the
    // sorting from top to bottom and left to right.
    EXPECT_EQ(canvas.lines(), c.expected);
  }
}

TEST(LineSegmentation, InkRowThresholdFollowsTheWidth) {
  // One dark pixel per row never makes an ink row; two do below 2700 pixels, three are needed at 3000.
  struct Case {
    std::uint32_t width;
    std::uint32_t dark_per_row;
    bool found;
  };
  for (const auto& c : std::vector<Case>{{2200, 1, false}, {2200, 2, true}, {3000, 2, false}, {3000, 3, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + "/" + std::to_string(c.dark_per_row));
    Canvas canvas(c.width, 60);
    // Each of rows 20..29 holds exactly `dark_per_row` dark pixels, on diagonals 10 columns wide.
    for (std::uint32_t k = 0; k < c.dark_per_row; ++k)
      for (std::uint32_t y = 20; y < 30; ++y) {
        // The diagonal puts one pixel of each stroke in a row and still makes the stroke 10
        // columns wide. A vertical stroke would be a run of one column and be dropped as narrower
        // than 8, whatever the row threshold did. The strokes lie 500 columns apart, so they do
        // not share a pixel.
        const std::uint32_t x = 100 + k * 500 + (y - 20);
        canvas.fill(x, y, x + 1, y + 1);
      }
    EXPECT_EQ(!canvas.lines().empty(), c.found);
  }
}

TEST(RegionCrop, PixelSpanOfAWidenedRegion) {
  Canvas canvas(2000, 2000);
  // The region covers columns 500 to 699 and rows 1000 to 1039 of the 2000-pixel page. Widening
  // adds 0.008 of the page on each side, which is 16 pixels here: 500 - 16 = 484, and 200 + 32 =
  // 232 columns.
  const BBox widened = widen_ocr_region(BBox{0.25, 0.5, 0.1, 0.02});
  auto crop = crop_normalized_region(canvas.page(), widened);
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->origin_x, 484u);  // columns 484 to 715
  EXPECT_EQ(crop->width, 232u);
  EXPECT_EQ(crop->origin_y, 984u);  // rows 984 to 1055
  EXPECT_EQ(crop->height, 72u);
  EXPECT_EQ(crop->pixels.size(), 232u * 72u * 4u);

  // Widening stays within the page; a NaN edge becomes 0.
  const BBox left = widen_ocr_region(BBox{0.005, 0.2, 0.5, 0.1});
  EXPECT_EQ(left.x, 0.0);
  // The right edge would lie at 0.5 + 0.496 + 0.008 = 1.004, so the width is cut until the edge is
  // at 1. The case above it does the same on the left, where 0.005 - 0.008 falls below 0.
  const BBox right = widen_ocr_region(BBox{0.5, 0.2, 0.496, 0.1});
  EXPECT_DOUBLE_EQ(right.x + right.width, 1.0);
  const BBox nan = widen_ocr_region(BBox{std::nan(""), std::nan(""), 0.5, 0.5});
  EXPECT_EQ(nan.x, 0.0);
  EXPECT_EQ(nan.y, 0.0);

  EXPECT_FALSE(crop_normalized_region(canvas.page(), BBox{0.5, 0.5, 0.003, 0.1}));  // 6 pixels wide
  // The whole page is asked for, yet 7 columns are still too few: the least size counts for the
  // pixels of the crop, not for the fraction of the page.
  Canvas tiny(7, 100);
  EXPECT_FALSE(crop_normalized_region(tiny.page(), BBox{0, 0, 1, 1}));
  // Both edges are clamped before the size is taken. Across, -0.1 to 1.4 becomes the full 2000
  // columns; down, 0.9 to 1.4 becomes rows 1800 to 1999, so 200 rows.
  auto clamped = crop_normalized_region(canvas.page(), BBox{-0.1, 0.9, 1.5, 0.5});
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->origin_x, 0u);
  EXPECT_EQ(clamped->width, 2000u);
  EXPECT_EQ(clamped->height, 200u);
}

TEST(OcrLineConversion, BoxesInPageFractionsAndWordsJoined) {
  // The box is in pixels of a crop whose corner lies at (10, 20) on a page of 1000 by 500. The
  // corner is added first and the sum divided by the page size: (100 + 10) / 1000 = 0.11 and (50 +
  // 20) / 500 = 0.14. Width and height are only divided: 200 / 1000 and 40 / 500.
  std::vector<RecognizedLine> readings = {{"  Hello \t wörld²  ", {100, 50, 300, 90}, 0.9f}};
  auto lines = ocr_lines_from_readings(readings, 10, 20, 1000, 500);
  ASSERT_EQ(lines.size(), 1u);
  const auto& l = lines[0];
  ASSERT_TRUE(l.bbox);
  EXPECT_DOUBLE_EQ(l.bbox->x, 0.11);
  EXPECT_DOUBLE_EQ(l.bbox->y, 0.14);
  EXPECT_DOUBLE_EQ(l.bbox->width, 0.2);
  EXPECT_DOUBLE_EQ(l.bbox->height, 0.08);
  // The three texts differ on purpose: the raw one keeps the recogniser's spacing, the normalised
  // one joins the words with single spaces, and the search text is also in lower case with the
  // superscript turned into a plain 2, while the umlaut stays.
  EXPECT_EQ(l.raw_text, "  Hello \t wörld²  ");
  EXPECT_EQ(l.normalized_text, "Hello wörld²");
  EXPECT_EQ(l.search_text, "hello wörld2");
  EXPECT_EQ(l.source_type, TextSourceType::ocr);
  EXPECT_FALSE(l.font_name);
  EXPECT_TRUE(l.spans.empty());
  // The whole-page form divides by a size of at least 1.
  auto whole = ocr_lines_to_structured_lines(readings, 0, 0);
  // With a page size of 0 by 0 the divisor becomes 1, so the box comes back in pixels instead of
  // as infinity.
  EXPECT_DOUBLE_EQ(whole[0].bbox->x, 100.0);
}

TEST(PageAndRegionOcr, FailuresBeforeAnyRecognition) {
  OcrEngine engine;  // never reached: each case fails or finds no line first
  Canvas blank(400, 400);
  RenderedPage short_buffer = blank.page();
  // A 400 by 400 page needs 640000 bytes. The size is compared with the buffer before a pixel is
  // read, since reading on would run past its end.
  short_buffer.pixels.resize(100);
  EXPECT_EQ(ocr_page(engine, short_buffer).error(), "OCR page bitmap has invalid dimensions");
  RenderedPage overflowing = blank.page();
  // Width times height times 4 does not fit in 64 bits here, so the check has to notice the
  // overflow and not compare a wrapped product with the buffer.
  overflowing.width = 0xFFFFFFFFu;
  overflowing.height = 0xFFFFFFFFu;
  EXPECT_EQ(ocr_page(engine, overflowing).error(), "OCR page bitmap has invalid dimensions");

  // A page without ink is a success with empty text, whereas a region without a line, at the end
  // of this test, is an error.
  auto empty_page = ocr_page(engine, blank.page());
  ASSERT_TRUE(empty_page) << empty_page.error();
  EXPECT_EQ(empty_page->text, "");
  EXPECT_EQ(empty_page->source_type, TextSourceType::ocr);
  EXPECT_EQ(empty_page->width, 400.0f);

  EXPECT_EQ(ocr_region(engine, short_buffer, BBox{0, 0, 1, 1}).error(), "OCR region crop is too small");
  Canvas small(100, 100);
  // Even after widening, 0.492 to 0.508 of 100 pixels touches just two columns and two rows.
  EXPECT_EQ(ocr_region(engine, small.page(), BBox{0.5, 0.5, 0.0, 0.0}).error(), "OCR region crop is too small");
  // A region crop 31 pixels high (rows 292 to 322) finds no line.
  Canvas page(1000, 1000);
  // The bar lies fully inside the crop, so the missing line comes from the crop's height of 31
  // rows, under the segmentation's least height, and not from missing ink.
  page.fill(100, 300, 900, 310);
  EXPECT_EQ(ocr_region(engine, page.page(), BBox{0.1, 0.3005, 0.8, 0.014}).error(), "OCR region produced no text");
}

// --- recognisers on tiny generated models -------------------------------------------------------

class TinyRecognizer : public ::testing::Test {
 protected:
  // A model answering 4 time steps over `classes` classes: b, blank, b, c.
  fs::path write_model(const std::string& name, long long classes, bool dynamic_classes, bool two_dims = false) {
    testing::FixedOutputModel m;
    std::vector<float> values(static_cast<std::size_t>(4 * classes), 0.0f);
    // With a dictionary of a, b, c these classes read as "bbc", since the blank in the second step
    // keeps the two b's apart. The highest class is 3, so `classes` has to be at least 4.
    const std::size_t winners[4] = {2, 0, 2, 3};
    for (std::size_t t = 0; t < 4; ++t) values[t * classes + winners[t]] = 0.8f;
    m.values = values;
    // The flat form puts the same values into two dimensions: 10 classes give [1, 40], which has
    // no axis for the classes.
    m.output_shape = two_dims ? std::vector<long long>{1, 4 * classes} : std::vector<long long>{1, 4, classes};
    if (dynamic_classes) m.declared_output_shape = {1, 4, -1};
    const fs::path path = dir_ / name;
    // An empty path tells the test that the model could not be made, and the tests skip on it
    // instead of failing.
    if (!testing::write_fixed_output_model(path, m)) return {};
    return path;
  }
  // The file name is fixed, so a second call replaces the first dictionary. A test that needs two
  // has to load the first recogniser before it writes the second.
  fs::path write_dictionary(const std::string& text) {
    const fs::path path = dir_ / "dict.txt";
    testing::write_text(path, text);
    return path;
  }
  // The image is plain white. Its content does not matter, because the generated model gives the
  // same output for whatever it is fed.
  Canvas line_{200, 48};
  TempDir dir_;
};

TEST_F(TinyRecognizer, DictionaryPaddingFollowsTheDeclaredClassCount) {
  const auto fixed = write_model("fixed.onnx", 6, false);
  const auto dynamic = write_model("dynamic.onnx", 6, true);
  if (fixed.empty() || dynamic.empty()) GTEST_SKIP() << "python3-onnx is not available";
  const auto dict = write_dictionary("a\nb\nc\n");  // 3 entries against 6 classes

  auto padded = load_ocr_recognizer(fixed, dict);
  ASSERT_TRUE(padded) << padded.error();
  // Six classes less the blank make five entries, so two spaces follow the three letters. The
  // model that declares its class count as -1 gives the same output but leaves the dictionary at
  // three.
  EXPECT_EQ(padded->dictionary, (std::vector<std::string>{"a", "b", "c", " ", " "}));
  EXPECT_EQ(padded->input_name, "x");
  EXPECT_EQ(padded->output_name, "y");
  auto kept = load_ocr_recognizer(dynamic, dict);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->dictionary.size(), 3u);

  auto line = recognize_text_line(*padded, line_.pixels.data(), line_.width, line_.height, {0, 0, 200, 48});
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(line->text, "bbc");
  EXPECT_FLOAT_EQ(line->confidence, 0.8f);
  EXPECT_EQ(line->box, (LineBox{0, 0, 200, 48}));
}

TEST_F(TinyRecognizer, LoadAndRecognitionErrors) {
  const auto model = write_model("m.onnx", 6, false);
  const auto flat = write_model("flat.onnx", 10, false, true);
  if (model.empty() || flat.empty()) GTEST_SKIP() << "python3-onnx is not available";
  const auto dict = write_dictionary("a\nb\n");

  auto missing_dict = load_ocr_recognizer(model, dir_ / "absent.txt");
  ASSERT_FALSE(missing_dict);
  EXPECT_EQ(missing_dict.error(), "read OCR character dictionary: No such file or directory");
  // The byte e9 opens a multi-byte sequence in UTF-8 and a newline cannot continue it, so the file
  // is readable but not valid text.
  testing::write_text(dir_ / "latin1.txt", "caf\xe9\n");
  EXPECT_EQ(load_ocr_recognizer(model, dir_ / "latin1.txt").error(),
            "read OCR character dictionary: stream did not contain valid UTF-8");
  testing::write_text(dir_ / "garbage.onnx", "not a model");
  auto garbage = load_ocr_recognizer(dir_ / "garbage.onnx", dict);
  ASSERT_FALSE(garbage);
  // Only the start of the message is compared, as the rest is the runtime's own wording.
  EXPECT_EQ(garbage.error().rfind("load OCR recognition model: ", 0), 0u) << garbage.error();

  // Loading accepts the two-dimensional model; its shape is refused when a line is recognised and
  // the output is there to look at.
  auto two_dims = load_ocr_recognizer(flat, dict);
  ASSERT_TRUE(two_dims) << two_dims.error();
  auto shaped = recognize_text_line(*two_dims, line_.pixels.data(), line_.width, line_.height, {0, 0, 200, 48});
  ASSERT_FALSE(shaped);
  EXPECT_EQ(shaped.error(), "unexpected OCR output shape: [1, 40]");

  EXPECT_EQ(load_ocr_engine_from(dir_.path()).error().rfind("read OCR character dictionary: ", 0), 0u);
  // Points the model search at a folder that does not exist; the setting lasts until `env` goes
  // out of scope at the end of the test.
  ScopedEnv env("PAPYREL_OCR_MODEL_DIR", (dir_ / "nowhere").string());
  auto none = load_ocr_engine();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "portable OCR models not found; run scripts/download_ocr_models.sh");
}

// Linux lists one entry per live thread in this directory, the calling thread included, so the
// tests compare two counts and do not rely on the number itself.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A session given a thread budget starts only the threads beyond the caller's own, so that one
// thread really means one core; the pool's threads end with the session.
TEST_F(TinyRecognizer, SessionsKeepToTheirThreadBudget) {
  const auto model = write_model("m.onnx", 6, false);
  if (model.empty()) GTEST_SKIP() << "python3-onnx is not available";
  const auto dict = write_dictionary("a\nb\nc\n");
  // The runtime's process-wide environment, made on first use, may keep threads of its own.
  ASSERT_TRUE(load_ocr_recognizer(model, dict, 1));
  struct Case {
    int threads;
    std::size_t started;
  };
  for (const Case c : {Case{1, 0}, Case{3, 2}}) {
    SCOPED_TRACE(c.threads);
    // Counted after the first load above, so that threads the runtime keeps for the whole process
    // are in both counts and cancel out.
    const std::size_t before = process_threads();
    {
      auto recognizer = load_ocr_recognizer(model, dict, c.threads);
      ASSERT_TRUE(recognizer) << recognizer.error();
      auto line = recognize_text_line(*recognizer, line_.pixels.data(), line_.width, line_.height, {0, 0, 200, 48});
      ASSERT_TRUE(line) << line.error();
      EXPECT_EQ(line->text, "bbc");
      // Taken while the recogniser is still alive. It goes out of scope at the end of the inner
      // block, and the count after the block shows that its threads went with it: 0 more for a
      // budget of 1, 2 more for a budget of 3.
      EXPECT_EQ(process_threads(), before + c.started);
    }
    EXPECT_EQ(process_threads(), before);
  }
}

// The lines of one image are read by several workers calling the one session at once, each on its
// own thread: the readings are those of one worker, in the same order; the helpers end with the
// call and the session starts no threads of its own.
TEST_F(TinyRecognizer, LineWorkersReadTheLinesOfAnImageTogether) {
  const auto model = write_model("ch_PP-OCRv4_rec_infer.onnx", 6, false);
  if (model.empty()) GTEST_SKIP() << "python3-onnx is not available";
  // The engine looks for two models and two dictionaries by fixed names. Giving both sides the
  // same content makes it share one recogniser, which the test needs, as its workers are to meet
  // in a single session.
  fs::copy_file(model, dir_ / "en_PP-OCRv4_rec_infer.onnx");
  testing::write_text(dir_ / "ppocr_keys_v1.txt", "a\nb\nc\n");
  testing::write_text(dir_ / "en_dict.txt", "a\nb\nc\n");
  auto engine = load_ocr_engine_from(dir_.path(), 1);
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_TRUE((*engine)->same_recognizer);

  // Twelve lines of letter-sized strokes down a page.
  Canvas page(600, 800);
  // The strokes are 10 columns wide and 3 apart, far under the 40 blank columns that would split a
  // band of 20 rows, so each row of strokes is one line. The 30 blank rows between them keep the
  // twelve lines separate.
  for (std::uint32_t k = 0; k < 12; ++k)
    for (std::uint32_t x = 40; x + 10 <= 560; x += 13) page.fill(x, 40 + 50 * k, x + 10, 60 + 50 * k);

  (*engine)->line_workers = 1;
  auto alone = read_image_lines(**engine, page.pixels.data(), page.width, page.height);
  ASSERT_TRUE(alone) << alone.error();
  ASSERT_EQ(alone->size(), 12u);

  // Counted after the run with one worker, so the second count can differ only by threads that the
  // run with three workers leaves behind.
  const std::size_t before = process_threads();
  (*engine)->line_workers = 3;
  auto together = read_image_lines(**engine, page.pixels.data(), page.width, page.height);
  ASSERT_TRUE(together) << together.error();
  ASSERT_EQ(together->size(), alone->size());
  for (std::size_t i = 0; i < alone->size(); ++i) {
    // The boxes are what shows the order: the generated model reads the same text from every line,
    // so two swapped lines would go unnoticed in the texts.
    EXPECT_EQ((*together)[i].box, (*alone)[i].box);
    EXPECT_EQ((*together)[i].text, (*alone)[i].text);
  }
  EXPECT_EQ(process_threads(), before);

  // The workers stop at their next line once the job is abandoned.
  auto abort = std::make_shared<PdfJobAbort>();
  ScopedPdfJobAbort scope(abort);
  // The request comes before the call, so the outcome does not depend on timing. The whole call
  // then fails with the abandon message and hands back no partial list.
  abort->request();
  auto stopped = read_image_lines(**engine, page.pixels.data(), page.width, page.height);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kOcrJobAbandoned);
}

TEST(LineWorkers, OnePerCoreWithAFewLinesEachUnlessTheEngineSays) {
  OcrEngine engine;
  EXPECT_EQ(ocr_line_worker_count(engine, 0), 1u);
  // Seven lines are too few for two workers with four lines each, and an image without lines still
  // counts as one worker, not none.
  EXPECT_EQ(ocr_line_worker_count(engine, 7), 1u);
  cpu_set_t set;
  CPU_ZERO(&set);
  // Asks for the cores this process may run on, not those the machine has, so the expected number
  // also holds where the process is pinned to a few of them.
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const auto cores = static_cast<std::size_t>(CPU_COUNT(&set));
  EXPECT_EQ(ocr_line_worker_count(engine, 1000), std::min(cores, kMaxOcrLineWorkers));
  engine.line_workers = 4;
  EXPECT_EQ(ocr_line_worker_count(engine, 8), 2u);  // a title band: two workers of four lines
  // By lines alone 100 would allow 25 workers; the engine's own setting of 4 caps that. With 8
  // lines the lines are the tighter limit, so the setting is an upper bound and not a fixed
  // number.
  EXPECT_EQ(ocr_line_worker_count(engine, 100), 4u);
}

TEST_F(TinyRecognizer, PoisonedRecognizerLeavesTheOtherReading) {
  const auto model = write_model("m.onnx", 6, false);
  if (model.empty()) GTEST_SKIP() << "python3-onnx is not available";
  auto zh = load_ocr_recognizer(model, write_dictionary("a\nb\nc\n"));
  ASSERT_TRUE(zh) << zh.error();
  OcrEngine engine;
  engine.zh = *zh;
  // The same model with capital letters: "BBC" can come only from the English side and "bbc" only
  // from the Chinese one, so the text tells which reading was used. The first recogniser is
  // already loaded when this call overwrites the dictionary file.
  auto en = load_ocr_recognizer(model, write_dictionary("A\nB\nC\n"));
  ASSERT_TRUE(en) << en.error();
  engine.en = *en;
  const LineBox box{0, 0, 200, 48};

  auto both = recognize_line_best(engine, line_.pixels.data(), line_.width, line_.height, box);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->text, "BBC");  // equal confidences: English

  // Sets the mark by hand. A direct call on the marked recogniser is an error, while the choice
  // between the two treats that side as absent and returns the other reading.
  engine.zh.slot->poisoned = true;
  EXPECT_EQ(recognize_text_line(engine.zh, line_.pixels.data(), line_.width, line_.height, box).error(),
            "OCR session lock poisoned");
  auto only_en = recognize_line_best(engine, line_.pixels.data(), line_.width, line_.height, box);
  ASSERT_TRUE(only_en);
  EXPECT_EQ(only_en->text, "BBC");

  engine.zh.slot->poisoned = false;
  engine.en.slot->poisoned = true;
  EXPECT_EQ(recognize_line_best(engine, line_.pixels.data(), line_.width, line_.height, box)->text, "bbc");
  // With both sides marked there is no reading left to fall back on, so the call has to report an
  // error instead of an empty line.
  engine.zh.slot->poisoned = true;
  EXPECT_FALSE(recognize_line_best(engine, line_.pixels.data(), line_.width, line_.height, box));
}

// --- the real model -----------------------------------------------------------------------------

std::optional<Canvas> read_png(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // The format is set between the two libpng calls: the first has filled in the size from the
  // header, and the second converts the pixels to this layout, whatever the file holds. It has to
  // be RGBA to match the four bytes per pixel of the canvas.
  image.format = PNG_FORMAT_RGBA;
  Canvas canvas(image.width, image.height);
  // A row stride of 0 means rows packed without padding, which is how the canvas stores them.
  if (!png_image_finish_read(&image, nullptr, canvas.pixels.data(), 0, nullptr)) return std::nullopt;
  return canvas;
}

TEST(RealOcrModel, EnginesShareOneSessionAndReadTheTitleLineCrop) {
  if (!have_ocr_models()) GTEST_SKIP() << "OCR models are not in the build's resources";
  const fs::path crop_dir = testing::testdata_dir() / "rvignettes-jss" / "ocr-lines";
  auto engine = load_ocr_engine_from(ocr_model_dir());
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_TRUE((*engine)->same_recognizer);
  // Compares the slot pointers: both sides use the very same session, so a line need not be run
  // through the model twice.
  EXPECT_EQ((*engine)->zh.slot, (*engine)->en.slot);
  ASSERT_EQ((*engine)->zh.dictionary.size(), 6624u);  // 6623 lines and the space class
  EXPECT_EQ((*engine)->zh.dictionary.back(), " ");

  // The skip stands after the checks on the engine, so those still run where the line images are
  // absent.
  if (!fs::exists(crop_dir)) GTEST_SKIP() << "shared test data (ocr-lines) not present";
  for (const auto& entry : fs::directory_iterator(crop_dir)) {
    if (entry.path().extension() != ".png") continue;
    SCOPED_TRACE(entry.path().filename().string());
    auto image = read_png(entry.path());
    ASSERT_TRUE(image);
    // The expected text lies beside the image: x.png belongs to x.gt.txt. The extension is
    // replaced on a copy of the path, and trimming takes off the line end of the text file.
    auto expected = utils::trim(testing::read_text(fs::path(entry.path()).replace_extension(".gt.txt")));
    auto lines = read_image_lines(**engine, image->pixels.data(), image->width, image->height);
    ASSERT_TRUE(lines) << lines.error();
    // Each image holds one title line, so a second box would mean that the segmentation split it
    // at a word gap.
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ((*lines)[0].text, expected);
    EXPECT_GT((*lines)[0].confidence, 0.9f);
    // The one-session engine reads exactly what the two-recogniser choice reads.
    auto en = recognize_text_line((*engine)->en, image->pixels.data(), image->width, image->height, (*lines)[0].box);
    // Both sides are given the box found above, so that they read the same pixels as the engine
    // did and a difference could come only from the choice.
    auto zh = recognize_text_line((*engine)->zh, image->pixels.data(), image->width, image->height, (*lines)[0].box);
    ASSERT_TRUE(en && zh);
    EXPECT_EQ(choose_line_reading(*zh, *en).text, (*lines)[0].text);
  }
}

}  // namespace
}  // namespace papyrel::pdf
