#include "pdf/strategy/text_crops.h"

#include <gtest/gtest.h>

#include "pdf/layout/ink_blob.h"
#include "pdf/page_canvas.h"
#include "pdf/strategy/layout_figures.h"

namespace papyrel::pdf {
namespace {

constexpr std::uint32_t kWidth = 1000;
constexpr std::uint32_t kHeight = 1400;

struct Type {
  std::string font;
  float size;
};
const Type kBody{"Serif", 10.0f};
const Type kLabel{"Sans", 7.0f};

// A page and its text layer, drawn together: every character is a box of the text layer with a
// glyph-like stroke inside it.
struct Page {
  RenderedPage pixels = white_page(kWidth, kHeight, 3);
  std::vector<PageChar> chars;

  // One character at (x, y) of width w and height h (page fractions); `tail` pixels of its stroke
  // reach below its box, as an italic descender does.
  void glyph(double x, double y, double w, double h, char32_t ch, const Type& type, std::uint32_t tail = 0) {
    PageChar c;
    c.ch = ch;
    c.x0 = x;
    c.x1 = x + w;
    c.y0 = y;
    c.y1 = y + h;
    c.font_name = type.font;
    c.font_size = type.size;
    chars.push_back(c);
    const auto l = static_cast<std::uint32_t>(std::ceil(x * kWidth)) + 2;
    const auto r = static_cast<std::uint32_t>(std::floor((x + w) * kWidth)) - 2;
    const auto t = static_cast<std::uint32_t>(std::ceil(y * kHeight)) + 2;
    const auto b = static_cast<std::uint32_t>(std::floor((y + h) * kHeight)) - 2;
    fill_pixels(pixels, l, t, l + 2, b + tail);
    fill_pixels(pixels, l, (t + b) / 2, r, (t + b) / 2 + 2);
  }

  // A line of text from x to x_end at y: words of `letters` separated by spaces.
  void line(double x, double x_end, double y, const Type& type, std::string_view letters = "abcdef") {
    const double w = type.size * 0.0008;
    const double h = type.size * 0.0013;
    std::size_t k = 0;
    for (double at = x; at + w <= x_end; at += w) {
      if (k % 6 == 5) {
        ++k;
        continue;  // a space between words
      }
      glyph(at, y, w, h, static_cast<unsigned char>(letters[k % letters.size()]), type);
      ++k;
    }
  }

  void paragraph(double x, double x_end, double y, int lines) {
    for (int i = 0; i < lines; ++i) line(x, x_end, y + i * 0.016, kBody);
  }

  // A rule of `thickness` pixels.
  void hrule(double x, double x_end, double y, std::uint32_t thickness = 2) {
    const auto top = static_cast<std::uint32_t>(std::lround(y * kHeight));
    fill_pixels(pixels, static_cast<std::uint32_t>(std::lround(x * kWidth)), top,
                static_cast<std::uint32_t>(std::lround(x_end * kWidth)), top + thickness);
  }
  void vrule(double x, double y, double y_end, std::uint32_t thickness = 2) {
    const auto left = static_cast<std::uint32_t>(std::lround(x * kWidth));
    fill_pixels(pixels, left, static_cast<std::uint32_t>(std::lround(y * kHeight)), left + thickness,
                static_cast<std::uint32_t>(std::lround(y_end * kHeight)));
  }

  // A plot with its tick labels (digits) under it, a label on its left and a title above it.
  void labelled_plot(double x, double y, double w, double h) {
    draw_plot(pixels, x, y, w, h);
    line(x, x + w, y + h + 0.006, kLabel, "0123456789");
    line(x + w / 3, x + w / 3 + 0.05, y + h + 0.022, kLabel, "Time");
    line(x - 0.05, x - 0.01, y + h / 2, kLabel, "Count");
    line(x + w / 4, x + w * 3 / 4, y - 0.02, kLabel, "Results");
  }

