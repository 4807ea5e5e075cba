/*
 * Builds small PDFs in memory, extracts their figures into a temporary folder and checks the
 * manifest and PNGs found there. One group of tests calls the extraction directly, which works
 * inside the target folder; the other runs the import job, here or in a worker, which replaces the
 * folder as a whole or, when abandoned, leaves it as it was. Figure ids read p, page from 1, a
 * dash and a number from 0 that runs through the whole document in the order of writing, so the
 * expected ids show which images were kept and in which pass. The last test exercises the abort
 * object the job depends on.
 */
#include "figures/embedded_figures.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "figures/figure_jobs.h"
#include "figures/image_fixtures.h"
#include "pdf/pdf_job_abort.h"
#include "pdf/pdf_worker.h"
#include "support/raw_pdf.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/image.h"

namespace papyrel::figures {
namespace {

namespace fs = std::filesystem;
using testing::RawPdf;
using testing::ref;

constexpr const char* kMediaBox = "/MediaBox[0 0 612 792]";

// A grey Flate image; `variant` changes its content so that equal sizes stay distinct images.
int add_image(RawPdf& pdf, int w, int h, int variant = 0, const std::string& extra = "") {
  std::string pixels(static_cast<std::size_t>(w) * h, '\xff');
  // The dark pixels repeat every 97 bytes from an offset of variant modulo 97, so variants 1 and
  // 98 share this pattern. The low byte of the variant in pixel 0 then tells them apart, which the
  // test with 130 images needs.
  for (std::size_t i = static_cast<std::size_t>(variant) % 97; i < pixels.size(); i += 97) pixels[i] = '\x10';
  pixels[0] = static_cast<char>(variant & 0xff);
  return pdf.add_stream(fmt::format("/Type/XObject/Subtype/Image/Width {}/Height {}/ColorSpace/DeviceGray"
                                    "/BitsPerComponent 8/Filter/FlateDecode{}",
                                    w, h, extra),
                        testing::deflate_bytes(pixels));
}

// A form XObject drawing nothing of its own, with the given XObject resources.
int add_form(RawPdf& pdf, const std::map<std::string, int>& xobjects) {
  std::string names;
  for (const auto& [name, number] : xobjects) names += fmt::format("/{} {}", name, ref(number));
  // The content stream is empty, so an image in a form can be found only through the form's
  // resources.
  return pdf.add_stream(fmt::format("/Type/XObject/Subtype/Form/BBox[0 0 100 100]/Resources<</XObject<<{}>>>>", names),
                        "");
}

int add_page(RawPdf& pdf, const std::map<std::string, int>& xobjects) {
  std::string names;
  for (const auto& [name, number] : xobjects) names += fmt::format("/{} {}", name, ref(number));
  // The content has no Do operator and so paints none of the named objects. Extraction has to find
  // images by walking the resources, not by following what the page draws.
  return pdf.add_page(fmt::format("{}/Resources<</XObject<<{}>>>>", kMediaBox, names), "q 100 0 0 100 0 0 cm Q");
}

class Extraction : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Initialized from tmp_, so it has to be declared after it. The extra level named figures gives
  // the job tests a parent folder in which leftovers can be looked for.
  fs::path out_ = tmp_ / "figures" / "doc-1";

  std::string write(const RawPdf& pdf, const std::string& name = "in.pdf", const std::string& pages_entries = "") {
    const fs::path path = tmp_ / name;
    testing::write_text(path, pdf.bytes(pages_entries));
    return path.string();
  }

  // The manifest read back, every listed PNG decoded at the recorded size.
  std::vector<FigureRecord> extract(const std::string& pdf, std::size_t expected_count) {
    // A function that returns a value cannot use the ASSERT macros, so failures are reported with
    // EXPECT and followed by an early return. Callers may then get an empty list.
    auto count = extract_pdf_figures_to_dir(pdf, out_, "doc-1");
    EXPECT_TRUE(count) << count.error();
    if (!count) return {};
    EXPECT_EQ(*count, expected_count);
    auto manifest = pdf::read_figure_manifest(out_ / "manifest.json");
    EXPECT_TRUE(manifest) << manifest.error();
    if (!manifest) return {};
    EXPECT_EQ(manifest->document_id, "doc-1");
    EXPECT_EQ(manifest->figures.size(), *count);
    for (const auto& f : manifest->figures) {
      EXPECT_EQ(f.file, f.id + ".png");
      EXPECT_EQ(f.mime, "image/png");
      auto bytes = utils::read_file(out_ / f.file);
      EXPECT_TRUE(bytes) << f.file;
      if (!bytes) continue;
      auto image = utils::decode_image(*bytes);
      EXPECT_TRUE(image) << f.file;
      EXPECT_TRUE(f.width && f.height);
    }
    return manifest->figures;
  }

