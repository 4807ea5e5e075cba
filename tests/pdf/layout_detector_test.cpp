// Layout detectors: the model's output parsing in its three shapes, the letterbox mapping, the
// class and score filter, overlap suppression, the ink-blob heuristic, the layout cache and the
// model path on tiny generated models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "pdf/layout/doclayout_model.h"
#include "pdf/layout/ink_blob.h"
#include "pdf/layout/layout_detector.h"
#include "support/onnx_graphs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace papyrel::pdf {
namespace {

using testing::ScopedEnv;

namespace fs = std::filesystem;
using testing::TempDir;

// Every byte is 255, so the page is opaque white in four-byte pixels. The cast to size_t comes
// first in the product, which keeps w * h * 4 out of 32-bit arithmetic, where a large render would
// wrap round.
RenderedPage white_page(std::uint32_t w, std::uint32_t h, std::uint32_t page = 1) {
  return RenderedPage{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 255), page, w, h};
}

std::string label_of(const LayoutBox& b) { return b.label ? *b.label : "<none>"; }

// --- output parsing and mapping -----------------------------------------------------------------

TEST(DoclayoutOutput, ThreeShapes) {
  // Two detections: (1, 2, 3, 4, 0.5, 1) and (5, 6, 7, 8, 0.9, 3).
  const std::vector<float> rows = {1, 2, 3, 4, 0.5f, 1, 5, 6, 7, 8, 0.9f, 3};
  // The same two detections stored field by field: value k of detection i sits at k * 2 + i, so
  // 0.9, field 4 of the second detection, is at index 9.
  const std::vector<float> fields = {1, 5, 2, 6, 3, 7, 4, 8, 0.5f, 0.9f, 1, 3};
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    // Points at the vectors above, so these must outlive the loop over the cases.
    const std::vector<float>* values;
  };
  for (const auto& c : std::vector<Case>{{"[N, 6]", {2, 6}, &rows}, {"[1, N, 6]", {1, 2, 6}, &rows},
                                         {"[1, 6, N]", {1, 6, 2}, &fields}}) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_doclayout_output(c.shape, *c.values);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), 2u);
    // The first detection is checked on its coordinates and the second on score and class. A
    // parser that mixed up the row stride or the field order would fail at least one of the four.
    EXPECT_EQ((*parsed)[0].x1, 1);
    EXPECT_EQ((*parsed)[0].y2, 4);
    EXPECT_EQ((*parsed)[1].score, 0.9f);
    EXPECT_EQ((*parsed)[1].cls, 3);
  }
  // [1, 6, 6] is read row by row: the last dimension is tested first.
  std::vector<float> square(36);
  // Each value equals its index, so the reading order shows in the result: row by row the second
  // detection starts with 6, field by field it would start with 1.
  for (std::size_t i = 0; i < 36; ++i) square[i] = static_cast<float>(i);
  auto sq = parse_doclayout_output({1, 6, 6}, square);
  ASSERT_TRUE(sq);
  EXPECT_EQ((*sq)[1].x1, 6);
  // The buffer holds 2 * 300 * 6 = 3600 values, as many as the shape promises, so the refusal
  // comes from the leading 2 and not from a length mismatch.
  EXPECT_EQ(parse_doclayout_output({2, 300, 6}, std::vector<float>(3600)).error(),
            "unexpected doclayout output shape [2, 300, 6]");
  EXPECT_EQ(parse_doclayout_output({6}, std::vector<float>(6)).error(), "unexpected doclayout output shape [6]");
}