  std::optional<LayoutBox> part(const LayoutBox& region) const { return figure_part_of_region(pixels, region, chars); }
};

LayoutBox region(double x, double y, double w, double h) { return LayoutBox{std::string("figure"), x, y, w, h}; }

bool holds(const LayoutBox& outer, double x, double y, double w, double h, double slack = 0.002) {
  return outer.x <= x + slack && outer.y <= y + slack && outer.x + outer.width >= x + w - slack &&
         outer.y + outer.height >= y + h - slack;
}

TEST(TextCrops, RegionsOfTextGiveNoFigure) {
  struct Case {
    const char* name;
    Page page;
    LayoutBox region;
  };
  std::vector<Case> cases;
  {
    Case c{"a paragraph", {}, region(0.08, 0.09, 0.84, 0.2)};
    c.page.paragraph(0.1, 0.9, 0.1, 10);
    cases.push_back(std::move(c));
  }
  {
    Case c{"a code listing of short lines", {}, region(0.08, 0.09, 0.84, 0.2)};
    const Type mono{"Mono", 9.0f};
    for (int i = 0; i < 8; ++i) c.page.line(0.1 + (i % 3) * 0.03, 0.4 + (i % 4) * 0.1, 0.1 + i * 0.02, mono, "x<-f(1)");
    cases.push_back(std::move(c));
  }
  {
    // Rules of a table run across it; vertical rules frame its columns.
    Case c{"a ruled table", {}, region(0.18, 0.18, 0.64, 0.16)};
    c.page.hrule(0.2, 0.8, 0.2);
    c.page.hrule(0.2, 0.8, 0.23);
    c.page.hrule(0.2, 0.8, 0.32);
    c.page.vrule(0.2, 0.2, 0.32);
    c.page.vrule(0.5, 0.2, 0.32);
    c.page.vrule(0.8, 0.2, 0.32);
    for (int row = 0; row < 5; ++row) {
      c.page.line(0.22, 0.45, 0.205 + row * 0.022, kBody, row == 0 ? "Name" : "12.5");
      c.page.line(0.52, 0.78, 0.205 + row * 0.022, kBody, row == 0 ? "Value" : "0.037");
    }
    cases.push_back(std::move(c));
  }
  {
    // The same boxed table set between paragraphs: beside the whole region its vertical rules are
    // short, so they pass for a drawing; the table cut out of the text is judged on its own.
    Case c{"a boxed table between paragraphs", {}, region(0.08, 0.05, 0.84, 0.5)};
    c.page.paragraph(0.1, 0.9, 0.06, 6);
    c.page.hrule(0.3, 0.7, 0.2);
    c.page.hrule(0.3, 0.7, 0.3);
    c.page.vrule(0.3, 0.2, 0.3);
    c.page.vrule(0.5, 0.2, 0.3);
    c.page.vrule(0.7, 0.2, 0.3);
    for (int row = 0; row < 4; ++row) {
      c.page.line(0.32, 0.48, 0.205 + row * 0.022, kBody, "Data1");
      c.page.line(0.52, 0.68, 0.205 + row * 0.022, kBody, "0.123");
    }
    c.page.paragraph(0.1, 0.9, 0.33, 12);
    cases.push_back(std::move(c));
  }
  {
    // A small drawing among names (an identifier icon) does not make a figure.
    Case c{"a title block with an icon", {}, region(0.1, 0.09, 0.8, 0.15)};
    c.page.line(0.3, 0.7, 0.1, Type{"Serif", 14.0f});
    c.page.line(0.25, 0.5, 0.13, kBody);
    fill_pixels(c.page.pixels, 505, 183, 520, 198);
    c.page.line(0.53, 0.75, 0.13, kBody);
    for (int i = 0; i < 4; ++i) c.page.line(0.35, 0.65, 0.16 + i * 0.016, kBody);
    cases.push_back(std::move(c));
  }
  {
    // Glyph strokes that reach a few pixels out of their boxes are still text.
    Case c{"italic tails", {}, region(0.08, 0.09, 0.84, 0.1)};
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 60; ++k) c.page.glyph(0.1 + k * 0.013, 0.1 + i * 0.02, 0.008, 0.013, U'f', kBody, 4);
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) {
    EXPECT_FALSE(c.page.part(c.region)) << c.name;
    const RegionInk ink = measure_region_ink(c.page.pixels, c.region, c.page.chars);
    EXPECT_GT(ink.text + ink.rules, 0u) << c.name;
  }
}

TEST(TextCrops, FiguresStayWithTheirLabels) {
  {
    Page page;
    page.labelled_plot(0.3, 0.3, 0.4, 0.25);
    const auto r = region(0.22, 0.26, 0.52, 0.34);
    const auto part = page.part(r);
    ASSERT_TRUE(part);
    // The labels around the plot, the tick labels wider than the plot among them, stay.
    EXPECT_TRUE(holds(*part, 0.25, 0.28, 0.45, 0.30)) << part->x << " " << part->y << " " << part->width << " "
                                                      << part->height;
    EXPECT_EQ(part->label, "figure");
  }
  {
    // A scatter plot of a few small marks is a figure, not stray ink.
    Page page;
    page.hrule(0.3, 0.7, 0.545);
    page.vrule(0.3, 0.3, 0.545);
    for (int k = 0; k < 25; ++k)
      fill_pixels(page.pixels, 320 + k * 15, 440 + (k * 37) % 300, 324 + k * 15, 444 + (k * 37) % 300);
    page.line(0.3, 0.7, 0.556, kLabel, "0123");
    const auto r = region(0.28, 0.28, 0.44, 0.3);
    const auto part = page.part(r);
    ASSERT_TRUE(part);
    EXPECT_TRUE(holds(*part, 0.3, 0.3, 0.4, 0.245));
  }
  {
    // Without a text layer nothing can be judged: the region stays as found.
    Page page;
    page.paragraph(0.1, 0.9, 0.1, 10);
    const auto r = region(0.08, 0.09, 0.84, 0.2);
    const auto part = figure_part_of_region(page.pixels, r, {});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->x, r.x);
    EXPECT_EQ(part->height, r.height);
  }
}