  static std::vector<std::string> ids(const std::vector<FigureRecord>& figures) {
    std::vector<std::string> out;
    for (const auto& f : figures) out.push_back(f.id);
    return out;
  }
};

TEST_F(Extraction, PageLevelSizeAndShapeTests) {
  struct Case {
    int w, h;
    bool kept;
  };
  // 150 x 100 passes with a ratio of 1.5, while 120 x 100 at 1.2 is too near square. 64 x 193 just
  // passes: its short side is not below 64 and its ratio is about 3.02. 2000 x 600 has a ratio of
  // 3.33, under the 3.4 that stops 2000 x 400.
  const std::vector<Case> cases = {
      {100, 100, false},  // sides within a factor of 1.25
      {150, 100, true},   {120, 100, false}, {200, 60, false},  // min < 64
      {2000, 400, false},  // min < 520 and ratio 5 > 3.4
      {2000, 600, true},  {63, 200, false},  {64, 64, false}, {64, 193, true},
  };
  RawPdf pdf;
  // One image per page, so the page number in an id names the case. The kept ones come out as
  // p2-0, p6-1 and p9-2.
  for (const auto& c : cases) add_page(pdf, {{"Im0", add_image(pdf, c.w, c.h)}});
  auto figures = extract(write(pdf), 3);
  std::vector<std::string> expected;
  int n = 0;
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].kept) expected.push_back(fmt::format("p{}-{}", i + 1, n++));
  EXPECT_EQ(ids(figures), expected);
  ASSERT_EQ(figures.size(), 3u);
  EXPECT_EQ(figures[0].width, 150u);
  EXPECT_EQ(figures[0].height, 100u);
}

TEST_F(Extraction, EachObjectAndEachContentOnce) {
  RawPdf pdf;
  // One object used by three pages yields one figure, under the first page that names it. The
  // other variant below keeps the pair on page 4 from counting as this same content.
  const int shared = add_image(pdf, 300, 200, 1);
  for (int p = 0; p < 3; ++p) add_page(pdf, {{"Im0", shared}});
  // Two objects, same size and bytes: one figure.
  add_page(pdf, {{"A", add_image(pdf, 300, 200, 2)}, {"B", add_image(pdf, 300, 200, 2)}});
  auto figures = extract(write(pdf), 2);
  EXPECT_EQ(ids(figures), (std::vector<std::string>{"p1-0", "p4-1"}));
}

