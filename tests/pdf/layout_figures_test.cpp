/*
 * Checks how layout boxes on a rendered page become figure crops, text tables, formulas and
 * warnings. A fake renderer supplies a drawn page and fixed text-layer answers, and a fake
 * detector supplies the boxes, so no PDF or model is needed. Some tests send both through the
 * whole selection, with optional seed regions; others call single steps, such as seed merging,
 * table and formula handling or crop encoding. The selection tests use a new path for each call,
 * because model boxes are cached by path and page and would otherwise carry over.
 */
#include "pdf/strategy/layout_figures.h"

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pdf/page_canvas.h"
#include "utils/image.h"

namespace papyrel::pdf {
namespace {

// Takes the label last, unlike LayoutBox itself, so that figures, the most frequent kind here,
// need only their geometry.
LayoutBox box(double x, double y, double w, double h, std::optional<std::string> label = "figure") {
  return LayoutBox{std::move(label), x, y, w, h};
}

// Compares geometry only; a test that cares about the label checks it separately. The tight
// default suits plain arithmetic on fractions, while results measured from pixels need a wider
// tolerance.
void expect_box(const LayoutBox& b, double x, double y, double w, double h, double tolerance = 1e-9) {
  EXPECT_NEAR(b.x, x, tolerance);
  EXPECT_NEAR(b.y, y, tolerance);
  EXPECT_NEAR(b.width, w, tolerance);
  EXPECT_NEAR(b.height, h, tolerance);
}

// A renderer that hands out one prepared page and fixed text-layer answers.
class FakeRenderer : public PageRenderer {
 public:
  // Tests draw on this page before the call; what they leave white has no ink for the shrinking
  // and blob steps to find.
  RenderedPage page = white_page(1000, 1000);
  // Both text-layer answers are errors until a test sets them, so by default tables and formulas
  // take the path towards an image or a warning.
  Result<TableRows> rows = Err("no text layer");
  Result<std::string> latex = Err("no text layer");
  // The regions asked for, in call order. They show whether the text layer was consulted and with
  // which box, padded or not.
  std::vector<LayoutBox> table_requests;
  std::vector<LayoutBox> formula_requests;

  Result<RenderedPage> render_page(const std::string&, std::uint32_t page_num, std::uint32_t) override {
    // Hands out a copy stamped with the requested page number, so the prepared page stays
    // unchanged. The requested size is ignored: the caller gets the page at the size it was drawn.
    RenderedPage copy = page;
    copy.page = page_num;
    return copy;
  }
  Result<TableRows> extract_table_rows(const std::string&, std::uint32_t, const LayoutBox& region) override {
    table_requests.push_back(region);
    return rows;
  }
  Result<std::string> extract_formula_latex(const std::string&, std::uint32_t, const LayoutBox& region) override {
    formula_requests.push_back(region);
    return latex;
  }
};

// The model flag matters as much as the boxes: it tells the selection whether they come from a
// model, which changes when the ink-blob fallback runs and whether the layout cache is used.
class FakeDetector : public LayoutDetector {
 public:
  FakeDetector(bool model, std::vector<LayoutBox> boxes) : model_(model), boxes_(std::move(boxes)) {}
  Result<std::vector<LayoutBox>> detect(const RenderedPage&) override {
    ++calls;
    return boxes_;
  }
  bool is_model_backed() const override { return model_; }
  int calls = 0;

