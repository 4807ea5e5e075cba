/*
 * Checks how positioned lines are put into reading order and then joined into blocks. The inputs
 * are built by hand with boxes in page fractions, y growing downwards, and are given out of order
 * where sorting is under test. order_lines_for_reading sorts the vector in place, while
 * group_lines_into_blocks takes lines already in reading order and only decides where one block
 * ends and the next begins.
 */
#include <gtest/gtest.h>

#include "pdf/reading_order.h"

namespace papyrel::pdf {
namespace {

StructuredLine at(const std::string& text, double x, double y, double w, double h = 0.012) {
  StructuredLine l;
  l.raw_text = l.normalized_text = text;
  l.bbox = BBox{x, y, w, h};
  return l;
}

// Leaves bbox unset, which stands for a line whose position is not known.
StructuredLine unboxed(const std::string& text) {
  StructuredLine l;
  l.raw_text = l.normalized_text = text;
  return l;
}

std::vector<std::string> texts(const std::vector<StructuredLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.normalized_text);
  return out;
}

TEST(OrderLinesForReading, TwoColumnsBetweenSpanningLines) {
  // "Title" and "Wide" span both columns and cut the page into bands. Inside a band the left
  // column is read down before the right one, hence L1, L2, R1, R2 between them. "Above" comes
  // first by its y of 0.02, and the line without a box goes last.
  std::vector<StructuredLine> lines = {
      at("R1", 0.52, 0.20, 0.40), at("L1", 0.08, 0.20, 0.40), at("Title", 0.10, 0.05, 0.80),
      at("R2", 0.52, 0.22, 0.40), at("L2", 0.08, 0.22, 0.40), at("Wide", 0.30, 0.50, 0.40),
      at("L3", 0.08, 0.60, 0.40), at("R3", 0.52, 0.60, 0.40), at("Above", 0.08, 0.02, 0.40),
      unboxed("NoBox"),
  };
  order_lines_for_reading(lines);
  EXPECT_EQ(texts(lines),
            (std::vector<std::string>{"Above", "Title", "L1", "L2", "R1", "R2", "Wide", "L3", "R3", "NoBox"}));
}

TEST(OrderLinesForReading, OneColumnLineOnlyKeepsPositionSort) {
  // The left side holds a single line, so the columns are not read one after the other. L1 and R1
  // share y = 0.20 and are ordered by x; R2 follows at 0.22.
  std::vector<StructuredLine> lines = {at("R1", 0.52, 0.20, 0.40), at("L1", 0.08, 0.20, 0.40),
                                       at("R2", 0.52, 0.22, 0.40)};
  order_lines_for_reading(lines);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"L1", "R1", "R2"}));
}

TEST(OrderLinesForReading, UnboxedLinesKeepTheirOrder) {
  std::vector<StructuredLine> lines = {unboxed("b"), unboxed("a"), unboxed("c")};
  order_lines_for_reading(lines);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(OrderLinesForReading, SpanningRules) {
  // x = 0.30, right = 0.70 spans; x = 0.35 with width 0.5 does not (it would be read as a column line).
  std::vector<StructuredLine> lines = {
      at("L1", 0.08, 0.10, 0.30), at("L2", 0.08, 0.12, 0.30), at("R1", 0.55, 0.10, 0.30),
      at("R2", 0.55, 0.12, 0.30), at("Spans", 0.30, 0.11, 0.40),
  };
  // The spanning line at y = 0.11 falls between the rows at 0.10 and 0.12, so each row is read out
  // on its own side of it instead of L1 being followed by L2.
  order_lines_for_reading(lines);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"L1", "R1", "Spans", "L2", "R2"}));
}

TEST(GroupLinesIntoBlocks, BreaksOnGapColumnAndIndent) {
  std::vector<StructuredLine> lines = {
      at("one line of text", 0.10, 0.100, 0.3, 0.010),
      at("continues here.", 0.10, 0.116, 0.3, 0.010),  // gap 0.006, below the threshold 0.0065
      at("Indented after a full stop", 0.13, 0.130, 0.3, 0.010),  // indent > 0.018 after "."
      at("next, then", 0.10, 0.142, 0.3, 0.010),
      at("indent after comma", 0.13, 0.154, 0.3, 0.010),     // no break after ","
      at("far below", 0.10, 0.300, 0.3, 0.010),              // gap break
      at("right side", 0.60, 0.312, 0.3, 0.010),             // column change
      unboxed("no box joins"),
  };
  // "right side" starts only 0.002 below the line before it, so the jump in x from 0.10 to 0.60 is
  // what parts it. The line without a box cannot be measured against its neighbour and joins the
  // block that is open.
  const auto blocks = group_lines_into_blocks(std::move(lines), TextSourceType::native);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].normalized_text, "one line of text continues here.");
  EXPECT_EQ(blocks[1].normalized_text, "Indented after a full stop next, then indent after comma");
  EXPECT_EQ(blocks[2].normalized_text, "far below");
  EXPECT_EQ(blocks[3].normalized_text, "right side no box joins");
  EXPECT_TRUE(group_lines_into_blocks({}, TextSourceType::native).empty());
}

TEST(GroupLinesIntoBlocks, IndentAfterColonBreaks) {
  // The vertical gap is 0.113 - 0.112 = 0.001, too small to break a block, so the split comes from
  // the indent of 0.03 after the colon.
  std::vector<StructuredLine> lines = {at("as follows:", 0.10, 0.100, 0.3), at("item", 0.13, 0.113, 0.3)};
  EXPECT_EQ(group_lines_into_blocks(std::move(lines), TextSourceType::native).size(), 2u);
}

}  // namespace
}  // namespace papyrel::pdf

namespace papyrel::pdf {
namespace {

TEST(OrderLinesForReading, CentredTitleLineAboveTwoColumnsStaysWithTheTitle) {
  std::vector<StructuredLine> lines = {
      at("A long title first line that spans", 0.12, 0.10, 0.76),
      at("second line", 0.42, 0.13, 0.16),  // centred, bridging the gutter
      at("Left Author", 0.10, 0.18, 0.20),  at("Left Affiliation", 0.10, 0.20, 0.30),
      at("Right Author", 0.55, 0.18, 0.20), at("Right Affiliation", 0.55, 0.20, 0.30),
  };
  // "second line" runs from 0.42 to 0.58, between the left lines that end by 0.40 and the right
  // ones that start at 0.55. Taken for a column line it could be read after the left or right
  // authors, away from its title.
  order_lines_for_reading(lines);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"A long title first line that spans", "second line", "Left Author",
                                                    "Left Affiliation", "Right Author", "Right Affiliation"}));
}

}  // namespace
}  // namespace papyrel::pdf
