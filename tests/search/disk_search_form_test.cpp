#include "store/search/disk_search_form.h"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "search/semantic_search.h"
#include "search/search_fixtures.h"
#include "support/temp_dir.h"
#include "store/search/disk_keyword_scan.h"

namespace papyrel::vector_db::search {
namespace {

namespace fs = std::filesystem;
using search_testing::make_chunk;

// The hits of the plain pass over every row, the order a search from disk must keep.
std::vector<std::string> scanned_ids(const fs::path& db, const KeywordQuery& q, bool all_words) {
  std::vector<ScoredHit> hits;
  auto st = for_each_vector_chunk_no_embedding(db, [&](const VectorChunk& chunk) {
    ChunkMatchText text(chunk);
    if (all_words) {
      if (chunk_holds_all_words(q, text)) hits.push_back(ScoredHit{kKeywordHitScore, chunk});
      return hits.size() >= q.max_collect;
    }
    return score_chunk_keywords(q, chunk, hits, &text);
  });
  EXPECT_TRUE(st) << st.error();
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.chunk.id);
  return ids;
}

std::vector<std::string> searched_ids(const fs::path& db, const KeywordQuery& q, bool all_words) {
  std::vector<ScoredHit> hits;
  auto st = all_words ? collect_all_words_hits_disk(db, q, hits) : collect_keyword_hits_disk(db, q, hits);
  EXPECT_TRUE(st) << st.error();
  std::vector<std::string> ids;
  for (const auto& h : hits) {
    EXPECT_TRUE(h.chunk.embedding.empty());
    ids.push_back(h.chunk.id);
  }
  return ids;
}

// A store just large enough to be searched through its form: filler rows, phrases planted at
// fixed rates in mixed case and spacing, words of a query standing apart, and a few rows whose
// match lies only in their context.
class DiskSearchFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_ / "vector_db_big.sqlite";
    std::vector<VectorChunk> chunks;
    for (std::size_t i = 0; i < kDiskSearchFormMinRows + 500; ++i) {
      std::string text = "plain filler text number " + std::to_string(i);
      if (i % 97 == 5) text += " about Finite   Mixture\nModels here";
      if (i % 1301 == 9) text += " mixture of many finite things and models";
      if (i % 2503 == 3) text += " Übergrößen-Modell";
      // Repeating vectors give equal scores; a few have another length or hold a NaN.
      std::vector<float> v = search_testing::unit_vector(i % 8, static_cast<float>(i % 13) * 0.1f);
      if (i % 4999 == 2) v.pop_back();
      if (i == 4321) v[0] = std::nanf("");
      auto c = make_chunk("c" + std::to_string(i), "doc-" + std::to_string(i / 50), text, 1 + i % 7, i % 3, v);
      if (i % 3001 == 17) c.context_after = "finite mixture models follow";
      chunks.push_back(std::move(c));
    }
    search_testing::write_chunks(db_, chunks);
  }
  testing::TempDir dir_;
  fs::path db_;
};

TEST_F(DiskSearchFormTest, HitsAndOrderAreThoseOfThePlainScan) {
  struct Case {
    const char* query;
    bool strict;
    std::uint64_t max_collect;
    bool all_words;
  };
  const Case cases[] = {
      {"finite mixture models", true, 800, false},   // phrase across spacing, plus context rows
      {"finite mixture models", true, 20, false},    // cut at max_collect in row order
      {"Finite Mixture", false, 800, false},         // partial matches allowed
      {"mixture models finite", true, 800, true},    // every word somewhere in the chunk
      {"übergrößen", true, 800, false},              // lower-cased beyond ASCII
      {"number 10123", true, 800, false},
      {"nowhere to be found", true, 800, false},
  };
  // The first round makes the form, the second uses the one already made.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto q = build_keyword_query_with_depth(c.query, c.strict, c.max_collect);
      ASSERT_TRUE(q) << q.error();
      EXPECT_EQ(searched_ids(db_, *q, c.all_words), scanned_ids(db_, *q, c.all_words)) << c.query;
    }
    EXPECT_TRUE(fs::exists(disk_search_form_path(db_)));
  }
  // A batch gives each query the hits of its own pass.
  std::vector<KeywordQuery> batch;
  for (const auto& c : cases)
    if (!c.all_words) batch.push_back(*build_keyword_query_with_depth(c.query, c.strict, c.max_collect));
  auto lists = collect_keyword_hits_disk_multi(db_, batch);
  ASSERT_TRUE(lists) << lists.error();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::vector<std::string> ids;
    for (const auto& h : (*lists)[i]) ids.push_back(h.chunk.id);
    EXPECT_EQ(ids, scanned_ids(db_, batch[i], false)) << batch[i].lowered;
  }
}