TEST(DoclayoutOutput, LetterboxGeometry) {
  // The scale is 1024 / 2000 = 0.512, so the height becomes 1000 * 0.512 = 512, and the 512 rows
  // left over are split into 256 above and 256 below.
  const Letterbox wide = letterbox_geometry(2000, 1000);
  EXPECT_FLOAT_EQ(wide.scale, 0.512f);
  EXPECT_EQ(wide.new_width, 1024u);
  EXPECT_EQ(wide.new_height, 512u);
  EXPECT_EQ(wide.pad_x, 0u);
  EXPECT_EQ(wide.pad_y, 256u);
  // A page slightly smaller than the square is scaled up. Both sides must come to 1024 in spite of
  // float rounding; a result cut down to 1023 would fail here.
  const Letterbox almost = letterbox_geometry(1023, 1023);
  EXPECT_EQ(almost.new_width, 1024u);
  EXPECT_EQ(almost.new_height, 1024u);
  EXPECT_EQ(almost.pad_x, 0u);
  const Letterbox odd = letterbox_geometry(1000, 2000);
  EXPECT_EQ(odd.new_width, 512u);
  EXPECT_EQ(odd.pad_x, 256u);
}

TEST(DoclayoutOutput, ConfidentRowsOfKnownClassesMappedToPageFractions) {
  // With this geometry the page fills rows 256 to 768 of the 1024 square. The box (0, 256, 1024,
  // 768) used in most cases is therefore exactly the whole page.
  const Letterbox g = letterbox_geometry(2000, 1000);
  struct Case {
    const char* name;
    RawDetection d;
    // The last two cases are dropped for their geometry, not their score or class. One has equal
    // left and right edges; the other ends at row 200, above the page's first row 256, so nothing
    // of it is left once it is cut to the page.
    std::optional<std::string> label;  // none: dropped
  };
  const std::vector<Case> cases = {
      {"class 9.4 is formula_caption", {0, 256, 1024, 768, 0.9f, 9.4f}, "formula_caption"},
      {"class 9.6 rounds to 10 and is dropped", {0, 256, 1024, 768, 0.9f, 9.6f}, std::nullopt},
      {"class -0.7 counts as 0", {0, 256, 1024, 768, 0.9f, -0.7f}, "title"},
      {"class 2.5 rounds away from zero", {0, 256, 1024, 768, 0.9f, 2.5f}, "figure"},
      {"score 0.29 is dropped", {0, 256, 1024, 768, 0.29f, 1}, std::nullopt},
      {"score 0.3 stays", {0, 256, 1024, 768, 0.3f, 1}, "plain_text"},
      {"an empty box is dropped", {100, 300, 100, 700, 0.9f, 1}, std::nullopt},
      {"a box in the grey margin is dropped", {0, 10, 1024, 200, 0.9f, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each detection is passed in alone, so an empty result can only mean that this one was
    // dropped.
    auto boxes = detections_to_boxes({c.d}, g, 2000, 1000);
    if (!c.label) {
      EXPECT_TRUE(boxes.empty());
      continue;
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(label_of(boxes[0].box), *c.label);
    // Mapped back in 32-bit floats: the whole page, to within float rounding.
    EXPECT_DOUBLE_EQ(boxes[0].box.x, 0.0);
    EXPECT_DOUBLE_EQ(boxes[0].box.y, 0.0);
    EXPECT_NEAR(boxes[0].box.width, 1.0, 1e-6);
    EXPECT_NEAR(boxes[0].box.height, 1.0, 1e-6);
  }
  // A box reaching past the page is clipped to its edges.
  auto clipped = detections_to_boxes({{512, 400, 1200, 900, 0.5f, 3}}, g, 2000, 1000);
  // The left edge is 512 / 1024 = 0.5 and the top (400 - 256) / 512 = 0.28125. The right edge 1200
  // lies beyond 1024, and the box has to end at exactly 1.0.
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_NEAR(clipped[0].box.x, 0.5, 1e-6);
  EXPECT_DOUBLE_EQ(clipped[0].box.x + clipped[0].box.width, 1.0);
  EXPECT_NEAR(clipped[0].box.y, 144.0 / 512.0, 1e-6);
}

// Builds a scored box from page fractions; the label is always set, so the tests can compare
// labels directly.
ScoredLayoutBox scored(const char* label, double x, double y, double w, double h, float score) {
  return ScoredLayoutBox{LayoutBox{std::string(label), x, y, w, h}, score};
}

TEST(OverlapSuppression, ScoreThenContainmentThenAreaOrder) {
  // Different labels, intersection over union exactly 0.55: both stay; 0.56: the lower score goes.
  auto at_limit = suppress_overlapping_boxes({scored("figure", 0, 0, 1, 1, 0.9f), scored("table", 0, 0, 0.55, 1, 0.8f)});
  // The table lies wholly inside the figure, so the intersection is 0.55 and the union 1. Full
  // containment does not remove it either, because the labels differ.
  EXPECT_EQ(at_limit.size(), 2u);
  // The lower score is listed first here, so the outcome cannot come from input order. In the next
  // call the smaller box has the higher score and wins, so size does not decide this rule either.
  auto over = suppress_overlapping_boxes({scored("table", 0, 0, 0.56, 1, 0.8f), scored("figure", 0, 0, 1, 1, 0.9f)});
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(label_of(over[0]), "figure");
  auto lower_first = suppress_overlapping_boxes({scored("table", 0, 0, 0.56, 1, 0.95f), scored("figure", 0, 0, 1, 1, 0.9f)});
  ASSERT_EQ(lower_first.size(), 1u);
  EXPECT_EQ(label_of(lower_first[0]), "table");

  // A box lying 85 % inside a larger box goes when the labels match, stays when they differ.
  auto same = suppress_overlapping_boxes(
      {scored("plain_text", 0.33, 0, 0.2, 0.1, 0.9f), scored("plain_text", 0, 0, 0.5, 0.5, 0.5f)});
  // The small box spans x from 0.33 to 0.53, of which 0.17 out of 0.2 lies in the large one.
  // Intersection over union is only 0.017 / 0.253, about 0.07, so the containment rule alone
  // removes it, and it does so although the small box has the higher score.
  ASSERT_EQ(same.size(), 1u);
  EXPECT_DOUBLE_EQ(same[0].width, 0.5);
  auto different = suppress_overlapping_boxes(
      {scored("plain_text", 0.33, 0, 0.2, 0.1, 0.9f), scored("figure", 0, 0, 0.5, 0.5, 0.5f)});
  ASSERT_EQ(different.size(), 2u);
  EXPECT_EQ(label_of(different[0]), "figure");  // largest first, whatever the scores
  EXPECT_EQ(label_of(different[1]), "plain_text");
}

// --- the ink-blob heuristic ---------------------------------------------------------------------

// A 240 × 1000 page: grid cells of 10 × 25 pixels (the band runs from row 110 to 910).
struct InkGrid {
  // 240 / 10 gives 24 columns and (910 - 110) / 25 gives 32 rows, so the cell indexes below run
  // from 0 to 23 and from 0 to 31.
  RenderedPage page = white_page(240, 1000);
  // Blackens pixels from the cell's top left corner, ten to a line, and leaves alpha alone. A cell
  // has 250 pixels, so 25 dark ones give an ink fraction of 0.1; more than 250 would spill into
  // the cell below.
  void ink_cell(std::size_t row, std::size_t col, std::size_t dark_pixels) {
    for (std::size_t k = 0; k < dark_pixels; ++k) {
      const std::size_t x = col * 10 + k % 10;
      const std::size_t y = 110 + row * 25 + k / 10;
      for (int c = 0; c < 3; ++c) page.pixels[(y * 240 + x) * 4 + c] = 0;
    }
  }
  // Both ends of each range are included: rows 8 to 19 are twelve rows.
  void ink_block(std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1, std::size_t dark = 25) {
    for (std::size_t r = r0; r <= r1; ++r)
      for (std::size_t c = c0; c <= c1; ++c) ink_cell(r, c, dark);
  }
};

TEST(InkBlobs, BlobGeometryAndRejections) {
  EXPECT_TRUE(detect_ink_blobs(white_page(800, 1000)).empty());
  EXPECT_TRUE(detect_ink_blobs(white_page(63, 1000)).empty());

  InkGrid grid;
  grid.ink_block(8, 19, 6, 17);  // ink fraction 0.1 per cell
  auto boxes = detect_ink_blobs(grid.page);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(label_of(boxes[0]), "figure");
  // Column 6 of 24 is 0.25, less 0.012 padding. The top is 0.11 + 8 / 32 * 0.8 - 0.012 = 0.298.
  // Twelve columns make 0.5 and twelve rows 0.3, and each gains 0.024 for the padding on both
  // sides.
  EXPECT_NEAR(boxes[0].x, 0.238, 1e-12);
  EXPECT_NEAR(boxes[0].y, 0.298, 1e-12);
  EXPECT_NEAR(boxes[0].width, 0.524, 1e-12);
  EXPECT_NEAR(boxes[0].height, 0.324, 1e-12);

  // A column of cells holding exactly 0.028 ink joins the blob; 0.024 does not.
  InkGrid joined = grid;
  // 7 dark pixels of 250 are 0.028 and 6 are 0.024. The extra column touches the block, so the
  // blob grows from 12 to 13 columns only when the cells count as inked. Copying the grid gives
  // both variants the same starting block.
  joined.ink_block(8, 19, 18, 18, 7);
  EXPECT_NEAR(detect_ink_blobs(joined.page)[0].width, 13.0 / 24 + 0.024, 1e-12);
  InkGrid apart = grid;
  apart.ink_block(8, 19, 18, 18, 6);
  EXPECT_NEAR(detect_ink_blobs(apart.page)[0].width, 0.524, 1e-12);

  InkGrid tall;
  tall.ink_block(0, 31, 6, 17);  // H = 0.8
  EXPECT_TRUE(detect_ink_blobs(tall.page).empty());
  InkGrid narrow;
  // Two of 24 columns are 0.083, plus 0.024. The ten rows make it 0.25 tall, well short of the
  // blob refused above for its height.
  narrow.ink_block(8, 17, 6, 7);  // 2 cells wide: 0.107 after padding
  EXPECT_TRUE(detect_ink_blobs(narrow.page).empty());
  InkGrid faint;
  faint.ink_block(8, 19, 6, 17, 7);  // every cell inked, mean 0.028 < 0.032
  EXPECT_TRUE(detect_ink_blobs(faint.page).empty());
}

TEST(InkBlobs, TopBlobStartsAtTheBandAndOnlyThreeLargestAreKept) {
  // Four blobs kept apart by empty columns 6 to 11 and empty rows 8 to 11. Three cover 6 by 8 = 48
  // cells, the last 5 by 8 = 40, so it is the one left out.
  InkGrid grid;
  grid.ink_block(0, 7, 0, 5);
  grid.ink_block(0, 7, 12, 17);
  grid.ink_block(12, 19, 0, 5);
  grid.ink_block(12, 19, 12, 16);  // one column narrower: smallest
  auto boxes = detect_ink_blobs(grid.page);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_NEAR(boxes[0].y, 0.098, 1e-12);  // max(0.11 - 0.012, 0.055)
  // Column 0 less the 0.012 padding would be negative; the box is cut at the page edge.
  EXPECT_DOUBLE_EQ(boxes[0].x, 0.0);
  EXPECT_NEAR(boxes[1].x, 0.488, 1e-12);  // equal areas keep discovery order
  EXPECT_NEAR(boxes[2].y, 12.0 / 32 * 0.8 + 0.11 - 0.012, 1e-12);
}

TEST(InkBlobs, CandidateFilter) {
  struct Case {
    const char* name;
    LayoutBox box;
    bool kept;
  };
  // The first two cases differ in area, 0.032 against 0.05. The flat box has ample area, 0.144,
  // but is more than five times as wide as it is tall. The last two have the same size and differ
  // only in their distance from the top.
  const std::vector<Case> cases = {
      {"0.2 by 0.16 is too small an area", {"figure", 0.1, 0.3, 0.2, 0.16}, false},
      {"0.25 by 0.2 passes", {"figure", 0.1, 0.3, 0.25, 0.2}, true},
      {"too tall", {"figure", 0.1, 0.3, 0.5, 0.53}, false},
      {"too flat an aspect", {"figure", 0.0, 0.3, 0.9, 0.16}, false},
      {"a narrow tall box at the top edge", {"figure", 0.1, 0.05, 0.21, 0.3}, false},
      {"the same lower down", {"figure", 0.1, 0.2, 0.21, 0.3}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_ink_blob_candidates({c.box}).size(), c.kept ? 1u : 0u);
  }
  // The areas are 0.05 and 0.12, given smallest first and returned largest first. The smaller box
  // lies inside the larger, yet both stay: this step does not suppress overlaps.
  auto sorted = filter_ink_blob_candidates({{"figure", 0.1, 0.3, 0.25, 0.2}, {"figure", 0.1, 0.3, 0.4, 0.3}});
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_DOUBLE_EQ(sorted[0].width, 0.4);
}

// --- the layout cache ---------------------------------------------------------------------------

class CountingDetector : public LayoutDetector {
 public:
  explicit CountingDetector(std::vector<LayoutBox> boxes, bool model = true) : boxes_(std::move(boxes)), model_(model) {}
  Result<std::vector<LayoutBox>> detect(const RenderedPage&) override {
    // Counted before the failure check, so failed calls show up in the total too.
    ++calls;
    if (fail) return Err("detector broke");
    return boxes_;
  }
  bool is_model_backed() const override { return model_; }
  int calls = 0;
  bool fail = false;

 private:
  std::vector<LayoutBox> boxes_;
  bool model_;
};

TEST(LayoutCache, ModelBoxesAreReusedPerFileVersionAndPage) {
  TempDir dir;
  const std::string pdf = (dir / "a.pdf").string();
  testing::write_text(pdf, "version one");
  CountingDetector detector({{"formula", 0.1, 0.1, 0.2, 0.2}});

  ASSERT_TRUE(detect_layout_cached(detector, pdf, white_page(100, 100, 2)));
  auto again = detect_layout_cached(detector, pdf, white_page(160, 160, 2));  // another render width
  ASSERT_TRUE(again);
  // The second call was answered from the cache even though its render was 160 pixels wide and not
  // 100: the render size takes no part in the key.
  EXPECT_EQ(detector.calls, 1);
  EXPECT_EQ(label_of((*again)[0]), "formula");
  ASSERT_TRUE(detect_layout_cached(detector, pdf, white_page(100, 100, 3)));
  EXPECT_EQ(detector.calls, 2);

  // The second argument is the last page to look at: a limit of 5 finds both pages, a limit of 2
  // leaves out page 3, and 0 leaves nothing.
  EXPECT_EQ(cached_layout_region_pages(pdf, 5), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(cached_layout_region_pages(pdf, 2), (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(cached_layout_region_pages(pdf, 0).empty());

  // New content (another size) gives new keys.
  testing::write_text(pdf, "version two, longer");
  ASSERT_TRUE(detect_layout_cached(detector, pdf, white_page(100, 100, 2)));
  EXPECT_EQ(detector.calls, 3);

  // Errors are passed on and not stored.
  CountingDetector broken({});
  broken.fail = true;
  EXPECT_EQ(detect_layout_cached(broken, pdf, white_page(100, 100, 9)).error(), "detector broke");
  EXPECT_FALSE(detect_layout_cached(broken, pdf, white_page(100, 100, 9)));
  // Page 9 is asked for twice and the detector runs twice; a stored failure would have kept the
  // count at 1.
  EXPECT_EQ(broken.calls, 2);

  // Text-only regions do not mark a page.
  CountingDetector text({{"title", 0, 0, 1, 0.1}, {"plain_text", 0, 0.2, 1, 0.5}});
  ASSERT_TRUE(detect_layout_cached(text, pdf, white_page(100, 100, 4)));
  // Page 4 holds only a title and plain text. Page 3 is gone as well, since it was detected for
  // the earlier content of the file; only page 2 has been detected again since the rewrite.
  EXPECT_EQ(cached_layout_region_pages(pdf, 4), (std::vector<std::uint32_t>{2}));
}

TEST(LayoutCache, HeuristicDetectorsAreNeverCached) {
  TempDir dir;
  const std::string pdf = (dir / "b.pdf").string();
  testing::write_text(pdf, "x");
  CountingDetector heuristic({{"figure", 0.1, 0.1, 0.5, 0.3}}, false);
  // The cache outlives a single test, so the count is compared with its value at the start and not
  // with zero.
  const std::size_t before = layout_cache_entry_count();
  ASSERT_TRUE(detect_layout_cached(heuristic, pdf, white_page(100, 100)));
  ASSERT_TRUE(detect_layout_cached(heuristic, pdf, white_page(100, 100)));
  EXPECT_EQ(heuristic.calls, 2);
  EXPECT_EQ(layout_cache_entry_count(), before);
  EXPECT_TRUE(cached_layout_region_pages(pdf, 1).empty());
  InkBlobDetector blobs;
  EXPECT_FALSE(blobs.is_model_backed());
}

TEST(LayoutCache, FullCacheIsEmptiedBeforeTheNextEntry) {
  TempDir dir;
  const std::string pdf = (dir / "c.pdf").string();
  testing::write_text(pdf, "x");
  CountingDetector detector({});
  bool emptied = false;
  // Entries left by earlier tests make the starting count unknown. From an empty cache, pages 1 to
  // 512 fill it and page 513 meets the limit; with entries already there this happens sooner, so
  // 513 rounds are enough in either case.
  for (std::uint32_t page = 1; page <= 513 && !emptied; ++page) {
    const std::size_t before = layout_cache_entry_count();
    ASSERT_TRUE(detect_layout_cached(detector, pdf, white_page(16, 16, page)));
    const std::size_t after = layout_cache_entry_count();
    ASSERT_LE(after, 512u);
    if (before == 512) {
      // One entry remains, the new one: the whole cache was emptied, not just its oldest entry.
      // The detector finds no boxes, so empty results take up entries as well.
      EXPECT_EQ(after, 1u);
      emptied = true;
    }
  }
  EXPECT_TRUE(emptied);
}

// --- the model path on tiny generated models ----------------------------------------------------

class TinyLayoutModel : public ::testing::Test {
 protected:
  // A layout model answering the same two detections: a plain_text box over the whole letterboxed
  // page of a 2000 × 1000 render, and a low-scored figure.
  bool write_model(const std::vector<long long>& shape) {
    testing::FixedOutputModel m;
    m.input_name = "images";
    m.input_shape = {1, 3, 1024, 1024};
    m.output_name = "output0";
    m.output_shape = shape;
    const std::vector<float> rows = {0, 256, 1024, 768, 0.9f, 1, 10, 300, 200, 400, 0.2f, 3};
    // For [1, 6, N] the values are written field by field. The test on the last dimension matches
    // the parser, which takes a shape ending in 6 as rows.
    if (shape.size() == 3 && shape[1] == 6 && shape[2] != 6) {
      for (std::size_t k = 0; k < 6; ++k)
        for (std::size_t i = 0; i < 2; ++i) m.values.push_back(rows[i * 6 + k]);
    } else {
      m.values = rows;
    }
    std::size_t count = 1;
    for (long long d : shape) count *= static_cast<std::size_t>(d);
    // Changes nothing for the shapes that hold 12 values. For [2, 3, 6] it fills up with zeros to
    // 36, so the model is well formed and only its output shape is unexpected.
    m.values.resize(count, 0.0f);
    return testing::write_fixed_output_model(dir_ / "doclayout_yolo.onnx", m);
  }
  // Must be declared before env_, whose initializer reads this path; members are constructed in
  // declaration order.
  TempDir dir_;
  ScopedEnv env_{"DOCLAYOUT_MODEL_DIR", dir_.path().string()};
};

TEST_F(TinyLayoutModel, DetectionsInEachOutputShape) {
  for (const auto& shape : std::vector<std::vector<long long>>{{2, 6}, {1, 2, 6}, {1, 6, 2}}) {
    SCOPED_TRACE(shape.size() == 2 ? "[N, 6]" : shape[2] == 6 ? "[1, N, 6]" : "[1, 6, N]");
    if (!write_model(shape)) GTEST_SKIP() << "python3-onnx is not available";
    auto detector = load_doclayout_model();
    ASSERT_TRUE(detector) << detector.error();
    // A 2000 by 1000 page is letterboxed to rows 256 to 768, so the model's first box maps back to
    // the full page.
    auto boxes = run_doclayout(**detector, white_page(2000, 1000));
    ASSERT_TRUE(boxes) << boxes.error();
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_EQ(label_of((*boxes)[0]), "plain_text");
    EXPECT_NEAR((*boxes)[0].width, 1.0, 1e-6);
    EXPECT_NEAR((*boxes)[0].height, 1.0, 1e-6);
  }
}

TEST_F(TinyLayoutModel, LoaderFallbackSmallPagesPoisoningAndBadShapes) {
  {
    // Hides the fixture's directory for this block only. Without a model the loader itself reports
    // an error, while load_layout_detector falls back to a detector that is not model-backed.
    ScopedEnv none("DOCLAYOUT_MODEL_DIR", (dir_ / "absent").string());
    EXPECT_EQ(load_doclayout_model().error(), "doclayout model not found");
    EXPECT_FALSE(load_layout_detector()->is_model_backed());
  }
  testing::write_text(dir_ / "doclayout_yolo.onnx", "not a model");
  auto broken = load_doclayout_model();
  ASSERT_FALSE(broken);
  // rfind with position 0 tests for a prefix. Only the prefix is compared, as the rest of the
  // message depends on what failed in loading.
  EXPECT_EQ(broken.error().rfind("load doclayout model: ", 0), 0u) << broken.error();

  // This model loads without complaint; its output shape is refused only when a page is run.
  if (!write_model({2, 3, 6})) GTEST_SKIP() << "python3-onnx is not available";
  auto loaded = load_layout_detector();
  EXPECT_TRUE(loaded->is_model_backed());
  auto detector = load_doclayout_model();
  ASSERT_TRUE(detector) << detector.error();
  EXPECT_EQ(run_doclayout(**detector, white_page(100, 100)).error(), "unexpected doclayout output shape [2, 3, 6]");
  // This model gives an error for each page it runs on, so an empty success shows that a page 15
  // pixels wide never reaches it. The same reasoning holds for the short buffer below, 100 bytes
  // where 40,000 are needed.
  auto small = run_doclayout(**detector, white_page(15, 2000));
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->empty());
  RenderedPage short_buffer = white_page(100, 100);
  short_buffer.pixels.resize(100);
  EXPECT_TRUE(run_doclayout(**detector, short_buffer)->empty());
  (*detector)->poisoned = true;
  // The error differs from the shape error this model gave before, so the flag is tested before
  // the output is looked at.
  EXPECT_EQ(run_doclayout(**detector, white_page(100, 100)).error(), "doclayout session poisoned");
}

TEST(DoclayoutThreads, HalfTheProcessorsWithinTwoToFour) {
  struct Case {
    unsigned processors;
    int threads;
  };
  // Odd counts round down, 7 / 2 = 3. Zero, which the standard library reports when the processor
  // count is unknown, and one are raised to 2; 16 would give 8 and is held at 4.
  for (const auto& c : std::vector<Case>{{0, 2}, {1, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {16, 4}}) {
    SCOPED_TRACE(c.processors);
    EXPECT_EQ(doclayout_intra_threads(c.processors), c.threads);
  }
}

}  // namespace
}  // namespace papyrel::pdf