TEST_F(Extraction, ImagesWithoutIntegerSizes) {
  const auto picture = test_picture(40, 30, 3);
  const std::string jpeg = encode_jpeg(picture, 40, 30, 3);
  RawPdf pdf;
  // Without Width and Height the size comes from the JPEG itself. At 40 x 30 it lies under the
  // short side of 64 asked for elsewhere and is still kept, so that test does not apply to an
  // image that states no size.
  const int dct = pdf.add_stream("/Type/XObject/Subtype/Image/ColorSpace/DeviceRGB/BitsPerComponent 8/Filter/DCTDecode",
                                 jpeg);
  // No filter is named, so only the stream's own bytes show that this is a JPEG.
  const int bare_jpeg = pdf.add_stream("/Type/XObject/Subtype/Image/ColorSpace/DeviceRGB/BitsPerComponent 8", jpeg);
  // Neither a stated size nor a known file format gives these bytes a shape, so no figure results.
  const int raw = pdf.add_stream("/Type/XObject/Subtype/Image/ColorSpace/DeviceGray/BitsPerComponent 8",
                                 std::string(5000, 'a'));
  // The 15000 bytes would fill 150 x 100 and that shape passes the page test, yet a Width written
  // as a real number does not count as a size and the image yields nothing.
  const int real_width = pdf.add_stream(
      "/Type/XObject/Subtype/Image/Width 150.0/Height 100/ColorSpace/DeviceGray/BitsPerComponent 8",
      std::string(15000, 'a'));
  add_page(pdf, {{"A", dct}});
  add_page(pdf, {{"B", bare_jpeg}});
  add_page(pdf, {{"C", raw}});
  add_page(pdf, {{"D", real_width}});
  auto figures = extract(write(pdf), 1);
  // The two JPEG objects hold the same bytes and no sizes: the second is the same content.
  ASSERT_EQ(ids(figures), (std::vector<std::string>{"p1-0"}));
  EXPECT_EQ(figures[0].width, 40u);
  EXPECT_EQ(figures[0].height, 30u);

  // A document with the unfiltered JPEG alone shows that it can be extracted, so above it was left
  // out as a duplicate and not as unreadable.
  RawPdf only_bare;
  add_page(only_bare, {{"B", only_bare.add_stream("/Type/XObject/Subtype/Image/BitsPerComponent 8", jpeg)}});
  auto bare = extract(write(only_bare, "bare.pdf"), 1);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].width, 40u);
}

TEST_F(Extraction, FormImagesAndTheFallbackPass) {
  RawPdf pdf;
  // Page 1: forms holding 1000 x 1000 and 2000 x 1600 (kept) and 1000 x 500 (never).
  add_page(pdf, {{"F", add_form(pdf, {{"A", add_image(pdf, 1000, 1000)}, {"B", add_image(pdf, 2000, 1600)},
                                      {"C", add_image(pdf, 1000, 500)}})}});
  // Page 2: 800 x 900 in a form, nothing else: written by the second pass.
  add_page(pdf, {{"F", add_form(pdf, {{"A", add_image(pdf, 800, 900, 1)}})}});
  // Page 3: the same size in a form beside a page-level image: stays unwritten.
  add_page(pdf, {{"F", add_form(pdf, {{"A", add_image(pdf, 800, 900, 2)}})}, {"I", add_image(pdf, 300, 200)}});
  // Page 4: 3000 x 999 in a form (area 2,997,000) is refused first, then the larger of two fallbacks.
  add_page(pdf, {{"F", add_form(pdf, {{"A", add_image(pdf, 3000, 999)}, {"B", add_image(pdf, 900, 900)}})}});
  // Page 5: a form image directly on the page is no fallback candidate.
  add_page(pdf, {{"I", add_image(pdf, 900, 800)}});
  // The second pass starts after the first has gone through all pages, so pages 2 and 4 get the
  // numbers 4 and 5, after p5-3. The manifest is sorted afterwards, which puts p2-4 ahead of p3-2.
  // 900 x 800 on page 5 is as near square as sizes refused elsewhere but passes, so that rule does
  // not hold at every size.
  auto figures = extract(write(pdf), 6);
  // First pass: p1-0, p1-1, p3-2, p5-3; second pass: pages 2 and 4.
  EXPECT_EQ(ids(figures), (std::vector<std::string>{"p1-0", "p1-1", "p2-4", "p3-2", "p4-5", "p5-3"}));
  // The ids do not tell which image of a form was taken. The sizes do: on page 4 the area of
  // 2,997,000 beats 810,000, and just one fallback is written for the page.
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (const auto& f : figures) sizes[f.id] = {*f.width, *f.height};
  EXPECT_EQ(sizes["p2-4"], std::make_pair(800u, 900u));
  EXPECT_EQ(sizes["p4-5"], std::make_pair(3000u, 999u));
}

