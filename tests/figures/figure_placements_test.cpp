/*
 * Builds small PDFs in a temporary directory, runs the placement finder on them and checks which
 * page boxes come back. Images, forms and captioned vector drawings go through real content
 * streams, while the plausibility and merging rules and the content stream parser are called
 * directly. Boxes are fractions of the page with the origin at the top left, so the expected
 * values flip the PDF's upward y axis.
 */
#include "figures/figure_placements.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/raw_pdf.h"
#include "support/temp_dir.h"
#include "figures/content_stream.h"

namespace papyrel::figures {
namespace {

namespace fs = std::filesystem;
using testing::RawPdf;
using testing::ref;

// Takes fractions of the page, not points; callers divide by the page width and height first. The
// checks are EXPECTs, so one call reports each coordinate that is off.
void expect_box(const FigurePlacement& p, std::uint32_t page, double x, double y, double w, double h) {
  EXPECT_EQ(p.page, page);
  EXPECT_NEAR(p.x, x, 1e-9);
  EXPECT_NEAR(p.y, y, 1e-9);
  EXPECT_NEAR(p.width, w, 1e-9);
  EXPECT_NEAR(p.height, h, 1e-9);
}

// Only the page and the pixel size vary between tests. Either dimension may be nullopt, which
// leaves the raster's area unknown.
FigureRecord embedded(std::uint32_t page, std::optional<std::uint32_t> w, std::optional<std::uint32_t> h) {
  return FigureRecord{fmt::format("p{}-0", page), page, fmt::format("p{}-0.png", page), w, h, "image/png"};
}

class Placements : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Both numbers are set by document() and read by resources(), so document() has to run before
  // the page that uses them is added.
  int image_ = 0;
  int form_ = 0;