 private:
  bool model_;
  std::vector<LayoutBox> boxes_;
};

// A path of its own per call: the layout cache keys model boxes by path and page.
std::string fresh_path() {
  // The counter makes each path unique within the process. The selection tests all use page 4, so
  // with a shared path one case would be given the model boxes of another. The file need not
  // exist, as the fake renderer never opens it.
  static std::atomic<int> n{0};
  return fmt::format("/nonexistent/layout-figures-{}.pdf", n++);
}

// Runs the whole selection on page 4, the number that the crops and warnings are expected to
// carry.
Result<PageFigureSelection> select(FakeRenderer& renderer, FakeDetector& detector,
                                   const std::vector<LayoutBox>& seeds = {}) {
  return select_layout_figures(renderer, detector, fresh_path(), 4, 1000, seeds);
}

TEST(SeedRegions, TrimShrinkAndMerge) {
  struct Case {
    std::string name;
    std::vector<LayoutBox> seeds;
    std::vector<LayoutBox> expected;
  };
  // In the first case the left seed ends at 0.4 and the right one starts at 0.42; the union runs
  // from 0.1 to 0.72, hence 0.62 wide. In the second, A ends at 0.3 and C starts at 0.32, which
  // gives 0.1 to 0.52 across and 0.1 to 0.4 down. B starts at 0.6, a gap of 0.08, and stays alone.
  const std::vector<Case> cases = {
      {"a horizontal gap of 0.02 merges",
       {box(0.1, 0.1, 0.3, 0.2), box(0.42, 0.1, 0.3, 0.2)},
       {box(0.1, 0.1, 0.62, 0.2)}},
      // A and C are close; B, between them in the sort order, is far from both.
      {"merging goes on until nothing changes",
       {box(0.1, 0.1, 0.2, 0.2), box(0.6, 0.15, 0.2, 0.2), box(0.32, 0.2, 0.2, 0.2)},
       {box(0.1, 0.1, 0.42, 0.3), box(0.6, 0.15, 0.2, 0.2)}},
      {"a seed shrunk under 0.08 wide is dropped", {box(0.1, 0.1, 0.07, 0.2)}, {}},
  };
  for (const auto& c : cases) {
    auto page = white_page(1000, 1000);
    // Seeds are shrunk to the ink under them, so each one gets a plot of its own size; on a blank
    // page there would be nothing to hold its edges.
    for (const auto& s : c.seeds) draw_plot(page, s.x, s.y, s.width, s.height);
    const auto out = prepare_seed_regions(page, c.seeds);
    ASSERT_EQ(out.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(out[i].label, "figure");
      // The edges are found in pixels, and 0.0025 allows two and a half of them on a page of 1000.
      expect_box(out[i], c.expected[i].x, c.expected[i].y, c.expected[i].width, c.expected[i].height, 0.0025);
    }
  }
}

TEST(LayoutSelection, ModelFiguresArePaddedAndBounded) {
  FakeRenderer renderer;
  draw_plot(renderer.page, 0.2, 0.2, 0.4, 0.3);
  draw_plot(renderer.page, 0.1, 0.55, 0.8, 0.4);
  // Only the first box gives a crop. The others are 0.8 by 0.6 and 0.05 by 0.05, one far larger
  // and one far smaller. The plots reach under all three, so the page is not simply blank there.
  FakeDetector detector(true, {box(0.2, 0.2, 0.4, 0.3), box(0.1, 0.1, 0.8, 0.6), box(0.5, 0.9, 0.05, 0.05)});
  auto selection = select(renderer, detector);
  ASSERT_TRUE(selection) << selection.error();
  ASSERT_EQ(selection->crops.size(), 1u);
  const auto& crop = selection->crops[0];
  EXPECT_EQ(crop.page, 4u);
  ASSERT_TRUE(crop.region);
  // The padding is 0.008 on each side: 0.2 becomes 0.192, and the width and height each grow by
  // 0.016.
  expect_box(*crop.region, 0.192, 0.192, 0.416, 0.316);
  auto png = utils::decode_image(std::string(crop.png.begin(), crop.png.end()));
  ASSERT_TRUE(png) << png.error();
  // 0.416 of 1000 pixels, give or take one for rounding at the edges. Decoding the bytes also
  // shows that the crop is a readable image and not just a region.
  EXPECT_NEAR(png->width, 416, 1);
  EXPECT_TRUE(selection->warnings.empty());
}

TEST(LayoutSelection, WhenTheFallbackRuns) {
  struct Case {
    std::string name;
    bool model;
    // What the detector answers. An empty list from a model lets the ink blobs in, whereas a list
    // holding only text does not: the model has seen the page and found no figure.
    std::vector<LayoutBox> boxes;
    std::vector<LayoutBox> seeds;
    std::size_t crops;
  };
  const std::vector<Case> cases = {
      {"model boxes of text only: no crops, no blobs", true, {box(0, 0, 1, 0.2, "plain_text")}, {}, 0},
      {"model without boxes: ink blobs", true, {}, {}, 1},
      {"ink-blob detector: its boxes", false, {box(0.2, 0.3, 0.5, 0.35)}, {}, 1},
      // The seed is a solid block, whose crop is refused; the plot's blob is not looked at.
      {"seeds present: blobs ignored", false, {box(0.2, 0.3, 0.5, 0.35)}, {box(0.8, 0.7, 0.1, 0.2)}, 0},
      {"seeds present: the seed's crop", false, {}, {box(0.2, 0.3, 0.5, 0.35)}, 1},
  };
  for (const auto& c : cases) {
    FakeRenderer renderer;
    // The same page serves all cases: a plot that gives a crop and, apart from it, a solid block
    // that does not. Differences in the count therefore come from the detector and the seeds.
    draw_plot(renderer.page, 0.2, 0.3, 0.5, 0.35);
    fill(renderer.page, 0.8, 0.7, 0.1, 0.2);
    FakeDetector detector(c.model, c.boxes);
    auto selection = select(renderer, detector, c.seeds);
    ASSERT_TRUE(selection) << c.name << ": " << selection.error();
    EXPECT_EQ(selection->crops.size(), c.crops) << c.name;
    // None of the boxes is labelled as a table or a formula, so these lists must stay empty
    // whichever path was taken.
    EXPECT_TRUE(selection->tables.empty() && selection->formulas.empty());
    for (const auto& crop : selection->crops) EXPECT_EQ(crop.page, 4u);
  }
}

TEST(LayoutSelection, SeedsBesideModelBoxes) {
  struct Case {
    std::string name;
    LayoutBox text;  // a model box beside the seed
    std::size_t crops;
  };
  // The seed lies at (0.1, 0.5, 0.4, 0.3); its ink reaches its edges, so shrinking keeps it.
  const std::vector<Case> cases = {
      {"a model figure overlapping by a sliver", box(0.49, 0.79, 0.3, 0.1), 1},
      {"plain text over 5% of the seed", box(0.1, 0.785, 0.4, 0.05, "plain_text"), 2},
      {"plain text over 9% of the seed", box(0.1, 0.773, 0.4, 0.05, "plain_text"), 1},
      {"an abandoned box does not count", box(0.1, 0.6, 0.4, 0.2, "abandon"), 2},
  };
  for (const auto& c : cases) {
    FakeRenderer renderer;
    draw_plot(renderer.page, 0.1, 0.5, 0.4, 0.3);
    draw_plot(renderer.page, 0.55, 0.1, 0.35, 0.25);
    // The first model figure matches the second plot and gives one crop in each case, so a count
    // of 2 means that the seed was kept as well.
    FakeDetector detector(true, {box(0.55, 0.1, 0.35, 0.25), c.text});
    auto selection = select(renderer, detector, {box(0.1, 0.5, 0.4, 0.3)});
    ASSERT_TRUE(selection) << selection.error();
    EXPECT_EQ(selection->crops.size(), c.crops) << c.name;
  }
}

TEST(TableRegions, TextOrImage) {
  const std::string w12(12, 'a');
  const std::string w13(13, 'a');
  struct Case {
    std::string name;
    TableRows rows;
    bool text;
  };
  // Nine narrow columns are refused although their text is short, so the number of columns has a
  // limit of its own. With the widest cell of each column taken, the two five-column tables come
  // to 60 and 13 + 12 + 12 + 12 + 13 = 62 characters, one on each side of the width limit.
  const std::vector<Case> cases = {
      {"two by two", {{"a", "b"}, {"c", "d"}}, true},
      {"one row", {{"a", "b", "c"}}, false},
      {"nine cells", {std::vector<std::string>(9, "x"), std::vector<std::string>(9, "y")}, false},
      {"ragged", {{"a", "b", "c"}, {"a", "b"}}, false},
      {"five columns of 12", {{w12, w12, w12, w12, w12}, {"a", "b", "c", "d", "e"}}, true},
      {"five columns of 13", {{w13, w12, w12, w12, w12}, {"a", "b", "c", "d", w13}}, false},
      // Four CJK characters are 8 wide: 8 + 60 + 8 = 76.
      {"wide characters", {{"\u8868\u683C\u6570\u636E", std::string(60, 'a')}, {"a", "b"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_text_table(c.rows), c.text) << c.name;
  // Each of these characters takes two columns. The string has 4 characters and 12 bytes in UTF-8,
  // so neither count would give 8.
  EXPECT_EQ(text_display_width("\u8868\u683C\u6570\u636E"), 8u);
  TableRows long_cell = {{std::string(121, 'x'), "b"}, {"c", "d"}};
  EXPECT_FALSE(is_text_table(long_cell));

  FakeRenderer renderer;
  renderer.rows = TableRows{{"a", "b"}, {"c", "d"}};
  auto text = handle_table_region(renderer, "x.pdf", 3, box(0.1, 0.2, 0.5, 0.3, "table"));
  EXPECT_EQ(text.kind, RegionOutcome::Kind::TextTable);
  // A table kept as text returns the detector's box as it was, without the margin an image gets.
  expect_box(text.region, 0.1, 0.2, 0.5, 0.3);

  // A single row is not accepted as a text table, which sends the region down the image path.
  renderer.rows = TableRows{{"a", "b"}};
  auto image = handle_table_region(renderer, "x.pdf", 3, box(0.1, 0.002, 0.5, 0.3, "table"));
  EXPECT_EQ(image.kind, RegionOutcome::Kind::ImageRegion);
  EXPECT_EQ(image.region.label, "table");
  // Only the height changes. The bottom moves from 0.302 to 0.322, while the top, 0.002 from the
  // page edge, can go no further up than 0.
  expect_box(image.region, 0.1, 0.0, 0.5, 0.322);
  EXPECT_EQ(image.warning,
            "Table on page 3 preserved as an image: the extracted grid is empty, too wide, or contains spanning text.");

  renderer.rows = Err("no text");
  // There is no grid to fall back on here, and a box of 0.95 by 0.9 is nearly the page itself, so
  // neither text nor an image results and just the warning is left.
  auto full = handle_table_region(renderer, "x.pdf", 5, box(0.02, 0.03, 0.95, 0.9, "table"));
  EXPECT_EQ(full.kind, RegionOutcome::Kind::WarningOnly);
  EXPECT_EQ(full.warning,
            "Skipped a full-page table region on page 5; its bounds are too broad for a reliable crop.");
}

TEST(FormulaRegions, FramingAndLatex) {
  const std::string good = "x_{1} = \\frac{a}{b} + \\alpha \\cdot y_{2}";
  // Padded: x - 0.012, y - 0.004, width + 0.024, height + 0.008.
  struct Case {
    std::string name;
    std::vector<LayoutBox> neighbours;
    Result<std::string> latex;
    RegionOutcome::Kind kind;
    std::array<double, 4> region;
  };
  // Padded, this box runs from 0.396 to 0.454 down the page. The text above ends at 0.398 and the
  // text below starts at 0.452; each takes 0.002 off the frame, leaving a height of 0.056. The
  // caption starts at 0.7, right of the frame's end at 0.612, so it cuts nothing.
  const LayoutBox formula = box(0.2, 0.4, 0.4, 0.05, "formula");
  const std::vector<Case> cases = {
      {"accepted LaTeX keeps the model box", {}, good, RegionOutcome::Kind::TextFormula, {0.2, 0.4, 0.4, 0.05}},
      {"no LaTeX: padded image", {}, Err("none"), RegionOutcome::Kind::ImageRegion, {0.188, 0.396, 0.424, 0.058}},
      {"empty LaTeX: padded image", {}, std::string(), RegionOutcome::Kind::ImageRegion, {0.188, 0.396, 0.424, 0.058}},
      {"text ending 0.002 above moves the top down",
       {box(0.1, 0.3, 0.6, 0.098, "plain_text")},
       Err("none"),
       RegionOutcome::Kind::ImageRegion,
       {0.188, 0.398, 0.424, 0.056}},
      {"text starting 0.002 below moves the bottom up",
       {box(0.1, 0.452, 0.6, 0.1, "title")},
       Err("none"),
       RegionOutcome::Kind::ImageRegion,
       {0.188, 0.396, 0.424, 0.056}},
      {"a caption entirely to the side does not count",
       {box(0.7, 0.3, 0.2, 0.098, "figure_caption")},
       Err("none"),
       RegionOutcome::Kind::ImageRegion,
       {0.188, 0.396, 0.424, 0.058}},
  };
  for (const auto& c : cases) {
    // A new renderer for each case, so that the list of formula requests starts empty and its size
    // can be checked below.
    FakeRenderer renderer;
    renderer.latex = c.latex;
    auto out = handle_formula_region(renderer, "x.pdf", 2, renderer.page, formula, c.neighbours);
    EXPECT_EQ(out.kind, c.kind) << c.name;
    expect_box(out.region, c.region[0], c.region[1], c.region[2], c.region[3]);
    if (c.kind == RegionOutcome::Kind::ImageRegion) {
      EXPECT_EQ(out.warning, "Formula on page 2 preserved as an image: its text layer could not be reconstructed reliably.");
    }
    // Exactly one request per region, whether or not the LaTeX was accepted. Padding and trimming
    // against neighbours affect the image alone; the text layer is read within the detector's own
    // box, which keeps nearby text out.
    ASSERT_EQ(renderer.formula_requests.size(), 1u);
    expect_box(renderer.formula_requests[0], 0.2, 0.4, 0.4, 0.05);  // the unpadded box
  }

  FakeRenderer renderer;
  // The renderer still has its default error for LaTeX, so this region cannot become text, and it
  // is too large for an image.
  auto large = handle_formula_region(renderer, "x.pdf", 6, renderer.page, box(0.01, 0.2, 0.95, 0.5, "formula"), {});
  EXPECT_EQ(large.kind, RegionOutcome::Kind::WarningOnly);
  EXPECT_EQ(large.warning, "Skipped a page-sized formula region on page 6.");
  // One thousandth of the page each way, a single pixel in the bottom right direction from x =
  // 0.999.
  auto outside = handle_formula_region(renderer, "x.pdf", 6, renderer.page, box(0.999, 0.5, 0.001, 0.001, "formula"), {});
  EXPECT_EQ(outside.warning, "Skipped formula on page 6: crop outside page bounds.");
  EXPECT_EQ(renderer.formula_requests.size(), 1u);  // the crop test comes before the text layer
}

TEST(FormulaRegions, AcceptedLatex) {
  const std::string body = "x_{1} = \\frac{a}{b} + \\alpha \\cdot y_{2}";
  // Guards the sample itself: with a shorter body the cases below could be refused for their
  // length and no longer show what they are meant to.
  ASSERT_GE(body.size(), 24u);
  struct Case {
    std::string latex;
    std::optional<std::string> accepted;
  };
  const std::vector<Case> cases = {
      {body, body},
      {"1 \\\\ " + body, body},  // a detached one-character fragment before the first line break
      {"ab \\\\ a very long equation body of many characters", std::nullopt},
      {"xyz", std::nullopt},  // refused, nothing to cut: no second check
      {"a+b", std::nullopt},
  };
  // Compares optionals, so a refusal must be an empty one and not an empty string, and an accepted
  // body must come back without the fragment that was cut off.
  for (const auto& c : cases) EXPECT_EQ(accept_formula_latex(c.latex), c.accepted) << c.latex;
}

TEST(RegionCrops, SpansUnderEightPixelsAreSkipped) {
  auto page = white_page(1000, 1000, 9);
  fill(page, 0.1, 0.1, 0.3, 0.3);
  // The first region is 0.005 * 1000 = 5 pixels tall. It is left out without an error, and the
  // region after it is still encoded.
  auto crops = encode_region_crops(page, {box(0.1, 0.1, 0.3, 0.005, "table"), box(0.1, 0.1, 0.3, 0.3)});
  ASSERT_TRUE(crops) << crops.error();
  ASSERT_EQ(crops->size(), 1u);
  EXPECT_EQ((*crops)[0].page, 9u);
  auto image = utils::decode_image(std::string((*crops)[0].png.begin(), (*crops)[0].png.end()));
  ASSERT_TRUE(image);
  // 0.3 of 1000 pixels exactly: no padding is added at this step, so callers must pass regions
  // already framed.
  EXPECT_EQ(image->width, 300u);
  // Ten bytes cannot hold a 1000 by 1000 page. Here a short buffer is an error for the whole call,
  // unlike a region that is too thin.
  page.pixels.resize(10);
  EXPECT_EQ(encode_region_crops(page, {box(0.1, 0.1, 0.3, 0.3)}).error(), "invalid page bitmap buffer");
}

TEST(LayoutSelection, TablesAndFormulasFromTheModel) {
  FakeRenderer renderer;
  // The table gets a usable grid while LaTeX keeps its default error, so one selection shows both
  // outcomes: a table kept as text and a formula kept as an image.
  renderer.rows = TableRows{{"a", "b"}, {"c", "d"}};
  draw_plot(renderer.page, 0.1, 0.6, 0.5, 0.08);
  FakeDetector detector(true, {box(0.1, 0.1, 0.5, 0.2, "table"), box(0.1, 0.6, 0.5, 0.08, "formula"),
                               box(0.1, 0.007, 0.5, 0.001, "formula")});
  auto selection = select(renderer, detector);
  ASSERT_TRUE(selection) << selection.error();
  ASSERT_EQ(selection->tables.size(), 1u);
  EXPECT_EQ(selection->tables[0].rows, (TableRows{{"a", "b"}, {"c", "d"}}));
  // The formula without LaTeX becomes an image region labelled "formula"; the thin one cannot be
  // cropped and only its warning remains.
  ASSERT_EQ(selection->crops.size(), 1u);
  EXPECT_EQ(selection->crops[0].region->label, "formula");
  // The warnings follow the order of the model's boxes, and the table, kept as text, adds none.
  ASSERT_EQ(selection->warnings.size(), 2u);
  EXPECT_EQ(selection->warnings[0],
            "Formula on page 4 preserved as an image: its text layer could not be reconstructed reliably.");
  EXPECT_EQ(selection->warnings[1], "Skipped formula on page 4: crop outside page bounds.");
}

}  // namespace
}  // namespace papyrel::pdf
