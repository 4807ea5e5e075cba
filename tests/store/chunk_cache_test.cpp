// Filling the chunk cache: the disk-only threshold, import mode and failed loads.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/app_data_dir.h"
#include "utils/text.h"
#include "store/library_manager.h"
#include "store/search/candidate_cache.h"
#include "store/store_files.h"
#include "store/store_helpers.h"

namespace papyrel::store {
namespace {

namespace fs = std::filesystem;
using test::make_chunk;
using test::sql;

class ChunkCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_library_state_for_tests();
    utils::set_app_data_dir(dir_.path());
    unsetenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX");
  }
  void TearDown() override {
    unsetenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX");
    utils::reset_app_data_dir_for_tests();
    reset_library_state_for_tests();
  }
  // A store of `n` chunks spread over two documents.
  LibraryHandle library_with(int n, std::size_t content_bytes = 8) {
    const fs::path db = dir_ / ("vector_db_lib" + std::to_string(++stores_) + ".sqlite");
    std::vector<VectorChunk> chunks;
    for (int i = 0; i < n; ++i) {
      auto chunk = make_chunk("c" + std::to_string(i), i % 2 ? "odd" : "even", std::vector<float>(384, 0.25f));
      chunk.content = std::string(content_bytes, 'x');
      chunks.push_back(std::move(chunk));
    }
    ChunkCache scratch;
    EXPECT_TRUE(insert_chunks(db, scratch, std::move(chunks), false));
    return new_library_handle(db);
  }
  std::size_t cached(const LibraryHandle& h) {
    std::shared_lock lock(h.cache->mutex);
    return h.cache->chunks.size();
  }
  int app_log_lines_containing(std::string_view text) {
    std::ifstream in(dir_ / "logs" / "app.log");
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
    return count;
  }

  testing::TempDir dir_;
  int stores_ = 0;
};

TEST_F(ChunkCacheTest, MemoryLimitSetting) {
  struct Case {
    const char* value;
    std::uint64_t limit;
  };
  for (auto c : {Case{"0", 50000}, Case{"-5", 50000}, Case{"abc", 50000}, Case{"", 50000}, Case{" 100", 50000},
                 Case{"+100", 100}, Case{"7", 7}}) {
    setenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", c.value, 1);
    EXPECT_EQ(vector_chunks_memory_max(), c.limit) << c.value;
  }
  unsetenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX");
  EXPECT_EQ(vector_chunks_memory_max(), 50000u);
}

// A warm-up or a search that took a library's handle just before the library was deleted reads
// a store that is gone: it finds nothing and must not create the file again, or the deleted
// library comes back in the list.
TEST_F(ChunkCacheTest, ReadersNeverBringBackADeletedStore) {
  auto handle = library_with(3);
  const fs::path db = *handle.db_path;
  ASSERT_TRUE(remove_db_files(db));
  ASSERT_FALSE(fs::exists(db));

  EXPECT_TRUE(ensure_loaded(handle));
  EXPECT_EQ(cached(handle), 0u);
  auto count = count_vector_chunks(db);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 0u);
  auto flag = get_library_kv(db, kFolderImportInProgressKey);
  ASSERT_TRUE(flag) << flag.error();
  EXPECT_FALSE(*flag);
  EXPECT_FALSE(get_library_root(db));
  auto opened = open_db(db);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, ErrorCode::not_found);
  EXPECT_EQ(ensure_existing_schema(db).error().code, ErrorCode::not_found);

  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(db.native() + "-wal"));
}

TEST_F(ChunkCacheTest, LoadsUpToTheLimitAndServesLargerStoresFromDisk) {
  setenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", "5", 1);
  auto at_limit = library_with(5);
  ASSERT_TRUE(ensure_loaded(at_limit));
  EXPECT_FALSE(at_limit.is_disk_only());
  EXPECT_EQ(cached(at_limit), 5u);
  EXPECT_EQ(at_limit.cache->chunks.at("c1").embedding.size(), 384u);

  auto above = library_with(6);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ensure_loaded(above));
  EXPECT_TRUE(above.is_disk_only());
  EXPECT_EQ(cached(above), 0u);
  EXPECT_EQ(*library_chunk_count(above), 6u);
  EXPECT_EQ(app_log_lines_containing("[vector_db] disk_only_chunks=true (6 chunks >= threshold 5) path="), 1);
  EXPECT_EQ(app_log_lines_containing("[memory_metrics] load_from_db path="), 1);

  // Back under the limit, the next look loads it.
  setenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", "6", 1);
  ASSERT_TRUE(ensure_loaded(above));
  EXPECT_FALSE(above.is_disk_only());
  EXPECT_EQ(cached(above), 6u);
}

