/*
 * Builds small PDFs in memory, writes them to a temporary folder and imports them, then checks the
 * text, figures, warnings, progress events and stored files that result. The fixture points the
 * process-wide app data folder at its own temporary directory, so saved assets, settings and the
 * log can be read back from disk. One test sends the same import through a served session to check
 * the argument and event formats. The closing tests call helpers directly with hand-made values:
 * the text budget, the choice of a title block, the detection of scanned backgrounds and the
 * naming of assets.
 */
#include "import/pdf_document/pdf_document_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "documents/document_assets.h"
#include "import/pdf_document/figure_import.h"
#include "pdf/crop.h"
#include "support/pdf_fixtures.h"
#include "support/raw_pdf.h"
#include "support/scanned_pdf.h"
#include "support/scoped_env.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "support/word_recall.h"
#include "utils/app_data_dir.h"
#include "utils/files.h"
#include "utils/image.h"
#include "metadata/title_block.h"

namespace papyrel::import {
namespace {

namespace fs = std::filesystem;
using pdf::FigureRecord;
using testing::RawPdf;
using testing::ref;

// The app data folder is global state, so SetUp must redirect it before an import runs and
// TearDown must undo that. Tests of this fixture therefore cannot share a process in parallel.
class DocumentImport : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::reset_app_data_dir_for_tests();
    app_ = tmp_.path() / "app";
    fs::create_directories(app_);
    utils::set_app_data_dir(app_);
  }
  void TearDown() override { utils::reset_app_data_dir_for_tests(); }

  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path path = tmp_ / name;
    testing::write_text(path, bytes);
    return path.string();
  }
  // A missing id or mode is passed on as such, because the tests tell "not given" apart from an
  // empty id and from an explicit mode.
  Result<PdfDocumentImportResult> import(const std::string& path, std::optional<std::string> id = std::nullopt,
                                         std::optional<kernel::PdfFigureExtractionMode> mode = std::nullopt) {
    return import_pdf_document_text([this](const pdf::PdfImportProgress& p) { events_.push_back(p); }, path,
                                    id, mode);
  }
  // Results name files relative to the document, as "assets/...", while on disk they lie in a
  // folder per document id under the app data folder.
  fs::path images_dir(const std::string& id) const { return app_ / "assets" / "images" / id; }
  // Matches a whole warning at any position; a test that cares about the order looks at front() or
  // back() itself.
  static bool has_warning(const PdfDocumentImportResult& r, const std::string& text) {
    return std::find(r.warnings.begin(), r.warnings.end(), text) != r.warnings.end();
  }

  testing::TempDir tmp_;
  fs::path app_;
  // Grows over all imports of one test and is not cleared between them, so a count is only
  // meaningful at the point where it is checked.
  std::vector<pdf::PdfImportProgress> events_;
};

// A page of running text in Helvetica, with the given XObject resources and extra drawing.
std::string text_page_content(const std::vector<std::string>& lines, const std::string& drawing = "") {
  // The lines go into PDF string literals unescaped, so they must not hold backslashes or
  // unbalanced parentheses. TL sets the 14 point step that each T* moves down.
  std::string s = "BT /F1 11 Tf 72 740 Td 14 TL\n";
  for (const auto& l : lines) s += "(" + l + ") Tj T*\n";
  return s + "ET\n" + drawing;
}

// A grey picture with a frame and a diagonal band, as Flate data.
int add_picture(RawPdf& pdf, int w, int h) {
  // One byte per pixel, starting white, which must agree with DeviceGray and 8 bits per component
  // in the stream dictionary below.
  std::string pixels(static_cast<std::size_t>(w) * h, '\xff');
  // The frame is 4 pixels wide and the band follows the diagonal. For 300 by 200 at x = 150 the
  // diagonal is at 150 * 200 / 300 = 100, so rows 93 to 107 turn dark.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (x < 4 || y < 4 || x >= w - 4 || y >= h - 4 || std::abs(x * h / w - y) < 8) pixels[static_cast<std::size_t>(y) * w + x] = '\x10';
  return pdf.add_stream(fmt::format("/Type/XObject/Subtype/Image/Width {}/Height {}/ColorSpace/DeviceGray"
                                    "/BitsPerComponent 8/Filter/FlateDecode",
                                    w, h),
                        testing::deflate_bytes(pixels));
}

