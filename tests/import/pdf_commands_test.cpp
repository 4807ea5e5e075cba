// The commands that read PDFs without touching a library.
#include <limits>

#include <gtest/gtest.h>

#include "import/pdf/pdf_commands.h"
#include "import_fixtures.h"
#include "support/temp_dir.h"

namespace papyrel::import {

using namespace papyrel::testing;
namespace {

using namespace import;
using nlohmann::ordered_json;

// Positions are byte offsets, matching ignores case and overlapping matches are each reported:
// "aa" is found in "aaa" at 0 and at 1. An empty term matches at every offset including the end,
// so "ab" gives 0, 1 and 2. In the snippet the carriage return and the line feed each become a
// space, hence the two spaces between the lines. Case folding reaches beyond ASCII: the accented
// word before the match takes 5 bytes and the space one, which puts the match at 6.
TEST(PdfTextSearch, PositionsAndWindows) {
  struct Case {
    std::string text, term;
    std::vector<std::string> expected;
  } cases[] = {
      {"Alpha beta BETA gamma", "Beta",
       {"Position 6: ...Alpha beta BETA gamma...", "Position 11: ...Alpha beta BETA gamma..."}},
      {"aaa", "aa", {"Position 0: ...aaa...", "Position 1: ...aaa..."}},
      {"line one\r\nline two", "one", {"Position 5: ...line one  line two..."}},
      {"ab", "", {"Position 0: ...ab...", "Position 1: ...ab...", "Position 2: ...ab..."}},
      {"nothing here", "absent", {}},
      {"caf\xC3\xA9 \xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", {"Position 6: ...caf\xC3\xA9 \xC3\x89T\xC3\x89..."}},
  };
  for (const auto& c : cases) EXPECT_EQ(search_text_positions(c.text, c.term), c.expected) << c.text;

  // Windows reach 100 bytes either side and are clipped at the ends of the text.
  const std::string text = std::string(150, 'x') + "TERM" + std::string(150, 'y');
  // The match covers bytes 150 to 153 of 304, so the window runs from byte 50 up to 254 and cuts
  // 50 letters at each end. The snippet keeps the capitals of the text, not the case of the term.
  auto found = search_text_positions(text, "term");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], "Position 150: ..." + std::string(100, 'x') + "TERM" + std::string(100, 'y') + "...");
  // With only 30 bytes before the match the window starts at 0. The dots are added even where
  // nothing was cut.
  auto near_start = search_text_positions(std::string(30, 'x') + "TERM", "term");
  EXPECT_EQ(near_start[0], "Position 30: ..." + std::string(30, 'x') + "TERM...");
}

TEST(PdfPaths, OrderStemAndPrefix) {
  // Byte order is neither numeric nor case-blind: '1' sorts before '9', so 10.pdf precedes 9.pdf,
  // and capitals sort before small letters.
  std::vector<std::string> paths = {"/d/alpha.pdf", "/d/9.pdf", "/d/Zeta.pdf", "/d/10.pdf"};
  sort_paths_bytewise(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"/d/10.pdf", "/d/9.pdf", "/d/Zeta.pdf", "/d/alpha.pdf"}));
  // Only the last extension is dropped, in whatever case it is written.
  EXPECT_EQ(file_stem_text("/d/a.b.pdf"), "a.b");
  EXPECT_EQ(file_stem_text("/d/Report.final.PDF"), "Report.final");
  // A name that is not UTF-8 shows U+FFFD in place of its other bytes.
  EXPECT_EQ(file_stem_text("/d/bad\xFF.pdf"), "bad\xEF\xBF\xBD");
  EXPECT_EQ(display_name_of("/d/bad\xFF.pdf"), "bad\xEF\xBF\xBD.pdf");
  // The root path has no file name to show, so a fixed word stands in.
  EXPECT_EQ(display_name_of("/"), "Unknown");
  EXPECT_EQ(display_name_of("/d/x/paper.pdf"), "paper.pdf");
}

