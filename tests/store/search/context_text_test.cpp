#include "store/search/context_text.h"

#include <gtest/gtest.h>

namespace papyrel::store::search {
namespace {

TEST(ContextText, Table) {
  struct Case {
    std::string text;
    std::uint64_t start, end, before, after;
    std::string want_before, want_span, want_after;
  } cases[] = {
      {"alpha beta gamma", 6, 10, 3, 3, "pha ", "beta", " gam"},
      {"alpha beta gamma", 6, 10, 0, 0, "", "beta", ""},
      {"abc defgh", 3, 9, 5, 5, "", " defgh", ""},     // 3 visible before: empty, not shorter
      {"abc defgh", 0, 6, 5, 5, "", "abc de", "fgh"},  // the text ends first: the rest
      {"abc \n  \n", 0, 3, 5, 5, "", "abc", " \n  \n"},  // only spaces/line feeds after
      {"abc", 1, 100, 1, 5, "a", "bc", ""},             // clamped to the text
      {"abcdef", 4, 2, 2, 2, "cd", "", "cd"},           // start > end: empty middle
      {"x\ty z", 3, 4, 2, 5, "\ty", " ", "z"},          // a tab is visible
  };
  for (const auto& c : cases) {
    auto t = context_triple_of_text(c.text, c.start, c.end, c.before, c.after);
    EXPECT_EQ(t.before, c.want_before) << c.text << " " << c.start << ".." << c.end;
    EXPECT_EQ(t.span, c.want_span) << c.text << " " << c.start << ".." << c.end;
    EXPECT_EQ(t.after, c.want_after) << c.text << " " << c.start << ".." << c.end;
  }
}

TEST(ContextText, OffsetsInsideACharacterMoveBack) {
  const std::string text = "a\xC3\xA9" "b\xE2\x82\xAC" "c";  // a é b € c
  auto t = context_triple_of_text(text, 2, 5, 1, 1);          // 2 is inside é, 5 inside €
  EXPECT_EQ(t.before, "a");
  EXPECT_EQ(t.span, "\xC3\xA9" "b");
  EXPECT_EQ(t.after, "\xE2\x82\xAC");
}

}  // namespace
}  // namespace papyrel::store::search

#include "support/search_fixtures.h"
#include "store/search/chunk_context.h"

namespace papyrel::store::search {
namespace {

using search_testing::make_chunk;

class ChunkContextTest : public search_testing::LibraryFixture {};

TEST_F(ChunkContextTest, ContextFromTheStoredFullText) {
  auto path = add_library("default", {make_chunk("c1", "doc1", "beta")});
  add_full_text(path, "doc1", "alpha beta gamma");
  auto triple = get_chunk_context_text(default_library(), "doc1", 6, 10, 3, 3);
  ASSERT_TRUE(triple) << triple.error();
  EXPECT_EQ(triple->before, "pha ");
  nlohmann::ordered_json j = *triple;
  EXPECT_EQ(j.dump(), R"(["pha ","beta"," gam"])");

  // An offset past the text, the largest included, is an empty span at the text's end (the page's
  // separators added to it must not wrap it around to the start).
  search_testing::write_chunks(path, {make_chunk("c3", "doc3p", "later page", 3)});
  add_full_text(path, "doc3p", "alpha beta gamma");
  for (std::uint64_t past : {std::uint64_t{17}, std::uint64_t{1} << 40, UINT64_MAX - 1, UINT64_MAX}) {
    auto at_end = get_chunk_context_text(default_library(), "doc3p", past, past, 3, 3);
    ASSERT_TRUE(at_end) << at_end.error();
    EXPECT_EQ(nlohmann::ordered_json(*at_end).dump(), R"(["mma","",""])") << past;
  }

  auto missing = get_chunk_context_text(default_library(), "doc2", 0, 1, 5, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Document doc2 not found");
  // A document kept only in another library is not found through "default".
  auto other = add_library("other", {});
  add_full_text(other, "doc3", "text");
  EXPECT_EQ(get_chunk_context_text(default_library(), "doc3", 0, 1, 5, 5).error(), "Document doc3 not found");
}

TEST_F(ChunkContextTest, EvidenceFromTheFirstLibraryHoldingTheDocument) {
  std::vector<VectorChunk> many;
  for (int i = 0; i < 12; ++i) many.push_back(make_chunk("b" + std::to_string(i), "doc", "x", 2, 11 - i));
  many.push_back(make_chunk("first", "doc", "p1", 1, 10));
  add_library("a", {make_chunk("a1", "other", "y")});
  add_library("b", many);
  add_library("c", {make_chunk("c1", "doc", "z")});

  auto chunks = get_document_evidence_chunks("doc", {"a", "b", "c"});
  ASSERT_TRUE(chunks) << chunks.error();
  ASSERT_EQ(chunks->size(), 13u);
  EXPECT_EQ((*chunks)[0].id, "first");
  EXPECT_EQ((*chunks)[1].chunk_index, 0u);
  EXPECT_EQ((*chunks)[10].chunk_index, 9u);
  EXPECT_EQ((*chunks)[11].chunk_index, 10u);  // numeric order
  nlohmann::ordered_json j = (*chunks)[0];
  EXPECT_EQ(j.dump(), R"({"id":"first","documentId":"doc","content":"p1","pageNumber":1,"chunkIndex":10})");

  EXPECT_EQ(get_document_evidence_chunks("doc", {"c", "b"})->size(), 1u);
  EXPECT_TRUE(get_document_evidence_chunks("   ", {"b"})->empty());
  EXPECT_TRUE(get_document_evidence_chunks("doc", {})->empty());
  // A library that exists nowhere is an error naming it, never an empty answer.
  EXPECT_EQ(get_document_evidence_chunks("doc", {"b", "nope"}).error(), "Library 'nope' does not exist");
  EXPECT_TRUE(get_document_evidence_chunks(" doc", {"b"})->empty());  // the id is not trimmed
}

TEST_F(ChunkContextTest, EvidenceCappedAt1200) {
  std::vector<VectorChunk> many;
  for (int i = 0; i < 1500; ++i) many.push_back(make_chunk("k" + std::to_string(i), "doc", "x", 1 + i / 100, i % 100));
  add_library("big", many);
  auto chunks = get_document_evidence_chunks("doc", {"big"});
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->size(), 1200u);
  EXPECT_EQ(chunks->back().page_number, 12u);
}

TEST_F(ChunkContextTest, EvidenceStoreWithoutChunkTableFails) {
  add_library("a", {});
  search_testing::exec_sql(*library_db_path("a"), "DROP TABLE vector_chunks");
  auto r = get_document_evidence_chunks("doc", {"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Open evidence database: the file holds no library (no vector_chunks table)");
}

}  // namespace
}  // namespace papyrel::store::search
