// Columns and lines of page images without a layout model, on synthetic pages whose "text" is
// rows of letter-sized blocks: two columns whose line pitches drift apart, full-width pieces
// between column sections, what must not be taken for a gutter, lines set so tight that their
// bands touch, and pictures, page tabs and rules beside text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pdf/ocr/line_ocr.h"
#include "pdf/ocr/text_regions.h"

namespace papyrel::pdf {
namespace {

constexpr std::uint32_t kLetter = 10;   // letter width
constexpr std::uint32_t kSpacing = 3;   // between letters
constexpr std::uint32_t kWordGap = 12;  // between words
constexpr std::uint32_t kLineInk = 20;  // ink height of a line

struct Page {
  std::uint32_t width, height;
  std::vector<std::uint8_t> pixels;
  Page(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4, 255) {}
  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1 && y < height; ++y)
      for (std::uint32_t x = x0; x < x1 && x < width; ++x)
        for (int c = 0; c < 3; ++c) pixels[(static_cast<std::size_t>(y) * width + x) * 4 + c] = 0;
  }
  // A line of words of five letters from x0 to at most x1, its ink from `top` down `ink` rows;
  // returns where its ink ends.
  std::uint32_t text_line(std::uint32_t x0, std::uint32_t x1, std::uint32_t top, std::uint32_t ink = kLineInk) {
    std::uint32_t x = x0, end = x0;
    while (x + kLetter <= x1) {
      for (int k = 0; k < 5 && x + kLetter <= x1; ++k) {
        fill(x, top, x + kLetter, top + ink);
        end = x + kLetter;
        x += kLetter + kSpacing;
      }
      x += kWordGap - kSpacing;
    }
    return end;
  }
  std::vector<LineBox> reading_order() const { return segment_lines_in_reading_order(pixels.data(), width, height); }
  std::vector<LineBox> page_wide_bands() const { return segment_text_lines(pixels.data(), width, height); }
  InkMap ink() const { return make_ink_map(pixels.data(), width, height); }
};

std::uint32_t centre_x(const LineBox& b) { return (b.x0 + b.x1) / 2; }
std::uint32_t centre_y(const LineBox& b) { return (b.y0 + b.y1) / 2; }

// Each box holds one line (ink height plus its margin of a fifth on either side) and lies inside
// [x0, x1); the boxes run down the page.
void expect_column(const std::vector<LineBox>& boxes, std::size_t from, std::size_t count, std::uint32_t x0,
                   std::uint32_t x1) {
  ASSERT_LE(from + count, boxes.size());
  for (std::size_t i = from; i < from + count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(centre_x(boxes[i]), x0);
    EXPECT_LT(centre_x(boxes[i]), x1);
    EXPECT_LE(boxes[i].y1 - boxes[i].y0, kLineInk + 2 * (kLineInk / 5));
    if (i > from) {
      EXPECT_GT(boxes[i].y0, boxes[i - 1].y0);
    }
  }
}

TEST(TextColumns, TwoColumnsWithDriftingPitchAreReadColumnByColumn) {
  Page page(1200, 1500);
  page.text_line(100, 1100, 80);  // a full-width title
  for (std::uint32_t k = 0; k < 36; ++k) page.text_line(100, 560, 160 + 30 * k);
  for (std::uint32_t k = 0; k < 32; ++k) page.text_line(640, 1100, 170 + 34 * k);
  page.text_line(100, 1100, 1300);  // a full-width footnote under both columns

  // Read across the page, the rows of the two columns run into each other: bands several lines
  // high, which the recogniser cannot read.
  const auto bands = page.page_wide_bands();
  EXPECT_TRUE(std::any_of(bands.begin(), bands.end(), [](const LineBox& b) { return b.y1 - b.y0 > 3 * kLineInk; }));

  const TextScale scale = measure_text_scale(page.ink());
  EXPECT_EQ(scale.line_height, kLineInk);
  EXPECT_EQ(scale.line_gap, 10u);
  const auto boxes = page.reading_order();
  ASSERT_EQ(boxes.size(), 1u + 36u + 32u + 1u);
  expect_column(boxes, 0, 1, 0, 1200);
  expect_column(boxes, 1, 36, 0, 600);
  expect_column(boxes, 37, 32, 600, 1200);
  EXPECT_GT(boxes.back().y0, 1250u);
}