TEST(PdfChunking, DocumentNumberingAndPageOffsets) {
  const std::vector<std::string> pages = {std::string(10, 'a'), "", "short text"};
  auto chunks = chunk_document_pages(pages, "lib-0");
  // The chunker makes one (empty) chunk of an empty page.
  ASSERT_EQ(chunks.size(), 3u);
  // The id is made of the document id, the page number from 1 and the chunk's index from 0, which
  // runs on across pages instead of restarting.
  EXPECT_EQ(chunks[0].id, "chunk-lib-0-1-0");
  EXPECT_EQ(chunks[1].id, "chunk-lib-0-2-1");
  EXPECT_EQ(chunks[2].id, "chunk-lib-0-3-2");
  EXPECT_EQ(chunks[2].chunk_index, 2u);
  // Page offsets add up without a separator: 10 bytes of page one plus 0 of the empty page two.
  EXPECT_EQ(chunks[2].start_index, 10u);

  // Pages given out of order stay in that order. The id carries the page's own number, while the
  // offset counts the text of the pages given before it, here 14 bytes of page five.
  std::vector<chunking::PDFPage> given = {{5, "page five text", std::nullopt}, {2, "page two text", std::nullopt}};
  auto direct = chunk_pdf_pages_command(given, "doc", std::nullopt);
  ASSERT_EQ(direct.size(), 2u);
  EXPECT_EQ(direct[0].id, "chunk-doc-5-0");
  EXPECT_EQ(direct[1].id, "chunk-doc-2-0");
  EXPECT_EQ(direct[1].start_index, std::string("page five text").size());
  // No pages give no chunks, unlike an empty page, which still gives one.
  EXPECT_TRUE(chunk_pdf_pages_command({}, "doc", std::nullopt).empty());
}

TEST(LibraryDocumentRecord, KeysInOrderAbstractAlwaysOthersOmitted) {
  library::LibraryDocument doc;
  doc.document_id = "lib-0";
  doc.title = "T";
  doc.file_path = "/p.pdf";
  EXPECT_EQ(ordered_json(doc).dump(),
            R"J({"document_id":"lib-0","title":"T","file_path":"/p.pdf","total_pages":0,"chunks":[],"abstract":null})J");

  // The fields are set in a different order from the one expected below, since the record's key
  // order is fixed by its serialisation.
  doc.pmcid = "PMC1";
  // JSON has no NaN, so the value is written as null; the key stays because the field is set.
  doc.journal_field_percentile = std::numeric_limits<double>::quiet_NaN();
  doc.doi = "10.1/x";
  doc.authors = std::vector<metadata::CitationAuthor>{{"Ann Lee", std::nullopt, std::nullopt},
                                                          {"Bo Kim", std::string("Kim"), std::string("Bo")}};
  doc.mesh_terms = {"Graphs"};
  doc.match_confidence = 0.5;
  EXPECT_EQ(ordered_json(doc).dump(),
            R"J({"document_id":"lib-0","title":"T","file_path":"/p.pdf","total_pages":0,"chunks":[],"abstract":null,)J"
            R"J("doi":"10.1/x","journal_field_percentile":null,"authors":[{"display_name":"Ann Lee"},)J"
            R"J({"display_name":"Bo Kim","family_name":"Kim","given_name":"Bo"}],"match_confidence":0.5,)J"
            R"J("pmcid":"PMC1","mesh_terms":["Graphs"]})J");
  // An empty author list that is set is written as [], whereas an unset one leaves the key out.
  doc.authors = std::vector<metadata::CitationAuthor>{};
  EXPECT_NE(ordered_json(doc).dump().find(R"J("authors":[],)J"), std::string::npos);
}

class PdfFolderCommands : public ::testing::Test {
 protected:
  // Each test gets its own folder: a three-page PDF with an Info title, a one-page PDF in a
  // subfolder and a file that is not a PDF.
  void SetUp() override {
    write_file(tmp_ / "b.pdf", make_text_pdf({paper_page("Second"), paper_page("Second page two"), "third"},
                                             std::string("An Info Title")));
    write_file(tmp_ / "sub/a.pdf", make_text_pdf({paper_page("First")}));
    write_file(tmp_ / "notes.txt", "not listed");
  }
  TempDir tmp_;
};

