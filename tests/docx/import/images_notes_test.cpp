// Pictures stored as document assets (formats, shared entries, TIFF conversion, caps, refusals,
// equations hidden in alt text), footnotes and endnotes appended as sections, and the import notes
// that tell the user what could not be carried over.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <tiffio.h>

#include "docx/import/tiff_png.h"
#include "docx/import/docx_fixture.h"
#include "support/temp_dir.h"

namespace papyrel::docx {

using namespace papyrel::testing;
namespace {

using docx::docx_read_document;

// These texts are compared in full with the importer's warnings, and whole lists are compared in
// order. A change of wording or of order in the importer must therefore be repeated in this file.
const std::string kTracked = "Tracked changes were imported as an accepted view: insertions are kept and deletions are omitted.";
const std::string kPictureNote =
    "Word image pixels and alt text are preserved when possible, but crop, size, anchoring, and text wrapping are "
    "simplified.";
const std::string kUnsupported =
    "Skipped one or more Word images in unsupported formats (EMF/WMF/SVG). Imported raster formats are PNG, JPEG, GIF, "
    "WebP, BMP, and TIFF.";
const std::string kRead = "Skipped one or more Word images that could not be read from the DOCX archive.";
const std::string kTiff = "Skipped one or more TIFF images that could not be converted to PNG.";
const std::string kSave = "Skipped one or more Word images that could not be saved to document assets.";
const std::string kUnsafe = "Skipped one or more Word images that could not be imported safely.";
const std::string kDrawings = "Skipped one or more Word drawings that are not importable images.";
const std::string kNoRelId = "Skipped one or more Word images whose relationship id could not be read.";
const std::string kCellPictures = "Moved one or more images out of Word table cells so the table text stays editable.";

// Text goes into the XML unescaped, so a caller must write entities for characters such as "&" and
// "<".
std::string run(std::string_view text) { return fmt::format(R"(<w:r><w:t xml:space="preserve">{}</w:t></w:r>)", text); }
// Takes ready-made XML rather than text, so one paragraph can mix runs, pictures, equations and
// deletions. `props` goes inside w:pPr.
std::string p(std::string_view inner, std::string_view props = "") {
  return fmt::format("<w:p>{}{}</w:p>", props.empty() ? std::string() : fmt::format("<w:pPr>{}</w:pPr>", props), inner);
}
// The descr attribute is written even when empty. The tests expect an empty one to count as
// absent, so the name becomes the caption, while a filled one wins over the name: name "x" with
// description "Scan" gives "Scan".
std::string drawing(std::string_view rid, std::string_view name, std::string_view descr = "") {
  return fmt::format(
      R"(<w:r><w:drawing><wp:inline><wp:docPr id="1" name="{}" descr="{}"/><a:graphic><a:graphicData>)"
      R"(<pic:pic><pic:blipFill><a:blip r:embed="{}"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>)"
      R"(</wp:inline></w:drawing></w:r>)",
      name, descr, rid);
}

// A 2x2 RGB TIFF, written by libtiff.
std::string small_tiff(const std::filesystem::path& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Two rows in a strip put the whole picture into a single strip.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
  // One red and one green pixel; the same row is written twice.
  unsigned char row[6] = {255, 0, 0, 0, 255, 0};
  TIFFWriteScanline(tif, row, 0, 0);
  TIFFWriteScanline(tif, row, 1, 0);
  // Closing writes out the TIFF directory, so the file can be read back only after this.
  TIFFClose(tif);
  return read_text(path);
}

// GoogleTest creates a new fixture object for each test, so the files of one test are not seen by
// the next.
class DocxImages : public ::testing::Test {
 protected:
  TempDir tmp_;
};

// Puts many kinds of picture into one document, because sharing, numbering and the merging of
// warnings show only when several pictures meet in one import.
TEST_F(DocxImages, StoresThePicturesTheBodyShows) {
  // The MathML is escaped twice. Reading the XML attribute turns "&amp;lt;math&amp;gt;" into
  // "&lt;math&gt;" inside a JSON string, and a second decoding has to give "<math>". The picture
  // is then expected to become the equation "$y$" within its paragraph, without being stored.
  const std::string math_descr =
      "{&quot;mathml&quot;:&quot;&amp;lt;math&amp;gt;&amp;lt;mi&amp;gt;y&amp;lt;/mi&amp;gt;&amp;lt;/math&amp;gt;&quot;}";
  // A picture in the middle of a paragraph splits it, and both halves keep the paragraph's kind:
  // the heading gives "h1: Head", the picture, then "h1: tail". "Picture 12" is Word's default
  // name and so gives no caption.
  const std::string body =
      p(run("Results") + drawing("rId1", "Figure A") + run("continued")) +
      p(run("Head") + drawing("rId2", "Picture 12") + run("tail"), R"(<w:pStyle w:val="Heading1"/>)") +
      p(drawing("rId3", "Chart")) + p(drawing("rId4", "Meta")) + p(drawing("rId5", "x", "Scan")) +
      p(drawing("rId6", "Bad")) + p(drawing("rId7", "Up")) + p(drawing("rId8", "Web")) +
      p("<w:del>" + drawing("rId9", "Gone") + "</w:del>" + run("x")) +
      p(run("Let ") + drawing("rId10", "Eq", math_descr) + run(" be")) + p(drawing("rId11", "Photo")) +
      p(drawing("rId12", "Lost")) + p(drawing("rId13", "Raw")) +
      p(R"(<w:r><w:drawing><wp:inline><wp:docPr id="3" name="n"/><a:blip/></wp:inline></w:drawing></w:r>)") +
      p(R"(<w:r><w:drawing><wp:inline><wp:docPr id="4" name="Chart 1"/><a:graphic><a:graphicData uri="c">)"
        R"(</a:graphicData></a:graphic></wp:inline></w:drawing></w:r>)") +
      p(R"(<w:r><w:pict><v:shape><v:imagedata r:id="rId11"/></v:shape></w:pict></w:r>)");
  // rId1 and rId2 name the same entry, which must be stored only once. rId7 climbs out of the
  // package and rId8 points to the web, so neither may yield a picture. rId11 starts with a slash
  // and is resolved from the package root; the VML picture at the end of the body uses it again.
  // rId12 names a part that is not in the archive.
  const auto rels = word_relationships({{"rId1", "image", "media/image1.png"},
                                        {"rId2", "image", "media/image1.png"},
                                        {"rId3", "image", "media/chart.emf"},
                                        {"rId4", "image", "media/b.wmf"},
                                        {"rId5", "image", "media/scan.TIFF"},
                                        {"rId6", "image", "media/bad.tif"},
                                        {"rId7", "image", "../../a.png"},
                                        {"rId8", "image", "http://example.org/y.png"},
                                        {"rId9", "image", "media/deleted.png"},
                                        {"rId10", "image", "media/math.png"},
                                        {"rId11", "image", "/word/media/abs.jpeg"},
                                        {"rId12", "image", "media/missing.png"},
                                        {"rId13", "image", "media/noext"}});
  // The file is packed as "scan.TIFF" below, so the test also needs the extension to be recognised
  // in capitals.
  const std::string tiff = small_tiff(tmp_ / "scan.tif");
  const auto path = write_docx(tmp_ / "images.docx",
                               {.body = body,
                                .relationships = rels,
                                .extra = {{"word/media/image1.png", tiny_png()},
                                          {"word/media/chart.emf", "emf"},
                                          {"word/media/b.wmf", "wmf"},
                                          {"word/media/scan.TIFF", tiff},
                                          {"word/media/bad.tif", "not a tiff"},
                                          {"word/media/deleted.png", tiny_png()},
                                          {"word/media/math.png", tiny_png()},
                                          {"word/media/abs.jpeg", "jpeg bytes"},
                                          {"word/media/noext", "?"}}});
  MemoryAssets assets;
  auto result = docx_read_document(path.string(), "doc1", assets.saver());
  ASSERT_TRUE(result) << result.error();
  // The number in a path tells which stored asset a block shows. Both uses of image1.png read "1_"
  // and both uses of abs.jpeg read "3_"; the second of each has no caption because its drawing
  // gives no usable name. The deleted picture leaves only the "x" beside it.
  EXPECT_EQ(summarize(result->blocks),
            (std::vector<std::string>{"p: Results", "img: assets/1_image1.png \"Figure A\"", "p: continued", "h1: Head",
                                      "img: assets/1_image1.png", "h1: tail", "img: assets/2_scan.png \"Scan\"", "p: x",
                                      "p: Let |$y$| be", "img: assets/3_abs.jpeg \"Photo\"",
                                      "img: assets/3_abs.jpeg"}));
  // A warning is listed once however many pictures cause it: the EMF and the WMF file together
  // give a single kUnsupported.
  EXPECT_EQ(result->warnings, (std::vector<std::string>{kTracked, kPictureNote, kUnsupported, kTiff, kRead, kUnsafe,
                                                        kDrawings, kNoRelId}));
  // Five picture blocks rest on three stored files. The assertion has to stop the test here, since
  // the lines below index into the list.
  ASSERT_EQ(assets.stored.size(), 3u);
  EXPECT_EQ(assets.stored[0], std::make_pair(std::string("image1.png"), tiny_png()));
  EXPECT_EQ(assets.stored[1].first, "scan.png");
  // The letters after the first byte of the PNG signature show that the TIFF was really converted
  // and not just given a new name.
  EXPECT_EQ(assets.stored[1].second.substr(1, 3), "PNG");
  EXPECT_EQ(assets.stored[2].first, "abs.jpeg");
}

TEST_F(DocxImages, WithoutDocumentOrStoreNothingIsStored) {
  // Two pictures of supported formats share a paragraph, so each warning below also has to cover
  // both without being repeated.
  const auto path = write_docx(tmp_ / "one.docx",
                               {.body = p(drawing("rId1", "A") + drawing("rId2", "B")) + p(run("text")),
                                .relationships = word_relationships(
                                    {{"rId1", "image", "media/a.png"}, {"rId2", "image", "media/b.gif"}}),
                                .extra = {{"word/media/a.png", tiny_png()}, {"word/media/b.gif", "GIF89a"}}});
  // A missing id and an empty one differ. Without an id no failed save is reported, whereas the
  // empty id is expected to give the same warnings as a store that refuses.
  struct Case {
    const char* what;
    std::optional<std::string> document_id;
    bool refuse;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no document id", std::nullopt, false, {kPictureNote, kUnsafe, kDrawings}},
      {"empty document id", "", false, {kPictureNote, kSave, kUnsafe, kDrawings}},
      {"the store refuses", "doc", true, {kPictureNote, kSave, kUnsafe, kDrawings}},
  };
  for (const auto& c : cases) {
    // A fresh store for each case keeps files stored in one case from hiding a fault in the next.
    MemoryAssets assets;
    assets.refuse = c.refuse;
    auto result = docx_read_document(path.string(), c.document_id, assets.saver());
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_TRUE(assets.stored.empty()) << c.what;
    // The paragraph that held nothing but the two pictures must vanish and not stay behind as an
    // empty block.
    EXPECT_EQ(summarize(result->blocks), std::vector<std::string>{"p: text"}) << c.what;
    EXPECT_EQ(result->warnings, c.warnings) << c.what;
  }
}

// A "Caption" paragraph that repeats the alt text of the picture just before it (the way our
// export writes a captioned picture) is that picture's caption; any other caption paragraph stays.
TEST_F(DocxImages, ACaptionParagraphRepeatingThePicturesAltTextIsItsCaption) {
  const std::string caption_style = R"(<w:pStyle w:val="Caption"/>)";
  // The blanks around the first caption show that the comparison ignores them; its paragraph is
  // then dropped, as the picture already carries the text. In the third case the text matches but
  // the style id is "ImageCaption", which is not enough. In the last case "Picture 1" is a default
  // name, so the picture has no caption to repeat, and the paragraph is not taken over as one.
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> blocks;
  } cases[] = {
      {"repeated caption", p(drawing("rId1", "Picture 1", "Figure 2: Flow")) + p(run(" Figure 2: Flow "), caption_style),
       {"img: assets/1_a.png \"Figure 2: Flow\""}},
      {"other text", p(drawing("rId1", "Picture 1", "Figure 2")) + p(run("Figure 3"), caption_style),
       {"img: assets/1_a.png \"Figure 2\"", "p: Figure 3"}},
      {"other style", p(drawing("rId1", "Picture 1", "Figure 2")) + p(run("Figure 2"), R"(<w:pStyle w:val="ImageCaption"/>)"),
       {"img: assets/1_a.png \"Figure 2\"", "p: Figure 2"}},
      {"no picture before", p(run("Intro")) + p(run("Figure 2"), caption_style), {"p: Intro", "p: Figure 2"}},
      {"picture without caption", p(drawing("rId1", "Picture 1")) + p(run("Figure 2"), caption_style),
       {"img: assets/1_a.png", "p: Figure 2"}},
  };
  for (const auto& c : cases) {
    // The same path is rewritten for each case; this works because write_zip truncates and the
    // import of the previous case has finished.
    const auto path = write_docx(tmp_ / "caption.docx", {.body = c.body,
                                                         .relationships = word_relationships({{"rId1", "image", "media/a.png"}}),
                                                         .extra = {{"word/media/a.png", tiny_png()}}});
    MemoryAssets assets;
    auto result = docx_read_document(path.string(), "doc", assets.saver());
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(summarize(result->blocks), c.blocks) << c.what;
  }
}

// A picture's name is a caption only when it says something: not Word's default "Picture 3", not
// the name of the picture file it was made from (as earlier exports of ours wrote in "pic:cNvPr").
TEST_F(DocxImages, PictureAndFileNamesAreNoCaptions) {
  // Sets the two places where a name can stand: wp:docPr, the drawing's own, and pic:cNvPr, that
  // of the picture inside it. No description is written, so only the names can supply a caption.
  auto with_file_name = [](std::string_view doc_pr_name, std::string_view file_name) {
    return fmt::format(
        R"(<w:r><w:drawing><wp:inline><wp:docPr id="1" name="{}"/><a:graphic><a:graphicData><pic:pic>)"
        R"(<pic:nvPicPr><pic:cNvPr id="0" name="{}"/></pic:nvPicPr><pic:blipFill><a:blip r:embed="rId1"/>)"
        R"(</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>)",
        doc_pr_name, file_name);
  };
  // The drawing's name is used if it says something ("Figure A"). Otherwise the inner name gets
  // its chance, and "Flow chart" is taken while file names are not. "Scan 3.JPEG" shows that
  // capitals and blanks do not matter, and "diagram.emf" that a format the importer cannot store
  // still counts as a file name. The last two cases contrast a file name given as name, which is
  // dropped, with one given as description, which is kept.
  struct Case {
    std::string drawing;
    std::string block;
  } cases[] = {
      {with_file_name("Picture 1", "image1.png"), "img: assets/1_a.png"},
      {with_file_name("Picture 2", "Scan 3.JPEG"), "img: assets/1_a.png"},
      {with_file_name("Picture 2", "diagram.emf"), "img: assets/1_a.png"},
      {with_file_name("Picture 1", "Flow chart"), "img: assets/1_a.png \"Flow chart\""},
      {with_file_name("Figure A", "image1.png"), "img: assets/1_a.png \"Figure A\""},
      {drawing("rId1", "photo.png"), "img: assets/1_a.png"},
      {drawing("rId1", "Picture 1", "image1.png"), "img: assets/1_a.png \"image1.png\""},  // a description stays
  };
  for (const auto& c : cases) {
    const auto path = write_docx(tmp_ / "named.docx", {.body = p(c.drawing),
                                                       .relationships = word_relationships({{"rId1", "image", "media/a.png"}}),
                                                       .extra = {{"word/media/a.png", tiny_png()}}});
    MemoryAssets assets;
    auto result = docx_read_document(path.string(), "doc", assets.saver());
    ASSERT_TRUE(result) << result.error();
    // The drawing's XML is printed on failure, as the cases have no label of their own.
    EXPECT_EQ(summarize(result->blocks), std::vector<std::string>{c.block}) << c.drawing;
  }
}

TEST_F(DocxImages, PictureSizeCapIsExact) {
  // 26214400 is 25 * 1024 * 1024, so the two sizes are the largest accepted and the smallest
  // refused.
  for (const std::uint64_t size : {std::uint64_t{26214400}, std::uint64_t{26214401}}) {
    // The content is a run of one letter and no real PNG. The import is still expected to store
    // it, so the size is what decides here and not whether the picture can be decoded.
    const auto path = write_docx(tmp_ / "big.docx",
                                 {.body = p(drawing("rId1", "Big")),
                                  .relationships = word_relationships({{"rId1", "image", "media/big.png"}}),
                                  .extra = {{"word/media/big.png", std::string(size, 'x')}}});
    MemoryAssets assets;
    auto result = docx_read_document(path.string(), "doc", assets.saver());
    if (size == 26214400) {
      ASSERT_TRUE(result) << result.error();
      ASSERT_EQ(assets.stored.size(), 1u);
      EXPECT_EQ(assets.stored[0].second.size(), size);
    } else {
      // The only picture could not be read, so nothing readable is left.
      EXPECT_EQ(result.error(), "No readable content found in the Word document.");
      EXPECT_TRUE(assets.stored.empty());
    }
  }
}

TEST_F(DocxImages, PicturesInTableCellsFollowTheTable) {
  // The first cell holds a picture and a text, the second only a picture, and both pictures use
  // one relationship.
  const auto path = write_docx(
      tmp_ / "cell.docx",
      {.body = "<w:tbl><w:tr><w:tc>" + p(drawing("rId1", "x", "Plot")) + p(run("Caption text")) +
               "</w:tc><w:tc>" + p(drawing("rId1", "Again")) + "</w:tc></w:tr></w:tbl>",
       .relationships = word_relationships({{"rId1", "image", "media/a.png"}}),
       .extra = {{"word/media/a.png", tiny_png()}}});
  MemoryAssets assets;
  auto result = docx_read_document(path.string(), "doc", assets.saver());
  ASSERT_TRUE(result) << result.error();
  // The text stays in the table, and the pictures follow it in cell order. The second cell is left
  // empty but still counts as a cell, hence the separator at the end of the table text. Both
  // pictures show the one stored file, each with its own caption.
  EXPECT_EQ(summarize(result->blocks), (std::vector<std::string>{"table0: Caption text | ",
                                                                 "img: assets/1_a.png \"Plot\"",
                                                                 "img: assets/1_a.png \"Again\""}));
  EXPECT_EQ(result->warnings, (std::vector<std::string>{kPictureNote, kCellPictures}));
}

// A list block cannot hold a picture, so the picture ends the list and the next item starts a new
// one. The text of item "b" still joins "a", because it comes before the picture, and the item
// with only a picture leaves no empty entry.
TEST_F(DocxImages, ListItemWithPictureClosesItsList) {
  // The package has no numbering part that would define list 3, and the items are expected as
  // bullets all the same.
  const std::string item = R"(<w:numPr><w:ilvl w:val="0"/><w:numId w:val="3"/></w:numPr>)";
  const auto path = write_docx(tmp_ / "list.docx",
                               {.body = p(run("a"), item) + p(run("b") + drawing("rId1", "Fig"), item) +
                                        p(run("c"), item) + p(drawing("rId1", "Alone"), item) + p(run("d"), item),
                                .relationships = word_relationships({{"rId1", "image", "media/a.png"}}),
                                .extra = {{"word/media/a.png", tiny_png()}}});
  MemoryAssets assets;
  auto result = docx_read_document(path.string(), "doc", assets.saver());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(summarize(result->blocks),
            (std::vector<std::string>{"ul: a ; b", "img: assets/1_a.png \"Fig\"", "ul: c", "img: assets/1_a.png \"Alone\"",
                                      "ul: d"}));
}

class DocxNotes : public ::testing::Test {
 protected:
  TempDir tmp_;
};

constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Binds the prefix w to `ns`, so passing another namespace moves the root and the notes inside it
// out of WordprocessingML while their spelling stays the same.
std::string notes_part(const char* root, const std::string& inner, const char* ns = kWordNs) {
  return fmt::format(R"(<w:{} xmlns:w="{}" xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math">{}</w:{}>)",
                     root, ns, inner, root);
}