TEST_F(Extraction, AtMost120FiguresSortedById) {
  RawPdf pdf;
  int variant = 0;
  for (int p = 0; p < 10; ++p) {
    std::map<std::string, int> images;
    // A new variant each time keeps the 130 images distinct; equal ones would merge and the limit
    // would not be reached. The padded names make the map's order follow k.
    for (int k = 0; k < 13; ++k) images[fmt::format("Im{:02}", k)] = add_image(pdf, 150, 100, ++variant);
    add_page(pdf, images);
  }
  // Would qualify for the second pass, but the first has used up all 120 places: nine pages give
  // 117 and page 10 adds 3.
  add_page(pdf, {{"F", add_form(pdf, {{"A", add_image(pdf, 800, 900)}})}});
  auto figures = extract(write(pdf), 120);
  ASSERT_EQ(figures.size(), 120u);
  // Within page 1, "p1-10" sorts before "p1-2" (byte order).
  EXPECT_EQ(figures[0].id, "p1-0");
  EXPECT_EQ(figures[1].id, "p1-1");
  EXPECT_EQ(figures[2].id, "p1-10");
  // By bytes alone an id of page 9 would come after p10-119. That page 10 stands last shows the
  // page number is compared first and the id text only within a page.
  EXPECT_EQ(figures.back().page, 10u);
  for (const auto& f : figures) EXPECT_LE(f.page, 10u);
}

TEST_F(Extraction, InheritedResourcesAndFormDepth) {
  auto nested = [](RawPdf& pdf, int levels) {
    // 1000 x 1000 in a form passes the first pass, so the depth alone decides the result. This
    // form is level 1 and the loop wraps it levels - 1 times: at 32 the image is found, at 33 it
    // is not.
    int inner = add_form(pdf, {{"Im", add_image(pdf, 1000, 1000, levels)}});
    for (int l = 1; l < levels; ++l) inner = add_form(pdf, {{"F", inner}});
    return inner;
  };
  for (const auto& [levels, count] : std::vector<std::pair<int, std::size_t>>{{32, 1}, {33, 0}}) {
    RawPdf pdf;
    add_page(pdf, {{"F", nested(pdf, levels)}});
    extract(write(pdf, fmt::format("depth{}.pdf", levels)), count);
  }
  // Resources given only on the page tree node.
  RawPdf inherit;
  const int image = add_image(inherit, 300, 200);
  // The page has no Resources of its own, so the image can be reached only through its parent
  // node.
  inherit.add_page(kMediaBox, "");
  auto figures = extract(write(inherit, "inherit.pdf", fmt::format("/Resources<</XObject<</I {}>>>>", ref(image))), 1);
  EXPECT_EQ(ids(figures), (std::vector<std::string>{"p1-0"}));
}

TEST_F(Extraction, RefusedImagesDoNotUseUpNumbers) {
  auto picture = test_picture(300, 200, 1);
  // Group 4 coding knows just black and white, so the grey picture is reduced to these two first.
  for (auto& v : picture) v = v < 128 ? 0 : 255;
  const std::string g4 = encode_ccitt(picture, 300, 200, FaxScheme::Group4);
  std::string cmyk(300 * 200 * 4, '\0');
  RawPdf pdf;
  // The names fix the order of visiting. A, B and F are refused and C, D and E kept; were a number
  // spent on a refusal, C would not be p1-0. A is the telling case, as it is given up after its
  // data has been decoded.
  add_page(pdf, {
                    // Indexed: one byte a pixel against three expected, refused after decoding.
                    {"A", pdf.add_stream("/Type/XObject/Subtype/Image/Width 300/Height 200/ColorSpace[/Indexed"
                                         "/DeviceRGB 1<000000ffffff>]/BitsPerComponent 8",
                                         std::string(300 * 200, '\1'))},
                    {"B", add_image(pdf, 300, 200, 0, "/ImageMask true")},
                    {"C", add_image(pdf, 300, 200, 3, "/Decode[1 0]")},
                    {"D", pdf.add_stream("/Type/XObject/Subtype/Image/Width 300/Height 200/ColorSpace/DeviceGray"
                                         "/BitsPerComponent 1/Filter/CCITTFaxDecode/DecodeParms<</K -1/Columns 300>>",
                                         g4)},
                    {"E", pdf.add_stream("/Type/XObject/Subtype/Image/Width 300/Height 200/ColorSpace/DeviceCMYK"
                                         "/BitsPerComponent 8",
                                         cmyk)},
                    {"F", pdf.add_stream("/Type/XObject/Subtype/Image/Width 300/Height 200/ColorSpace/DeviceGray"
                                         "/BitsPerComponent 16",
                                         std::string(300 * 200 * 2, '\1'))},
                });
  auto figures = extract(write(pdf), 3);
  EXPECT_EQ(ids(figures), (std::vector<std::string>{"p1-0", "p1-1", "p1-2"}));
  // C (inverted), then D (CCITT), then E (CMYK without ink: white).
  auto pixel = [&](const std::string& file, std::size_t x, std::size_t y) {
    auto image = utils::decode_image(*utils::read_file(out_ / file));
    // Decoded pixels take four bytes each, row by row; the first channel is enough for black and
    // white.
    return static_cast<int>(image->pixels[(y * image->width + x) * 4]);
  };
  // Pixel (5, 5) is byte 5 * 300 + 5 = 1505, and 1505 modulo 97 is 50, not the offset 3 of this
  // variant, so it was white before the inversion.
  EXPECT_EQ(pixel("p1-0.png", 5, 5), 0);   // white 255 inverted by Decode [1 0]
  EXPECT_EQ(pixel("p1-1.png", 0, 0), 0);   // the picture's black frame
  EXPECT_EQ(pixel("p1-1.png", 150, 20), 255);
  EXPECT_EQ(pixel("p1-2.png", 10, 10), 255);
}