// The picture is listed in the page's resources either way; `drawn` decides whether the page
// content also paints it. Undrawn, it can only be found as an embedded image, and there is nothing
// for a rendered crop to show.
std::string paper_with_picture(bool drawn) {
  RawPdf pdf;
  const int font = pdf.add("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  const int image = add_picture(pdf, 300, 200);
  // Eight lines: enough editable text, too low a paragraph to pass for a figure's ink blob.
  const auto lines = testing::sample_lines(8, 5);
  // The text baselines run from 740 down to 740 - 7 * 14 = 642, and the painted picture reaches up
  // to 150 + 267 = 417, so the two stay well apart. The size of 400 by 267 keeps the picture's 3:2
  // shape.
  pdf.add_page(fmt::format("/MediaBox[0 0 612 792]/Resources<</Font<</F1 {}>>/XObject<</Im {}>>>>", ref(font), ref(image)),
               text_page_content(lines, drawn ? "q 400 0 0 267 100 150 cm /Im Do Q\n" : ""));
  return pdf.bytes();
}

// The cases also fix which check answers first: the folder has the right extension but is refused
// as not being a file, and the big file is refused for its size before its content matters.
TEST_F(DocumentImport, FileChecks) {
  testing::write_text(tmp_ / "notes.txt", "text");
  // For std::filesystem a name that is only a leading dot and letters has no extension, so this
  // file counts as one without ".pdf".
  testing::write_text(tmp_ / ".pdf", "x");
  testing::write_text(tmp_ / "noext", "x");
  fs::create_directories(tmp_ / "folder.pdf");
  testing::write_text(tmp_ / "damaged.pdf", "not a pdf at all");
  // ftruncate sets the length without writing data, so files of 120 MB can be made quickly and,
  // where the file system supports holes, take almost no disk space.
  auto sparse = [&](const std::string& name, off_t size) {
    const fs::path p = tmp_ / name;
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p.string();
  };
  struct Case {
    std::string path;
    // Only the start is compared, because some messages go on with details of the failure.
    std::string error;  // a prefix
  };
  // The limit is 120 * 1024 * 1024 = 125829120 bytes, and a file of exactly that size is still
  // accepted by the size check.
  const std::vector<Case> cases = {
      {" \t ", "Path is empty."},
      {(tmp_ / "missing.pdf").string(), "File not found or not a file."},
      {(tmp_ / "folder.pdf").string(), "File not found or not a file."},
      {(tmp_ / "notes.txt").string(), "Please choose a .pdf file."},
      {(tmp_ / ".pdf").string(), "Please choose a .pdf file."},
      {(tmp_ / "noext").string(), "Please choose a .pdf file."},
      {sparse("big.pdf", 125829121), "This PDF is too large to import (max 120 MB)."},
      // Exactly the limit passes the size check and fails later, on its content.
      {sparse("limit.pdf", 125829120), "No readable editable text could be extracted from this PDF; import stopped "
                                       "instead of inserting full-page screenshots: "},
      {(tmp_ / "damaged.pdf").string(), "No readable editable text could be extracted from this PDF"},
  };
  for (const auto& c : cases) {
    auto r = import(c.path, "doc-1");
    ASSERT_FALSE(r) << c.path;
    // rfind with position 0 can only match at the very start, which makes it a prefix test.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.path << ": " << r.error();
  }
  // The imports above all used this id, so a missing folder shows that a refused file leaves
  // nothing behind in the assets.
  EXPECT_FALSE(fs::exists(images_dir("doc-1")));
}

TEST_F(DocumentImport, TextWithoutFiguresAndItsSuggestions) {
  const auto lines = testing::sample_lines(10, 2);
  // The upper-case extension is deliberate: the check for ".pdf" must ignore letter case.
  const std::string path = write("Paper.PDF", testing::make_pdf_bytes(testing::single_page_pdf(lines)));
  // Blanks around the path must be trimmed before the file is looked up.
  auto r = import("  " + path + "  ");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->pages.size(), 1u);
  EXPECT_EQ(r->page_count, 1u);
  std::string want;
  for (const auto& l : lines) want += l + "\n";
  // Word recall instead of equality, since the extracted text may differ from the source in line
  // breaks and spacing.
  EXPECT_GE(testing::word_recall(want, r->pages[0]), 0.95);
  EXPECT_EQ(r->structured_pages.size(), 1u);
  EXPECT_TRUE(r->images.empty());
  EXPECT_FALSE(fs::exists(images_dir("doc-1")));

  // An ordered_json keeps its keys in insertion order, so the comparison below fixes the order of
  // the keys as well as their names.
  auto json = nlohmann::ordered_json(*r);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pages", "structuredPages", "warnings", "pageCount", "suggestedTitle",
                                            "suggestedAuthor", "suggestedDate", "images", "tables", "formulas"}));
  // A suggestion that was not found stays in the object as null instead of its key being dropped.
  EXPECT_TRUE(json["suggestedDate"].is_null());

  // An encrypted file whose text can be read imports like any other, without a word about it.
  testing::PdfSpec locked = testing::single_page_pdf(lines);
  locked.encryption = testing::PdfEncryption{};
  auto unlocked = import(write("locked.pdf", testing::make_pdf_bytes(locked)), "");
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_GE(testing::word_recall(want, unlocked->pages[0]), 0.95);
  EXPECT_TRUE(unlocked->images.empty());
  // Covers both imports above: neither had a document id to store figures under, and neither
  // reported rendering progress.
  EXPECT_TRUE(events_.empty());
}

