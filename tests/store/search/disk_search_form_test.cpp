#include "store/search/disk_search_form.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "search/semantic_search.h"
#include "support/search_fixtures.h"
#include "support/temp_dir.h"
#include "store/search/disk_keyword_scan.h"

namespace papyrel::store::search {
namespace {

namespace fs = std::filesystem;
using search_testing::make_chunk;

// The candidates of a copy of the store that no form serves (a folder import runs there): what the
// pass over every row finds, the answer a search through the form must give.
std::vector<std::string> scanned_ids(const fs::path& db, const KeywordQuery& q) {
  const fs::path copy = db.parent_path() / "vector_db_scanned.sqlite";
  fs::remove(copy);
  search_testing::exec_sql(db, "VACUUM INTO '" + copy.string() + "'");
  EXPECT_TRUE(set_folder_import_in_progress(copy, true));
  auto lists = collect_keyword_candidates_disk(copy, {&q});
  EXPECT_TRUE(lists) << lists.error();
  EXPECT_FALSE(fs::exists(disk_search_form_path(copy)));
  std::vector<std::string> ids;
  if (lists)
    for (const auto& h : (*lists)[0].hits) ids.push_back(h.chunk.id);
  return ids;
}

std::vector<std::string> searched_ids(const fs::path& db, const KeywordQuery& q, bool* all_words = nullptr) {
  auto lists = collect_keyword_candidates_disk(db, {&q});
  EXPECT_TRUE(lists) << lists.error();
  std::vector<std::string> ids;
  if (!lists) return ids;
  for (const auto& h : (*lists)[0].hits) ids.push_back(h.chunk.id);
  if (all_words) *all_words = (*lists)[0].all_words;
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

TEST_F(DiskSearchFormTest, CandidatesAreThoseOfTheRowScan) {
  struct Case {
    const char* query;
    bool strict;
    std::uint64_t max_collect;
    bool all_words;
  };
  const Case cases[] = {
      {"finite mixture models", true, 800, false},   // phrase across spacing, plus context rows
      {"finite mixture models", true, 20, false},    // the best 20 of them
      {"Finite Mixture", false, 800, false},         // partial matches allowed
      {"mixture models finite", true, 800, true},    // every word somewhere in the chunk
      {"übergrößen", true, 800, false},              // lower-cased beyond ASCII
      {"number 10123", true, 800, false},
      {"plain", true, 48, false},                    // every row: ties in row order decide
      {"nowhere to be found", true, 800, true},      // no phrase, and no chunk holds all words
  };
  // The first round makes the form, the second uses the one already made.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto q = build_keyword_query_with_depth(c.query, c.strict, c.max_collect);
      ASSERT_TRUE(q) << q.error();
      bool all_words = false;
      EXPECT_EQ(searched_ids(db_, *q, &all_words), scanned_ids(db_, *q)) << c.query;
      EXPECT_EQ(all_words, c.all_words) << c.query;
    }
    EXPECT_TRUE(fs::exists(disk_search_form_path(db_)));
  }
  // A batch gives each query what it finds alone.
  std::vector<KeywordQuery> batch;
  for (const auto& c : cases) batch.push_back(*build_keyword_query_with_depth(c.query, c.strict, c.max_collect));
  std::vector<const KeywordQuery*> pointers;
  for (const auto& q : batch) pointers.push_back(&q);
  auto lists = collect_keyword_candidates_disk(db_, pointers);
  ASSERT_TRUE(lists) << lists.error();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::vector<std::string> ids;
    for (const auto& h : (*lists)[i].hits) ids.push_back(h.chunk.id);
    EXPECT_EQ(ids, scanned_ids(db_, batch[i])) << batch[i].lowered;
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
    auto through_form = papyrel::search::semantic_search_sqlite(db_, c.query, c.top_k, c.row_limit);
    auto scanned = papyrel::search::semantic_search_sqlite(copy, c.query, c.top_k, c.row_limit);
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
  const auto before = searched_ids(db_, *q);
  ASSERT_FALSE(before.empty());