TEST_F(Extraction, EmptyDocumentEmptiesTheFolderFirst) {
  fs::create_directories(out_);
  fs::permissions(out_, fs::perms::owner_all);
  testing::write_text(out_ / "p9-9.png", "stale");
  // The inode identifies the folder itself; a folder made anew under the same name would normally
  // show another one.
  struct stat before {};
  ASSERT_EQ(::stat(out_.c_str(), &before), 0);
  RawPdf pdf;
  pdf.add_page(kMediaBox, "BT /F1 12 Tf (no pictures) Tj ET");
  extract(write(pdf), 0);
  EXPECT_FALSE(fs::exists(out_ / "p9-9.png"));
  // Emptied in place: the caller's private folder is never deleted and made again.
  struct stat after {};
  ASSERT_EQ(::stat(out_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::status(out_).permissions() & fs::perms::all, fs::perms::owner_all);
  // A document without figures still gets a manifest, and its exact text is fixed here, including
  // the missing line feed at the end.
  EXPECT_EQ(testing::read_text(out_ / "manifest.json"), "{\n  \"version\": 1,\n  \"document_id\": \"doc-1\",\n  \"figures\": []\n}");

  testing::write_text(tmp_ / "bad.pdf", "not a pdf at all");
  auto failed = extract_pdf_figures_to_dir((tmp_ / "bad.pdf").string(), out_, "doc-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to load PDF: ", 0), 0u) << failed.error();
  EXPECT_TRUE(fs::is_directory(out_));
  // The manifest written by the run above is gone too: the folder is emptied even though the PDF
  // then fails to load.
  EXPECT_TRUE(fs::is_empty(out_));
}

// ---- the library import's job ---------------------------------------------------------------

class FigureJob : public Extraction {
 protected:
  std::string pdf_;
  // The old files hold text that no extraction writes, so any change to them shows. One has the
  // name of the figure the PDF yields, p1-0.png, to catch a job that overwrites files one by one.
  void SetUp() override {
    RawPdf pdf;
    add_page(pdf, {{"A", add_image(pdf, 300, 200)}});
    pdf_ = write(pdf);
    fs::create_directories(out_);
    testing::write_text(out_ / "manifest.json", "old manifest");
    testing::write_text(out_ / "p1-0.png", "old figure");
  }
  // Entries of the figures folder other than the document's own.
  std::vector<std::string> leftovers() const {
    // Looks beside the document's folder, where a staging folder left by the job would appear.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(out_.parent_path()))
      if (e.path().filename() != "doc-1") out.push_back(e.path().filename().string());
    return out;
  }
  void expect_old_folder() {
    EXPECT_EQ(testing::read_text(out_ / "manifest.json"), "old manifest");
    EXPECT_EQ(testing::read_text(out_ / "p1-0.png"), "old figure");
    EXPECT_TRUE(leftovers().empty());
  }
};

