/*
 * Tests the whole export, from block JSON to the finished package or file. Most tests call render,
 * which reads the blocks, renders them to ZIP bytes and unpacks these into a map of parts; the
 * checks then search the main part as text where exact markup and order matter, or query it with
 * XPath where only structure does. Pictures are looked up through a resolver, which by default
 * refuses each request, so tests with pictures pass one over a temporary folder. The last test and
 * the first go through write_docx_file and check what is left on disk.
 */
#include "docx/export/docx_export.h"


#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "docx/export/docx_test_support.h"
#include "support/temp_dir.h"
#include "utils/image.h"

namespace papyrel::docx {
namespace {

namespace fs = std::filesystem;
using testing::blocks_from;
using testing::unzip_parts;

// For tests without pictures; a picture that did turn up would be replaced by a note holding this
// error.
DocxAssetResolver no_assets() {
  return [](const std::string&, const std::string&) -> Result<fs::path> { return Err("no assets here"); };
}

struct Exported {
  std::map<std::string, std::string> parts;
  // at() throws when the part is absent, so a failed render ends the test here instead of
  // comparing against an empty text.
  const std::string& document() const { return parts.at("word/document.xml"); }
  // pugixml does not resolve namespaces: the prefix is simply part of the name, so queries must
  // spell w: and m: just as the writer does.
  pugi::xml_document parse(const std::string& part) const {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(parts.at(part).c_str())) << part;
    return doc;
  }
};

// A failed render is recorded and gives an object without parts. The default id matches the one
// the picture tests give their folder resolver.
Exported render(std::string_view blocks_json, const DocxAssetResolver& resolver = no_assets(),
                std::optional<std::string> document_id = std::string("doc")) {
  auto rendered = render_docx(document_id, blocks_from(blocks_json), resolver);
  EXPECT_TRUE(rendered) << rendered.error();
  if (!rendered) return {};
  return {unzip_parts(*rendered)};
}

std::string body(const Exported& e) { return testing::body_xml(e.document()); }

// Counts matches that do not overlap. The needle must not be empty, or the position would never
// advance.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// A node without the attribute adds an empty string, so the length of the result is still the
// number of nodes found.
std::vector<std::string> attribute_values(const pugi::xml_document& doc, const char* xpath, const char* attribute) {
  std::vector<std::string> out;
  for (const auto& node : doc.select_nodes(xpath)) out.push_back(node.node().attribute(attribute).value());
  return out;
}

// Each block type appears in a form that holds nothing to show. Blank text and blank LaTeX count
// as empty, and a bibliography entry with a label and a bookmark but no text does not count as
// content either.
TEST(DocxExport, NothingToExportIsRefusedAndNoFileIsWritten) {
  papyrel::testing::TempDir dir;
  for (const char* blocks : {
           "[]",
           R"([{"type":"paragraph","runs":[{"text":"  "},{"mathLatex":" \n"}]},
               {"type":"heading","level":1,"runs":[]},
               {"type":"image","relativePath":"  "},
               {"type":"table","rows":[]},
               {"type":"bulletList","items":[{"runs":[]}]},
               {"type":"bibliography","title":" ","entries":[{"key":"k","label":"1","bookmark":"b","runs":[]}]}])"}) {
    auto written = write_docx_file(dir / "out.docx", std::string("doc"), blocks_from(blocks), no_assets());
    ASSERT_FALSE(written) << blocks;
    EXPECT_EQ(written.error(), "No content to export");
    // The refusal must come before anything is created at the target.
    EXPECT_FALSE(fs::exists(dir / "out.docx"));
  }
}

