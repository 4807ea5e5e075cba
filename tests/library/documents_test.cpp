/*
 * Checks how a library's documents are listed, searched, counted and given titles. The tests put
 * rows into the fixture's store and read them back through query functions that take only the
 * library id "lib". Where a test also writes info.json or the older abstracts file, the metadata
 * in it is laid over the stored rows when they are read. The full listing and the paged one follow
 * different rules for blank titles and page counts, so a change to one must not be assumed to hold
 * for the other.
 */
#include "library/documents.h"

#include <gtest/gtest.h>

#include "library/abstracts.h"
#include "support/library_fixture.h"

namespace papyrel::library {
namespace {

using testing::LibraryFixture;
using testing::OneLibraryFixture;
using testing::write_text;
namespace fs = std::filesystem;

class Documents : public OneLibraryFixture {
 protected:
  // Reduces a page to its ids in the order returned, so one comparison covers both content and
  // order. Leaving out the search means no filter.
  std::vector<std::string> page_ids(std::uint32_t offset, std::uint32_t limit, std::optional<std::string> search = {}) {
    auto page = query_library_documents_page("lib", offset, limit, search);
    EXPECT_TRUE(page) << page.error();
    std::vector<std::string> ids;
    for (const auto& d : *page) ids.push_back(d.document_id);
    return ids;
  }
};

TEST_F(Documents, PagingOrdersByIdAndClampsTheLimit) {
  // With 205 rows the set is larger than the biggest page, so the upper limit shows.
  for (int i = 0; i < 205; ++i) add_document(store_, "lib-" + std::to_string(i), "p" + std::to_string(i) + ".pdf");
  // A limit of 0 is raised to 1, and 1000 is lowered to 200.
  EXPECT_EQ(page_ids(0, 0).size(), 1u);
  EXPECT_EQ(page_ids(0, 1000).size(), 200u);
  // Ids are ordered as text, which puts "lib-10" before "lib-2".
  EXPECT_EQ(page_ids(0, 3), (std::vector<std::string>{"lib-0", "lib-1", "lib-10"}));
  // An offset equal to the row count gives an empty page, not an error.
  EXPECT_TRUE(page_ids(205, 10).empty());
  EXPECT_EQ(*count_documents_matching("lib", std::nullopt), 205u);
}

TEST_F(Documents, SearchMatchesEveryTermAsASubstringWithLikeCharactersEscaped) {
  add_document(store_, "a", "dir/report 50%.pdf", "Growth 50% faster");
  // This row would match "a_b" if the underscore still acted as a LIKE wildcard.
  add_document(store_, "b", "dir/axb.pdf", "Plain");
  add_document(store_, "c", "dir/a_b.pdf", "Über alles");
  add_document(store_, "d", "other/x.pdf", "   ");
  struct Case {
    std::optional<std::string> search;
    std::vector<std::string> ids;
  };
  // A blank search filters nothing. "DIR growth" finds its terms in different fields, the path and
  // the title, and ignores ASCII case, but "über" does not find "Über". In the last case the first
  // eight terms match three rows and the ninth, "nothing", matches none, yet the rows are
  // returned: the ninth term plays no part.
  for (const auto& c : std::vector<Case>{{std::nullopt, {"a", "b", "c", "d"}},
                                         {std::string("  "), {"a", "b", "c", "d"}},
                                         {std::string("50%"), {"a"}},
                                         {std::string("a_b"), {"c"}},
                                         {std::string("DIR growth"), {"a"}},
                                         {std::string("über"), {}},
                                         {std::string("papers"), {}},
                                         {std::string("d i r . p d f / nothing"), {"a", "b", "c"}}}) {
    EXPECT_EQ(page_ids(0, 50, c.search), c.ids) << c.search.value_or("<none>");
    // The count must apply the same filter as the page, or the totals would not fit the rows
    // shown.
    EXPECT_EQ(*count_documents_matching("lib", c.search), c.ids.size()) << c.search.value_or("<none>");
  }
}

TEST_F(Documents, RecordsTakeTitlesPagesAndPathsByTheListingRules) {
  add_document(store_, "blank-title", "sub/Blank.pdf", "   ", 0);
  add_document(store_, "no-pages", "n.pdf", std::nullopt, std::nullopt);
  add_document(store_, "no-path", "");
  auto full = query_library_documents("lib");
  ASSERT_TRUE(full) << full.error();
  // The row with an empty path is left out, so two of the three remain.
  ASSERT_EQ(full->size(), 2u);
  std::map<std::string, LibraryDocument> by_id;
  for (auto& d : *full) by_id[d.document_id] = d;
  // The full listing keeps a blank title and a page count of 0 as stored; only missing values are
  // filled in, with the file name and 1.
  EXPECT_EQ(by_id["blank-title"].title, "   ");
  EXPECT_EQ(by_id["blank-title"].total_pages, 0u);
  EXPECT_EQ(by_id["blank-title"].file_path, (root_ / "sub/Blank.pdf").string());
  EXPECT_EQ(by_id["no-pages"].title, "n.pdf");
  EXPECT_EQ(by_id["no-pages"].total_pages, 1u);

  auto page = *query_library_documents_page("lib", 0, 10, std::nullopt);
  // The paged listing also replaces the blank title and raises 0 pages to 1.
  EXPECT_EQ(page[0].title, "Blank.pdf");
  EXPECT_EQ(page[0].total_pages, 1u);
  EXPECT_EQ(nlohmann::ordered_json(page[1]).dump().substr(0, 30), R"({"document_id":"no-pages","tit)");
}

TEST_F(Documents, ChunkGroupsWithoutMetadataIgnoreTheSearch) {
  // With no metadata rows the listing is built from the chunks instead, one document for each id.
  exec(store_, "DELETE FROM document_metadata");
  add_chunk(store_, "pdf-import-0", 1);
  add_chunk(store_, "pdf-import-0", 4);
  add_chunk(store_, "notes-7", 2);
  auto page = query_library_documents_page("lib", 0, 10, std::string("zzz"));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  // The order follows the id, not the title: "notes-7" comes before "pdf-import-0", although
  // "Document 1" would sort first.
  EXPECT_EQ((*page)[0].title, "notes");
  EXPECT_EQ((*page)[0].file_path, "notes.pdf");
  EXPECT_EQ((*page)[1].title, "Document 1");
  // The highest page number counts, not the number of chunks: pages 1 and 4 give 4.
  EXPECT_EQ((*page)[1].total_pages, 4u);
  EXPECT_EQ(*count_documents_matching("lib", std::string("zzz")), 2u);
}

TEST(DisplayName, Table) {
  struct Case {
    const char* id;
    const char* title;
    const char* path;
  };
  // A numeric last part is raised by one, so "pdf-import-0" becomes "Document 1", and other text
  // is kept. "pdf-7" has too few parts for this rule and loses its number. An id that is a path
  // stays whole as the path.
  for (const auto& c : std::vector<Case>{{"pdf-import-0", "Document 1", "Document 1.pdf"},
                                         {"pdf-x-abc", "Document abc", "Document abc.pdf"},
                                         {"pdf-x-+5", "Document 6", "Document 6.pdf"},
                                         {"pdf-7", "pdf", "pdf.pdf"},
                                         {"notes-7", "notes", "notes.pdf"},
                                         {"C:\\papers\\a.pdf", "a.pdf", "C:\\papers\\a.pdf"}}) {
    auto [title, path] = display_name_from_document_id(c.id);
    EXPECT_EQ(title, c.title) << c.id;
    EXPECT_EQ(path, c.path) << c.id;
  }
}

TEST_F(Documents, MetadataMergeByListedOrRelativeKey) {
  add_document(store_, "a", "a.pdf", "stored a");
  add_document(store_, "b", "sub/b.pdf", "stored b");
  add_document(store_, "c", "c.pdf", "stored c");
  write_pdf(root_ / "a.pdf");
  write_pdf(root_ / "sub" / "b.pdf");
  // The first key is the full path and the second is relative to the library root. The third
  // differs from "c.pdf" in case and gives that document nothing.
  write_text(data_dir("lib") / "info.json",
             "{\"" + (root_ / "a.pdf").string() +
                 "\": {\"title\": \"Info A\", \"doi\": \"10.1/a\", \"abstract\": \"hidden\", \"mesh_terms\": [\"m\"]},"
                 " \"sub/b.pdf\": {\"title\": \"\", \"cited_by_count\": 3}, \"C.PDF\": {\"title\": \"no\"}}");
  auto docs = *query_library_documents_page("lib", 0, 10, std::nullopt);
  EXPECT_EQ(docs[0].title, "Info A");
  EXPECT_EQ(docs[0].doi, "10.1/a");
  // The listing leaves the abstract out even though the entry has one.
  EXPECT_EQ(docs[0].abstract, std::nullopt);
  EXPECT_EQ(docs[0].mesh_terms, std::vector<std::string>{"m"});
  // An empty title does not replace the stored one, but the other fields of that entry still
  // apply.
  EXPECT_EQ(docs[1].title, "stored b");
  EXPECT_EQ(docs[1].cited_by_count, 3u);
  EXPECT_EQ(docs[2].title, "stored c");

  // One malformed entry spoils the whole file.
  write_text(data_dir("lib") / "info.json", R"({"a.pdf": {"title": 5}, "sub/b.pdf": {"title": "B"}})");
  docs = *query_library_documents_page("lib", 0, 10, std::nullopt);
  EXPECT_EQ(docs[1].title, "stored b");
}

TEST_F(Documents, LegacyAbstractsFileAndAbstractsCommand) {
  add_document(store_, "a", "a.pdf", "stored");
  write_pdf(root_ / "a.pdf");
  // No info.json has been written yet, so the older file supplies the title.
  write_text(app() / "abstracts_lib.json", R"({"a.pdf": {"title": "Legacy"}})");
  EXPECT_EQ((*query_library_documents("lib"))[0].title, "Legacy");
  EXPECT_FALSE(read_library_abstracts_file("a/b"));

  // An entry is kept if its title or abstract has text, so the fourth and fifth are dropped. A
  // missing abstract becomes null, an empty one stays empty, and a missing title becomes empty.
  write_text(data_dir("lib") / "info.json",
             R"({"1": {"title": "T"}, "2": {"title": "T2", "abstract": ""}, "3": {"abstract": "A"},
                 "4": {"title": "", "abstract": ""}, "5": {"authors": [{"display_name": "x"}], "journal": {"n": 1}}})");
  auto items = get_library_abstracts("lib");
  ASSERT_TRUE(items) << items.error();
  std::vector<std::string> dumped;
  for (const auto& i : *items) dumped.push_back(nlohmann::ordered_json(i).dump());
  EXPECT_EQ(dumped, (std::vector<std::string>{R"({"title":"T","abstract":null})", R"({"title":"T2","abstract":""})",
                                              R"({"title":"","abstract":"A"})"}));
  // A wrong value type, a top level that is not an object and a repeated key must each fail the
  // whole read.
  for (std::string bad : {R"({"1": {"title": 5}})", "[]", R"({"1": {"title": "a", "title": "b"}})"}) {
    write_text(data_dir("lib") / "info.json", bad);
    auto failed = get_library_abstracts("lib");
    ASSERT_FALSE(failed) << bad;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the parser's own wording open.
    EXPECT_EQ(failed.error().rfind("Parse abstracts JSON: ", 0), 0u);
  }
  // An unknown library gives an empty list, not an error.
  EXPECT_TRUE(get_library_abstracts("nolib")->empty());
}

}  // namespace
}  // namespace papyrel::library