TEST_F(FigureJob, ReplacesTheFolderWhole) {
  // No new figure has this name, so it would survive a job that merely copied its results over the
  // old ones.
  testing::write_text(out_ / "p7-3.png", "stray");
  auto count = figure_extraction_job(pdf_, out_, "doc-1");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1u);
  EXPECT_FALSE(fs::exists(out_ / "p7-3.png"));
  auto manifest = pdf::read_figure_manifest(out_ / "manifest.json");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->figures.size(), 1u);
  EXPECT_TRUE(utils::decode_image(*utils::read_file(out_ / "p1-0.png")));
  EXPECT_TRUE(leftovers().empty());

  // A first import: no folder yet.
  fs::remove_all(out_);
  // The job has to create the folder itself when there is none to replace.
  ASSERT_TRUE(figure_extraction_job(pdf_, out_, "doc-1"));
  EXPECT_TRUE(fs::exists(out_ / "manifest.json"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FigureJob, UnreadablePdfLeavesAnEmptyFolder) {
  testing::write_text(tmp_ / "bad.pdf", "not a pdf");
  auto failed = figure_extraction_job((tmp_ / "bad.pdf").string(), out_, "doc-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to load PDF: ", 0), 0u);
  // Unlike an abandoned job, a PDF that cannot be loaded costs the old contents: the folder stays
  // but ends up empty.
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FigureJob, AnAbandonedJobWritesNothing) {
  {
    auto abort = std::make_shared<pdf::PdfJobAbort>();
    // Requested before the job starts, so it has to stop without touching the old folder. The
    // scope below makes the request known to the job, which takes no argument for it.
    abort->request();
    pdf::ScopedPdfJobAbort scope(abort);
    auto result = figure_extraction_job(pdf_, out_, "doc-1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "figure extraction abandoned");
  }
  expect_old_folder();

  // In a worker: a job cancelled (or killed at its limit) before it answers leaves the old folder
  // and no staging folder behind.
  {
    // Answers true whenever it is asked, so the job is cancelled long before its limit of 60
    // seconds.
    pdf::ScopedPdfJobCancel cancel([] { return true; });
    auto outcome = figure_extraction_in_worker(pdf_, out_, "doc-1", std::chrono::seconds(60));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, pdf::PdfWorkerError::Kind::Cancelled);
  }
  expect_old_folder();
  pdf::end_idle_pdf_workers();
}

// The worker's extraction replaces the folder whole, as the job does in the host.
TEST_F(FigureJob, TheWorkerReplacesTheFolder) {
  auto count = figure_extraction_in_worker(pdf_, out_, "doc-1", std::chrono::seconds(60));
  ASSERT_TRUE(count) << count.error().to_string();
  // A second folder for the same PDF, filled in this process for comparison. It stands beside the
  // document's own, so leftovers() would report it and is not used here.
  auto direct_dir = out_.parent_path() / "direct";
  auto direct = figure_extraction_job(pdf_, direct_dir, "doc-1");
  ASSERT_TRUE(direct);
  EXPECT_EQ(*count, *direct);
  // Both runs get the document id doc-1, so the manifests can match byte for byte although the
  // folders have different names.
  EXPECT_EQ(utils::read_file(out_ / "manifest.json").value(), utils::read_file(direct_dir / "manifest.json").value());
  pdf::end_idle_pdf_workers();
}

TEST(PdfJobAbort, NothingCommitsAfterTheRequest) {
  pdf::PdfJobAbort abort;
  int commits = 0;
  EXPECT_TRUE(abort.run_unless_requested([&] { ++commits; }));
  // A request made while a commit runs waits for it.
  std::atomic<bool> inside{false};
  std::atomic<bool> requested{false};
  std::thread committer([&] {
    abort.run_unless_requested([&] {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The flag is set only after request() has returned. If request() did not wait for the
      // commit, the flag would probably be up before these 50 ms are over.
      EXPECT_FALSE(requested.load());
      ++commits;
    });
  });
  while (!inside) std::this_thread::yield();
  abort.request();
  requested = true;
  committer.join();
  EXPECT_FALSE(abort.run_unless_requested([&] { ++commits; }));
  // The first commit and the one in the thread make 2; the refused one did not run. A plain int is
  // enough, since starting and joining the thread order the accesses.
  EXPECT_EQ(commits, 2);
}

}  // namespace
}  // namespace papyrel::figures