TEST(TextColumns, FullWidthPieceBetweenColumnSectionsKeepsItsPlace) {
  Page page(1200, 1500);
  for (std::uint32_t k = 0; k < 12; ++k) page.text_line(100, 560, 100 + 36 * k);
  for (std::uint32_t k = 0; k < 11; ++k) page.text_line(640, 1100, 110 + 40 * k);
  page.text_line(100, 1100, 600);  // a full-width caption
  page.text_line(100, 1100, 636);
  for (std::uint32_t k = 0; k < 14; ++k) page.text_line(100, 560, 720 + 36 * k);
  for (std::uint32_t k = 0; k < 12; ++k) page.text_line(640, 1100, 730 + 40 * k);

  const auto boxes = page.reading_order();
  ASSERT_EQ(boxes.size(), 12u + 11u + 2u + 14u + 12u);
  expect_column(boxes, 0, 12, 0, 600);
  expect_column(boxes, 12, 11, 600, 1200);
  expect_column(boxes, 23, 2, 0, 1200);
  EXPECT_LT(boxes[23].x0, 120u);
  EXPECT_GT(boxes[23].x1, 1080u);
  expect_column(boxes, 25, 14, 0, 600);
  expect_column(boxes, 39, 12, 600, 1200);
}

TEST(TextColumns, NarrowGapsAndLabelColumnsAreNoGutters) {
  struct Case {
    const char* name;
    std::uint32_t label_right;  // text of each line: [100, label_right), then a gap of `gap`
    std::uint32_t gap;
  };
  for (const Case c : {Case{"aligned word gaps narrower than a gutter", 600, kLineInk},
                       Case{"a list's labels beside their items", 130, 2 * kLineInk}}) {
    SCOPED_TRACE(c.name);
    Page page(1200, 800);
    for (std::uint32_t k = 0; k < 16; ++k) {
      const std::uint32_t end = page.text_line(100, c.label_right, 100 + 36 * k);
      page.text_line(end + c.gap, 1100, 100 + 36 * k);
    }
    const auto columns = find_text_columns(page.ink(), measure_text_scale(page.ink()));
    EXPECT_EQ(columns.size(), 1u);
    // Line by line, each label before its item.
    const auto boxes = page.reading_order();
    ASSERT_GE(boxes.size(), 16u);
    for (std::size_t i = 1; i < boxes.size(); ++i) EXPECT_GE(boxes[i].y0, boxes[i - 1].y0);
  }
}

TEST(TextColumns, LinesSetTightAreSplitAtTheirThinnestRow) {
  Page page(1000, 900);
  for (std::uint32_t k = 0; k < 10; ++k) page.text_line(100, 900, 100 + 36 * k);
  // Two lines of small type one white row apart (page-wide bands bridge two), and a line of large
  // type two and a half lines high.
  page.text_line(100, 900, 500, 16);
  page.text_line(100, 900, 517, 16);
  page.text_line(100, 700, 600, 50);

  const auto boxes = page.reading_order();
  ASSERT_EQ(boxes.size(), 13u);
  EXPECT_LT(boxes[10].y1, boxes[11].y1);
  EXPECT_LE(boxes[10].y1 - boxes[10].y0, 16u + 2u * 4u);
  EXPECT_LE(boxes[11].y1 - boxes[11].y0, 16u + 2u * 4u);
  EXPECT_GE(boxes[12].y1 - boxes[12].y0, 50u);  // the large line stays whole
  const auto bands = page.page_wide_bands();
  EXPECT_EQ(bands.size(), 12u);  // the tight pair is one band there
}

TEST(TextColumns, PicturesTabsAndRulesDoNotJoinTheLinesBesideThem) {
  Page page(1200, 1400);
  for (std::uint32_t k = 0; k < 12; ++k) page.text_line(100, 560, 100 + 36 * k);
  for (std::uint32_t k = 0; k < 12; ++k) page.text_line(640, 1100, 110 + 40 * k);
  page.fill(599, 80, 601, 600);  // a rule between the columns
  page.fill(100, 122, 560, 124);  // a rule just under the first line of the left column
  // Lines beside a dark page tab only 10 pixels away.
  for (std::uint32_t k = 0; k < 8; ++k) page.text_line(100, 1000, 800 + 36 * k);
  page.fill(1010, 780, 1200, 1100);

  InkMap ink = page.ink();
  const std::uint32_t line_height = measure_text_scale(ink).line_height;
  EXPECT_EQ(line_height, kLineInk);
  erase_solid_regions(ink, line_height);
  erase_rules(ink, line_height);
  EXPECT_FALSE(ink.at(1100, 900));  // the tab
  EXPECT_FALSE(ink.at(600, 300));   // the column rule
  EXPECT_FALSE(ink.at(300, 123));   // the rule under the line
  EXPECT_TRUE(ink.at(105, 110));    // a letter of the line above it

  const auto boxes = page.reading_order();
  ASSERT_EQ(boxes.size(), 12u + 12u + 8u);
  expect_column(boxes, 0, 12, 0, 600);
  expect_column(boxes, 12, 12, 600, 1200);
  expect_column(boxes, 24, 8, 0, 1200);
  for (std::size_t i = 24; i < boxes.size(); ++i) EXPECT_LT(boxes[i].x1, 1010u);
}