TEST(DocxExport, TemplateHoldsTheSevenStylesAndBothNumberings) {
  auto e = render(R"([{"type":"paragraph","runs":[{"mathLatex":"x"}]}])");
  auto styles = e.parse("word/styles.xml");
  // The comparison fixes both the set and the order of the styles: eight ids, with Normal among
  // them.
  EXPECT_EQ(attribute_values(styles, "//w:style", "w:styleId"),
            (std::vector<std::string>{"Normal", "Title", "Subtitle", "Heading1", "Heading2", "Heading3", "Caption",
                                      "Bibliography"}));
  const auto heading1 = styles.select_node("//w:style[@w:styleId='Heading1']").node();
  EXPECT_STREQ(heading1.child("w:name").attribute("w:val").value(), "Heading 1");
  EXPECT_STREQ(heading1.child("w:pPr").child("w:outlineLvl").attribute("w:val").value(), "0");
  // Font sizes are in half points, so 32 is 16 pt. Line spacing is in 240ths of a line, so the 264
  // below is 1.1 lines; indents and paragraph spacing are in twentieths of a point, so 480 is 24
  // pt and 120 is 6 pt.
  EXPECT_STREQ(heading1.child("w:rPr").child("w:sz").attribute("w:val").value(), "32");
  EXPECT_STREQ(heading1.child("w:rPr").child("w:rFonts").attribute("w:eastAsia").value(), "Noto Serif CJK SC");
  const auto bibliography = styles.select_node("//w:style[@w:styleId='Bibliography']").node().child("w:pPr");
  EXPECT_STREQ(bibliography.child("w:spacing").attribute("w:line").value(), "264");
  EXPECT_STREQ(bibliography.child("w:ind").attribute("w:hanging").value(), "480");
  EXPECT_STREQ(styles.select_node("//w:pPrDefault//w:spacing").node().attribute("w:after").value(), "120");

  auto numbering = e.parse("word/numbering.xml");
  // Each numbering definition has an instance with the same number. List paragraphs refer to the
  // instance, which points to the definition.
  EXPECT_EQ(attribute_values(numbering, "//w:abstractNum", "w:abstractNumId"), (std::vector<std::string>{"41", "42"}));
  EXPECT_EQ(attribute_values(numbering, "//w:num", "w:numId"), (std::vector<std::string>{"41", "42"}));
  // %1 stands for the current number of the first level, so items read "1.", "2." and so on.
  EXPECT_EQ(attribute_values(numbering, "//w:lvlText", "w:val"), (std::vector<std::string>{"\u2022", "%1."}));

  // There are 1440 units to the inch: 12240 by 15840 is 8.5 by 11 inches with margins of one inch.
  // That leaves 12240 - 2 * 1440 = 9360 for the text, the width the table test expects.
  EXPECT_NE(e.document().find("<w:pgSz w:w=\"12240\" w:h=\"15840\" /><w:pgMar w:top=\"1440\" w:right=\"1440\" "
                              "w:bottom=\"1440\" w:left=\"1440\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\" />"),
            std::string::npos);
  for (const char* part : {"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels", "word/settings.xml",
                           "word/fontTable.xml", "docProps/core.xml", "docProps/app.xml"})
    EXPECT_TRUE(e.parts.count(part)) << part;
}