TEST(TextCrops, BodyTextAroundAFigureIsCutAway) {
  Page page;
  page.paragraph(0.1, 0.9, 0.1, 5);   // ends near 0.18
  page.line(0.1, 0.45, 0.18, kBody);  // the paragraph's short last line
  page.labelled_plot(0.3, 0.25, 0.4, 0.25);
  page.line(0.35, 0.65, 0.545, kBody);  // a one-line caption, narrower than the plot
  page.paragraph(0.1, 0.9, 0.6, 6);
  const auto r = region(0.08, 0.09, 0.84, 0.62);
  const auto part = page.part(r);
  ASSERT_TRUE(part);
  EXPECT_TRUE(holds(*part, 0.25, 0.23, 0.45, 0.33)) << part->x << " " << part->y << " " << part->width << " "
                                                    << part->height;
  // Neither paragraph, nor the short line that ends the one above, is in the figure.
  EXPECT_GE(part->y, 0.18 + 0.013);
  EXPECT_LE(part->y + part->height, 0.6);
  EXPECT_LT(part->width, 0.6);
}

TEST(TextCrops, InkIsSplitIntoTextRulesAndDrawing) {
  Page page;
  page.line(0.1, 0.5, 0.1, kBody);
  page.hrule(0.1, 0.9, 0.13);
  fill_pixels(page.pixels, 300, 250, 340, 290);
  const RegionInk ink = measure_region_ink(page.pixels, region(0.05, 0.05, 0.9, 0.2), page.chars);
  EXPECT_EQ(ink.drawing, 40u * 40u);
  EXPECT_EQ(ink.rules, 800u * 2u);
  EXPECT_GT(ink.text, 0u);
  EXPECT_NEAR(ink.drawing_box.x, 0.3, 1e-9);
  EXPECT_NEAR(ink.drawing_box.width, 0.04, 1e-9);
  EXPECT_FALSE(is_text_region(ink));
  // Over a region of nothing but white.
  const RegionInk blank = measure_region_ink(page.pixels, region(0.1, 0.5, 0.3, 0.3), page.chars);
  EXPECT_EQ(blank.drawing + blank.text + blank.rules, 0u);
  EXPECT_TRUE(is_text_region(blank));
}

// The figure selection of a page whose ink blobs are a paragraph and a plot: with the page's text
// layer only the plot is cropped, without it both are.
class PageWithText : public PageRenderer {
 public:
  explicit PageWithText(Page page, bool text_layer) : page_(std::move(page)), text_layer_(text_layer) {}
  Result<RenderedPage> render_page(const std::string&, std::uint32_t page_num, std::uint32_t) override {
    RenderedPage copy = page_.pixels;
    copy.page = page_num;
    return copy;
  }
  Result<TableRows> extract_table_rows(const std::string&, std::uint32_t, const LayoutBox&) override {
    return Err("no table");
  }
  Result<std::string> extract_formula_latex(const std::string&, std::uint32_t, const LayoutBox&) override {
    return Err("no formula");
  }
  Result<std::vector<PageChar>> page_chars(const std::string&, std::uint32_t) override {
    ++char_reads;
    if (!text_layer_) return PageRenderer::page_chars("", 0);
    return page_.chars;
  }
  int char_reads = 0;

 private:
  Page page_;
  bool text_layer_;
};

TEST(TextCrops, InkBlobsOfTextAreNotCropped) {
  Page page;
  for (int i = 0; i < 14; ++i) page.line(0.2, 0.8, 0.14 + i * 0.016, kBody);
  draw_plot(page.pixels, 0.25, 0.55, 0.5, 0.25);
  for (const bool text_layer : {true, false}) {
    PageWithText renderer(page, text_layer);
    InkBlobDetector detector;
    auto selection = select_layout_figures(renderer, detector, "/nonexistent/text-crops.pdf", 2, kWidth, {});
    ASSERT_TRUE(selection) << selection.error();
    EXPECT_EQ(renderer.char_reads, 1);  // once for the page, whatever the number of regions
    std::size_t plots = 0, paragraphs = 0;
    for (const auto& crop : selection->crops) {
      ASSERT_TRUE(crop.region);
      (crop.region->y > 0.5 ? plots : paragraphs) += 1;
    }
    EXPECT_EQ(plots, 1u) << "text layer " << text_layer;
    EXPECT_EQ(paragraphs, text_layer ? 0u : 1u) << "text layer " << text_layer;
  }
}

}  // namespace
}  // namespace papyrel::pdf
