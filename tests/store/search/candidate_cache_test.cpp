/*
 * Runs cached search candidates through their whole life against real SQLite files in a temporary
 * directory: key, payload, write, read, loss of validity and eviction. A list is stored under the
 * generation read from the store, then looked up by query, strict flag and depth, and its entries
 * are turned back into chunks through the chunk table. Tests that write or read lists take the
 * generation first, because a chunk write raises it and so retires the lists stored before. Where
 * the generation has to stay put, the store is changed with raw SQL instead of the chunk writer.
 */
#include "store/search/candidate_cache.h"

#include <gtest/gtest.h>

#include "utils/sqlite.h"

#include "support/search_fixtures.h"
#include "support/temp_dir.h"
#include "utils/encoding.h"

namespace papyrel::store::search {
namespace {

using search_testing::ids_of;
using search_testing::make_chunk;

class CandidateCacheTest : public ::testing::Test {
 protected:
  // Stores c0 to c5 with the texts "text 0" to "text 5". Tests that need a list accepted take
  // their ids from these rows, since a list naming an id without a row is refused.
  void SetUp() override {
    db_ = dir_ / "vector_db_lib.sqlite";
    std::vector<VectorChunk> chunks;
    for (int i = 0; i < 6; ++i)
      chunks.push_back(make_chunk("c" + std::to_string(i), "doc", "text " + std::to_string(i), 1, i));
    search_testing::write_chunks(db_, chunks);
  }

  // Opens the store anew on each call, so a test calls it again after write_chunks to get the
  // raised number. A failed read also returns 0, which is a valid generation too; only the failed
  // EXPECT tells the two apart.
  std::uint64_t generation() {
    auto db = open_candidate_cache(db_);
    EXPECT_TRUE(db) << db.error();
    auto g = read_index_generation(*db);
    EXPECT_TRUE(g) << g.error();
    return g.value_or(0);
  }

  // The content here is plain "text", unlike the stored "text 0", so a read that returns the
  // stored wording shows that it came from the chunk table and not from the list handed to the
  // write.
  std::vector<VectorChunk> hits(std::initializer_list<int> indexes) {
    std::vector<VectorChunk> out;
    for (int i : indexes) out.push_back(make_chunk("c" + std::to_string(i), "doc", "text", 1, i));
    return out;
  }

  // Looks up with strict set to true. An error fails the test here, so an empty optional in the
  // callers means a plain miss.
  std::optional<std::vector<VectorChunk>> read(std::uint64_t g, std::string_view query, std::uint64_t depth) {
    auto r = read_cached_candidates(db_, g, query, true, depth);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }

  testing::TempDir dir_;
  std::filesystem::path db_;
};

TEST(CandidateCacheKey, KeyTextAndNormalization) {
  using namespace std::string_literals;
  // The fields are separated by NUL bytes, with generation 7, strict 1 and depth 40 ahead of the
  // query. The literals are split because "\0" followed directly by 7 would be read as one octal
  // escape, and the s suffix keeps the text from ending at its first NUL.
  const std::string text = "2\0hybrid-v2\0all-MiniLM-L6-v2\0" "7\0" "1\0" "40\0graph nets"s;
  EXPECT_EQ(candidate_cache_key(7, "graph nets", true, 40), utils::sha256_hex(text));
  EXPECT_EQ(candidate_cache_key(7, "graph nets", true, 40).size(), 64u);
  EXPECT_NE(candidate_cache_key(7, "graph nets", false, 40), candidate_cache_key(7, "graph nets", true, 40));
  // Outer whitespace is trimmed, inner runs become one space and letters are lowered, so
  // differently typed forms of a query share one entry.
  EXPECT_EQ(normalize_cache_query("  Graph \t NETS\n"), "graph nets");
  EXPECT_EQ(normalize_cache_query("graph nets"), "graph nets");
}

TEST(CandidateCacheKey, PayloadForms) {
  // An entry may be an object, whose unknown field "x" is ignored, or an array read by position:
  // id, document, page, chunk index, rank, start, end. In the second entry 5 is thus the page and
  // 6 the chunk index.
  auto objects = parse_candidate_payload(
      R"([{"id":"a","document_id":"d","page_number":1,"chunk_index":2,"rank":0,"start_index":3,"end_index":4,"x":9},)"
      R"(["b","d",5,6,1,7,8]])");
  ASSERT_TRUE(objects) << objects.error();
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_EQ((*objects)[0].end_index, 4u);
  EXPECT_EQ((*objects)[1].id, "b");
  EXPECT_EQ((*objects)[1].chunk_index, 6u);

  struct Bad {
    const char* payload;
    // Null means that only the failure is checked, leaving the wording of the message open.
    const char* message;
  } bad[] = {
      {R"([{"id":"a","id":"b","document_id":"d","page_number":1,"chunk_index":2,"rank":0,"start_index":3,"end_index":4}])",
       "duplicate field `id`"},
      {R"([{"id":"a","document_id":"d","page_number":1,"chunk_index":2,"rank":0,"start_index":3}])",
       "missing field `end_index`"},
      {R"([["a","d",1]])", "invalid length 3, expected struct CompactCandidate with 7 elements"},
      {R"({"id":"a"})", nullptr},
      {R"([{"id":"a")", nullptr},
  };
  for (const auto& b : bad) {
    auto r = parse_candidate_payload(b.payload);
    ASSERT_FALSE(r) << b.payload;
    if (b.message) {
      EXPECT_EQ(r.error(), b.message);
    }
  }
}

TEST_F(CandidateCacheTest, GenerationStartsAtZeroWithoutRowAndIsRaisedByWrites) {
  search_testing::exec_sql(db_, "DELETE FROM library_kv WHERE key = 'index_generation'");
  auto fresh = dir_ / "other.sqlite";
  search_testing::write_chunks(fresh, {});  // creates the store without a generation row
  // This connection stays open across the writes below, so each read has to fetch the row again to
  // see 0 turn into 1.
  auto db = open_candidate_cache(fresh);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(read_index_generation(*db).value(), 0u);
  search_testing::write_chunks(fresh, {make_chunk("x", "d", "t")});
  EXPECT_EQ(read_index_generation(*db).value(), 1u);

  // A damaged value has to surface as an error; reading it as 0 would make it look like a store
  // that has no row yet.
  search_testing::exec_sql(fresh, "UPDATE library_kv SET value = 'x7' WHERE key = 'index_generation'");
  auto bad = read_index_generation(*db);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "candidate cache invalid generation: invalid digit found in string");
}

TEST_F(CandidateCacheTest, ReadsTheSmallestDeepEnoughEntry) {
  const auto g = generation();
  ASSERT_TRUE(write_cached_candidates(db_, g, "graph nets", true, 10, hits({0, 1})).value());
  ASSERT_TRUE(write_cached_candidates(db_, g, "graph nets", true, 40, hits({2, 3, 4})).value());
  // Depth 20 is too much for the list stored at 10, so the one at 40 answers. Depth 5 fits both
  // and takes the one at 10, while 50 fits neither.
  EXPECT_EQ(ids_of(*read(g, "graph nets", 20)), (std::vector<std::string>{"c2", "c3", "c4"}));
  EXPECT_EQ(ids_of(*read(g, "  Graph   NETS ", 5)), (std::vector<std::string>{"c0", "c1"}));
  EXPECT_FALSE(read(g, "graph nets", 50));
  EXPECT_FALSE(read_cached_candidates(db_, g, "graph nets", false, 5).value());  // strict is part of the key
  // A hit reads the chunk text back from the store; no embedding.
  auto list = *read(g, "graph nets", 5);
  EXPECT_EQ(list[0].content, "text 0");
  EXPECT_TRUE(list[0].embedding.empty());
  EXPECT_FALSE(list[0].formatted_segments);
}

TEST_F(CandidateCacheTest, EmptyListIsAHit) {
  const auto g = generation();
  ASSERT_TRUE(write_cached_candidates(db_, g, "nothing", true, 10, {}).value());
  // The optional tells "searched and found nothing" from "not cached"; without that difference a
  // query with no results would be searched again each time.
  auto found = read(g, "nothing", 10);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST_F(CandidateCacheTest, StoreWritesInvalidateLists) {
  const auto g = generation();
  ASSERT_TRUE(write_cached_candidates(db_, g, "q", true, 10, hits({0})).value());
  search_testing::write_chunks(db_, {make_chunk("c9", "doc", "new")});
  const auto g2 = generation();
  // One write_chunks call raises the number by one.
  EXPECT_EQ(g2, g + 1);
  EXPECT_FALSE(read(g, "q", 10));   // the generation moved
  EXPECT_FALSE(read(g2, "q", 10));  // computed under the old one
  // A write computed under the old generation is refused.
  EXPECT_FALSE(write_cached_candidates(db_, g, "q", true, 10, hits({0})).value());
}

TEST_F(CandidateCacheTest, FolderImportBlocksReadAndWrite) {
  const auto g = generation();
  ASSERT_TRUE(write_cached_candidates(db_, g, "q", true, 10, hits({0})).value());
  search_testing::exec_sql(db_, "INSERT OR REPLACE INTO library_kv (key, value) VALUES ('folder_import_in_progress', '1')");
  EXPECT_FALSE(read(g, "q", 10));
  EXPECT_FALSE(write_cached_candidates(db_, g, "other", true, 10, hits({1})).value());
  search_testing::exec_sql(db_, "UPDATE library_kv SET value = '0' WHERE key = 'folder_import_in_progress'");
  // The list was only hidden during the import, not deleted. The flag's value decides, as the row
  // is still there with '0'.
  EXPECT_TRUE(read(g, "q", 10));
}

TEST_F(CandidateCacheTest, MissingChunkRefusesWriteAndMissesHydration) {
  const auto g = generation();
  auto listed = hits({0, 1});
  listed.push_back(make_chunk("gone", "doc", "x"));
  // One unknown id refuses the whole list. The refusal is a false value, not an error, so value()
  // can be read.
  EXPECT_FALSE(write_cached_candidates(db_, g, "q", true, 10, listed).value());

  ASSERT_TRUE(write_cached_candidates(db_, g, "q", true, 10, hits({0, 1})).value());
  // Delete a row behind the generation's back: hydration finds no record and answers no entry.
  search_testing::exec_sql(db_, "DELETE FROM vector_chunks WHERE id = 'c1'");
  // Although c0 still has its row, no shortened list is returned: one lost chunk turns the whole
  // entry into a miss.
  EXPECT_FALSE(read(g, "q", 10));
}

TEST_F(CandidateCacheTest, HydrationWithoutChunkTableUsesThePayload) {
  // A store file without the chunk table (the cache never creates a store of its own).
  ASSERT_TRUE(utils::open_sqlite_with_pragmas(dir_ / "bare.sqlite"));
  auto db = open_candidate_cache(dir_ / "bare.sqlite");
  ASSERT_TRUE(db) << db.error();
  std::vector<CompactCandidate> list = {{"a", "d", 3, 4, 0, 5, 6}};
  auto r = hydrate_cached_candidates(*db, list);
  // The result tells an error from success, and the optional inside it a miss from a hit. Without
  // the table this is still a hit, with positions from the payload and empty content.
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->size(), 1u);
  EXPECT_EQ((**r)[0].id, "a");
  EXPECT_EQ((**r)[0].start_index, 5u);
  EXPECT_EQ((**r)[0].content, "");
}

TEST_F(CandidateCacheTest, HydratesMoreThanOneBatch) {
  std::vector<VectorChunk> many;
  for (int i = 0; i < 450; ++i) many.push_back(make_chunk("m" + std::to_string(i), "doc", "t", 2, i));
  search_testing::write_chunks(db_, many);
  const auto g = generation();
  ASSERT_TRUE(write_cached_candidates(db_, g, "many", true, 450, many).value());
  auto found = read(g, "many", 450);
  ASSERT_TRUE(found);
  // Comparing the ids in order also proves that joining the batches keeps the ranking of the
  // stored list.
  EXPECT_EQ(ids_of(*found), ids_of(many));
}

TEST_F(CandidateCacheTest, EvictionDropsOtherGenerationsThenOldestRows) {
  const auto g = generation();
  ASSERT_TRUE(write_cached_candidates(db_, g, "old", true, 10, hits({0})).value());
  search_testing::write_chunks(db_, {make_chunk("c9", "doc", "new")});
  const auto g2 = generation();
  // 2000 rows of the current generation with ascending creation times.
  search_testing::exec_sql(db_,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                           "INSERT INTO retrieval_candidate_cache SELECT 'k' || i, " + std::to_string(g2) +
                               ", 'q' || i, 1, 'hybrid-v2', 'all-MiniLM-L6-v2', 10, '[]', 2, 1, i, i, 2 FROM n");
  // This write triggers the eviction. The table then holds 1 old row, 2000 inserted ones and the
  // new one; dropping the old generation leaves 2001, and 32 more go, which makes 1969.
  ASSERT_TRUE(write_cached_candidates(db_, g2, "new", true, 10, hits({0})).value());
  auto db = open_db(db_);
  auto count = [&](const std::string& where) {
    auto stmt = db->prepare("SELECT COUNT(*) FROM retrieval_candidate_cache WHERE " + where);
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->step().value());
    return stmt->column_int64(0);
  };
  EXPECT_EQ(count("1"), 2001 - 32);
  EXPECT_EQ(count("index_generation <> " + std::to_string(g2)), 0);
  EXPECT_EQ(count("cache_key IN ('k1', 'k32')"), 0);  // the oldest 32 went first
  EXPECT_EQ(count("cache_key = 'k33'"), 1);
  EXPECT_EQ(count("normalized_query = 'new'"), 1);
}

}  // namespace
}  // namespace papyrel::store::search