  // A new matching row (a write raises the generation) is found at once.
  search_testing::write_chunks(db_, {make_chunk("zz-new", "doc-new", "more finite mixture models")});
  auto after = searched_ids(db_, *q);
  EXPECT_EQ(after, scanned_ids(db_, *q));
  EXPECT_NE(std::find(after.begin(), after.end(), "zz-new"), after.end());

  // While a folder import runs no form is made; the rows are scanned.
  ASSERT_TRUE(set_folder_import_in_progress(db_, true));
  search_testing::write_chunks(db_, {make_chunk("zz-newer", "doc-new", "finite mixture models again")});
  fs::remove(disk_search_form_path(db_));
  const auto while_importing = searched_ids(db_, *q);
  EXPECT_NE(std::find(while_importing.begin(), while_importing.end(), "zz-newer"), while_importing.end());
  EXPECT_FALSE(fs::exists(disk_search_form_path(db_)));
  ASSERT_TRUE(set_folder_import_in_progress(db_, false));

  // A truncated or foreign file is made again rather than read.
  for (const std::string kind : {"magic only", "foreign", "first half"}) {
    EXPECT_EQ(searched_ids(db_, *q), scanned_ids(db_, *q));
    std::string junk = kind == "magic only" ? std::string("PPRLSRC3") : std::string(4096, 'x');
    if (kind == "first half") {
      std::ifstream in(disk_search_form_path(db_), std::ios::binary);
      junk.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      junk.resize(junk.size() / 2);
    }
    std::ofstream(disk_search_form_path(db_), std::ios::binary | std::ios::trunc) << junk;
    search_testing::write_chunks(db_, {make_chunk("zz-" + std::to_string(junk.size()), "d", "finite mixture models")});
    EXPECT_EQ(searched_ids(db_, *q), scanned_ids(db_, *q));
  }

  // Clearing the store takes the form with it.
  ASSERT_TRUE(fs::exists(disk_search_form_path(db_)));
  ChunkCache cache;
  ASSERT_TRUE(clear_database(db_, cache));
  EXPECT_FALSE(fs::exists(disk_search_form_path(db_)));
  EXPECT_TRUE(searched_ids(db_, *q).empty());
}

// Damage inside a part of the file that its sizes and tables do not show (the same number of bytes
// changed in the text, or in the embeddings): the file's checksums catch it when it is opened, and
// the form is made again instead of searched, so the answers stay those of the rows.
TEST_F(DiskSearchFormTest, DamageInsideAPartIsCaughtByItsChecksum) {
  auto q = build_keyword_query_with_depth("finite mixture models", true, 800);
  ASSERT_TRUE(q);
  const auto expected = scanned_ids(db_, *q);
  ASSERT_FALSE(expected.empty());
  const auto vector = search_testing::unit_vector(3, 0.2f);
  auto by_meaning = papyrel::search::semantic_search_sqlite(db_, vector, 10, std::nullopt);
  ASSERT_TRUE(by_meaning) << by_meaning.error();
  const fs::path file = disk_search_form_path(db_);
  ASSERT_TRUE(fs::exists(file));

  // The header's fields: magic, key size, rows, text at, text size, values at, value count, ...
  auto field = [&](const std::string& bytes, int index) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data() + 8 + 8 * index, 8);
    return static_cast<std::size_t>(v);
  };
  struct Case {
    const char* part;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"text", [&](std::string& bytes) {
         const std::size_t at = field(bytes, 2), size = field(bytes, 3);
         for (std::size_t p = bytes.find("finite", at); p != std::string::npos && p < at + size; p = bytes.find("finite", p))
           bytes[p + 1] = 'x';
       }},
      {"embeddings", [&](std::string& bytes) {
         const std::size_t at = field(bytes, 4);
         for (std::size_t k = 0; k < 64; ++k) bytes[at + 4 * k + 3] ^= 0x40;
       }},
  };
  for (const auto& c : cases) {
    std::string bytes = testing::read_text(file);
    const std::string whole = bytes;
    c.damage(bytes);
    ASSERT_NE(bytes, whole) << c.part;
    ASSERT_EQ(bytes.size(), whole.size());
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    forget_disk_search_form(db_);  // as a process that opens the file anew
    EXPECT_EQ(searched_ids(db_, *q), expected) << c.part;
    auto again = papyrel::search::semantic_search_sqlite(db_, vector, 10, std::nullopt);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(search_testing::ids_of(*again), search_testing::ids_of(*by_meaning)) << c.part;
    EXPECT_EQ(testing::read_text(file), whole) << c.part << ": made again";
  }
}