TEST_F(ChunkCacheTest, FolderImportFlagMeansDiskOnly) {
  auto lib = library_with(3);
  ASSERT_TRUE(ensure_loaded(lib));
  ASSERT_TRUE(set_library_kv(lib.db_path, kFolderImportInProgressKey, "true"));
  ASSERT_TRUE(ensure_loaded(lib));
  EXPECT_FALSE(lib.is_disk_only());
  ASSERT_TRUE(set_folder_import_in_progress(lib.db_path, true));
  ASSERT_TRUE(ensure_loaded(lib));
  EXPECT_TRUE(lib.is_disk_only());  // even with a filled cache
}

TEST_F(ChunkCacheTest, ImportMode) {
  auto lib = library_with(3);
  ASSERT_TRUE(ensure_loaded(lib));
  LibraryHandle copy = lib;  // copies share cache and flags
  ASSERT_TRUE(begin_import(copy));
  EXPECT_EQ(cached(lib), 0u);
  EXPECT_EQ(*library_chunk_count(lib), 3u);  // counted on disk, loads nothing
  EXPECT_TRUE(lib.is_disk_only());
  EXPECT_EQ(cached(lib), 0u);

  ChunkCache scratch;
  ASSERT_TRUE(insert_chunks(lib.db_path, scratch, {make_chunk("new", "d")}, false));
  ASSERT_TRUE(finish_import(lib));
  EXPECT_FALSE(lib.is_import_active());
  EXPECT_FALSE(lib.is_disk_only());
  EXPECT_EQ(test::kv(*lib.db_path, kIndexGenerationKey), "3");
  EXPECT_EQ(*library_chunk_count(lib), 4u);
  EXPECT_EQ(cached(lib), 4u);

  auto pathless = empty_library_handle();
  ASSERT_TRUE(begin_import(pathless));
  ASSERT_TRUE(finish_import(pathless));
  EXPECT_FALSE(pathless.is_import_active());
}

TEST_F(ChunkCacheTest, EmptyStoreAndBadRows) {
  auto empty = library_with(0);
  ASSERT_TRUE(ensure_loaded(empty));
  EXPECT_EQ(app_log_lines_containing("chunks=0 est_struct_bytes~0 "), 1);

  auto lib = library_with(2);
  // NULL offsets and embeddings need a table without the NOT NULL constraints of a current store.
  sql(*lib.db_path,
      "ALTER TABLE vector_chunks RENAME TO old; CREATE TABLE vector_chunks (id TEXT PRIMARY KEY, document_id TEXT, "
      "content TEXT, page_number INTEGER, chunk_index INTEGER, embedding BLOB, start_index INTEGER, end_index INTEGER, "
      "context_before TEXT, context_after TEXT); INSERT INTO vector_chunks SELECT * FROM old; DROP TABLE old;"
      "INSERT INTO vector_chunks VALUES ('null-start', 'd', 't', 0, 0, x'0000803f00', NULL, 0, NULL, NULL);"
      "INSERT INTO vector_chunks VALUES ('null-embedding', 'd', 't', 0, 0, NULL, 0, 0, NULL, NULL);");
  ASSERT_TRUE(ensure_loaded(lib));
  EXPECT_EQ(cached(lib), 3u);
  EXPECT_EQ(lib.cache->chunks.count("null-embedding"), 0u);
  EXPECT_EQ(lib.cache->chunks.at("null-start").start_index, 0u);
  EXPECT_EQ(lib.cache->chunks.at("null-start").embedding, std::vector<float>{1.0f});
}

TEST_F(ChunkCacheTest, RemoveDocumentChunksIsExact) {
  auto lib = library_with(4);
  ASSERT_TRUE(ensure_loaded(lib));
  ASSERT_TRUE(remove_document_chunks_from_memory(lib, "ODD"));
  EXPECT_EQ(cached(lib), 4u);
  ASSERT_TRUE(remove_document_chunks_from_memory(lib, "odd"));
  EXPECT_EQ(cached(lib), 2u);
}