TEST(DocxExport, ParagraphsHeadingsAndListsTakeTheirStylesAndNumbers) {
  // Heading levels are held to 1 to 3, so 0 gives Heading1 and 7 gives Heading3. Alignment ignores
  // case but not white space: "CENTER" works, while " center" and the unknown "middle" set
  // nothing. A style name is trimmed, and one the template lacks, such as "Quote", is passed on
  // unchanged.
  auto e = render(R"([
    {"type":"heading","level":0,"runs":[{"text":"h0"}]},
    {"type":"heading","level":3,"runs":[{"text":"h3"}]},
    {"type":"heading","level":7,"runs":[{"text":"h7"}]},
    {"type":"paragraph","runs":[{"text":"p1"}],"align":"CENTER"},
    {"type":"paragraph","runs":[{"text":"p2"}],"align":" center"},
    {"type":"paragraph","runs":[{"text":"p3"}],"align":"middle"},
    {"type":"paragraph","runs":[{"text":"p4"}],"align":"justify","wordStyle":" Title "},
    {"type":"paragraph","runs":[{"text":"p5"}],"align":"End","wordStyle":"Quote"},
    {"type":"bulletList","items":[{"runs":[{"text":"b1"}]},{"runs":[{"text":" "}]},{"runs":[{"text":"b3"}]}]},
    {"type":"orderedList","items":[{"runs":[{"text":"o1"}]},{"runs":[{"text":"o2"}]}]},
    {"type":"paragraph","runs":[{"text":"between"}]},
    {"type":"orderedList","items":[{"runs":[{"text":"n1"}]}]},
    {"type":"orderedList","items":[{"runs":[{"text":"m1"}]}]}
  ])");
  const std::string xml = body(e);
  // Looks for the text as the full content of an element, goes back to the nearest "<w:p>" and
  // ends before the next "</w:p>". The tag with its closing bracket cannot match "<w:pPr>". Each
  // text must be unique in the document, or the first one is taken.
  auto paragraph_with = [&](const std::string& text) {
    const auto at = xml.find(">" + text + "<");
    const auto start = xml.rfind("<w:p>", at);
    return xml.substr(start, xml.find("</w:p>", at) - start);
  };
  const std::string heading_props = "<w:keepNext /><w:keepLines /><w:widowControl w:val=\"1\" /></w:pPr>";
  EXPECT_NE(paragraph_with("h0").find("<w:pStyle w:val=\"Heading1\" />" + heading_props), std::string::npos);
  EXPECT_NE(paragraph_with("h3").find("<w:pStyle w:val=\"Heading3\" />" + heading_props), std::string::npos);
  EXPECT_NE(paragraph_with("h7").find("<w:pStyle w:val=\"Heading3\" />"), std::string::npos);
  EXPECT_NE(paragraph_with("p1").find("<w:pPr><w:jc w:val=\"center\" /></w:pPr>"), std::string::npos);
  // Without a style or a valid alignment no paragraph properties are written at all, not even an
  // empty element.
  EXPECT_EQ(paragraph_with("p2").find("<w:pPr>"), std::string::npos);
  EXPECT_EQ(paragraph_with("p3").find("<w:pPr>"), std::string::npos);
  EXPECT_NE(paragraph_with("p4").find("<w:pPr><w:pStyle w:val=\"Title\" /><w:jc w:val=\"both\" /></w:pPr>"),
            std::string::npos);
  EXPECT_NE(paragraph_with("p5").find("<w:pPr><w:pStyle w:val=\"Quote\" /><w:jc w:val=\"right\" /></w:pPr>"),
            std::string::npos);
  const std::string bullet = "<w:pPr><w:widowControl w:val=\"1\" /><w:numPr><w:ilvl w:val=\"0\" /><w:numId w:val=\"41\" "
                             "/></w:numPr></w:pPr>";
  EXPECT_NE(paragraph_with("b1").find(bullet), std::string::npos);
  EXPECT_NE(paragraph_with("b3").find(bullet), std::string::npos);
  // Three items went in, but the blank one leaves no paragraph, so the list number occurs twice.
  EXPECT_EQ(count(xml, "<w:numId w:val=\"41\" />"), 2u);
  // Each ordered list restarts: the first uses 42, each later one an instance of its own.
  EXPECT_NE(paragraph_with("o1").find("<w:numId w:val=\"42\" />"), std::string::npos);
  EXPECT_NE(paragraph_with("o2").find("<w:numId w:val=\"42\" />"), std::string::npos);
  EXPECT_NE(paragraph_with("n1").find("<w:numId w:val=\"43\" />"), std::string::npos);
  EXPECT_NE(paragraph_with("m1").find("<w:numId w:val=\"44\" />"), std::string::npos);
  auto numbering = e.parse("word/numbering.xml");
  // m1 directly follows n1 and still gets an instance of its own, since two list blocks are two
  // lists even with nothing between them.
  EXPECT_EQ(attribute_values(numbering, "//w:num", "w:numId"), (std::vector<std::string>{"41", "42", "43", "44"}));
  EXPECT_EQ(attribute_values(numbering, "//w:num/w:abstractNumId", "w:val"),
            (std::vector<std::string>{"41", "42", "42", "42"}));
  // Instances 43 and 44 share definition 42 and would go on counting without an override. The
  // first list needs none, hence two values for three ordered lists.
  EXPECT_EQ(attribute_values(numbering, "//w:num/w:lvlOverride/w:startOverride", "w:val"),
            (std::vector<std::string>{"1", "1"}));
}

TEST(DocxExportImages, DisplaySizeFitsTheBoxWithoutEnlarging) {
  struct Case {
    std::uint32_t w, h;
    DisplaySize shown;
  };
  // The box is 560 by 720 and the scale is the smallest of 1, 560 / w and 720 / h. For 2000 by 100
  // that is 0.28, giving 560 by 28. For 1 by 10000 it is 0.072, which would leave no width, so
  // each side is at least 1; the same rule turns 0 by 0 into 1 by 1.
  for (const auto& c : std::vector<Case>{{1120, 720, {560, 360}},
                                         {100, 100, {100, 100}},
                                         {2000, 100, {560, 28}},
                                         {1, 10000, {1, 720}},
                                         {560, 720, {560, 720}},
                                         {1121, 1, {560, 1}},
                                         {0, 0, {1, 1}}})
    EXPECT_EQ(fit_image(c.w, c.h), c.shown) << c.w << "x" << c.h;
}

