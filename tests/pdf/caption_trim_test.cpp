#include "pdf/layout/caption_trim.h"

#include <gtest/gtest.h>

#include "pdf/page_canvas.h"

namespace papyrel::pdf {
namespace {

LayoutBox box(double x, double y, double w, double h, std::optional<std::string> label = "figure") {
  return LayoutBox{std::move(label), x, y, w, h};
}

TEST(CaptionTrim, DenseBandCutsTheBoxAboveIt) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rules;  // first row, rows thick (60% wide)
    LayoutBox in;
    double height;
  };
  const std::vector<Case> cases = {
      {"rule at 70%", {{700, 4}}, box(0.1, 0.2, 0.8, 0.7), 0.7 - 0.006 - 0.2},
      {"rule five rows thick cuts at its top", {{700, 5}}, box(0.1, 0.2, 0.8, 0.7), 0.7 - 0.006 - 0.2},
      {"rule above the scanned range", {{250, 4}}, box(0.1, 0.2, 0.8, 0.7), 0.7},
      {"three rows never cut", {{700, 3}}, box(0.1, 0.2, 0.8, 0.7), 0.7},
      {"only the first run counts", {{400, 4}, {700, 4}}, box(0.1, 0.5, 0.8, 0.4), 0.4},
      {"band less than 0.1 below the top", {{700, 4}}, box(0.1, 0.65, 0.8, 0.3), 0.3},
      {"band below the box", {{700, 4}}, box(0.1, 0.2, 0.8, 0.4), 0.4},
  };
  for (const auto& c : cases) {
    auto page = white_page(1000, 1000);
    for (const auto& [row, thick] : c.rules) fill_pixels(page, 100, row, 700, row + thick);
    const LayoutBox out = trim_at_dense_band(page, c.in);
    EXPECT_NEAR(out.height, c.height, 1e-9) << c.name;
    EXPECT_EQ(out.y, c.in.y);
    EXPECT_EQ(out.label, c.in.label);
  }
  // A band of only 52% of the width is not dense; a page under 64 rows is never trimmed.
  auto page = white_page(1000, 1000);
  fill_pixels(page, 0, 700, 520, 704);
  EXPECT_EQ(trim_at_dense_band(page, box(0.1, 0.2, 0.8, 0.7)).height, 0.7);
  auto low = white_page(1000, 63);
  fill_pixels(low, 0, 40, 1000, 50);
  EXPECT_EQ(trim_at_dense_band(low, box(0, 0, 1, 1)).height, 1.0);
}

TEST(CaptionTrim, ShrinkToInk) {
  struct Case {
    std::string name;
    std::array<std::uint32_t, 4> ink;  // x0, y0, x1, y1 (exclusive) of a filled block
    std::optional<std::array<std::uint32_t, 4>> span;
    LayoutBox in = box(0, 0, 1, 1, std::nullopt);
  };
  const std::vector<Case> cases = {
      // Columns differ by 300 and rows by 200: margins of 6 and 4 pixels.
      {"margins of 2%", {100, 100, 401, 301}, std::array<std::uint32_t, 4>{94, 96, 407, 305}},
      // Differences of 50 give the minimum margin of 2.
      {"minimum margin", {100, 100, 151, 151}, std::array<std::uint32_t, 4>{98, 98, 153, 153},
       box(0.05, 0.05, 0.2, 0.2, std::nullopt)},
      // 2601 ink pixels are under 0.4% of the whole page.
      {"too sparse", {100, 100, 151, 151}, std::nullopt},
      {"a single ink column", {200, 100, 201, 400}, std::nullopt},
      {"too little ink", {200, 200, 207, 209}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto page = white_page(1000, 1000);
    fill_pixels(page, c.ink[0], c.ink[1], c.ink[2], c.ink[3]);
    auto out = shrink_box_to_ink(page, c.in);
    if (!c.span) {
      EXPECT_FALSE(out) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->label, "figure");
    EXPECT_NEAR(out->x, (*c.span)[0] / 1000.0, 1e-12) << c.name;
    EXPECT_NEAR(out->y, (*c.span)[1] / 1000.0, 1e-12) << c.name;
    EXPECT_NEAR(out->width, ((*c.span)[2] - (*c.span)[0]) / 1000.0, 1e-12) << c.name;
    EXPECT_NEAR(out->height, ((*c.span)[3] - (*c.span)[1]) / 1000.0, 1e-12) << c.name;
  }
  // The margins stay inside the box's own span; the label is kept.
  auto page = white_page(1000, 1000);
  fill_pixels(page, 100, 100, 400, 300);
  auto inside = shrink_box_to_ink(page, box(0.1, 0.1, 0.3, 0.2, "table"));
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->label, "table");
  EXPECT_NEAR(inside->x, 0.1, 1e-12);
  EXPECT_FALSE(shrink_box_to_ink(white_page(15, 100), box(0, 0, 1, 1)));
}