// A centred title of large type over three author columns: the white between the author columns
// may run through a word gap of the title's first line, or start beside a short last title line.
// Either way the title's lines come first and whole, then the authors column by column.
TEST(TextColumns, TitleLinesOverAuthorColumnsStayWholeAndFirst) {
  struct Case {
    const char* name;
    std::uint32_t first_gap;  // where a 30-pixel word gap of the first title line starts, 0 for none
    std::uint32_t second_x0, second_x1;
  };
  for (const Case c : {Case{"a word gap of the first line over the first gutter", 380, 450, 720},
                       Case{"a short second line right of the first gutter", 0, 470, 900}}) {
    SCOPED_TRACE(c.name);
    Page page(1200, 900);
    // Letters of large type: twice the body's height, words apart by 16 pixels.
    auto large_words = [&page](std::uint32_t x0, std::uint32_t x1, std::uint32_t top) {
      for (std::uint32_t x = x0; x + 20 <= x1; x += 26) page.fill(x, top, x + 20, top + 2 * kLineInk);
    };
    // The first part of the first line ends exactly where the gap starts.
    if (c.first_gap != 0) {
      large_words(c.first_gap - 20 - 26 * 10, c.first_gap, 100);
      large_words(100, c.first_gap - 20 - 26 * 10 - 16, 100);
      large_words(c.first_gap + 30, 1100, 100);
    } else {
      large_words(100, 1100, 100);
    }
    large_words(c.second_x0, c.second_x1, 150);
    for (std::uint32_t col = 0; col < 3; ++col)
      for (std::uint32_t k = 0; k < 3; ++k) page.text_line(100 + 360 * col, 380 + 360 * col, 230 + 30 * k);
    for (std::uint32_t k = 0; k < 10; ++k) page.text_line(100, 1100, 400 + 30 * k);

    const auto boxes = page.reading_order();
    ASSERT_EQ(boxes.size(), 2u + 9u + 10u);
    EXPECT_LT(boxes[0].x0, 110u);
    EXPECT_GT(boxes[0].x1, 1050u);
    EXPECT_LT(boxes[0].y1, 150u);
    EXPECT_EQ(centre_y(boxes[1]), 150u + kLineInk);
    EXPECT_LT(boxes[1].x0, c.second_x0);
    EXPECT_GT(boxes[1].x1, c.second_x1 - 30);
    for (std::uint32_t col = 0; col < 3; ++col) expect_column(boxes, 2 + 3 * col, 3, 100 + 360 * col, 380 + 360 * col);
    expect_column(boxes, 11, 10, 0, 1200);
  }
}

// A line of large type whose ascenders alone fill its top rows is one line, not a sliver of
// strokes above a line.
TEST(TextColumns, AscendersOfALargeLineAreNotSplitOff) {
  Page page(1000, 700);
  for (std::uint32_t k = 0; k < 10; ++k) page.text_line(100, 900, 100 + 36 * k);
  for (std::uint32_t x = 100; x < 880; x += 80) page.fill(x, 500, x + 2, 509);  // ascender strokes
  page.text_line(100, 880, 509, 2 * kLineInk);                                   // the line's body
  const auto boxes = page.reading_order();
  ASSERT_EQ(boxes.size(), 11u);
  EXPECT_LE(boxes[10].y0, 500u);
  EXPECT_GE(boxes[10].y1, 509u + 2 * kLineInk);
}

TEST(TextColumns, EmptyAndTinyImages) {
  Page blank(400, 400);
  EXPECT_EQ(measure_text_scale(blank.ink()).line_height, 0u);
  EXPECT_TRUE(find_text_columns(blank.ink(), {}).empty());
  EXPECT_TRUE(blank.reading_order().empty());
  Page low(400, 31);
  low.text_line(10, 390, 5);
  EXPECT_TRUE(low.reading_order().empty());
  // One line: one block, one box, whatever the line height says.
  Page one(400, 100);
  one.text_line(20, 380, 40);
  EXPECT_EQ(one.reading_order().size(), 1u);
}

}  // namespace
}  // namespace papyrel::pdf