TEST(DocxExportImages, PicturesAreEmbeddedAsPngWithCaptionsOrReplacedByNotes) {
  // Two pictures that can be embedded, and two files that fail in different ways: broken.png has a
  // PNG signature but no valid data after it, notes.txt has no known signature. missing.png is
  // left out on purpose.
  papyrel::testing::TempDir assets;
  papyrel::testing::write_text(assets / "wide.jpg", testing::make_jpeg(1120, 720));
  papyrel::testing::write_text(assets / "small.png", testing::make_png(100, 100));
  papyrel::testing::write_text(assets / "broken.png", "\x89PNG\r\n\x1a\nnot really");
  papyrel::testing::write_text(assets / "notes.txt", "plain text");
  auto e = render(R"([
    {"type":"image","relativePath":"  assets/wide.jpg ","caption":" Wide figure "},
    {"type":"image","relativePath":"assets/small.png","caption":"   "},
    {"type":"image","relativePath":"assets/missing.png","caption":"lost"},
    {"type":"image","relativePath":"assets/broken.png","caption":"broken"},
    {"type":"image","relativePath":"assets/notes.txt"}
  ])",
                  testing::folder_resolver(assets.path(), "doc"));
  const std::string xml = body(e);
  // The JPEG is stored as PNG data of its full pixel size and shown at 560 x 360 pixels.
  auto media = utils::decode_image(e.parts.at("word/media/image1.png"));
  ASSERT_TRUE(media) << media.error();
  EXPECT_EQ(utils::sniff_image_format(e.parts.at("word/media/image1.png")), utils::ImageFormat::Png);
  // Only the displayed size is reduced; the stored pixels keep their full resolution.
  EXPECT_EQ(media->width, 1120u);
  EXPECT_EQ(media->height, 720u);
  // Extents are in EMU, 9525 to a pixel at 96 per inch: 560 * 9525 = 5334000 and 360 * 9525 =
  // 3429000. keepNext ties the picture to the caption paragraph after it.
  EXPECT_NE(xml.find("<w:p><w:pPr><w:keepNext /><w:jc w:val=\"center\" /></w:pPr><w:r><w:rPr /><w:drawing>"
                     "<wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent cx=\"5334000\" "
                     "cy=\"3429000\" />"),
            std::string::npos);
  // The caption is trimmed before it is written.
  EXPECT_NE(xml.find("<w:p><w:pPr><w:pStyle w:val=\"Caption\" /><w:jc w:val=\"center\" /></w:pPr><w:r><w:rPr />"
                     "<w:t xml:space=\"preserve\">Wide figure</w:t></w:r></w:p>"),
            std::string::npos);
  // A blank caption: no caption paragraph and no keep-with-next.
  EXPECT_NE(xml.find("<w:p><w:pPr><w:jc w:val=\"center\" /></w:pPr><w:r><w:rPr /><w:drawing><wp:inline distT=\"0\" "
                     "distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent cx=\"952500\" cy=\"952500\" />"),
            std::string::npos);
  // A picture that is already PNG and fits the box is stored with the same bytes as its source
  // file.
  EXPECT_EQ(e.parts.at("word/media/image2.png"), testing::make_png(100, 100));
  // The caption is also the picture's alt text, which the DOCX import reads back as the caption.
  EXPECT_NE(xml.find("<wp:docPr id=\"1\" name=\"Picture 1\" descr=\"Wide figure\" />"), std::string::npos);
  // With a blank caption the descr attribute is left out rather than written empty.
  EXPECT_NE(xml.find("<wp:docPr id=\"2\" name=\"Picture 2\" />"), std::string::npos);
  // The picture's own name is no media file name, which an import would take for a caption.
  EXPECT_NE(xml.find("<pic:cNvPr id=\"0\" name=\"Picture 2\" />"), std::string::npos);
  EXPECT_EQ(xml.find("name=\"image"), std::string::npos);
  // Notes are italic paragraphs that carry the underlying error. A file that cannot be found and
  // one that cannot be decoded are worded differently.
  const std::string note = "<w:p><w:r><w:rPr><w:i /><w:iCs /></w:rPr><w:t xml:space=\"preserve\">";
  EXPECT_NE(xml.find(note + "[Image file not found: Failed to read asset: No such file or directory (os error 2)]"),
            std::string::npos);
  EXPECT_NE(xml.find(note + "[Image could not be embedded: decode image: "), std::string::npos);
  EXPECT_NE(xml.find(note + "[Image could not be embedded: decode image: unknown image format]"),
            std::string::npos);
  // A picture replaced by a note loses its caption too. The brackets in the next search limit it
  // to a paragraph text that is exactly the caption.
  EXPECT_EQ(xml.find("lost"), std::string::npos);
  EXPECT_EQ(xml.find(">broken<"), std::string::npos);
  // Picture and caption, picture alone, and three notes make six paragraphs.
  EXPECT_EQ(count(xml, "<w:p>"), 6u);
  EXPECT_NE(e.parts.at("word/_rels/document.xml.rels").find("Target=\"media/image2.png\""), std::string::npos);
}