// A file that opens but has neither text nor pictures gets its own message, different from that of
// the damaged file in FileChecks.
TEST_F(DocumentImport, NothingReadable) {
  testing::PdfSpec blank;
  blank.pages.push_back(testing::PdfPageSpec{});
  auto r = import(write("blank.pdf", testing::make_pdf_bytes(blank)), "doc-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No readable text or images were found in this PDF.");
}

TEST_F(DocumentImport, EmbeddedFiguresBecomeAssets) {
  // The undrawn picture keeps the renderer from finding a figure, so the embedded image is not
  // superseded and must be the one result.
  const std::string path = write("p.pdf", paper_with_picture(false));
  auto r = import(path, "doc-1");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->images.size(), 1u);
  // An embedded figure is written with its page and path alone; no key for a box or a kind
  // appears.
  EXPECT_EQ(nlohmann::ordered_json(r->images[0]).dump(), R"({"page":1,"relativePath":"assets/pdf_import_p1-0.png"})");
  // Follows the path from the result back to the stored file and decodes it, so a wrong name, a
  // missing file and damaged pixels would all show. The width is that of the source picture, 300.
  auto file = documents::resolve_document_asset_path("doc-1", r->images[0].relative_path);
  ASSERT_TRUE(file) << file.error();
  auto image = utils::decode_image(*utils::read_file(*file));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 300u);
  EXPECT_TRUE(has_warning(*r, "Figure import summary: embedded=1, builtin_render=0, vector_seed_pages=0."));
  EXPECT_TRUE(has_warning(*r, "Vector placement scan: 0 seed(s), 0 page(s) superseded vs embedded rasters."));
  // The count of imported figures is the last warning added, after the summaries.
  EXPECT_EQ(r->warnings.back(), "Imported 1 figure(s) from the PDF.");
  // The page is a candidate through its embedded picture: one progress event.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].message, "Rendering page 1 for figures\u2026");

  // Without a document id, or with an empty one, nothing is stored.
  auto none = import(path);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->images.empty());
  auto empty = import(path, "");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->images.empty());
  // The skip is recorded in the log under the app folder that SetUp chose.
  EXPECT_EQ(utils::read_file(app_ / "logs" / "app.log")->find("[pdf_document_import] skipping figures: empty document_id") !=
                std::string::npos,
            true);

  // An invalid id fails every save, and the import still answers.
  auto invalid = import(path, "a/b");
  ASSERT_TRUE(invalid) << invalid.error();
  EXPECT_TRUE(invalid->images.empty());
  EXPECT_TRUE(has_warning(*invalid, "Could not save one figure to assets: Invalid document id"));
}

