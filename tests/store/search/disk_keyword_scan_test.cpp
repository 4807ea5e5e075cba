/*
 * Checks the keyword search that reads chunk rows straight from a SQLite file. Queries are built
 * first and handed over by pointer as one batch, and the answer has one list per query in the same
 * order, so the tests pick a list by its query's position. The fixture's texts are chosen so that
 * ranking, phrase matches and the fallback to all words have known results. The last test holds
 * the scan against a load into memory, which must leave out the same row.
 */
#include "store/search/disk_keyword_scan.h"

#include <gtest/gtest.h>

#include "support/search_fixtures.h"
#include "support/temp_dir.h"
#include "store/library_manager.h"

namespace papyrel::store::search {
namespace {

using search_testing::make_chunk;

TEST(DiskKeywordScan, BatchCap) {
  EXPECT_EQ(disk_batch_scan_cap(0), 2500000u);
  EXPECT_EQ(disk_batch_scan_cap(8), 2500000u);
  // The cap falls sharply here, from 2,500,000 for 8 queries to 366,000 for 9, then grows with the
  // count. For 200 queries the formula would give 4,950,000, so the fixed value limits it again.
  EXPECT_EQ(disk_batch_scan_cap(9), 24000u * 9 + 150000u);
  EXPECT_EQ(disk_batch_scan_cap(64), 24000u * 64 + 150000u);
  EXPECT_EQ(disk_batch_scan_cap(200), 2500000u);
}

class DiskKeywordScanTest : public ::testing::Test {
 protected:
  // Writes 62 rows: the 30 odd m rows hold "model" once, "twice" holds it more often and "rare"
  // alone has "zebra". The counts and orders expected below depend on these texts.
  void SetUp() override {
    db_ = dir_ / "vector_db_x.sqlite";
    std::vector<VectorChunk> chunks;
    for (int i = 0; i < 60; ++i)
      chunks.push_back(make_chunk("m" + std::to_string(i), "doc", i % 2 ? "a model of things" : "plain text", 1, i,
                                  {1.0f, 0.0f}));
    chunks.push_back(make_chunk("rare", "doc", "the zebra", 2, 0, {0.0f, 1.0f}));
    chunks.push_back(make_chunk("twice", "doc", "a model, a model of models", 3, 0, {1.0f, 0.0f}));
    search_testing::write_chunks(db_, chunks);
  }
  static std::vector<std::string> ids(const KeywordCandidates& list) {
    std::vector<std::string> out;
    for (const auto& h : list.hits) out.push_back(h.chunk.id);
    return out;
  }
  testing::TempDir dir_;
  std::filesystem::path db_;
};

TEST_F(DiskKeywordScanTest, MissingStoreIsNoError) {
  auto q = build_keyword_query("model", true, 10);
  // The batch holds pointers into the optionals, so each query must outlive the call.
  auto lists = collect_keyword_candidates_disk(dir_ / "absent.sqlite", {&*q});
  ASSERT_TRUE(lists) << lists.error();
  ASSERT_EQ(lists->size(), 1u);
  EXPECT_TRUE((*lists)[0].hits.empty());
  // SQLite creates a missing file by default when it opens one, so this makes sure that a search
  // leaves no empty store behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.sqlite"));
}

// Every matching row is ranked (not the first ones met): the chunk that holds the word most often
// comes first, the others follow in row order; each is read with its embedding.
TEST_F(DiskKeywordScanTest, CandidatesRankedWithTheirEmbeddings) {
  auto model = build_keyword_query_with_depth("model", true, 3);
  auto zebra = build_keyword_query("zebra", true, 10);
  auto none = build_keyword_query("nothing", true, 10);
  auto lists = collect_keyword_candidates_disk(db_, {&*model, &*zebra, &*none});
  ASSERT_TRUE(lists) << lists.error();
  ASSERT_EQ(lists->size(), 3u);
  // Of the 31 rows that match, depth 3 keeps the best one and the first two odd rows.
  EXPECT_EQ(ids((*lists)[0]), (std::vector<std::string>{"twice", "m1", "m3"}));
  ASSERT_EQ(ids((*lists)[1]), std::vector<std::string>{"rare"});
  EXPECT_EQ((*lists)[1].hits[0].score, 0.9f);
  EXPECT_EQ((*lists)[1].hits[0].chunk.embedding, (std::vector<float>{0.0f, 1.0f}));
  EXPECT_FALSE((*lists)[1].all_words);
  EXPECT_TRUE((*lists)[2].hits.empty());
  auto empty = collect_keyword_candidates_disk(db_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(DiskKeywordScanTest, AllWordsWhenNoPhraseMatches) {
  // No text has "things" directly before "model", so the phrase finds nothing and rows holding
  // both words count. These are the 30 odd rows; "twice" lacks "things".
  auto q = build_keyword_query("things model", true, 10);
  auto lists = collect_keyword_candidates_disk(db_, {&*q});
  ASSERT_TRUE(lists) << lists.error();
  EXPECT_TRUE((*lists)[0].all_words);
  EXPECT_EQ((*lists)[0].hits.size(), 30u);
  EXPECT_EQ((*lists)[0].hits.front().chunk.id, "m1");
}

TEST_F(DiskKeywordScanTest, RowReadingRules) {
  search_testing::exec_sql(db_, "UPDATE vector_chunks SET start_index = -5 WHERE id = 'rare'");
  auto q = build_keyword_query("zebra", true, 10);
  auto lists = collect_keyword_candidates_disk(db_, {&*q});
  ASSERT_TRUE(lists) << lists.error();
  ASSERT_EQ((*lists)[0].hits.size(), 1u);
  // A negative start offset is read as 0 and the row stays a hit, unlike the negative page number
  // below, which drops the row.
  EXPECT_EQ((*lists)[0].hits[0].chunk.start_index, 0u);

  // A row that a load into memory skips (it does not read whole) is left out here too.
  search_testing::exec_sql(db_, "UPDATE vector_chunks SET page_number = -1 WHERE id = 'rare'");
  lists = collect_keyword_candidates_disk(db_, {&*q});
  ASSERT_TRUE(lists) << lists.error();
  EXPECT_TRUE((*lists)[0].hits.empty());
  ChunkCache cache;
  ASSERT_TRUE(load_from_db(new_library_handle(db_), cache));
  EXPECT_EQ(cache.chunks.count("rare"), 0u);
  // All 62 rows except "rare" are loaded.
  EXPECT_EQ(cache.chunks.size(), 61u);
}

}  // namespace
}  // namespace papyrel::store::search