// No id and an empty id are different cases. Without an id the note asks for a new export; an
// empty string is an id like any other, goes to the resolver and is turned down there. The
// comparison covers the full body, so it also shows that the caption is dropped.
TEST(DocxExportImages, DocumentIdDecidesWhetherAssetsCanBeFound) {
  papyrel::testing::TempDir assets;
  papyrel::testing::write_text(assets / "a.png", testing::make_png(4, 4));
  const char* blocks = R"([{"type":"image","relativePath":"assets/a.png","caption":"c"}])";
  struct Case {
    std::optional<std::string> document_id;
    std::string note;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "[Image export requires document id; re-export from the document list]"},
           {std::string(""), "[Image file not found: Invalid document id]"}}) {
    auto e = render(blocks, testing::folder_resolver(assets.path(), "doc"), c.document_id);
    EXPECT_EQ(body(e), "<w:p><w:r><w:rPr><w:i /><w:iCs /></w:rPr><w:t xml:space=\"preserve\">" + c.note +
                           "</w:t></w:r></w:p>");
  }
}

TEST(DocxTables, RowsCellsShadingAndHeaderFlags) {
  // Five tables go in. The first has no rows and leaves nothing behind, so table indexes below are
  // one less than the position in this text.
  auto e = render(R"([
    {"type":"table","rows":[]},
    {"type":"table","headerRows":5,"rows":[{"cells":[[{"text":"a"}],[{"text":"b"}]]},{"cells":[[{"text":"c"}],[{"text":"d"}],[{"text":"e"}]]},{"cells":[[{"text":"f"}]]}]},
    {"type":"table","headerRows":0,"rows":[{"cells":[[{"text":"1"}],[{"text":"2"}],[{"text":"3"}],[{"text":"4"}],[{"text":"5"}],[{"text":"6"}],[{"text":"7"}]]}]},
    {"type":"table","headerRows":1,"rows":[{"cells":[[{"text":" "}],[{"text":"H","italic":true}]]},{"cells":[[{"mathLatex":"x^2"}]]}]},
    {"type":"table","headerRows":1,"rows":[{"cells":[]},{"cells":[]}]}
  ])");
  auto doc = e.parse("word/document.xml");
  const auto tables = doc.select_nodes("//w:tbl");
  // Fatal on purpose, because the lines below index into the set.
  ASSERT_EQ(tables.size(), 4u);
  auto grid = [&](std::size_t t) {
    std::vector<std::string> widths;
    for (const auto& col : tables[t].node().select_nodes("w:tblGrid/w:gridCol"))
      widths.push_back(col.node().attribute("w:w").value());
    return widths;
  };
  auto rows = [&](std::size_t t) { return tables[t].node().select_nodes("w:tr"); };
  // The widest row sets the number of columns, which share 9360 evenly: three get 3120 each, seven
  // get 9360 / 7 rounded down to 1337, and a table without cells has one column of full width.
  EXPECT_EQ(grid(0), (std::vector<std::string>{"3120", "3120", "3120"}));
  EXPECT_EQ(grid(1), std::vector<std::string>(7, "1337"));
  EXPECT_EQ(grid(3), (std::vector<std::string>{"9360"}));

  // headerRows 5 over three rows: all three are header rows, shaded, bold and repeated.
  ASSERT_EQ(rows(0).size(), 3u);
  std::vector<std::size_t> cells;
  for (const auto& row : rows(0)) {
    cells.push_back(row.node().select_nodes("w:tc").size());
    EXPECT_TRUE(row.node().select_node("w:trPr/w:tblHeader"));
    EXPECT_TRUE(row.node().select_node("w:trPr/w:cantSplit"));
    for (const auto& tc : row.node().select_nodes("w:tc")) {
      EXPECT_STREQ(tc.node().select_node("w:tcPr/w:shd").node().attribute("w:fill").value(), "D9EAF7");
      // Bold is looked for in the properties of the paragraph mark, which is also where the checks
      // for plain cells look.
      EXPECT_TRUE(tc.node().select_node("w:p/w:pPr/w:rPr/w:b"));
    }
  }
  // Short rows are not filled up: the cell counts stay 2, 3 and 1 under a grid of three columns.
  EXPECT_EQ(cells, (std::vector<std::size_t>{2, 3, 1}));
  // headerRows 0: neither shaded nor bold nor repeated, but never split.
  EXPECT_FALSE(tables[1].node().select_node(".//w:shd"));
  EXPECT_FALSE(tables[1].node().select_node(".//w:tblHeader"));
  EXPECT_FALSE(tables[1].node().select_node(".//w:pPr/w:rPr/w:b"));
  EXPECT_TRUE(tables[1].node().select_node("w:tr/w:trPr/w:cantSplit"));
  // A blank header cell: an empty paragraph, not bold, but shaded.
  const auto blank = rows(2)[0].node().child("w:tc");
  // Shading belongs to the header row, whereas bold depends on the cell having content.
  EXPECT_STREQ(blank.select_node("w:tcPr/w:shd").node().attribute("w:fill").value(), "D9EAF7");
  EXPECT_FALSE(blank.select_node("w:p/w:pPr"));
  EXPECT_TRUE(rows(2)[1].node().select_node("w:trPr/w:cantSplit"));
  EXPECT_FALSE(rows(2)[1].node().select_node("w:trPr/w:tblHeader"));
  // Either form of formula will do; what matters is that cells go through the equation patching as
  // well.
  EXPECT_TRUE(rows(2)[1].node().select_node(".//m:oMathPara|.//m:oMath"));
  // Rows without cells get one empty cell each.
  ASSERT_EQ(rows(3).size(), 2u);
  // A table cell must hold at least one paragraph, even when it has no content.
  for (const auto& row : rows(3)) EXPECT_EQ(row.node().select_nodes("w:tc/w:p").size(), 1u);
  // A row without cells still uses up the header count, so only the first of the two is marked.
  EXPECT_TRUE(rows(3)[0].node().select_node("w:trPr/w:tblHeader"));
  EXPECT_FALSE(rows(3)[1].node().select_node("w:trPr/w:tblHeader"));

  EXPECT_STREQ(tables[0].node().select_node("w:tblPr/w:tblW").node().attribute("w:w").value(), "9360");
  EXPECT_STREQ(tables[0].node().select_node("w:tblPr/w:tblBorders/w:insideV").node().attribute("w:color").value(),
               "D9D9D9");
  EXPECT_STREQ(tables[0].node().select_node("w:tblPr/w:tblCellMar/w:left").node().attribute("w:w").value(), "110");
}