TEST(CaptionTrim, CropAndSolidBlocks) {
  auto page = white_page(1000, 1000, 7);
  EXPECT_FALSE(crop_page_region(page, box(0, 0, 0.015, 0.5)));
  auto crop = crop_page_region(page, box(0, 0, 0.016, 0.5));
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->width, 16u);
  EXPECT_EQ(crop->height, 500u);
  EXPECT_EQ(crop->page, 7u);

  auto tall = white_page(40, 200);
  fill_pixels(tall, 0, 0, 40, 200);
  EXPECT_TRUE(is_solid_block(tall));
  auto wide = white_page(200, 40);
  fill_pixels(wide, 0, 0, 200, 40);
  EXPECT_FALSE(is_solid_block(wide));

  // The same black 40 x 200 block on a page is refused by all three tests.
  auto block_page = white_page(1000, 1000);
  fill_pixels(block_page, 100, 100, 140, 300);
  const LayoutBox block = box(0.1, 0.1, 0.04, 0.2, "formula");
  EXPECT_FALSE(figure_crop_has_ink(block_page, block));
  EXPECT_FALSE(blob_crop_has_ink(block_page, block));
  EXPECT_FALSE(region_crop_is_usable(block_page, block));
  for (auto* test : {&figure_crop_has_ink, &blob_crop_has_ink, &region_crop_is_usable})
    EXPECT_FALSE((*test)(block_page, std::nullopt));
}

TEST(CaptionTrim, RegionTests) {
  auto page = white_page(1000, 1000);
  draw_plot(page, 0.02, 0.3, 0.96, 0.5);
  struct Case {
    LayoutBox region;
    bool figure, blob, usable;
  };
  const std::vector<Case> cases = {
      {box(0.02, 0.3, 0.96, 0.5), false, true, false},    // too wide and tall for figures, not for blobs
      {box(0.2, 0.35, 0.5, 0.4), true, true, true},
      {box(0.02, 0.3, 0.96, 0.5, "table"), false, true, true},  // a table is accepted by size alone
      {box(0.0, 0.0, 0.95, 0.95, "table"), false, false, false},
      {box(0.0, 0.05, 0.95, 0.85, "table"), false, false, true},  // no pixel test for a table
      {box(0.1, 0.02, 0.5, 0.2), false, false, true},  // blank: no ink, which only figures need
      {box(0.1, 0.2, 0.5, 0.56), false, true, false},
      {box(0.1, 0.2, 0.5, 0.59), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.region.x << "," << c.region.y << " " << c.region.width << "x"
                                    << c.region.height << " " << c.region.label.value_or(""));
    EXPECT_EQ(figure_crop_has_ink(page, c.region), c.figure);
    EXPECT_EQ(blob_crop_has_ink(page, c.region), c.blob);
    EXPECT_EQ(region_crop_is_usable(page, c.region), c.usable);
  }
}

}  // namespace
}  // namespace papyrel::pdf