// The cache's search form follows every writer: what it lists is what the map holds, with each
// text lower-cased and collapsed once and each word's chunks counted.
TEST_F(ChunkCacheTest, TextIndexFollowsEveryWriter) {
  auto lib = library_with(0);
  auto with_text = [](std::string id, std::string document, std::string content) {
    auto c = make_chunk(std::move(id), std::move(document));
    c.content = std::move(content);
    return c;
  };
  ASSERT_TRUE(insert_chunks(lib.db_path, *lib.cache,
                            {with_text("a", "d1", "Bootstrap  Intervals\nfor ÉTUDES"),
                             with_text("b", "d2", "bootstrap resampling")},
                            false));
  ASSERT_TRUE(ensure_loaded(lib));
  auto expect_index = [&](const std::set<std::string>& ids) {
    std::shared_lock lock(lib.cache->mutex);
    const ChunkTextIndex& index = lib.cache->text_index;
    std::set<std::string> listed;
    for (const auto& e : index.entries) {
      listed.insert(e.chunk->id);
      EXPECT_EQ(index.lower_of(e), utils::to_lower(e.chunk->content));
      EXPECT_EQ(index.norm_of(e), utils::collapse_whitespace(utils::to_lower(e.chunk->content)));
      EXPECT_EQ(&lib.cache->chunks.at(e.chunk->id), e.chunk);
    }
    EXPECT_EQ(listed, ids);
    EXPECT_EQ(index.terms.chunk_count, ids.size());
    return index.terms.frequency("bootstrap");
  };
  EXPECT_EQ(expect_index({"a", "b"}), 2u);
  {
    std::shared_lock lock(lib.cache->mutex);
    const auto& index = lib.cache->text_index;
    EXPECT_EQ(index.terms.frequency("études"), 1u);
    EXPECT_EQ(index.terms.entries_with_word_containing("resampl").size(), 1u);
    EXPECT_EQ(index.terms.entries_with_word_containing("strap").size(), 2u);
  }
  ASSERT_TRUE(insert_chunks(lib.db_path, *lib.cache, {with_text("c", "d3", "no such word")}, true));
  EXPECT_EQ(expect_index({"a", "b", "c"}), 2u);
  ASSERT_TRUE(remove_document_chunks_from_memory(lib, "d1"));
  EXPECT_EQ(expect_index({"b", "c"}), 1u);
  ASSERT_TRUE(begin_import(lib));
  EXPECT_EQ(expect_index({}), 0u);
}