TEST(DocxBibliography, EntriesCarryLabelsAndDocumentWideBookmarks) {
  // Covers the three sources of a label: given with spaces around it, blank, and a word. The
  // second block has no title, and its first entry has only blank text.
  auto e = render(R"([
    {"type":"paragraph","runs":[{"text":"see "},{"text":"[3]","anchor":"ref-smith"}]},
    {"type":"bibliography","title":"  References  ","entries":[
      {"key":"a","label":" 1 ","bookmark":"ref-a","runs":[{"text":"First."}]},
      {"key":"b","label":"  ","bookmark":"ref-b","runs":[{"text":"Second."}]},
      {"key":"c","label":"Smith","bookmark":"ref-smith","runs":[{"text":"Third, "},{"mathLatex":"x","mathDisplay":true}]}]},
    {"type":"bibliography","entries":[
      {"key":"d","label":"","bookmark":"","runs":[{"text":" "}]},
      {"key":"e","label":"","bookmark":"","runs":[{"text":"Fifth."}]}]}
  ])");
  const std::string xml = body(e);
  // The title is trimmed and set as a first-level heading, though without the widowControl that
  // heading blocks carry.
  EXPECT_NE(xml.find("<w:p><w:pPr><w:pStyle w:val=\"Heading1\" /><w:keepNext /><w:keepLines /></w:pPr><w:r><w:rPr />"
                     "<w:t xml:space=\"preserve\">References</w:t></w:r></w:p>"),
            std::string::npos);
  // Expected start of an entry. The bookmark spans just the label run and not the text after it,
  // and start and end must carry the same id.
  auto entry = [](const std::string& id, const std::string& name, const std::string& label) {
    return "<w:p><w:pPr><w:pStyle w:val=\"Bibliography\" /></w:pPr><w:bookmarkStart w:id=\"" + id + "\" w:name=\"" +
           name + "\" /><w:r><w:rPr /><w:t xml:space=\"preserve\">[" + label + "] </w:t></w:r><w:bookmarkEnd w:id=\"" +
           id + "\" />";
  };
  EXPECT_NE(xml.find(entry("10000", "ref-a", "1")), std::string::npos);
  // A blank label falls back to the entry's position in its own block, here 2.
  EXPECT_NE(xml.find(entry("10001", "ref-b", "2")), std::string::npos);
  EXPECT_NE(xml.find(entry("10002", "ref-smith", "Smith")), std::string::npos);
  // The second block goes on after the first block's ids; its skipped entry still uses one up.
  EXPECT_NE(xml.find(entry("10004", "", "2") + "<w:r><w:rPr /><w:t xml:space=\"preserve\">Fifth."), std::string::npos);
  // Ids start at 10000. The first block takes 10000 to 10002, the skipped entry 10003, and the
  // next one 10004; its label is 2 because the skipped entry counts there as well.
  EXPECT_EQ(xml.find("10003"), std::string::npos);
  // Three entries from the first block and one from the second.
  EXPECT_EQ(count(xml, "<w:pStyle w:val=\"Bibliography\" />"), 4u);
  EXPECT_EQ(count(xml, "<w:pStyle w:val=\"Heading1\" />"), 1u);
  // An entry is never centred, even with a display equation in it.
  EXPECT_EQ(xml.find("<w:jc w:val=\"center\" />"), std::string::npos);
  // The run with an anchor in the opening paragraph becomes a link inside the document, and its
  // target must equal the bookmark name.
  EXPECT_NE(xml.find("<w:hyperlink w:anchor=\"ref-smith\" w:history=\"1\">"), std::string::npos);
}