TEST_F(DocxNotes, NotesBecomeSectionsAtTheEnd) {
  // The id is put in as text, which lets the cases use ids that are not plain numbers.
  auto fn = [](std::string_view id, std::string_view paragraphs) {
    return fmt::format(R"(<w:footnote w:id="{}">{}</w:footnote>)", id, paragraphs);
  };
  // Word keeps its separator lines under the ids -1 and 0, so notes with these ids are dropped, as
  // are "-5" and a note without an id. When no note is left, no heading appears either. Ids that
  // do not read as a plain number are kept and shown as written: "+2", "x7", and the twenty nines,
  // which exceed 64 bits.
  struct Case {
    const char* what;
    std::string footnotes;
    std::optional<std::string> endnotes;
    std::vector<std::string> blocks;
    const char* ns = kWordNs;
  } cases[] = {
      {"separators only", fn("-1", p(run("sep"))) + fn("0", p(run("cont"))), std::nullopt, {"p: body"}},
      {"numbering prefix on the first kept paragraph",
       fn("1", p("") + p(run("   ")) + p(run("first")) + p(run("second"))),
       std::nullopt,
       {"p: body", "h1: Footnotes", "p: [1] |first", "p: second"}},
      {"ids as written",
       fn("+2", p(run("plus"))) + fn("x7", p(run("letters"))) + fn("-5", p(run("minus"))) +
           "<w:footnote>" + p(run("no id")) + "</w:footnote>" + fn("99999999999999999999", p(run("overflow"))),
       std::nullopt,
       {"p: body", "h1: Footnotes", "p: [+2] |plus", "p: [x7] |letters", "p: [99999999999999999999] |overflow"}},
      {"equation-only paragraph kept",
       fn("3", p("<m:oMath><m:r><m:t>E=mc</m:t></m:r></m:oMath>")),
       std::nullopt,
       {"p: body", "h1: Footnotes", "p: [3] |$E=mc$"}},
      {"footnotes then endnotes",
       fn("1", p(run("f"))),
       notes_part("endnotes", R"(<w:endnote w:id="1">)" + p(run("e")) + "</w:endnote>"),
       {"p: body", "h1: Footnotes", "p: [1] |f", "h1: Endnotes", "p: [1] |e"}},
      {"notes in another namespace are not notes", fn("1", p(run("foreign"))), std::nullopt, {"p: body"}, "urn:other"},
  };
  for (const auto& c : cases) {
    const auto path = write_docx(tmp_ / "notes.docx", {.body = p(run("body")),
                                                       .footnotes = notes_part("footnotes", c.footnotes, c.ns),
                                                       .endnotes = c.endnotes});
    // Neither a document id nor a saver is needed, as these documents contain no pictures.
    auto result = docx_read_document(path.string(), std::nullopt, {});
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(summarize(result->blocks), c.blocks) << c.what;
  }
}

