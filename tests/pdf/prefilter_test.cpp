/*
 * Exercises two filters that look for signs of a figure. The text filter judges one page with
 * page_may_have_figure, and figure_candidate_pages applies the idea to a list of page texts plus
 * extra page numbers. The pixel filter, crop_has_figure_ink, reads the RGBA buffer of a
 * RenderedPage, here a white crop that paint blackens in part.
 */
#include <gtest/gtest.h>

#include "pdf/crop.h"
#include "pdf/prefilter.h"

namespace papyrel::pdf {
namespace {

// n grows by 4 for each five-character "word ", so it counts letters without the spaces. A newline
// goes in at each multiple of 200, which is every 50 words: 2000 gives 500 words on ten lines.
std::string body_text(std::size_t visible_chars) {
  std::string out;
  std::size_t n = 0;
  while (n < visible_chars) {
    out += n % 200 == 0 && n > 0 ? "\n" : "";
    out += "word ";
    n += 4;
  }
  return out;
}

TEST(PageMayHaveFigure, Rules) {
  const std::string dense = body_text(2000);
  struct Case {
    const char* name;
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"white space only", " \n\t", true},
      {"dense with inline mention", dense + " see Figure 3 for details " + dense, false},
      {"dense with caption line", dense + "\nFigure 3. Growth curves\n" + dense, true},
      {"dense with line starting with figure label", dense + "\nFigure 3 shows the growth\n" + dense, true},
      {"sparse with inline mention", body_text(400) + " as in Fig. 3b we see", true},
      {"compact caption", "Fig.3: the plot", true},
      {"table caption with parenthesis", dense + "\nTable 2) summary\n", true},
      {"table label without punctuation", dense + "\nTable 2 summary\n", false},
      {"nature style anywhere", dense + " text figure 1 | growth text", true},
  };
  for (const auto& c : cases) EXPECT_EQ(page_may_have_figure(c.text), c.expected) << c.name;
}

TEST(FigureCandidatePages, MergesExtraPages) {
  const std::string dense = body_text(2000);
  // The extra pages come back sorted and without the duplicate, and 7 stays although only three
  // texts are given.
  EXPECT_EQ(figure_candidate_pages({dense, dense, dense}, {7, 3, 7}), (std::vector<std::uint32_t>{3, 7}));
  EXPECT_EQ(figure_candidate_pages({dense, "Figure 1: x", dense}, {2}), (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(figure_candidate_pages({}, {}).empty());
}

RenderedPage crop(std::uint32_t w, std::uint32_t h) {
  RenderedPage page;
  page.width = w;
  page.height = h;
  page.pixels.assign(static_cast<std::size_t>(w) * h * 4, 255);
  return page;
}

// Both ranges are half-open, and alpha keeps its 255. The caller must keep x1 and y1 within the
// page's width and height.
void paint(RenderedPage& page, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x)
      for (int k = 0; k < 3; ++k) page.pixels[(static_cast<std::size_t>(y) * page.width + x) * 4 + k] = 0;
}

TEST(CropHasFigureInk, Rules) {
  RenderedPage narrow = crop(31, 500);
  paint(narrow, 0, 31, 0, 500);
  EXPECT_FALSE(crop_has_figure_ink(narrow));
  EXPECT_FALSE(crop_has_figure_ink(crop(200, 200)));
  // The bands are a fifth of the width, here 40 px, so this fills band 0 alone and leaves the
  // others white.
  RenderedPage left_band = crop(200, 200);
  paint(left_band, 0, 40, 0, 200);
  EXPECT_FALSE(crop_has_figure_ink(left_band));
  RenderedPage figure = crop(200, 200);
  paint(figure, 60, 140, 60, 140);
  EXPECT_TRUE(crop_has_figure_ink(figure));
  // 33 px wide: band width 6, columns 24..32 all count as band 4.
  RenderedPage right_edge = crop(33, 100);
  paint(right_edge, 24, 33, 0, 100);
  EXPECT_TRUE(crop_has_figure_ink(right_edge));
}

// A size whose byte count wraps around 64 bits must not pass the buffer check with a short buffer.
TEST(CropHasFigureInk, SizeWhoseByteCountOverflowsHasNoInk) {
  // 2^31 * 2^31 * 4 is 2^64, which wraps to 0, so a plain size comparison would accept these 64
  // bytes.
  RenderedPage huge;
  huge.width = 0x80000000u;
  huge.height = 0x80000000u;
  huge.pixels.assign(64, 0);
  EXPECT_FALSE(crop_has_figure_ink(huge));
}

}  // namespace
}  // namespace papyrel::pdf