TEST(DocxFile, ReplacesTheTargetWholeAndKeepsItWhenTheExportFails) {
  papyrel::testing::TempDir dir;
  const fs::path target = dir / "paper.docx";
  papyrel::testing::write_text(target, "old content");
  // No document id is needed as long as the blocks hold no pictures.
  auto written = write_docx_file(target, std::nullopt,
                                 blocks_from(R"([{"type":"paragraph","runs":[{"text":"new"}]}])"), no_assets());
  ASSERT_TRUE(written) << written.error();
  const std::string first = papyrel::testing::read_text(target);
  // ZIP files begin with the letters PK, so the old text is gone from the very start of the file.
  EXPECT_TRUE(first.starts_with("PK"));
  // The target must be the one entry in the folder once the write is over.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary left";

  auto refused = write_docx_file(target, std::nullopt,
                                 blocks_from(R"([{"type":"paragraph","runs":[{"mathLatex":"\\frac{a"}]}])"), no_assets());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Cannot safely export inline equation: unclosed braced argument for \\frac in formula `\\frac{a`");
  // A formula that cannot be converted stops the export before the target is touched, so the
  // earlier file survives byte for byte.
  EXPECT_EQ(papyrel::testing::read_text(target), first);

  // A folder at the target path makes the write itself fail. The blocks are valid here, so the
  // error comes from the file system and carries the write prefix.
  fs::create_directory(dir / "folder.docx");
  auto onto_folder = write_docx_file(dir / "folder.docx", std::nullopt,
                                     blocks_from(R"([{"type":"paragraph","runs":[{"text":"x"}]}])"), no_assets());
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(onto_folder.error().starts_with("Failed to write DOCX: ")) << onto_folder.error();
  EXPECT_EQ(papyrel::testing::read_text(target), first);
}

}  // namespace
}  // namespace papyrel::docx
