/*
 * Runs keyword queries straight against a small SQLite store and checks which rows come back, in
 * what form, and how odd stored values are treated. The fixture writes a new store before each of
 * its tests, which then scan it by path with one query or a batch.
 */
#include "store/search/disk_keyword_scan.h"

#include <gtest/gtest.h>

#include "search/search_fixtures.h"
#include "support/temp_dir.h"

namespace papyrel::vector_db::search {
namespace {

using search_testing::make_chunk;

// From 9 to 64 the cap grows with the argument: 9 gives 366000 and 64 gives 1686000. For 200 the
// same formula would give 4950000, so the fixed 2500000 applies, as it does for 0 and 8.
TEST(DiskKeywordScan, BatchCap) {
  EXPECT_EQ(disk_batch_scan_cap(0), 2500000u);
  EXPECT_EQ(disk_batch_scan_cap(8), 2500000u);
  EXPECT_EQ(disk_batch_scan_cap(9), 24000u * 9 + 150000u);
  EXPECT_EQ(disk_batch_scan_cap(64), 24000u * 64 + 150000u);
  EXPECT_EQ(disk_batch_scan_cap(200), 2500000u);
}

class DiskKeywordScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_ / "vector_db_x.sqlite";
    std::vector<VectorChunk> chunks;
    // Odd numbers get the text with "model", which makes 30 matching rows, the first being m1.
    for (int i = 0; i < 60; ++i)
      chunks.push_back(make_chunk("m" + std::to_string(i), "doc", i % 2 ? "a model of things" : "plain text", 1, i,
                                  {1.0f, 0.0f}));
    chunks.push_back(make_chunk("rare", "doc", "the zebra", 2, 0, {1.0f, 0.0f}));
    search_testing::write_chunks(db_, chunks);
  }
  testing::TempDir dir_;
  std::filesystem::path db_;
};

TEST_F(DiskKeywordScanTest, MissingStoreIsNoError) {
  auto q = build_keyword_query("model", true, 10);
  std::vector<ScoredHit> hits;
  EXPECT_TRUE(collect_keyword_hits_disk(dir_ / "absent.sqlite", *q, hits));
  EXPECT_TRUE(hits.empty());
  // SQLite can create a missing file on opening, so the scan must not leave an empty store behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.sqlite"));
  auto multi = collect_keyword_hits_disk_multi(dir_ / "absent.sqlite", {*q});
  ASSERT_TRUE(multi);
  // Even without a store the batch returns one list per query.
  EXPECT_TRUE((*multi)[0].empty());
}

TEST_F(DiskKeywordScanTest, HitsInRowOrderWithoutEmbeddings) {
  auto q = build_keyword_query("zebra", true, 10);
  std::vector<ScoredHit> hits;
  ASSERT_TRUE(collect_keyword_hits_disk(db_, *q, hits));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].chunk.id, "rare");
  EXPECT_EQ(hits[0].score, 0.9f);
  // The chunk was stored with a vector, but the scan leaves it out of the hit.
  EXPECT_TRUE(hits[0].chunk.embedding.empty());
}

TEST_F(DiskKeywordScanTest, BatchStopsEachQueryAtItsCap) {
  auto model = build_keyword_query("model", true, 1, 2);  // max_collect 48 > 30 matching rows
  auto zebra = build_keyword_query("zebra", true, 1, 2);
  auto none = build_keyword_query("nothing", true, 1, 2);
  auto lists = collect_keyword_hits_disk_multi(db_, {*model, *zebra, *none});
  ASSERT_TRUE(lists) << lists.error();
  ASSERT_EQ(lists->size(), 3u);
  EXPECT_EQ((*lists)[0].size(), 30u);
  EXPECT_EQ((*lists)[0][0].chunk.id, "m1");
  EXPECT_EQ((*lists)[1].size(), 1u);
  // A query without hits keeps its empty list, so results line up with the queries by position.
  EXPECT_TRUE((*lists)[2].empty());
  auto empty = collect_keyword_hits_disk_multi(db_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A negative start_index is read as 0 and the row still counts. A negative page_number fails the
// whole scan, even in m0, whose "plain text" does not match the query.
TEST_F(DiskKeywordScanTest, RowReadingRules) {
  search_testing::exec_sql(db_, "UPDATE vector_chunks SET start_index = -5 WHERE id = 'rare'");
  auto q = build_keyword_query("zebra", true, 10);
  std::vector<ScoredHit> hits;
  ASSERT_TRUE(collect_keyword_hits_disk(db_, *q, hits));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].chunk.start_index, 0u);

  search_testing::exec_sql(db_, "UPDATE vector_chunks SET page_number = -1 WHERE id = 'm0'");
  hits.clear();
  EXPECT_FALSE(collect_keyword_hits_disk(db_, *q, hits));
}

}  // namespace
}  // namespace papyrel::vector_db::search
