// Layout-guided regrouping of a page with hand-made layout boxes, and the page rebuild after block
// replacement (reading order in one and two columns, page texts, quality and source type).
#include <gtest/gtest.h>

#include "pdf/layout_reconstruction.h"
#include "pdf/page_rebuild.h"
#include "pdf/text_assembly.h"
#include "pdf/text_quality.h"
#include "utils/text.h"

namespace papyrel::pdf {
namespace {

// Characters of one word run, left to right, 0.008 wide with 0.001 gaps.
std::vector<TextChar> run(std::string_view text, double x, double y, double height = 0.012) {
  std::vector<TextChar> out;
  std::size_t i = 0;
  // The loop ends because next_code_point moves i past each decoded character, so a multi-byte
  // character still gets a single box. Spaces get a box too: "Hello world" from x 0.1 is 11 boxes,
  // the last one starting at 0.19 and ending at 0.198.
  while (i < text.size()) {
    TextChar c;
    c.ch = utils::next_code_point(text, i);
    c.bbox = BBox{x, y, 0.008, height};
    c.font_name = "Times";
    c.font_size = 10.0f;
    out.push_back(c);
    x += 0.009;
  }
  return out;
}

std::vector<TextChar> concat(std::vector<std::vector<TextChar>> parts) {
  std::vector<TextChar> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

StructuredPage native_page(std::vector<TextChar> chars) {
  // Character and layout boxes are given as fractions of the page, so the 595 by 842 points (A4)
  // set here do not scale any coordinate in the tests.
  return page_from_text_chars(1, 595, 842, TextSourceType::native, std::move(chars));
}

// A page of lines without characters (as the plain engine or OCR makes them).
StructuredPage line_page(const std::vector<std::pair<std::string, std::optional<BBox>>>& lines,
                         TextSourceType source = TextSourceType::ocr) {
  // The lines carry boxes at most and no characters, so regrouping such a page has to assign whole
  // lines to regions, not single characters.
  std::vector<StructuredLine> out;
  for (const auto& [text, box] : lines) {
    StructuredLine l;
    l.raw_text = text;
    l.normalized_text = text;
    l.search_text = make_search_text(text);
    l.bbox = box;
    l.source_type = source;
    out.push_back(std::move(l));
  }
  return page_from_lines(1, 2200, 3111, source, std::move(out));
}

std::vector<std::string> roles(const StructuredPage& page) {
  std::vector<std::string> out;
  // A missing role becomes a visible word, so a loose block can be told apart in the expected
  // lists from a block whose role is an empty string.
  for (const auto& b : page.blocks) out.push_back(b.role ? *b.role : "<none>");
  return out;
}

std::vector<std::string> block_texts(const StructuredPage& page) {
  std::vector<std::string> out;
  for (const auto& b : page.blocks) out.push_back(b.normalized_text);
  return out;
}

LayoutBox box(const char* label, double x, double y, double w, double h) {
  LayoutBox b;
  // A null label leaves the optional label unset, which is how the tests make a region of unknown
  // kind.
  if (label != nullptr) b.label = label;
  b.x = x;
  b.y = y;
  b.width = w;
  b.height = h;
  return b;
}

// prose_lines takes only the first 60 characters, which cuts the sentence after the "i" of "in".
// At 0.009 a character such a line is 0.539 wide, so from x 0.12 it ends at 0.659.
const std::string kProse =
    "Results show that the proposed estimator reduces the error in every setting we studied here";

TEST(LayoutReconstruction, NoBoxesLeavesThePageAlone) {
  StructuredPage page = native_page(run("Hello world", 0.1, 0.1));
  // The regrouping changes the page in place, so text and score are copied before the call to have
  // something to compare with.
  const std::string text = page.text;
  const float score = page.quality_score;
  reconstruct_blocks_from_layout(page, {});
  EXPECT_EQ(page.text, text);
  EXPECT_EQ(page.quality_score, score);
  EXPECT_FALSE(page.blocks[0].role);
}

// The caption line has its centre at y 0.626, inside both the figure (y 0.3 to 0.7) and the
// caption box (y 0.6 to 0.65). The caption box has the smaller area, 0.035 against 0.32, so it
// takes the line. The axis label at y 0.35 lies in the figure alone and is dropped with it.
TEST(LayoutReconstruction, CaptionInsideFigureKeepsItsTextFigureTextGoes) {
  StructuredPage page = native_page(concat({run("Axis label inside the plot", 0.2, 0.35),
                                            run("Figure 1: Error by sample size", 0.2, 0.62),
                                            run("Body text below the figure", 0.1, 0.8)}));
  const std::vector<LayoutBox> boxes = {box("figure", 0.1, 0.3, 0.8, 0.4), box("figure_caption", 0.15, 0.6, 0.7, 0.05),
                                        box("plain_text", 0.05, 0.78, 0.9, 0.05)};
  reconstruct_blocks_from_layout(page, boxes);
  EXPECT_EQ(block_texts(page),
            (std::vector<std::string>{"Figure 1: Error by sample size", "Body text below the figure"}));
  EXPECT_EQ(roles(page), (std::vector<std::string>{"figure_caption", "plain_text"}));
  ASSERT_TRUE(page.blocks[0].bbox);
  EXPECT_DOUBLE_EQ(page.blocks[0].bbox->x, 0.15);  // the region, not the union of its lines
  EXPECT_DOUBLE_EQ(page.blocks[0].bbox->height, 0.05);
  EXPECT_EQ(page.text, "Figure 1: Error by sample size\n\nBody text below the figure");
  EXPECT_FALSE(page.chars.empty());  // characters survive, so the regrouping can run again
}

// Roles of the blocks that hold text ("<none>" for loose text).
std::vector<std::string> text_roles(const StructuredPage& page) {
  // Text regions that receive nothing stay on the page as empty blocks. Skipping them lets the
  // assignment tests name just the region that took the text, even when a competing box is left
  // empty.
  std::vector<std::string> out;
  for (const auto& b : page.blocks)
    if (!b.normalized_text.empty()) out.push_back(b.role ? *b.role : "<none>");
  return out;
}

TEST(LayoutReconstruction, CharacterAssignmentRules) {
  // The containment margin: a zero-width character whose centre x equals box.x - 0.006 is inside.
  const double box_x = 0.25 + 0.006;
  TextChar edge;
  edge.ch = U'x';
  // The position is computed from box_x instead of being written as 0.25, because in floating
  // point 0.25 + 0.006 - 0.006 need not give 0.25 back, and the first case depends on an exact
  // tie. With zero width the centre x is x itself.
  edge.bbox = BBox{box_x - 0.006, 0.5, 0.0, 0.012};
  struct Case {
    const char* name;
    std::vector<TextChar> chars;
    std::vector<LayoutBox> boxes;
    std::vector<std::string> roles;
  };
  // The second case moves the box by 1e-9, enough to put the centre outside the margin. In the
  // last two cases the character's centre is (0.504, 0.506), inside both boxes. First the areas
  // are 0.09 and 0.01, so size decides; then both boxes are 0.1 by 0.1, so the order in the list
  // decides.
  const std::vector<Case> cases = {
      {"centre at the margin is inside", {edge}, {box("title", box_x, 0.4, 0.2, 0.2)}, {"title"}},
      {"just beyond the margin it is loose", {edge}, {box("title", box_x + 1e-9, 0.4, 0.2, 0.2)}, {"<none>"}},
      {"the smaller containing box wins", run("x", 0.5, 0.5),
       {box("plain_text", 0.4, 0.4, 0.3, 0.3), box("figure_caption", 0.45, 0.45, 0.1, 0.1)}, {"figure_caption"}},
      {"equal areas: the earlier box wins", run("x", 0.5, 0.5),
       {box("title", 0.45, 0.45, 0.1, 0.1), box("figure_caption", 0.46, 0.46, 0.1, 0.1)}, {"title"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh page, since the regrouping rewrites the blocks of the page it is
    // given.
    StructuredPage page = native_page(c.chars);
    reconstruct_blocks_from_layout(page, c.boxes);
    EXPECT_EQ(text_roles(page), c.roles);
  }
}

TEST(LayoutReconstruction, OverlapShareDecidesWhenNoBoxContainsTheCentre) {
  // A large character over x 0.25..0.5 and y 0.375..0.625 (centre 0.375, 0.5).
  TextChar big;
  big.ch = U'W';
  // Position and size are sums of powers of two and so exact in floating point, which the tie
  // between equal shares below relies on.
  big.bbox = BBox{0.25, 0.375, 0.25, 0.25};
  struct Case {
    const char* name;
    std::vector<LayoutBox> boxes;
    std::vector<std::string> roles;
  };
  // Shares are of the character's own area. A box from x 0.38125 covers 0.11875 of the width 0.25,
  // or 47.5 %; one from 0.39 covers 0.11, or 44 %. The first box starts just far enough right that
  // even the 0.006 margin (down to 0.37525) misses the centre at 0.375. In the tie each box covers
  // 0.1171875 of the height 0.25, and the later one wins, the reverse of the rule for equal
  // containing boxes.
  const std::vector<Case> cases = {
      {"47.5 % overlap joins the box", {box("title", 0.38125, 0.0, 1.0 - 0.38125, 1.0)}, {"title"}},
      {"44 % overlap stays loose", {box("title", 0.39, 0.0, 1.0 - 0.39, 1.0)}, {"<none>"}},
      {"equal shares (46.875 %): the later box wins",
       {box("title", 0.0, 0.0, 1.0, 0.4921875), box("figure_caption", 0.0, 0.5078125, 1.0, 0.4921875)},
       {"figure_caption"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StructuredPage page = native_page({big});
    reconstruct_blocks_from_layout(page, c.boxes);
    EXPECT_EQ(text_roles(page), c.roles);
  }
}

TEST(LayoutReconstruction, PlaceholdersUnknownRegionsAndDroppedRegions) {
  StructuredPage page = native_page(concat({run("Some body text here", 0.1, 0.5), run("Cell A", 0.1, 0.8)}));
  // Four outcomes in one call: the title region has no text and leaves a placeholder, the first
  // unlabelled region holds the body line and becomes "unknown", the second unlabelled region is
  // empty and leaves no block, and the table takes "Cell A" away. Hence two blocks.
  reconstruct_blocks_from_layout(page, {box("title", 0.1, 0.05, 0.8, 0.05), box(nullptr, 0.05, 0.45, 0.9, 0.1),
                                        box(nullptr, 0.05, 0.6, 0.9, 0.1), box("table", 0.05, 0.75, 0.9, 0.1)});
  ASSERT_EQ(page.blocks.size(), 2u);
  const StructuredBlock& title = page.blocks[0];
  EXPECT_EQ(title.role, std::optional<std::string>("title"));
  EXPECT_EQ(title.raw_text, "");
  EXPECT_EQ(title.normalized_text, "");
  EXPECT_EQ(title.quality_score, 0.0f);
  EXPECT_EQ(title.quality_issues, std::vector<std::string>{"noText"});
  EXPECT_TRUE(title.lines.empty());
  // A placeholder has no lines to take a source from, yet it still carries the source type of its
  // page.
  EXPECT_EQ(title.source_type, TextSourceType::native);
  EXPECT_EQ(page.blocks[1].role, std::optional<std::string>("unknown"));
  EXPECT_EQ(page.text, "Some body text here");  // the table's text is gone, the placeholder adds nothing

  // When figures and formulas take all the text, the page stays empty and is marked as having
  // none; it is not restored, unlike the page emptied by two abandon regions further down.
  StructuredPage only_dropped = native_page(concat({run("Plot", 0.1, 0.2), run("a+b", 0.1, 0.5)}));
  reconstruct_blocks_from_layout(only_dropped, {box("figure", 0.05, 0.15, 0.5, 0.1), box("formula", 0.05, 0.45, 0.5, 0.1)});
  EXPECT_EQ(only_dropped.text, "");
  EXPECT_EQ(only_dropped.quality_issues, std::vector<std::string>{"noText"});
}

std::vector<TextChar> prose_lines(double x, double top, std::size_t count) {
  std::vector<TextChar> out;
  for (std::size_t k = 0; k < count; ++k) {
    // Lines are 0.012 high and start 0.02 apart, which leaves a gap of 0.008. No line break
    // character is added, so the lines can be told apart by position only. A count of 0 gives an
    // empty list.
    auto r = run(kProse.substr(0, 60), x, top + 0.02 * static_cast<double>(k));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// The same region is tried with four lines (240 characters) and with two (120); just the four are
// recovered. The region spans y 0.20 to 0.70, so both texts lie well inside it and the amount of
// text is what differs.
TEST(LayoutReconstruction, AbandonRegionsRecoveredOnlyWhenTheyHoldProse) {
  const LayoutBox abandon = box("abandon", 0.10, 0.20, 0.80, 0.50);
  StructuredPage four = native_page(prose_lines(0.12, 0.25, 4));
  reconstruct_blocks_from_layout(four, {abandon, box("title", 0.1, 0.05, 0.8, 0.05)});
  ASSERT_FALSE(four.blocks.empty());
  // The empty title region leaves a placeholder that also sits in the block list, so the recovered
  // block is searched for by its text and not by its index.
  const auto recovered = std::find_if(four.blocks.begin(), four.blocks.end(),
                                      [](const StructuredBlock& b) { return !b.normalized_text.empty(); });
  ASSERT_NE(recovered, four.blocks.end());
  EXPECT_EQ(recovered->role, std::optional<std::string>("plain_text"));
  EXPECT_EQ(recovered->quality_issues.back(), "recoveredFromAbandon");
  // The recovered block takes the region's width of 0.8, not the 0.539 that its lines cover.
  EXPECT_DOUBLE_EQ(recovered->bbox->width, 0.8);

  StructuredPage two = native_page(prose_lines(0.12, 0.25, 2));
  reconstruct_blocks_from_layout(two, {abandon, box("title", 0.1, 0.05, 0.8, 0.05)});
  EXPECT_EQ(two.text, "");

  // Outside the page body (too near the top) nothing is recovered.
  StructuredPage top = native_page(prose_lines(0.12, 0.06, 4));
  reconstruct_blocks_from_layout(top, {box("abandon", 0.10, 0.05, 0.80, 0.30), box("title", 0.1, 0.9, 0.8, 0.05)});
  EXPECT_EQ(top.text, "");
}

TEST(LayoutReconstruction, PageEmptiedByAbandonRegionsIsRestored) {
  // Two narrow lines of prose in an abandon region too small to be recovered.
  auto make = [] { return native_page(prose_lines(0.12, 0.3, 2)); };
  const std::string before = make().text;
  // This is a precondition of the restore check: the page must score at least 0.75 before the
  // regrouping. If a change in the scoring rates these two lines lower, the test stops here with a
  // clear cause.
  ASSERT_GE(make().quality_score, 0.75f);

  StructuredPage restored = make();
  // The second abandon box, at y 0.9, holds no text. Its presence is the whole difference from the
  // single-box case below, where the same prose is lost for good.
  reconstruct_blocks_from_layout(restored, {box("abandon", 0.1, 0.25, 0.8, 0.1), box("abandon", 0.1, 0.9, 0.8, 0.05)});
  EXPECT_EQ(restored.text, before);

  StructuredPage single = make();
  reconstruct_blocks_from_layout(single, {box("abandon", 0.1, 0.25, 0.8, 0.1)});
  EXPECT_EQ(single.text, "");
}

// The "12" at y 0.95 lies outside the only region, so it is loose on both pages. The native page
// drops it; the OCR page of lines keeps it as a block of its own after the body.
TEST(LayoutReconstruction, LoosePageNumbersDropOnNativePagesOnly) {
  StructuredPage native = native_page(concat({run("Body text of the page", 0.1, 0.4), run("12", 0.5, 0.95)}));
  reconstruct_blocks_from_layout(native, {box("plain_text", 0.05, 0.35, 0.9, 0.1)});
  EXPECT_EQ(native.text, "Body text of the page");

  StructuredPage lines = line_page({{"Body text of the page", BBox{0.1, 0.4, 0.3, 0.012}},
                                    {"12", BBox{0.5, 0.95, 0.02, 0.012}}});
  reconstruct_blocks_from_layout(lines, {box("plain_text", 0.05, 0.35, 0.9, 0.1)});
  EXPECT_EQ(lines.text, "Body text of the page\n\n12");
}

// The line is 0.5 wide and the boxes cover the full page height, so only x counts: from 0.475 the
// overlap is 0.275, or 55 %, and from 0.48 it is 0.27, or 54 %. The line's centre at x 0.5 lies
// inside both boxes, so for whole lines, unlike characters, a contained centre is not enough.
TEST(LayoutReconstruction, LineLevelAssignmentNeedsFiftyFivePercent) {
  struct Case {
    const char* name;
    double box_x;  // the line spans x 0.25..0.75; the box from box_x to 1
    std::vector<std::string> roles;
  };
  for (const auto& c : std::vector<Case>{{"exactly 55 %", 0.475, {"plain_text"}}, {"54 %", 0.48, {"<none>"}}}) {
    SCOPED_TRACE(c.name);
    StructuredPage page = line_page({{"A line of text", BBox{0.25, 0.375, 0.5, 0.25}}});
    reconstruct_blocks_from_layout(page, {box("plain_text", c.box_x, 0.0, 1.0 - c.box_x, 1.0)});
    EXPECT_EQ(text_roles(page), c.roles);
  }
}

TEST(LayoutReconstruction, PlainTextPagesGetNoRegionsEmptyPagesGetPlaceholders) {
  // Lines without boxes: everything is loose and no placeholder is added.
  StructuredPage plain = line_page({{"First line of plain text", std::nullopt}, {"Second line", std::nullopt}},
                                   TextSourceType::pdfExtract);
  reconstruct_blocks_from_layout(plain, {box("title", 0.1, 0.05, 0.8, 0.05), box("plain_text", 0.1, 0.2, 0.8, 0.5)});
  EXPECT_EQ(roles(plain), std::vector<std::string>{"<none>"});
  // Both lines end up in one loose block, joined by a space, although the regions were given.
  EXPECT_EQ(plain.text, "First line of plain text Second line");

  // A page without any text ends with one placeholder per text region, ready for region OCR.
  StructuredPage empty = line_page({});
  // The boxes are passed out of reading order on purpose: the placeholders must come back as title
  // (y 0.05) before plain_text (y 0.2), and the figure must leave none.
  reconstruct_blocks_from_layout(empty, {box("figure", 0.1, 0.5, 0.8, 0.3), box("plain_text", 0.1, 0.2, 0.8, 0.2),
                                         box("title", 0.1, 0.05, 0.8, 0.05)});
  EXPECT_EQ(roles(empty), (std::vector<std::string>{"title", "plain_text"}));
  EXPECT_EQ(empty.blocks[0].source_type, TextSourceType::ocr);
}

// --- page rebuild -------------------------------------------------------------------------------

StructuredBlock text_block(const std::string& text, std::optional<BBox> bbox,
                           TextSourceType source = TextSourceType::native) {
  StructuredLine line;
  line.raw_text = text;
  line.normalized_text = text;
  line.search_text = make_search_text(text);
  line.bbox = bbox;
  line.source_type = source;
  StructuredBlock b = build_text_block({line}, source);
  // The box is set again after the build so that the block has exactly the box the test asked for,
  // or none at all, whatever build_text_block derives from the line.
  b.bbox = bbox;
  return b;
}

StructuredPage rebuilt(std::vector<StructuredBlock> blocks, TextSourceType source = TextSourceType::native) {
  StructuredPage page;
  page.page = 3;
  page.width = 595;
  page.source_type = source;
  // The old text must be gone after the rebuild, while the page number and width set above must
  // survive it; the test with an empty list checks both.
  page.text = "old";
  rebuild_page_from_blocks(page, std::move(blocks));
  return page;
}

TEST(PageRebuild, EmptyListMakesAnEmptyPageOfTheSameSource) {
  StructuredPage page = rebuilt({}, TextSourceType::ocr);
  EXPECT_EQ(page.text, "");
  EXPECT_EQ(page.search_text, "");
  EXPECT_EQ(page.quality_score, 0.0f);
  EXPECT_EQ(page.quality_issues, std::vector<std::string>{"noText"});
  EXPECT_EQ(page.source_type, TextSourceType::ocr);
  EXPECT_EQ(page.page, 3u);
  EXPECT_EQ(page.width, 595.0f);
}

TEST(PageRebuild, ReadingOrderInOneAndTwoColumns) {
  struct Case {
    const char* name;
    std::vector<StructuredBlock> blocks;
    std::string text;
  };
  // The overlap in the names is vertical: left ends at y 0.50, and right starts at 0.47 or at
  // 0.45. In the 0.05 case a plain sort by top edge would put "right high" (0.45) before "left
  // low" (0.6), so the expected text proves the column order. In the last case R1 starts above L1
  // and R2 above L2, yet the left block comes first within each band between the wide blocks.
  const std::vector<Case> cases = {
      {"single column: top to bottom, equal boxes keep their order, no box last",
       {text_block("C", BBox{0.1, 0.5, 0.8, 0.1}), text_block("none", std::nullopt),
        text_block("A1", BBox{0.1, 0.1, 0.8, 0.1}), text_block("A2", BBox{0.1, 0.1, 0.8, 0.1})},
       "A1\n\nA2\n\nC\n\nnone"},
      {"columns overlapping by 0.03 stay single-column",
       {text_block("right", BBox{0.52, 0.47, 0.4, 0.33}), text_block("left", BBox{0.08, 0.20, 0.4, 0.30})},
       "left\n\nright"},
      {"columns overlapping by 0.05: left column first, then right",
       {text_block("right high", BBox{0.52, 0.45, 0.4, 0.35}), text_block("left", BBox{0.08, 0.20, 0.4, 0.30}),
        text_block("left low", BBox{0.08, 0.6, 0.4, 0.2})},
       "left\n\nleft low\n\nright high"},
      {"spanning blocks cut the bands; a block without a box comes last",
       {text_block("title", BBox{0.1, 0.05, 0.8, 0.05}), text_block("R1", BBox{0.52, 0.12, 0.4, 0.3}),
        text_block("L1", BBox{0.08, 0.15, 0.4, 0.3}), text_block("footer wide", BBox{0.1, 0.5, 0.8, 0.05}),
        text_block("none", std::nullopt), text_block("R2", BBox{0.52, 0.6, 0.4, 0.3}),
        text_block("L2", BBox{0.08, 0.62, 0.4, 0.3})},
       "title\n\nL1\n\nR1\n\nfooter wide\n\nL2\n\nR2\n\nnone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StructuredPage page = rebuilt(c.blocks);
    EXPECT_EQ(page.text, c.text);
    EXPECT_EQ(page.normalized_text, c.text);
  }
}

TEST(PageRebuild, TextsQualityAndPlaceholders) {
  StructuredBlock placeholder;
  placeholder.bbox = BBox{0.1, 0.3, 0.8, 0.1};
  // The block has raw text but no normalised text. It must count as empty, so even the page's raw
  // text leaves it out, though the block itself stays among the three on the page.
  placeholder.raw_text = "raw but not normalised";
  StructuredPage page = rebuilt({text_block("First Paragraph", BBox{0.1, 0.1, 0.8, 0.1}), placeholder,
                                 text_block("Second", BBox{0.1, 0.5, 0.8, 0.1})});
  EXPECT_EQ(page.text, "First Paragraph\n\nSecond");
  EXPECT_EQ(page.raw_text, "First Paragraph\n\nSecond");
  EXPECT_EQ(page.search_text, "first paragraph second");
  // The expected score and issues come from the scorer itself, so the test pins down what the
  // rebuild passes to it and does not break when the scoring changes.
  const TextQuality q = score_text_quality("First Paragraph\n\nSecond", 2);
  EXPECT_EQ(page.quality_score, q.score);
  EXPECT_EQ(page.quality_issues, q.issues);
  EXPECT_EQ(page.blocks.size(), 3u);
}

TEST(PageRebuild, MostlyOcrTextMakesAnOcrPage) {
  auto chars = [](std::size_t n) { return std::string(n, 'a'); };
  struct Case {
    const char* name;
    std::size_t native_chars, ocr_chars;
    TextSourceType expected;
  };
  // The page starts as native. With no native text at all, 15 OCR characters are still too few to
  // change that and 16 are enough, while 150 OCR characters lose against 200 native ones.
  const std::vector<Case> cases = {
      {"200 native against 150 OCR", 200, 150, TextSourceType::native},
      {"10 native against 20 OCR", 10, 20, TextSourceType::ocr},
      {"0 native against 15 OCR", 0, 15, TextSourceType::native},
      {"0 native against 16 OCR", 0, 16, TextSourceType::ocr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StructuredBlock> blocks;
    // For a count of 0 the native block is left out altogether, so those cases test a page that
    // holds one OCR block and nothing else.
    if (c.native_chars) blocks.push_back(text_block(chars(c.native_chars), BBox{0.1, 0.1, 0.8, 0.1}));
    blocks.push_back(text_block(chars(c.ocr_chars), BBox{0.1, 0.5, 0.8, 0.1}, TextSourceType::ocr));
    EXPECT_EQ(rebuilt(blocks).source_type, c.expected);
  }
  // A rebuild never turns an OCR page back.
  EXPECT_EQ(rebuilt({text_block("native text only", BBox{0.1, 0.1, 0.8, 0.1})}, TextSourceType::ocr).source_type,
            TextSourceType::ocr);
}

}  // namespace
}  // namespace papyrel::pdf