TEST_F(DocxNotes, ImportNotesNameWhatWasSimplified) {
  // The texts used only by this test are kept local; those shared with the picture tests stand at
  // the top.
  const std::string kFootnote =
      "Footnotes are appended as editable content at the end; original page placement and note formatting are "
      "simplified.";
  const std::string kComments = "Word comments are not imported; the manuscript content uses the document's visible text.";
  const std::string kHeaders = "Headers, footers, page numbers, and running heads are not imported into editable content.";
  const std::string kCharts =
      "Charts or SmartArt cannot be reconstructed as editable objects and may be omitted unless Word stored a raster "
      "preview.";
  const std::string kOle =
      "Embedded OLE objects (including legacy Equation Editor or ChemDraw content) are not editable after import; a "
      "preview image is used when available.";
  const std::string kMacros = "This macro-enabled Word file was imported read-only; VBA macros were not executed or copied.";
  const std::string kFields =
      "Word fields (such as TOC, SEQ, REF, and citation fields) are imported as visible text; automatic field behavior "
      "is not preserved.";
  const std::string kTextBoxes =
      "Text boxes and floating drawing layout may be simplified or omitted; review their placement against the Word "
      "source.";
  const std::string kAltChunk = "Externally linked or altChunk document content is not imported.";
  const std::string kLayout =
      "Page breaks, multi-column sections, margins, and other print-layout settings are not reproduced in editable "
      "content.";
  // A plain body for cases where the warning must come from the package's parts or from an element
  // beside the paragraph.
  const std::string text = p(run("x"));
  // The warnings come from marks in the body, from part names, or from both together. Charts,
  // diagrams, embedded objects and macros are reported from the part name alone, whereas comments
  // need both the part and a mark in the text. "Word/Comments.XML" shows that capitals in part
  // names do not matter.
  struct Case {
    const char* what;
    std::string body;
    std::vector<ZipPart> entries;
    std::vector<std::string> warnings;
  } cases[] = {
      {"nothing to say", text, {}, {}},
      {"footnote and insertion, in table order",
       p("<w:ins>" + run("new") + R"(</w:ins><w:r><w:footnoteReference w:id="1"/></w:r>)"), {}, {kFootnote, kTracked}},
      {"comments part without comment marks", text, {{"word/comments.xml", "<w:comments/>"}}, {}},
      {"comment marks without comments part", p("<w:commentRangeStart w:id=\"0\"/>" + run("x")), {}, {}},
      {"comments", p("<w:commentRangeStart w:id=\"0\"/>" + run("x")), {{"Word/Comments.XML", "<w:comments/>"}},
       {kComments}},
      {"header in section properties",
       text + R"(<w:sectPr><w:headerReference w:type="default" r:id="rId9"/></w:sectPr>)", {}, {kHeaders}},
      {"chart part without a chart in the body", text, {{"word/charts/chart1.xml", "<c/>"}}, {kCharts}},
      {"diagram part", text, {{"word/diagrams/data1.xml", "<d/>"}}, {kCharts}},
      {"embedded object part", text, {{"word/embeddings/oleObject1.bin", "ole"}}, {kOle}},
      {"object element", p(run("x") + "<w:r><w:object/></w:r>"), {}, {kOle, kDrawings}},
      {"macros", text, {{"word/vbaProject.bin", "vba"}}, {kMacros}},
      {"picture only in deleted text",
       p(R"(<w:del><w:r><w:drawing><a:blip r:embed="rId1"/></w:drawing></w:r></w:del>)" + run("x")), {}, {kTracked}},
      {"picture", p(run("x") + R"(<w:r><w:drawing><a:blip r:embed="rId1"/></w:drawing></w:r>)"), {},
       {kPictureNote, kUnsafe, kDrawings}},
      {"field code", p(R"(<w:r><w:instrText> PAGE </w:instrText></w:r>)" + run("3")), {}, {kFields}},
      {"text box",
       p(run("x") + "<w:r><w:pict><v:shape><v:textbox><w:txbxContent>" + p(run("boxed")) +
         "</w:txbxContent></v:textbox></v:shape></w:pict></w:r>"),
       {},
       {kTextBoxes, kDrawings}},
      {"alt chunk", text + R"(<w:altChunk r:id="rId3"/>)", {}, {kAltChunk}},
      {"wrapping break", p(R"(<w:r><w:br w:type="textWrapping"/><w:t>x</w:t></w:r>)"), {}, {}},
      {"page break", p(R"(<w:r><w:br w:type="page"/><w:t>x</w:t></w:r>)"), {}, {kLayout}},
      {"columns", text + R"(<w:sectPr><w:cols w:num="2"/></w:sectPr>)", {}, {kLayout}},
  };
  for (const auto& c : cases) {
    // No relationships part is written, so the r:embed and r:id values in these bodies lead
    // nowhere; the warnings have to come from the markup alone.
    const auto path = write_docx(tmp_ / "notes.docx", {.body = c.body, .extra = c.entries});
    auto result = docx_read_document(path.string(), std::nullopt, {});
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    // Compares the complete list, so a superfluous warning fails the case just as a missing one
    // does.
    EXPECT_EQ(result->warnings, c.warnings) << c.what;
  }
}

}  // namespace
}  // namespace papyrel::docx

