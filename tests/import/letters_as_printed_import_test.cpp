// Letters as printed on every road through the real host: pages set by pdflatex in Computer Modern
// (Œ œ Æ æ Ø ø ß, Ł ł drawn as a stroke over L and l, ligatures whose glyphs are mapped as pdflatex
// maps them, to a space, or not at all) and a page in a TrueType font the file does not hold whose
// width table gives every code 500 and runs past code 255. parse_pdf, the library import's title
// and chunks, keyword search and the document import's title and pages all read the words as
// printed: "Differential" never "Di erential", "Œuvre" never "OEuvre", "Łukasz" never "�Lukasz",
// "Million" never "Milion".
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "import_test_support.h"
#include "support/latex_pages.h"
#include "support/pdf_fixtures.h"
#include "support/serve_session.h"

namespace papyrel::import {

using namespace papyrel::testing;
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Paper {
  std::string file;
  std::string title;
  std::string words;
};

class LettersOnEveryRoad : public ServedImportTest {
 protected:
  void SetUp() override {
    ServedImportTest::SetUp();
    if (IsSkipped()) return;
    if (!have_pdflatex()) GTEST_SKIP() << "pdflatex is not installed";
    const std::vector<std::pair<std::string, LigatureMapping>> settings = {
        {"as_set", LigatureMapping::as_set},
        {"to_space", LigatureMapping::to_space},
        {"no_text_mapping", LigatureMapping::no_text_mapping}};
    for (const auto& [name, mapping] : settings) {
      const LettersPage page = letters_page(mapping);
      const auto pdf = set_with_pdflatex(tmp_ / "latex", page.latex, name);
      ASSERT_TRUE(pdf) << "pdflatex failed";
      fs::copy_file(*pdf, folder_ / (name + ".pdf"));
      papers_.push_back({name + ".pdf", page.title, page.words});
    }
    // The width table's page: a title in large type over lines of words with double letters.
    const std::string title = "Million Billion Illinois Villages";
    const std::vector<std::string> body = {"The shell will fill all spells with coffee and apples, as the",
                                           "bookkeeper succeeded in tallying all Illinois villages."};
    PdfPageSpec page;
    page.texts = text_lines({title}, 72, 720, 30, 22, "Arial");
    for (auto& t : text_lines(body, 72, 660, 15, 11, "Arial")) page.texts.push_back(t);
    for (auto& t : page.texts) {
      t.truetype = true;
      t.widths = PdfWidthTable{32, 300, 500};
    }
    write_pdf(folder_ / "widths.pdf", PdfSpec{{page}});
    papers_.push_back({"widths.pdf", title, title + " " + body[0] + " " + body[1]});
  }

  std::vector<Paper> papers_;
};

TEST_F(LettersOnEveryRoad, ParseImportChunksSearchAndDocumentImport) {
  ServeSession s(app_);
  for (const auto& p : papers_) {
    SCOPED_TRACE(p.file);
    // parse_pdf: the page texts.
    auto parsed = s.call("parse_pdf", {{"filePath", (folder_ / p.file).string()}});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_EQ(parsed.value[0].size(), 1u);
    const std::string text = parsed.value[0][0]["text"].get<std::string>();
    EXPECT_EQ(missing_source_word_list(p.words, text), std::vector<std::string>{}) << text;
    for (const char* wrong : {"\xEF\xBF\xBD", "OEuvre", "Caesar", "Milion"})
      EXPECT_EQ(text.find(wrong), std::string::npos) << wrong << " in " << text;

    // The document import: its title and its pages.
    auto document = s.call("read_pdf_text_for_document_import", {{"path", (folder_ / p.file).string()}});
    ASSERT_TRUE(document.ok) << document.error;
    EXPECT_EQ(document.value["suggestedTitle"], p.title);
    // The import offers the title and the byline apart from the page text it returns.
    std::string pages = p.title;
    for (const char* offered : {"suggestedAuthor", "suggestedDate"})
      if (document.value[offered].is_string()) pages += "\n" + document.value[offered].get<std::string>();
    for (const auto& t : document.value["pages"]) pages += "\n" + t.get<std::string>();
    EXPECT_EQ(missing_source_word_list(p.words, pages), std::vector<std::string>{}) << pages;
  }

  // The library import: each paper's title, and its chunks as keyword search finds them.
  auto imported = s.call("import_pdf_directory_complete",
                         {{"directoryPath", folder_.string()}, {"documentIdPrefix", "p"}, {"libraryName", "letters"}},
                         std::chrono::seconds(400));
  ASSERT_TRUE(imported.ok) << imported.error;
  std::map<std::string, std::string> titles;
  for (const auto& doc : imported.value)
    titles[fs::path(doc["file_path"].get<std::string>()).filename().string()] = doc["title"].get<std::string>();
  for (const auto& p : papers_) EXPECT_EQ(titles[p.file], p.title) << p.file;

  const std::set<std::string> latex_papers = {"as_set.pdf", "to_space.pdf", "no_text_mapping.pdf"};
  const std::vector<std::pair<std::string, std::set<std::string>>> queries = {
      {"\xC5\x92uvre", latex_papers},        {"c\xC5\x93ur", latex_papers},
      {"C\xC3\xA6sar", latex_papers},        {"\xC5\x81ukasz", latex_papers},
      {"Differential", latex_papers},        {"Wroc\xC5\x82" "aw", latex_papers},
      {"Million", {"widths.pdf"}},           {"bookkeeper", {"widths.pdf"}}};
  for (const auto& [query, expected] : queries) {
    SCOPED_TRACE(query);
    auto hits = s.call("keyword_search", {{"query", query}, {"topK", 10}, {"libraryNames", {"letters"}}});
    ASSERT_TRUE(hits.ok) << hits.error;
    std::set<std::string> found;
    for (const auto& hit : hits.value) {
      found.insert(fs::path(hit["file_path"].get<std::string>()).filename().string());
      EXPECT_NE(hit["content"].get<std::string>().find(query), std::string::npos) << hit["content"];
    }
    EXPECT_EQ(found, expected);
  }
  EXPECT_EQ(s.close_and_wait(), 0);
}

}  // namespace
}  // namespace papyrel::import