// With the picture painted on the page, the renderer finds the same figure that the embedded image
// holds. Keeping both would give the document a duplicate, so only the crop is returned.
TEST_F(DocumentImport, ARenderedFigureSupersedesThePagesEmbeddedImages) {
  auto r = import(write("drawn.pdf", paper_with_picture(true)), "doc-2");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->images.size(), 1u);
  const auto& figure = r->images[0];
  // The file name tells the two sources apart: "pdf_render_" for crops made by the renderer and
  // "pdf_import_" for embedded images.
  EXPECT_EQ(figure.relative_path.rfind("assets/pdf_render_p1_", 0), 0u) << figure.relative_path;
  ASSERT_TRUE(figure.bbox);
  EXPECT_FALSE(figure.kind);
  // The summary counts what is left after the superseding, hence embedded=0 although an embedded
  // image was found and saved.
  EXPECT_TRUE(has_warning(*r, "Figure import summary: embedded=0, builtin_render=1, vector_seed_pages=0."));
  // The embedded picture's file stays stored all the same.
  EXPECT_TRUE(fs::exists(images_dir("doc-2") / "pdf_import_p1-0.png"));
  // Full-page mode, given by the call or, without one, by the settings: the whole page, no box.
  const std::string again = write("drawn2.pdf", paper_with_picture(true));
  // Each import below uses a new document id, so the files of one mode cannot be mistaken for
  // those of another.
  auto full = import(again, "doc-3", kernel::PdfFigureExtractionMode::RenderFullPage);
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->images.size(), 1u);
  EXPECT_FALSE(full->images[0].bbox);
  EXPECT_TRUE(has_warning(*full, "Imported 1 figure(s) via full-page render (built-in PDF engine)."));
  // Written after earlier imports in the same process, and the next one must already follow it:
  // the setting may not be cached from the first read.
  testing::write_text(app_ / "config.json", R"({"pdf_figure_extraction_mode": "renderFullPage"})");
  auto configured = import(again, "doc-4");
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_TRUE(has_warning(*configured, "Imported 1 figure(s) via full-page render (built-in PDF engine)."));
  // The settings still say full page here, so this shows that a mode given by the call wins over
  // them.
  auto chosen = import(again, "doc-5", kernel::PdfFigureExtractionMode::RenderLayoutFigures);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_TRUE(has_warning(*chosen, "Imported 1 figure(s) via layout render (built-in PDF engine)."));
  // Settings that cannot be read count as no choice.
  testing::write_text(app_ / "config.json", "{broken");
  // With no mode from the call and none readable from the settings, the import falls back to
  // layout crops instead of failing.
  auto unreadable = import(again, "doc-6");
  ASSERT_TRUE(unreadable) << unreadable.error();
  EXPECT_TRUE(has_warning(*unreadable, "Imported 1 figure(s) via layout render (built-in PDF engine)."));
}