TEST_F(PdfFolderCommands, ScanAndImportDirectory) {
  // A PDF header with no objects behind it: the scan still lists the file, with a null page count.
  write_file(tmp_ / "c.pdf", "%PDF-1.7\n\x01\x02 no objects");
  auto items = scan_pdf_directory_command(tmp_.path().string());
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  // Order follows the path, so sub/a.pdf comes last although its title is "a". Titles come from
  // the file name, which is why b.pdf shows "b" and not its Info title.
  EXPECT_EQ(ordered_json(*items).dump(),
            ordered_json::array({{{"path", (tmp_ / "b.pdf").string()}, {"title", "b"}, {"page_count", 3}},
                                 {{"path", (tmp_ / "c.pdf").string()}, {"title", "c"}, {"page_count", nullptr}},
                                 {{"path", (tmp_ / "sub/a.pdf").string()}, {"title", "a"}, {"page_count", 1}}})
                .dump());

  // The unreadable PDF ends the stateless import with its path in the message.
  auto failed = import_pdf_directory_command(tmp_.path().string(), "lib");
  // One unreadable file fails the whole call, and the readable b.pdf ahead of it is not returned.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to extract text from PDF " + (tmp_ / "c.pdf").string() + ": ", 0), 0u)
      << failed.error();
  std::filesystem::remove(tmp_ / "c.pdf");
  auto docs = import_pdf_directory_command(tmp_.path().string(), "lib");
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ(docs->size(), 2u);
  // Ids are the given prefix and the position in path order, counted from 0.
  EXPECT_EQ((*docs)[0].document_id, "lib-0");
  EXPECT_EQ((*docs)[0].title, "b");
  EXPECT_EQ((*docs)[0].total_pages, 3u);
  EXPECT_EQ((*docs)[1].document_id, "lib-1");
  ASSERT_FALSE((*docs)[0].chunks.empty());
  EXPECT_EQ((*docs)[0].chunks[0].id, "chunk-lib-0-1-0");
  auto first_record = ordered_json((*docs)[1]);
  EXPECT_TRUE(first_record["abstract"].is_null());

  // A file, a path that does not exist and an empty path all get the same error.
  for (const std::string& bad : {(tmp_ / "b.pdf").string(), (tmp_ / "missing").string(), std::string()}) {
    EXPECT_EQ(scan_pdf_directory_command(bad).error(), "Path is not a directory");
    EXPECT_EQ(import_pdf_directory_command(bad, "x").error(), "Path is not a directory");
  }
  // This is the fixture's folder reached through its subfolder; only success is checked.
  auto empty = scan_pdf_directory_command((tmp_ / "sub").string() + "/..");
  EXPECT_TRUE(empty);
}

TEST_F(PdfFolderCommands, ParsePdfAndCitationMetadata) {
  auto parsed = parse_pdf_command((tmp_ / "b.pdf").string());
  ASSERT_TRUE(parsed) << parsed.error();
  // The answer is a pair: the array of pages, then the document's metadata.
  ASSERT_EQ(parsed->size(), 2u);
  const auto& pages = (*parsed)[0];
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2]["page_number"], 3);
  EXPECT_TRUE(pages[0].contains("formatted_segments"));
  EXPECT_EQ((*parsed)[1].dump(), R"J({"title":"An Info Title","author":null,"total_pages":3})J");

  auto missing = parse_pdf_command((tmp_ / "missing.pdf").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Failed to extract text from PDF: ", 0), 0u);

  auto meta = read_pdf_citation_metadata_command((tmp_ / "b.pdf").string());
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->dump(), R"J({"title":"An Info Title","author":null,"total_pages":3})J");
  // Unlike parsing, this command does not fail on a file that is missing: it succeeds with null
  // fields and zero pages, so a caller cannot rely on an error here.
  auto none = read_pdf_citation_metadata_command((tmp_ / "missing.pdf").string());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->dump(), R"J({"title":null,"author":null,"total_pages":0})J");
}

}  // namespace
}  // namespace papyrel::import