// Every byte of the header is under a checksum (the magic, where each part lies and how long it is,
// the word total that ranks keyword hits, the parts' checksums): one bit flipped anywhere in it
// makes the file be made again, and the answers are those of a fresh file.
TEST_F(DiskSearchFormTest, AFlippedHeaderByteMakesTheFileAgain) {
  auto q = build_keyword_query_with_depth("finite mixture models", true, 20);
  ASSERT_TRUE(q);
  const auto expected = scanned_ids(db_, *q);
  ASSERT_EQ(expected.size(), 20u);
  ASSERT_EQ(searched_ids(db_, *q), expected);
  const fs::path file = disk_search_form_path(db_);
  const std::string whole = testing::read_text(file);
  constexpr std::size_t kHeaderBytes = 8 + 20 * 8;  // the magic and twenty 64-bit fields
  ASSERT_GT(whole.size(), kHeaderBytes);
  for (std::size_t at = 0; at < kHeaderBytes; ++at) {
    std::string bytes = whole;
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << (at % 8)));
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    forget_disk_search_form(db_);  // as a process that opens the file anew
    EXPECT_EQ(searched_ids(db_, *q), expected) << "byte " << at;
    EXPECT_EQ(testing::read_text(file), whole) << "byte " << at << ": made again";
  }
}

// Another program cuts the form's file short in place (a sync tool, a full disk) while the form
// is loaded: the next search notices before reading, drops it and makes it again; a search
// reading it at that very moment reads lost pages as zeros, throws them away and is answered
// from the rows. Neither ends the process.
TEST_F(DiskSearchFormTest, AFormCutShortIsMadeAgainNeverRead) {
  auto q = build_keyword_query_with_depth("finite mixture models", true, 800);
  ASSERT_TRUE(q);
  const auto expected = scanned_ids(db_, *q);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(searched_ids(db_, *q), expected);
  const fs::path file = disk_search_form_path(db_);
  const auto whole = fs::file_size(file);

  // Cut short between two searches.
  fs::resize_file(file, whole / 3);
  EXPECT_EQ(searched_ids(db_, *q), expected);
  EXPECT_EQ(fs::file_size(file), whole);  // made again
  const auto vector = search_testing::unit_vector(3, 0.2f);
  auto before = papyrel::search::semantic_search_sqlite(db_, vector, 10, std::nullopt);
  ASSERT_TRUE(before);
  fs::resize_file(file, 100);
  auto after = papyrel::search::semantic_search_sqlite(db_, vector, 10, std::nullopt);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(search_testing::ids_of(*after), search_testing::ids_of(*before));

  // Cut short while a search holds it.
  auto form = usable_disk_search_form(db_);
  ASSERT_TRUE(form);
  EXPECT_TRUE(disk_search_form_intact(*form));
  auto snapshot = form_snapshot(*form, db_);
  ASSERT_TRUE(snapshot && *snapshot);
  fs::resize_file(file, 4096);
  auto rows = form_matching_rows(*form, **snapshot, *q, false);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_FALSE(rows->has_value());
  (void)score_rows_with_form(*form, vector, UINT64_MAX);
  EXPECT_FALSE(disk_search_form_intact(*form));
  EXPECT_EQ(searched_ids(db_, *q), expected);
}

}  // namespace
}  // namespace papyrel::store::search