TEST_F(ChunkCacheTest, ConcurrentLoadsLeaveEachChunkOnce) {
  auto lib = library_with(200);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { auto st = ensure_loaded(lib); EXPECT_TRUE(st) << st.error(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cached(lib), 200u);
}

TEST_F(ChunkCacheTest, StoredChunksOfANeverLoadedLibraryAreNotHidden) {
  auto lib = library_with(3);
  ASSERT_TRUE(insert_chunks(lib.db_path, *lib.cache, {make_chunk("late", "d")}, true));
  EXPECT_EQ(*library_chunk_count(lib), 4u);
  EXPECT_EQ(lib.cache->chunks.count("c0"), 1u);
  EXPECT_EQ(lib.cache->chunks.count("late"), 1u);
  // Once loaded, writers keep the cache in step.
  ASSERT_TRUE(insert_chunks(lib.db_path, *lib.cache, {make_chunk("later", "d")}, true));
  EXPECT_EQ(*library_chunk_count(lib), 5u);
}

// Another process (a second window) writes to a library this one holds in memory: the next
// ensure_loaded reads the store again. Writes of this process that the cache follows do not make
// it read again.
TEST_F(ChunkCacheTest, ACacheIsReadAgainOnceAnotherProcessWroteTheStore) {
  auto lib = library_with(3);
  ASSERT_TRUE(ensure_loaded(lib));
  ASSERT_EQ(cached(lib), 3u);
  // A write of this process, followed by the cache: the chunk is there, nothing was read again.
  ASSERT_TRUE(insert_chunks(lib.db_path, *lib.cache, {make_chunk("mine", "d")}, true));
  const int loads = app_log_lines_containing("[memory_metrics] load_from_db");
  ASSERT_TRUE(ensure_loaded(lib));
  EXPECT_EQ(app_log_lines_containing("[memory_metrics] load_from_db"), loads);
  // Written by another process: the store's rows change and its generation moves on.
  ChunkCache elsewhere;
  ASSERT_TRUE(insert_chunks(lib.db_path, elsewhere, {make_chunk("theirs", "d")}, false));
  ASSERT_TRUE(ensure_loaded(lib));
  EXPECT_EQ(cached(lib), 5u);
  EXPECT_EQ(lib.cache->chunks.count("theirs"), 1u);
  EXPECT_EQ(app_log_lines_containing("[memory_metrics] load_from_db"), loads + 1);
}

// Another process deletes a library this one holds in memory and makes a new one of the same name
// (or clears it and imports again): the new store lies at the same path and has counted its
// generation up to the same number. The cache is read again from the new store, never served
// from the old one; a store that is gone leaves nothing in memory.
TEST_F(ChunkCacheTest, AStorePutInThePlaceOfTheOneACacheMirrorsIsReadAgain) {
  auto lib = library_with(3);
  const fs::path db = *lib.db_path;
  const auto generation = test::kv(db, kIndexGenerationKey);
  ASSERT_TRUE(generation);
  auto new_chunks = [](const std::string& prefix) {
    return std::vector<VectorChunk>{make_chunk(prefix + "0", "n"), make_chunk(prefix + "1", "n"),
                                    make_chunk(prefix + "2", "n")};
  };
  struct Case {
    const char* how;
    std::function<void()> replace;
    const char* first_id;  // of the new store's chunks
  } cases[] = {
      {"deleted and made again",
       [&] {
         ASSERT_TRUE(remove_db_files(db));
         ChunkCache elsewhere;
         ASSERT_TRUE(insert_chunks(db, elsewhere, new_chunks("made"), false));
       },
       "made0"},
      {"cleared and written again",
       [&] {
         ChunkCache elsewhere;
         ASSERT_TRUE(clear_database(db, elsewhere));
         ASSERT_TRUE(insert_chunks(db, elsewhere, new_chunks("again"), false));
       },
       "again0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_TRUE(ensure_loaded(lib));
    ASSERT_EQ(cached(lib), 3u);
    ASSERT_NO_FATAL_FAILURE(c.replace());
    ASSERT_EQ(test::kv(db, kIndexGenerationKey), generation) << "the new store must reach the old generation";
    ASSERT_TRUE(ensure_loaded(lib));
    EXPECT_EQ(cached(lib), 3u);
    EXPECT_EQ(lib.cache->chunks.count(c.first_id), 1u);
    EXPECT_FALSE(lib.is_disk_only());
  }
  ASSERT_TRUE(remove_db_files(db));
  ASSERT_TRUE(ensure_loaded(lib));
  EXPECT_EQ(cached(lib), 0u);
  EXPECT_FALSE(fs::exists(db));
}

// This process had made the candidate table in the store it searched; the store made again in its
// place has none. Once the library is looked at again, the new store's table is made before the
// first lookup instead of the lookup failing on a table that is not there.
TEST_F(ChunkCacheTest, AStoreMadeAgainInThePlaceOfAnotherGetsItsOwnCandidateTable) {
  auto lib = library_with(3);
  const fs::path db = *lib.db_path;
  ASSERT_TRUE(search::open_candidate_cache(db));
  ASSERT_TRUE(ensure_loaded(lib));
  ASSERT_TRUE(remove_db_files(db));
  ChunkCache elsewhere;
  ASSERT_TRUE(insert_chunks(db, elsewhere, {make_chunk("made0", "n")}, false));

  ASSERT_TRUE(ensure_loaded(lib));
  auto found = search::read_cached_candidates(db, 1, "query", true, 1);
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(*found);
}

TEST_F(ChunkCacheTest, ALoadThatTheStoreBreaksOffFailsAndLeavesNoPartialCache) {
  // One chunk per page, so damaging the pages in the back half of the file breaks the row scan
  // part-way, after the first rows were read.
  auto lib = library_with(120, 2000);
  const fs::path db = *lib.db_path;
  ASSERT_FALSE(fs::exists(db.string() + "-wal"));
  const auto size = fs::file_size(db);
  {
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(4096, '\xA5');
    for (auto offset = (size / 2 / 4096) * 4096; offset + 4096 <= size; offset += 4096) {
      file.seekp(static_cast<std::streamoff>(offset));
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
  }
  auto st = ensure_loaded(lib);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Failed to load chunks: ", 0), 0u) << st.error();
  EXPECT_EQ(cached(lib), 0u);
  EXPECT_FALSE(lib.cache->loaded);
  // Not counted as loaded later either: the next look tries again and fails again.
  EXPECT_FALSE(ensure_loaded(lib));
  EXPECT_FALSE(library_chunk_count(lib));
}

}  // namespace
}  // namespace papyrel::store