  // A document whose objects 3 and 4 are an image and a form XObject (the form's BBox and
  // Matrix given).
  RawPdf document(const std::string& form_entries = "/BBox[0 0 100 100]") {
    RawPdf pdf;
    image_ = pdf.add_stream("/Type/XObject/Subtype/Image/Width 10/Height 10/ColorSpace/DeviceGray/BitsPerComponent 8",
                            std::string(100, 'a'));
    form_ = pdf.add_stream("/Type/XObject/Subtype/Form" + form_entries, "0 0 m 100 100 l S");
    return pdf;
  }
  std::string resources() const {
    return fmt::format("/Resources<</XObject<</Im {}/Fm {}>>>>", ref(image_), ref(form_));
  }
  std::vector<FigurePlacement> run(const RawPdf& pdf, const std::vector<FigureRecord>& figures = {},
                                   const std::string& pages_entries = "") {
    // Each run overwrites the same file, so a test can try several figure lists on one document. A
    // failed search is recorded here and then returned as an empty list, so a caller expecting no
    // placements still fails.
    const fs::path path = tmp_ / "p.pdf";
    testing::write_text(path, pdf.bytes(pages_entries));
    auto found = find_figure_placements(path.string(), figures);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::vector<FigurePlacement>{};
  }
};

TEST_F(Placements, ImageDrawnThroughTheMatrix) {
  RawPdf pdf = document();
  pdf.add_page("/MediaBox[0 0 612 792]" + resources(), "q 300 0 0 200 150 400 cm /Im Do Q");
  // The matrix maps the unit square to x 150 to 450 and y 400 to 600, so measured from the top the
  // box starts at 792 - 600 = 192.
  auto found = run(pdf);
  ASSERT_EQ(found.size(), 1u);
  expect_box(found[0], 1, 150.0 / 612, 192.0 / 792, 300.0 / 612, 200.0 / 792);

  // A large embedded raster on that page covers it; a small one does not, when the drawing is
  // more than 2.2 times its pixel area.
  EXPECT_TRUE(run(pdf, {embedded(1, 1000, 800)}).empty());
  // The drawing covers 300 × 200 = 60000 points², above 2.2 × 20000 = 44000, so this raster is too
  // small to account for it.
  EXPECT_EQ(run(pdf, {embedded(1, 200, 100)}).size(), 1u);
  EXPECT_TRUE(run(pdf, {embedded(1, 300, 100)}).empty());  // 60000 points² is not above 2.2 × 30000
  EXPECT_EQ(run(pdf, {embedded(2, 1000, 800)}).size(), 1u);  // another page's raster
  EXPECT_EQ(run(pdf, {embedded(1, std::nullopt, 800)}).size(), 1u);  // no known area
}

TEST_F(Placements, NestedMatricesAndInheritedPageBox) {
  RawPdf pdf = document();
  // 1 0 0 1 50 100, then 200 0 0 100 0 0: the image lies at (50, 100)-(250, 200).
  pdf.add_page(resources(), "q 1 0 0 1 50 100 cm 200 0 0 100 0 0 cm /Im Do Q");
  // The page has no MediaBox of its own; it comes from the page tree node. With a height of 300,
  // the image's top edge at y 200 gives 300 - 200 = 100.
  auto found = run(pdf, {}, "/MediaBox[0 0 400 300]");
  ASSERT_EQ(found.size(), 1u);
  expect_box(found[0], 1, 50.0 / 400, 100.0 / 300, 200.0 / 400, 100.0 / 300);

  // The matrix applied first is the first argument. Swapped, the translation would be scaled as
  // well and e would be 50 × 200 = 10000 instead of 50.
  const Matrix m = concat(Matrix{200, 0, 0, 100, 0, 0}, Matrix{1, 0, 0, 1, 50, 100});
  EXPECT_EQ(m.e, 50.0);
  EXPECT_EQ(m.f, 100.0);
  EXPECT_EQ(m.a, 200.0);
}

TEST_F(Placements, RotationIsNotApplied) {
  RawPdf plain = document();
  plain.add_page("/MediaBox[0 0 612 792]" + resources(), "q 300 0 0 200 150 400 cm /Im Do Q");
  RawPdf rotated = document();
  rotated.add_page("/MediaBox[0 0 612 792]/Rotate 90" + resources(), "q 300 0 0 200 150 400 cm /Im Do Q");
  auto a = run(plain);
  auto b = run(rotated);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // Fractions refer to the unrotated MediaBox, so a page with /Rotate 90 must report exactly the
  // box of the plain page.
  expect_box(b[0], 1, a[0].x, a[0].y, a[0].width, a[0].height);
}

TEST_F(Placements, FormsComeFirstAndAreBoundedByArea) {
  struct Case {
    std::string form_entries;
    std::string content;
    std::optional<std::array<double, 4>> box;  // x, y, width, height in points (top-left origin)
  };
  // In the first case Matrix widens the BBox to 200 × 100, the page matrix doubles its height, and
  // the top lies at 792 - 400 = 392. The second has an unreadable Matrix, which counts as
  // identity, and its page matrix is chosen to reach the same box. In the third, 0.98 × 0.98 =
  // 0.9604 of the page is over the limit. An unreadable BBox or an unknown XObject name gives
  // nothing.
  const std::vector<Case> cases = {
      // The form's BBox through its Matrix, then the page matrix.
      {"/BBox[0 0 100 100]/Matrix[2 0 0 1 0 0]", "q 1 0 0 2 100 200 cm /Fm Do Q", std::array<double, 4>{100, 392, 200, 200}},
      {"/BBox[0 0 100 100]/Matrix[2 0 0 /x 0 0]", "q 2 0 0 2 100 200 cm /Fm Do Q", std::array<double, 4>{100, 392, 200, 200}},
      // Over 95% of the page: dropped, and the image drawn beside it is then the placement.
      {"/BBox[0 0 612 792]", "q 0.98 0 0 0.98 0 0 cm /Fm Do Q q 300 0 0 200 150 400 cm /Im Do Q",
       std::array<double, 4>{150, 192, 300, 200}},
      // A form placement wins over the image on the same page.
      {"/BBox[0 0 100 100]", "q 3 0 0 3 50 50 cm /Fm Do Q q 300 0 0 200 150 400 cm /Im Do Q",
       std::array<double, 4>{50, 442, 300, 300}},
      {"/BBox[0 0 /x 100]", "q 3 0 0 3 50 50 cm /Fm Do Q", std::nullopt},
      {"/BBox[0 0 100 100]", "q 3 0 0 3 50 50 cm /Missing Do Q", std::nullopt},
  };
  for (const auto& c : cases) {
    RawPdf pdf = document(c.form_entries);
    pdf.add_page("/MediaBox[0 0 612 792]" + resources(), c.content);
    auto found = run(pdf);
    if (!c.box) {
      EXPECT_TRUE(found.empty()) << c.content;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.content;
    const auto& b = *c.box;
    expect_box(found[0], 1, b[0] / 612, b[1] / 792, b[2] / 612, b[3] / 792);
  }
}

std::string vector_plot(int strokes, double bottom) {
  // A framed plot area with `strokes` painted paths between y = bottom and y = bottom + 250.
  std::string s = fmt::format("0.5 w 100 {} 400 250 re S\n", bottom);
  for (int i = 1; i < strokes; ++i) s += fmt::format("{} {} m {} {} l S\n", 110 + i * 10, bottom + 10, 120 + i * 10, bottom + 240);
  return s;
}

TEST_F(Placements, VectorDrawingAboveACaption) {
  struct Case {
    std::string content;
    bool found;
  };
  const std::string caption = "BT /F1 10 Tf 100 300 Td (Figure 1: Residuals.) Tj ET\n";
  // The caption baseline is at y 300, just under a drawing whose bottom is 340. The TJ case splits
  // the label over three strings with spacing numbers between them. In the last case Tm puts the
  // text at y 400 and the cm moves it down by 100, back to 300; ignoring either matrix would
  // misplace it.
  const std::vector<Case> cases = {
      {vector_plot(8, 340) + caption, true},
      {vector_plot(7, 340) + caption, false},                     // fewer than eight paintings
      {vector_plot(8, 340), false},                               // no caption
      {vector_plot(8, 100) + caption, false},                     // the drawing lies below the caption
      {vector_plot(8, 340) + "BT /F1 10 Tf 100 300 Td [(Fig)20(.)-300(3)] TJ ET\n", true},
      {vector_plot(8, 340) + "BT /F1 10 Tf 100 300 Td (Results of the run) Tj ET\n", false},
      // The text matrix of Tm, then the matrix in force, place the caption.
      {vector_plot(8, 340) + "q 1 0 0 1 0 -100 cm BT 1 0 0 1 100 400 Tm (TABLE 2) Tj ET Q\n", true},
  };
  for (const auto& c : cases) {
    RawPdf pdf;
    pdf.add_page("/MediaBox[0 0 612 792]", c.content);
    auto found = run(pdf);
    EXPECT_EQ(found.size(), c.found ? 1u : 0u) << c.content;
    // The size check above doesn't stop the test, so the index is guarded. The frame's top is 340
    // + 250 = 590, hence 792 - 590.
    if (c.found && found.size() == 1) expect_box(found[0], 1, 100.0 / 612, (792.0 - 590) / 792, 400.0 / 612, 250.0 / 792);
  }
  // A page holding an embedded raster of known size gets no vector placement.
  RawPdf pdf;
  pdf.add_page("/MediaBox[0 0 612 792]", vector_plot(8, 340) + caption);
  // No area ratio is applied here, unlike for drawn images: the frame's 100000 points² is far
  // above 2.2 × 2500, yet the raster still rules the drawing out.
  EXPECT_TRUE(run(pdf, {embedded(1, 50, 50)}).empty());
  EXPECT_EQ(run(pdf, {embedded(1, std::nullopt, std::nullopt)}).size(), 1u);
}

TEST_F(Placements, NoPagesAndNoPdf) {
  RawPdf pdf;
  // A PDF without pages is a success with an empty result, whereas an unreadable file is an error.
  EXPECT_TRUE(run(pdf).empty());
  testing::write_text(tmp_ / "bad.pdf", "nothing");
  auto failed = find_figure_placements((tmp_ / "bad.pdf").string(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to load PDF: ", 0), 0u);
}

TEST(PlacementBoxes, Plausibility) {
  struct Case {
    double x, y, w, h;
    bool plausible;
  };
  // The last two rows have the same size and differ only in y, 0.05 against 0.1, so the distance
  // from the top alone decides between them.
  const std::vector<Case> cases = {
      {0.1, 0.2, 0.5, 0.3, true},   {0.1, 0.2, 0.5, 0.09, false},  // min side
      {0.1, 0.2, 0.2, 0.2, false},                                  // area 0.04
      {0.0, 0.0, 1.0, 0.9, false},                                  // area 0.9
      {0.1, 0.2, 0.19, 0.5, false},                                 // width
      {0.1, 0.2, 0.5, 0.15, false},                                 // height
      {0.1, 0.2, 0.25, 0.81, false},                                // ratio 3.24
      {0.1, 0.05, 0.21, 0.25, false},                               // tall and narrow at the top
      {0.1, 0.1, 0.21, 0.25, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plausible_placement_box(c.x, c.y, c.w, c.h), c.plausible) << c.w << "x" << c.h;
}

TEST(PlacementBoxes, Merging) {
  auto box = [](std::uint32_t page, double x, double y, double w, double h) { return FigurePlacement{x, y, w, h, page}; };
  struct Case {
    std::string name;
    std::vector<FigurePlacement> in;
    std::vector<FigurePlacement> out;
  };
  // In the first case the boxes share 0.5 × 0.36 = 0.18 of a combined 0.22, about 0.82. In the
  // second the gap is 0.44 - 0.4 = 0.04. The page case also fixes the output order, since page 2
  // goes in first and comes out last. In the last case A and B are 0.25 apart and meet only
  // through C: A with C reaches x 0.58, which leaves 0.02 to B.
  const std::vector<Case> cases = {
      {"overlap 0.8 gives one box covering both",
       {box(1, 0.1, 0.1, 0.5, 0.4), box(1, 0.1, 0.14, 0.5, 0.4)},
       {box(1, 0.1, 0.1, 0.5, 0.44)}},
      {"neighbours within 0.045 join",
       {box(1, 0.1, 0.1, 0.3, 0.3), box(1, 0.44, 0.1, 0.3, 0.3)},
       {box(1, 0.1, 0.1, 0.64, 0.3)}},
      {"a gap of 0.05 keeps both",
       {box(1, 0.1, 0.1, 0.3, 0.3), box(1, 0.45, 0.1, 0.3, 0.3)},
       {box(1, 0.1, 0.1, 0.3, 0.3), box(1, 0.45, 0.1, 0.3, 0.3)}},
      {"other pages never merge",
       {box(2, 0.1, 0.1, 0.5, 0.4), box(1, 0.1, 0.1, 0.5, 0.4)},
       {box(1, 0.1, 0.1, 0.5, 0.4), box(2, 0.1, 0.1, 0.5, 0.4)}},
      {"implausible boxes go",
       {box(1, 0.1, 0.1, 0.5, 0.05), box(1, 0.1, 0.6, 0.5, 0.3)},
       {box(1, 0.1, 0.6, 0.5, 0.3)}},
      // C joins A; the grown box is then near B, which the next pass joins.
      {"merging repeats until nothing changes",
       {box(1, 0.05, 0.05, 0.3, 0.3), box(1, 0.6, 0.1, 0.3, 0.3), box(1, 0.36, 0.2, 0.22, 0.3)},
       {box(1, 0.05, 0.05, 0.85, 0.45)}},
  };
  for (const auto& c : cases) {
    auto out = merge_placements(c.in);
    // Boxes are compared by index, so the order of the result matters and the sizes have to agree
    // before the loop.
    ASSERT_EQ(out.size(), c.out.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(c.name);
      expect_box(out[i], c.out[i].page, c.out[i].x, c.out[i].y, c.out[i].width, c.out[i].height);
    }
  }
  // The result is the pages found in both lists: 1 has no embedded figure and 4 has no placement.
  EXPECT_EQ(placement_pages_with_embedded_figures({box(1, 0, 0, 1, 1), box(3, 0, 0, 1, 1)},
                                                  {embedded(3, 10, 10), embedded(4, 10, 10)}),
            (std::set<std::uint32_t>{3}));
  EXPECT_TRUE(placement_pages_with_embedded_figures({}, {embedded(3, 10, 10)}).empty());
}

TEST(ContentStream, OperandsAndInlineImages) {
  // The image data holds the bytes of "EI" between two other bytes, so a parser that stops at the
  // first "EI" would cut the image short and read the rest as operators. The literal string mixes
  // escaped parentheses, the octal code 101 for "A" and a backslash before a newline, which joins
  // the lines.
  const std::string content =
      "% a comment\n"
      "q 1 0 0 1 -2.5 .5 cm\n"
      "/Name#20x gs (a\\(b\\)\\101\\\nc) Tj <48 65 6c6C 6> Tj\n"
      "[(Fig) -250 (ure)] TJ /P <</MCID 3 /Alt (x)>> BDC EMC\n"
      "BI /W 4 /H 1 /BPC 8 /CS /G ID \x01\x45\x49\x02 EI Q\n"
      "true false null 7 Do\n";
  auto ops = parse_content_operations(content);
  std::vector<std::string> names;
  for (const auto& o : ops) names.push_back(o.op);
  // Neither the comment nor the inline image leaves an operation, so "Q" directly follows "EMC".
  EXPECT_EQ(names, (std::vector<std::string>{"q", "cm", "gs", "Tj", "Tj", "TJ", "BDC", "EMC", "Q", "Do"}));
  ASSERT_EQ(ops[1].operands.size(), 6u);
  EXPECT_EQ(ops[1].operands[4].number(), -2.5);
  EXPECT_EQ(ops[1].operands[5].number(), 0.5);
  EXPECT_TRUE(ops[1].operands[0].is(PdfObject::Kind::Integer));
  EXPECT_EQ(ops[2].operands[0].text, "Name x");
  EXPECT_EQ(ops[3].operands[0].text, "a(b)Ac");
  // An odd number of hex digits is completed with a zero, so the final 6 reads as 0x60, the
  // backquote.
  EXPECT_EQ(ops[4].operands[0].text, "Hell`");
  ASSERT_EQ(ops[5].operands[0].items.size(), 3u);
  EXPECT_EQ(ops[5].operands[0].items[2].text, "ure");
  EXPECT_EQ(ops[6].operands[1].get("MCID")->integer, 3);
  // Operands of any kind pile up until an operator arrives, even where the operator has no use for
  // them.
  ASSERT_EQ(ops[9].operands.size(), 4u);
  EXPECT_TRUE(ops[9].operands[0].boolean);
  EXPECT_TRUE(ops[9].operands[2].is(PdfObject::Kind::Null));
}

}  // namespace
}  // namespace papyrel::figures