// Search by meaning through the form against the scan of a copy of the same store that no form
// serves (a folder import runs there): same chunks, scores and order, ties included.
TEST_F(DiskSearchFormTest, RankingByMeaningIsThatOfTheScan) {
  const fs::path copy = dir_ / "vector_db_copy.sqlite";
  search_testing::exec_sql(db_, "VACUUM INTO '" + copy.string() + "'");
  ASSERT_TRUE(set_folder_import_in_progress(copy, true));
  struct Case {
    std::vector<float> query;
    std::uint64_t top_k;
    std::optional<std::uint64_t> row_limit;
  };
  const Case cases[] = {
      {search_testing::unit_vector(3, 0.2f), 10, std::nullopt},
      {search_testing::unit_vector(5), 200, std::nullopt},  // many equal scores
      {search_testing::unit_vector(1, 0.7f), 1, std::nullopt},
      {search_testing::unit_vector(6, 0.3f), 25, 5000},
      {std::vector<float>(7, 0.5f), 5, std::nullopt},  // matches only the shorter vectors
  };
  for (const auto& c : cases) {
    auto through_form = commands::search::semantic_search_sqlite(db_, c.query, c.top_k, c.row_limit);
    auto scanned = commands::search::semantic_search_sqlite(copy, c.query, c.top_k, c.row_limit);
    ASSERT_TRUE(through_form) << through_form.error();
    ASSERT_TRUE(scanned) << scanned.error();
    ASSERT_EQ(through_form->size(), scanned->size());
    for (std::size_t i = 0; i < scanned->size(); ++i) {
      EXPECT_EQ((*through_form)[i].id, (*scanned)[i].id) << i;
      EXPECT_EQ((*through_form)[i].embedding, (*scanned)[i].embedding) << i;
    }
  }
  EXPECT_TRUE(fs::exists(disk_search_form_path(db_)));
  EXPECT_FALSE(fs::exists(disk_search_form_path(copy)));
}

// An import that leaves the library on disk makes its form, so the first search need not; one that
// leaves it in memory makes none.
TEST_F(DiskSearchFormTest, AnImportLeavingTheLibraryOnDiskMakesTheForm) {
  for (const char* limit : {"1000000", "100"}) {
    search_testing::ScopedEnv env("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", limit);
    fs::remove(disk_search_form_path(db_));
    const LibraryHandle handle = new_library_handle(db_);
    ASSERT_TRUE(begin_import(handle));
    search_testing::write_chunks(db_, {make_chunk(std::string("imported-") + limit, "doc-i", "imported text")});
    ASSERT_TRUE(finish_import(handle));
    EXPECT_EQ(handle.is_disk_only(), std::string(limit) == "100");
    EXPECT_EQ(fs::exists(disk_search_form_path(db_)), handle.is_disk_only()) << limit;
  }
}

TEST_F(DiskSearchFormTest, WritesRetireTheFormAndBrokenFilesAreNotUsed) {
  auto q = build_keyword_query_with_depth("finite mixture models", true, 800);
  ASSERT_TRUE(q);
  const auto before = searched_ids(db_, *q, false);
  ASSERT_FALSE(before.empty());

  // A new matching row (a write raises the generation) is found at once.
  search_testing::write_chunks(db_, {make_chunk("zz-new", "doc-new", "more finite mixture models")});
  auto after = searched_ids(db_, *q, false);
  EXPECT_EQ(after, scanned_ids(db_, *q, false));
  EXPECT_EQ(after.back(), "zz-new");

  // While a folder import runs no form is made; the rows are scanned.
  ASSERT_TRUE(set_folder_import_in_progress(db_, true));
  search_testing::write_chunks(db_, {make_chunk("zz-newer", "doc-new", "finite mixture models again")});
  fs::remove(disk_search_form_path(db_));
  EXPECT_EQ(searched_ids(db_, *q, false).back(), "zz-newer");
  EXPECT_FALSE(fs::exists(disk_search_form_path(db_)));
  ASSERT_TRUE(set_folder_import_in_progress(db_, false));

  // A truncated or foreign file is made again rather than read.
  for (const std::string kind : {"magic only", "foreign", "first half"}) {
    EXPECT_EQ(searched_ids(db_, *q, false), scanned_ids(db_, *q, false));
    std::string junk = kind == "magic only" ? std::string("PPRLSRC2") : std::string(4096, 'x');
    if (kind == "first half") {
      std::ifstream in(disk_search_form_path(db_), std::ios::binary);
      junk.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      junk.resize(junk.size() / 2);
    }
    std::ofstream(disk_search_form_path(db_), std::ios::binary | std::ios::trunc) << junk;
    search_testing::write_chunks(db_, {make_chunk("zz-" + std::to_string(junk.size()), "d", "finite mixture models")});
    EXPECT_EQ(searched_ids(db_, *q, false), scanned_ids(db_, *q, false));
  }

  // Clearing the store takes the form with it.
  ASSERT_TRUE(fs::exists(disk_search_form_path(db_)));
  ChunkCache cache;
  ASSERT_TRUE(clear_database(db_, cache));
  EXPECT_FALSE(fs::exists(disk_search_form_path(db_)));
  EXPECT_TRUE(searched_ids(db_, *q, false).empty());
}

}  // namespace
}  // namespace papyrel::vector_db::search
