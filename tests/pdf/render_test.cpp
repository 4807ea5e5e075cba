/*
 * Covers the path from a PDF page to pixels and PNG, and from its text layer to table rows. The
 * fixture loads PDFium and writes small generated PDFs into a temporary directory, so the expected
 * sizes and texts follow from the input. Tests that need no PDF call the PNG encoder and the row
 * grouping directly on hand-made buffers and characters.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <png.h>

#include "pdf/render/pdfium_renderer.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace papyrel::pdf {
namespace {

// Each test gets its own renderer and directory. A failed assertion in SetUp keeps the test body
// from running, so the tests can dereference renderer_. Members are destroyed in reverse order,
// which lets the renderer go before the directory with its files.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = load_pdfium();
    ASSERT_TRUE(r) << r.error();
    renderer_ = std::move(*r);
  }
  std::string write(const std::string& name, const testing::PdfSpec& spec) {
    return testing::write_pdf(dir_ / name, spec).string();
  }
  testing::TempDir dir_;
  std::unique_ptr<PdfiumRenderer> renderer_;
};

TEST_F(RenderTest, A4AtWidth1000AndPngRoundTrip) {
  const std::string path = write("a4.pdf", testing::single_page_pdf(testing::sample_lines(10)));
  auto page = render_pdf_page(*renderer_, path, 1, 1000);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->width, 1000u);
  // The height follows the page's aspect: 1000 * 842 / 595 = 1415.1, rounded to 1415.
  EXPECT_EQ(page->height, 1415u);
  EXPECT_EQ(page->page, 1u);
  // Rows are packed at four bytes per pixel without padding, which the loop below and the decoded
  // comparison depend on.
  ASSERT_EQ(page->pixels.size(), 1000u * 1415u * 4u);
  // A corner the text does not reach is opaque white; the text itself leaves dark pixels.
  EXPECT_EQ(std::vector<std::uint8_t>(page->pixels.begin(), page->pixels.begin() + 4),
            (std::vector<std::uint8_t>{255, 255, 255, 255}));
  std::size_t dark = 0;
  for (std::size_t i = 0; i < page->pixels.size(); i += 4)
    if (page->pixels[i] + page->pixels[i + 1] + page->pixels[i + 2] < 200) ++dark;
  EXPECT_GT(dark, 1000u);

  auto png = encode_page_png(*page);
  ASSERT_TRUE(png) << png.error();
  EXPECT_FALSE(png->region);
  EXPECT_EQ(png->page, 1u);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->png.data(), png->png.size()));
  // Reading the header sets format to that of the file, so the wanted one goes in afterwards. It
  // must also come before PNG_IMAGE_SIZE, which computes the buffer size from it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr));
  EXPECT_EQ(image.width, 1000u);
  EXPECT_EQ(image.height, 1415u);
  // PNG is lossless, so any difference means that channels, alpha or rows were changed on the way.
  EXPECT_EQ(decoded, page->pixels);
}

TEST_F(RenderTest, TargetWidthFloorAndAspect) {
  // Widths below 400 are raised to 400, and the height is rounded to the nearest pixel: 400 * 842
  // / 595 = 566.05 gives 566, while 1400 * 792 / 612 = 1811.8 gives 1812.
  EXPECT_EQ(rendered_page_size(595, 842, 0), std::make_pair(400, 566));
  EXPECT_EQ(rendered_page_size(595, 842, 1), std::make_pair(400, 566));
  EXPECT_EQ(rendered_page_size(595, 842, 400), std::make_pair(400, 566));
  EXPECT_EQ(rendered_page_size(595, 842, 401).first, 401);
  EXPECT_EQ(rendered_page_size(612, 792, 1400), std::make_pair(1400, 1812));
  EXPECT_EQ(rendered_page_size(842, 595, 1000), std::make_pair(1000, 707));

  testing::PdfSpec spec;
  spec.pages.push_back(testing::PdfPageSpec{842, 595, 0, {}});
  auto page = render_pdf_page(*renderer_, write("landscape.pdf", spec), 1, 1000);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->width, 1000u);
  EXPECT_EQ(page->height, 707u);
}

TEST_F(RenderTest, PageNumberErrors) {
  // The file does not exist either, so this message shows that the page number is checked before
  // the file is opened.
  EXPECT_EQ(render_pdf_page(*renderer_, "/no/such/file.pdf", 0, 1000).error(), "page_num is 1-based");
  const std::string path = write("one.pdf", testing::single_page_pdf({"x"}));
  auto beyond = render_pdf_page(*renderer_, path, 2, 1000);
  ASSERT_FALSE(beyond);
  // rfind with position 0 can match only at the start, which makes this a prefix test that leaves
  // the rest of the message free.
  EXPECT_EQ(beyond.error().rfind("pdfium page 2: ", 0), 0u) << beyond.error();
  auto missing = render_pdf_page(*renderer_, (dir_ / "missing.pdf").string(), 1, 1000);
  EXPECT_EQ(missing.error().rfind("pdfium load: ", 0), 0u);
  // A failure leaves the renderer usable.
  EXPECT_TRUE(render_pdf_page(*renderer_, path, 1, 400));
}

TEST(EncodePagePng, RejectsShortBuffersAndIgnoresExtraBytes) {
  RenderedPage page;
  page.width = 2;
  page.height = 2;
  // A 2 x 2 page needs 2 * 2 * 4 = 16 bytes: 15 is one short, 20 has four to spare.
  page.pixels.assign(15, 0);
  EXPECT_EQ(encode_page_png(page).error(), "invalid page bitmap buffer");
  page.pixels.assign(20, 128);
  EXPECT_TRUE(encode_page_png(page));
}

TEST_F(RenderTest, TableRowsFromTheTextLayer) {
  testing::PdfSpec spec;
  testing::PdfPageSpec page;
  const double xs[] = {100, 220, 340};
  const char* cells[3][3] = {{"Name", "Value", "Unit"}, {"alpha", "1.5", "kg"}, {"beta", "22", "m"}};
  // PDF y grows upwards, so the rows stand at 700, 680 and 660 from top to bottom.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) page.texts.push_back({xs[c], 700.0 - 20 * r, cells[r][c], "Helvetica", 10, 0});
  page.texts.push_back({100, 400, "Text outside the table region", "Helvetica", 10, 0});
  spec.pages.push_back(page);
  const std::string path = write("table.pdf", spec);
  // The region is given in page fractions from the top left. Its top edge is PDF y = 715 and its
  // height 60 points, so it reaches down to 655: all three rows lie inside, the line at 400 does
  // not.
  const LayoutBox region{std::string("table"), 90.0 / 595, (842.0 - 715) / 842, 300.0 / 595, 60.0 / 842};
  auto rows = extract_table_rows(*renderer_, path, 1, region);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (TableRows{{"Name", "Value", "Unit"}, {"alpha", "1.5", "kg"}, {"beta", "22", "m"}}));

  // A second region of the same page comes from the cache: the file is no longer needed.
  std::filesystem::remove(path);
  const LayoutBox outside{std::nullopt, 0.9, 0.9, 0.05, 0.05};
  auto none = extract_table_rows(*renderer_, path, 1, outside);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(load_region_chars(*renderer_, path, 0, region).error(), "page_num is 1-based");
  // Page 2 is not cached, so the removed file has to be opened and the load fails.
  EXPECT_EQ(load_region_chars(*renderer_, path, 2, region).error().rfind("pdfium load: ", 0), 0u);
  // 13 characters in the header row, 10 in the second and 7 in the third make 30.
  EXPECT_EQ(load_region_chars(*renderer_, path, 1, region)->size(), 30u);  // the old entry still answers
}

// The centres and the height are derived from the box here because the grouping takes them from
// the character as given; they must agree with the edges.
PageChar pc(char32_t ch, double x0, double y, double w = 0.008, double h = 0.012) {
  PageChar c;
  c.ch = ch;
  c.x0 = x0;
  c.x1 = x0 + w;
  c.y0 = y;
  c.y1 = y + h;
  c.height = h;
  c.cx = (c.x0 + c.x1) / 2;
  c.cy = (c.y0 + c.y1) / 2;
  return c;
}

TEST(TableRowsFromChars, GroupingRules) {
  EXPECT_TRUE(table_rows_from_chars({pc('a', 0.1, 0.1), pc('b', 0.3, 0.1), pc('c', 0.1, 0.2)}).empty());
  // One line only, or one column only: no table.
  EXPECT_TRUE(table_rows_from_chars({pc('a', 0.1, 0.1), pc('b', 0.3, 0.1), pc('c', 0.5, 0.1), pc('d', 0.7, 0.1)}).empty());
  EXPECT_TRUE(table_rows_from_chars({pc('a', 0.1, 0.1), pc('b', 0.1, 0.2), pc('c', 0.1, 0.3), pc('d', 0.1, 0.4)}).empty());
  // m = 0.012: a gap just below the cell gap (0.02) adds a space, one below the space gap (0.0054)
  // nothing.
  auto rows = table_rows_from_chars({pc('a', 0.1, 0.1), pc('b', 0.127, 0.1), pc('c', 0.5, 0.1),
                                     pc('d', 0.1, 0.2), pc('e', 0.5, 0.2), pc('f', 0.513, 0.2)});
  // "a" ends at 0.108 and "b" starts at 0.127, a gap of 0.019 that gives a space within the cell.
  // "e" ends at 0.508 and "f" starts at 0.513, and 0.005 is too little even for that.
  EXPECT_EQ(rows, (TableRows{{"a b", "c"}, {"d", "ef"}}));
}

}  // namespace
}  // namespace papyrel::pdf