TEST_F(DocumentImport, ThroughTheHost) {
  const std::string path = write("drawn.pdf", paper_with_picture(true));
  // The session has a data folder of its own, so its assets appear under "served" and not under
  // the fixture's app folder.
  testing::ServeSession s(tmp_ / "served");
  auto answer = s.call("read_pdf_text_for_document_import", {{"path", path}, {"documentId", "doc-7"}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["images"].size(), 1u);
  EXPECT_TRUE(fs::exists(tmp_ / "served" / "assets" / "images" / "doc-7"));
  auto events = s.events("pdf-import-progress");
  ASSERT_EQ(events.size(), 1u);
  // Compares the whole payload, which fixes the key names, their order and the ellipsis as clients
  // receive them.
  EXPECT_EQ(events[0].dump(), R"({"phase":"render","page":1,"pageTotal":1,"message":"Rendering page 1 for figures…"})");

  // Mode names are case-sensitive, and the error must name both the argument and the rejected
  // value.
  auto bad_mode = s.call("read_pdf_text_for_document_import", {{"path", path}, {"figureExtractionMode", "AUTO"}});
  ASSERT_FALSE(bad_mode.ok);
  EXPECT_EQ(bad_mode.error.rfind("invalid args `figureExtractionMode` for command `read_pdf_text_for_document_import`: "
                                 "unknown variant `AUTO`",
                                 0),
            0u)
      << bad_mode.error;
  auto no_path = s.call("read_pdf_text_for_document_import", nlohmann::json::object());
  ASSERT_FALSE(no_path.ok);
  EXPECT_NE(no_path.error.find("command read_pdf_text_for_document_import missing required key path"), std::string::npos);
  // A mode may also arrive as an object with the mode as its single key and null as the value; it
  // must be accepted like the plain string "auto".
  auto unit = s.call("read_pdf_text_for_document_import", {{"path", path}, {"figureExtractionMode", {{"auto", nullptr}}}});
  EXPECT_TRUE(unit.ok) << unit.error;
  // An exit status of 0 shows that the refused calls above did not end the session with an error.
  EXPECT_EQ(s.close_and_wait(), 0);
}

TEST_F(DocumentImport, ScannedPaperGivesOcrText) {
  const fs::path models = fs::path(PAPYREL_RESOURCES_DIR) / "ocr";
  if (!fs::exists(models / "en_dict.txt")) GTEST_SKIP() << "OCR models are not in the build's resources";
  // Set for the length of this test only, so that the import finds the models in the build's
  // resources.
  testing::ScopedEnv ocr_models("PAPYREL_OCR_MODEL_DIR", models.string());
  const auto lines = testing::sample_lines(8, 9);
  const std::string source = write("source.pdf", testing::make_pdf_bytes(testing::single_page_pdf(lines)));
  // The scan is made from the source PDF, so the lines that produced the source also serve as the
  // expected text.
  const std::string scan = write("scan.pdf", testing::make_pdf_bytes(testing::scanned_copy(source, {1}, 1700)));
  auto r = import(scan, "doc-scan");
  ASSERT_TRUE(r) << r.error();
  std::string want;
  for (const auto& l : lines) want += l + "\n";
  // The bar is lower than the 0.95 asked of real text, because recognition may misread some words.
  EXPECT_GE(testing::word_recall(want, r->pages[0]), 0.9) << r->pages[0];
  EXPECT_EQ(r->warnings.front(), "Checked 1 low-quality region(s) with on-device OCR; used OCR text for 1 region(s).");
  // The scan itself is a page-sized raster behind real text: not offered as a figure.
  EXPECT_TRUE(has_warning(
      *r, "Skipped 1 embedded full-page scan background(s); editable text and local figure/table crops were kept."));
  // Other crops may be present or not; the one thing ruled out is the page-sized scan itself under
  // its embedded name.
  for (const auto& image : r->images) EXPECT_NE(image.relative_path, "assets/pdf_import_p1-0.png");
}

// The cases fit a budget of 2,000,000 bytes in which each page costs its size plus one. Two pages
// of 999,999 bytes use it up exactly.
TEST(TextBudget, CutsAtCharacterBoundaries) {
  const std::string euro = "\u20ac";  // three bytes
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    bool cut;
    // Sizes in bytes after the cut; the length of the list also says how many pages must remain.
    std::vector<std::size_t> sizes;
  };
  // In the last case the first page uses 1,000,001, which leaves 999,999 and, less one for the
  // page itself, 999,998 bytes for the second. In the case before it the first page leaves 1,
  // which that cost eats up, so the second page is dropped instead of kept empty.
  const std::vector<Case> cases = {
      {"exactly the budget", {std::string(999999, 'a'), std::string(999999, 'b')}, false, {999999, 999999}},
      {"one byte more", {std::string(999999, 'a'), std::string(1000000, 'b')}, true, {999999, 999999}},
      {"a first page over the budget", {std::string(1999999, 'a') + euro, "next"}, true, {1999999}},
      {"no room left for a second page", {std::string(1999998, 'a'), "bb", "cc"}, true, {1999998}},
      {"the cut page is the last kept", {std::string(1000000, 'a'), std::string(1000000, 'b'), "c"}, true,
       {1000000, 999998}},
  };
  for (const auto& c : cases) {
    // A copy, because the function shortens the list and its last page in place; its return value
    // says whether anything was cut.
    auto pages = c.pages;
    EXPECT_EQ(apply_text_budget(pages), c.cut) << c.name;
    std::vector<std::size_t> sizes;
    for (const auto& p : pages) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
  // The room is 1,999,999 bytes, which would end one byte into the three-byte sign, so the cut
  // must step back to the end of the letters.
  std::vector<std::string> straddling = {std::string(1999998, 'a') + euro};
  EXPECT_TRUE(apply_text_budget(straddling));
  EXPECT_EQ(straddling[0].size(), 1999998u);  // not inside the euro sign
}

TEST(TitleBlock, Choice) {
  // Makes a block that passes every test by default, so that a case changes just the property it
  // is about. Without `y` the block has no box at all.
  auto block = [](std::string text, std::optional<double> y, float font, std::optional<std::string> role = "title") {
    pdf::StructuredBlock b;
    b.normalized_text = std::move(text);
    b.role = std::move(role);
    // The box is given in fractions of the page, so 0.65 means almost two thirds of the way down.
    if (y) b.bbox = pdf::BBox{0.1, *y, 0.8, 0.05};
    pdf::StructuredLine line;
    pdf::StructuredSpan span;
    span.font_size = font;
    line.spans.push_back(span);
    b.lines.push_back(line);
    return b;
  };
  // Both strings are 29 bytes long, which makes the last case a true tie in font size and length.
  const std::string good = "A Study of Many Useful Things";
  const std::string same_length = "A Study of Many Useful Thingz";
  struct Case {
    std::string name;
    std::vector<pdf::StructuredBlock> blocks;
    std::optional<std::string> title;
  };
  // The first case is the accepted baseline and the next six each fail for one reason; the
  // three-word text, for example, has 39 bytes and is long enough. The last three rank blocks that
  // all qualify: by font size, then by length, then by position.
  const std::vector<Case> cases = {
      {"qualifies", {block(good, 0.1, 14)}, good},
      {"23 bytes", {block("A Study of Many Useful ", 0.1, 14)}, std::nullopt},
      {"three words", {block("Averyverylongword anotherlongword third", 0.1, 14)}, std::nullopt},
      {"too low on the page", {block(good, 0.65, 14)}, std::nullopt},
      {"no box", {block(good, std::nullopt, 14)}, std::nullopt},
      {"ends with a colon", {block(good + ":", 0.1, 14)}, std::nullopt},
      {"not a title", {block(good, 0.1, 14, "plain_text")}, std::nullopt},
      {"largest font wins", {block(good, 0.1, 18), block(good + " Too", 0.2, 14)}, good},
      {"then the longer text", {block(good + " Too", 0.1, 14), block(good, 0.2, 14)}, good + " Too"},
      {"then the later block", {block(good, 0.1, 14), block(same_length, 0.2, 14)}, same_length},
  };
  for (const auto& c : cases) {
    pdf::StructuredPage page;
    page.blocks = c.blocks;
    EXPECT_EQ(metadata::largest_type_title_block(page), c.title) << c.name;
  }
}

TEST(ScanBackgrounds, PageSizedRastersBehindText) {
  const std::string text(120, 'x');
  const std::string short_text(119, 'x');
  // The sizes are optional because a figure's dimensions may be unknown, in which case it must not
  // be taken for a scan.
  auto fig = [](std::string id, std::uint32_t page, std::optional<std::uint32_t> w, std::optional<std::uint32_t> h) {
    return FigureRecord{std::move(id), page, "f.png", w, h, "image/png"};
  };
  struct Case {
    std::string name;
    std::vector<FigureRecord> figures;
    std::vector<std::string> texts;
    std::vector<std::string> skipped;
  };
  std::vector<std::string> ten(10, text);
  // Index 6 is page 7, so pages 7 to 10 become blank and 6 of the 10 pages keep their text.
  for (int i = 6; i < 10; ++i) ten[i] = "";
  std::vector<std::string> five_of_ten = ten;
  // Blanks page 6 as well. Only 5 of 10 pages then have text, so the group rule no longer applies
  // and just the scan on page 5 is skipped, on its own merits.
  five_of_ten[5] = "";
  std::vector<FigureRecord> scans;
  for (std::uint32_t p = 5; p <= 10; ++p) scans.push_back(fig(fmt::format("s{}", p), p, 1240, 1754));
  // Shape is the smaller side times 1000 divided by the larger. The A4 scan gives 1240 * 1000 /
  // 1754 = 706 and an area of 2,174,960, so it passes both tests; 1038 by 2000 gives 519 and 1802
  // by 2000 gives 901, each just outside the accepted range.
  const std::vector<Case> cases = {
      {"A4 scan on a page with 120 characters", {fig("a", 1, 1240, 1754)}, {text}, {"a"}},
      {"119 characters", {fig("a", 1, 1240, 1754)}, {short_text}, {}},
      {"999 on the smaller side", {fig("a", 1, 999, 2500)}, {text}, {}},
      {"area under 2,000,000", {fig("a", 1, 1000, 1900)}, {text}, {}},
      {"shape 519", {fig("a", 1, 1038, 2000)}, {text}, {}},
      {"shape 901", {fig("a", 1, 1802, 2000)}, {text}, {}},
      {"no known size", {fig("a", 1, std::nullopt, 1754)}, {text}, {}},
      {"a page beyond the texts", {fig("a", 3, 1240, 1754)}, {text}, {}},
      // 10 pages, 6 with text; six scans of one size bucket on six pages: all skipped, also those
      // on pages without text.
      {"a recurring size group", scans, ten, {"s5", "s6", "s7", "s8", "s9", "s10"}},
      {"the group test needs 60% of pages with text", scans, five_of_ten, {"s5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_background_ids(c.figures, c.texts), c.skipped) << c.name;

  EXPECT_TRUE(has_editable_text(" \n" + text));
  // The wide space and the no-break space count as blanks too, so the text stays at 119
  // characters, one short of the 120 needed.
  EXPECT_FALSE(has_editable_text(std::string(119, 'x') + "\u3000 \u00a0"));
  EXPECT_EQ(embedded_asset_name(fig("x", 1, 1, 1)), "pdf_import_f.png");
  FigureRecord nested = fig("x", 1, 1, 1);
  // Both kinds of slash become underscores, so the name cannot lead into a subfolder.
  nested.file = "a/b\\c.png";
  EXPECT_EQ(embedded_asset_name(nested), "pdf_import_a_b_c.png");
  EXPECT_EQ(placements_to_figure_seeds({figures::FigurePlacement{0.1, 0.2, 0.3, 0.4, 5}})[0].box.label,
            "figure");
}

}  // namespace
}  // namespace papyrel::import