namespace papyrel::docx {
namespace {

// A baseline grey TIFF whose directory declares `width` x `height` pixels in one strip of ten
// bytes, written by hand.
std::string declared_tiff(std::uint32_t width, std::uint32_t height) {
  // "II" marks little-endian order and "*" is 42, the low byte of the TIFF version number. Its
  // zero high byte is pushed separately, since the string literal would end there.
  std::string out = "II*";
  out.push_back('\0');
  auto put16 = [&](std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  // The directory starts at byte 8, directly behind this header of 2 + 2 + 4 bytes.
  put32(8);
  // TIFF wants the tags in ascending order. The value of tag 273 is where the pixels start: 8
  // bytes of header, 2 for the entry count, 8 entries of 12 bytes and 4 for the next directory
  // make 110. Adding an entry means changing both the 8 in that sum and the count written below.
  // Tag 278 puts all rows into one strip, and tag 279 gives its length as ten bytes.
  const std::pair<std::uint16_t, std::uint32_t> entries[] = {
      {256, width}, {257, height}, {258, 8}, {259, 1}, {262, 1}, {273, 8 + 2 + 8 * 12 + 4}, {278, height}, {279, 10}};
  put16(8);
  for (const auto& [tag, value] : entries) {
    put16(tag);
    put16(tag == 258 || tag == 259 || tag == 262 ? 3 : 4);  // SHORT or LONG
    put32(1);
    // The value field has four bytes, and a SHORT occupies the first two. In little-endian order a
    // small number written as 32 bits puts its bytes exactly there.
    put32(value);
  }
  // A zero offset says that no further directory follows.
  put32(0);
  // Ten bytes are exactly the pixels of a 5x2 picture with one byte each. For larger declared
  // sizes the data falls short, as only the directory grows.
  out += std::string(10, '\x7F');
  return out;
}

TEST(TiffToPng, ConvertsSmallImagesAndRefusesHugeOrBrokenOnes) {
  TempDir tmp;
  auto png = docx::convert_tiff_to_png(small_tiff(tmp / "small.tif"));
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1A\n");
  // The one size whose data is complete. It shows that the hand-made file is valid, so the
  // refusals below are due to the declared size and not to a malformed header.
  auto grey = docx::convert_tiff_to_png(declared_tiff(5, 2));
  ASSERT_TRUE(grey) << grey.error();
  const auto huge = docx::convert_tiff_to_png(declared_tiff(100000, 100000));
  ASSERT_FALSE(huge);
  // The product is 10,000,000,000 pixels, more than 32 bits can hold. The message must name the
  // declared size, so the refusal has to come from the directory and not from running out of pixel
  // data.
  EXPECT_EQ(huge.error(), "image too large: 100000x100000");
  // Within what the shared decoder would take, but above the import's own cap for Word pictures.
  const auto large = docx::convert_tiff_to_png(declared_tiff(8000, 6000));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "image too large: 8000x6000");
  EXPECT_FALSE(convert_tiff_to_png("II*\0garbage"));
  EXPECT_FALSE(convert_tiff_to_png(""));
}

}  // namespace
}  // namespace papyrel::docx
