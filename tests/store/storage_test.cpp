// Store schema and upgrades, the embedding blob codec, chunk rows and their JSON.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "store/library_manager.h"
#include "store/store_helpers.h"
#include "store/storage.h"

namespace papyrel::store {
namespace {

namespace fs = std::filesystem;
using test::kv;
using test::make_chunk;
using test::query_int;
using test::query_text;
using test::sql;

// Gives each column as "name TYPE", plus " NOT NULL" where declared, in table order, so a test can
// compare a whole layout at once. An unknown table yields an empty list. The table name is pasted
// into the SQL and must not contain quotes.
std::vector<std::string> column_declarations(const fs::path& db, const std::string& table) {
  auto conn = open_db(db);
  std::vector<std::string> out;
  auto stmt = conn->prepare("SELECT name, type, \"notnull\" FROM pragma_table_info('" + table + "') ORDER BY cid");
  while (*stmt->step()) {
    out.push_back(std::string(stmt->column_text(0)) + " " + std::string(stmt->column_text(1)) +
                  (stmt->column_int64(2) ? " NOT NULL" : ""));
  }
  return out;
}

// The second call runs on a finished store and must succeed without altering it.
TEST(Schema, CreatesTablesAndIndexAndIsIdempotent) {
  testing::TempDir dir;
  const fs::path db = dir / "vector_db_lib.sqlite";
  ASSERT_TRUE(ensure_schema(db));
  ASSERT_TRUE(ensure_schema(db));
  EXPECT_EQ(column_declarations(db, "vector_chunks"),
            (std::vector<std::string>{"id TEXT", "document_id TEXT NOT NULL", "content TEXT NOT NULL",
                                      "page_number INTEGER NOT NULL", "chunk_index INTEGER NOT NULL",
                                      "embedding BLOB NOT NULL", "start_index INTEGER NOT NULL",
                                      "end_index INTEGER NOT NULL", "context_before TEXT", "context_after TEXT"}));
  EXPECT_EQ(column_declarations(db, "document_metadata").size(), 7u);
  // Each name can match once, so 3 means both tables and the index exist.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('library_kv', 'document_full_text', "
                          "'idx_document_metadata_file_path')"),
            3);
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
}

// A library without a path lives in memory only: making its schema succeeds as a no-op, clearing
// it empties the cache, and only opening a connection is an error.
TEST(Schema, AbsentPathTouchesNothing) {
  EXPECT_TRUE(ensure_schema(std::nullopt));
  ChunkCache cache;
  cache.chunks.emplace("a", make_chunk("a", "d"));
  EXPECT_TRUE(clear_database(std::nullopt, cache));
  EXPECT_TRUE(cache.chunks.empty());
  EXPECT_FALSE(open_db(StorePath{}));
}

// The old layout lacks the chunk offsets and the three file columns of the metadata. The upgrade
// must add them and keep the existing rows readable.
TEST(Schema, UpgradesAnOldStore) {
  testing::TempDir dir;
  const fs::path db = dir / "old.sqlite";
  sql(db,
      "CREATE TABLE vector_chunks (id TEXT PRIMARY KEY, document_id TEXT NOT NULL, content TEXT NOT NULL, "
      "page_number INTEGER NOT NULL, chunk_index INTEGER NOT NULL, embedding BLOB NOT NULL, context_before TEXT, "
      "context_after TEXT);"
      "CREATE TABLE document_metadata (document_id TEXT PRIMARY KEY, file_path TEXT NOT NULL, title TEXT, "
      "total_pages INTEGER);"
      "INSERT INTO vector_chunks VALUES ('c1', 'd1', 'text', 2, 3, x'0000803f', NULL, 'after');"
      "INSERT INTO document_metadata VALUES ('d1', '/x/a.pdf', 'T', 4);");
  ASSERT_TRUE(ensure_schema(db));

  auto chunk_columns = column_declarations(db, "vector_chunks");
  // SQLite appends added columns, so here the offsets sit at 8 and 9, behind the context columns,
  // while a new store has them at 6 and 7. Code that reads chunks by position must therefore name
  // its columns in the SELECT.
  EXPECT_EQ(chunk_columns[8], "start_index INTEGER");  // added columns are nullable
  EXPECT_EQ(chunk_columns[9], "end_index INTEGER");
  // The one old row counts only if all three columns now exist and are NULL in it.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM document_metadata WHERE file_fingerprint IS NULL AND "
                          "file_size IS NULL AND file_mtime_ms IS NULL"),
            1);

  auto conn = open_db(db);
  auto stmt = conn->prepare(kChunkSelectWithEmbedding);
  ASSERT_TRUE(*stmt->step());
  auto chunk = read_vector_chunk_row(*stmt, true);
  ASSERT_TRUE(chunk) << chunk.error();
  // The added offsets are NULL in old rows and are read as 0, not refused.
  EXPECT_EQ(chunk->start_index, 0u);
  EXPECT_EQ(chunk->end_index, 0u);
  EXPECT_EQ(chunk->embedding, std::vector<float>{1.0f});
  EXPECT_FALSE(chunk->context_before);
  EXPECT_EQ(chunk->context_after, "after");
}

// A store written by the previous version (its whole schema, made by SQL) gains the look-up
// indexes on its next schema step; its rows and settings stay byte for byte, and the file stays
// readable by a reader that knows nothing of the indexes (plain table scans).
TEST(Schema, StoreOfThePreviousLayoutGainsItsIndexesWithDataUntouched) {
  testing::TempDir dir;
  const fs::path db = dir / "vector_db_today.sqlite";
  sql(db,
      "CREATE TABLE vector_chunks (id TEXT PRIMARY KEY, document_id TEXT NOT NULL, content TEXT NOT NULL, "
      "page_number INTEGER NOT NULL, chunk_index INTEGER NOT NULL, embedding BLOB NOT NULL, "
      "start_index INTEGER NOT NULL DEFAULT 0, end_index INTEGER NOT NULL DEFAULT 0, context_before TEXT, "
      "context_after TEXT);"
      "CREATE TABLE document_metadata (document_id TEXT PRIMARY KEY, file_path TEXT NOT NULL, title TEXT, "
      "total_pages INTEGER, file_fingerprint TEXT, file_size INTEGER, file_mtime_ms INTEGER);"
      "CREATE INDEX idx_document_metadata_file_path ON document_metadata(file_path);"
      "CREATE TABLE library_kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE document_full_text (document_id TEXT PRIMARY KEY, full_text TEXT NOT NULL);"
      "INSERT INTO vector_chunks VALUES ('lib-3-1-0', 'lib-3', 'Mixture models', 1, 0, x'0000803f', 5, 19, NULL, "
      "'after'), ('lib-3-2-0', 'lib-3', 'Bootstrap', 2, 0, x'00000040', 0, 9, 'before', NULL);"
      "INSERT INTO document_metadata VALUES ('lib-3', 'papers/a.pdf', 'A paper', 2, 'ab12', 1234, 1700000000000);"
      "INSERT INTO library_kv VALUES ('next_document_suffix', '4'), ('index_generation', '7'), "
      "('import_document_id_prefix', 'lib'), ('library_root', '/home/u/papers'), ('paths_relative_v1', '1');"
      "INSERT INTO document_full_text VALUES ('lib-3', 'Mixture models Bootstrap');");
  // Folds every row into one string for comparison. quote() turns NULL into the word NULL; without
  // it, || would make the whole row NULL and group_concat would drop it silently. It also shows
  // blobs as hex. The library_id row is left out because the schema step adds it.
  const std::string dump =
      "SELECT group_concat(x, '|') FROM ("
      "SELECT quote(id) || quote(document_id) || quote(content) || page_number || chunk_index || quote(embedding) || "
      "start_index || end_index || quote(context_before) || quote(context_after) AS x FROM vector_chunks "
      "UNION ALL SELECT quote(document_id) || quote(file_path) || quote(title) || total_pages || "
      "quote(file_fingerprint) || file_size || file_mtime_ms FROM document_metadata "
      "UNION ALL SELECT quote(key) || quote(value) FROM library_kv WHERE key != 'library_id' "
      "UNION ALL SELECT quote(document_id) || quote(full_text) FROM document_full_text)";
  const auto before = query_text(db, dump);
  ASSERT_TRUE(before);

  ASSERT_TRUE(ensure_schema(db));
  EXPECT_EQ(query_text(db, dump), before);
  // Besides its settings as they were, the store now carries an id of its own.
  EXPECT_EQ(kv(db, kLibraryIdKey).value_or("").size(), 36u);
  // The filter on sqlite_ hides the indexes SQLite makes itself for the text primary keys. The
  // inner ORDER BY gives the joined names a fixed order.
  EXPECT_EQ(query_text(db, "SELECT group_concat(name || ' ' || tbl_name, ', ') FROM (SELECT name, tbl_name FROM "
                           "sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "idx_document_metadata_file_fingerprint document_metadata, idx_document_metadata_file_path "
            "document_metadata, idx_vector_chunks_document_id vector_chunks");
  // The look-ups by document and by fingerprint now seek instead of reading every row.
  for (const std::string query : {"SELECT id FROM vector_chunks WHERE document_id = 'lib-3'",
                                  "SELECT file_path FROM document_metadata WHERE file_fingerprint = 'ab12'"}) {
    auto conn = open_db(db);
    // Column 3 of the plan is its readable text: a seek shows as "SEARCH ... USING ...", a full
    // read as "SCAN ...".
    auto plan = conn->prepare("EXPLAIN QUERY PLAN " + query);
    ASSERT_TRUE(plan) << plan.error();
    std::string details;
    while (*plan->step()) details += std::string(plan->column_text(3)) + ";";
    EXPECT_NE(details.find("USING"), std::string::npos) << query << ": " << details;
    // Both checks are needed, because a full walk over an index reads "SCAN ... USING ..." and
    // would pass the first one alone.
    EXPECT_EQ(details.find("SCAN"), std::string::npos) << query << ": " << details;
  }
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
  // The numbering goes on from the stored counter; a second schema step changes nothing.
  auto id = reserve_document_id(db, "lib");
  ASSERT_TRUE(id) << id.error();
  // The stored counter next_document_suffix is 4 and "lib-3" is taken, so the next id is "lib-4".
  // An upgrade that reset the counter could hand out an id already in use.
  EXPECT_EQ(*id, "lib-4");
  const auto schema = query_text(db, "SELECT group_concat(sql, ';') FROM sqlite_master");
  ASSERT_TRUE(ensure_schema(db));
  EXPECT_EQ(query_text(db, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
}

// The file is long enough to hold a header but does not start with SQLite's signature, so SQLite's
// own message comes through behind the prefix.
TEST(Schema, NotADatabaseFailsToOpen) {
  testing::TempDir dir;
  const fs::path db = dir / "junk.sqlite";
  testing::write_text(db, std::string(4096, 'x'));
  auto st = ensure_schema(db);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to open database: file is not a database");
}

// A file in a store's place that holds no library (cut to zero bytes, a database of something
// else) is an error for readers and writers alike, and none of them gives it a library's tables:
// the damage stays visible.
TEST(Schema, AFileThatHoldsNoLibraryIsRefusedAndLeftAsItIs) {
  testing::TempDir dir;
  struct Case {
    const char* file;
    std::function<void(const fs::path&)> make;
    const char* error;
  } cases[] = {
      {"zero bytes", [](const fs::path& db) { testing::write_text(db, ""); },
       "the store file is empty (0 bytes) and holds no library"},
      {"another database", [](const fs::path& db) { sql(db, "CREATE TABLE notes (body TEXT)"); },
       "the file holds no library (no vector_chunks table)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path db = dir / "vector_db_lib.sqlite";
    // Both cases use the same path, so the file of the previous one has to go first.
    fs::remove(db);
    c.make(db);
    // The bytes are taken before any attempt and compared after all of them, so even a change to
    // the header, such as another journal mode, would show.
    const std::string before = testing::read_text(db);
    // The three entry points must agree on the reason. Opening for reading gives it bare, the
    // other two put their own prefix before it.
    auto read = open_db_for_reading(db);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
    auto count = count_vector_chunks(db);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), fmt::format("count_vector_chunks: {}", c.error));
    auto schema = ensure_schema(db);
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error(), fmt::format("Failed to open database: {}", c.error));
    // A writer's own connection does not write a header into a file cut to nothing either.
    if (before.empty()) {
      auto writer = open_db(db);
      ASSERT_FALSE(writer);
      EXPECT_EQ(writer.error(), c.error);
    }
    EXPECT_EQ(testing::read_text(db), before);
  }
}

// A store is made whole before it is put in place: when the disk fills up while it is made, no
// file is left where the store would be (nor beside it), and the next attempt makes it.
TEST(Schema, ACreationThatFailsLeavesNoStore) {
  testing::TempDir dir;
  const fs::path db = dir / "vector_db_lib.sqlite";
  {
    // The limit ends with this block. The retry below needs it lifted, and the path must still be
    // free by then.
    testing::ScopedFileSizeLimit full(0);
    auto st = ensure_schema(db);
    ASSERT_FALSE(st);
    // Only the start of the message is fixed, since the rest depends on which write failed. rfind
    // with position 0 tests for a prefix.
    EXPECT_EQ(st.error().rfind("Failed to open database: ", 0), 0u) << st.error();
  }
  // An empty directory rules out temporary and journal files as well as the store itself.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  ASSERT_TRUE(ensure_schema(db));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM vector_chunks"), 0);
  EXPECT_TRUE(open_db_for_reading(db));
}

// Switching a store to write-ahead journaling needs the store to itself; connections that meet
// each other there must wait like any other writer instead of failing with "database is locked".
TEST(Schema, ConcurrentFirstOpensWaitForEachOther) {
  testing::TempDir dir;
  std::mutex mutex;
  std::vector<std::string> errors;
  // Each round needs a new path, because a store is created or converted only once. Even rounds
  // race eight threads to create the file, odd rounds to convert an older one. Many rounds are
  // used because the clash depends on timing.
  for (int round = 0; round < 60; ++round) {
    const fs::path db = dir / fmt::format("s{}.sqlite", round);
    // An older store, not yet in WAL mode, with the first version of its chunk table.
    if (round % 2 == 1)
      sql(db, "PRAGMA journal_mode = DELETE; CREATE TABLE vector_chunks (id TEXT PRIMARY KEY, document_id TEXT NOT "
              "NULL, content TEXT NOT NULL, page_number INTEGER NOT NULL, chunk_index INTEGER NOT NULL, embedding "
              "BLOB NOT NULL)");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // The lambda borrows db from this round, which is sound because the threads are joined
      // before the round ends.
      threads.emplace_back([&] {
        if (auto st = ensure_schema(db); !st) {
          std::lock_guard lock(mutex);
          errors.push_back(st.error());
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list. No lock is needed here, as all threads have been joined.
  EXPECT_TRUE(errors.empty()) << errors.size() << " failures, first: " << errors.front();
}

TEST(Schema, ClearDatabaseEmptiesStoreAndDropsCandidateTable) {
  testing::TempDir dir;
  const fs::path db = dir / "s.sqlite";
  ASSERT_TRUE(ensure_schema(db));
  // The offsets are left out although they are NOT NULL, so this insert relies on the defaults of
  // the current schema. The empty blob x'' is not NULL and satisfies its column.
  sql(db,
      "INSERT INTO vector_chunks (id, document_id, content, page_number, chunk_index, embedding) "
      "VALUES ('c', 'd', 't', 0, 0, x'');"
      "INSERT INTO document_metadata (document_id, file_path) VALUES ('d', 'a.pdf');"
      "INSERT INTO document_full_text VALUES ('d', 'text');"
      "INSERT INTO library_kv VALUES ('index_generation', '7');"
      "CREATE TABLE retrieval_candidate_cache (cache_key TEXT);");
  ChunkCache cache;
  cache.chunks.emplace("c", make_chunk("c", "d"));
  const auto id_before = kv(db, kLibraryIdKey);
  ASSERT_TRUE(id_before);
  ASSERT_TRUE(clear_database(db, cache));
  EXPECT_TRUE(cache.chunks.empty());
  for (const char* table : {"vector_chunks", "document_metadata", "document_full_text"}) {
    EXPECT_EQ(query_int(db, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // Of the settings only a new id is left: the cleared store is another library to whoever holds
  // the old one in memory.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM library_kv WHERE key != 'library_id'"), 0);
  const auto id_after = kv(db, kLibraryIdKey);
  ASSERT_TRUE(id_after);
  // The id has to change, not just exist: keeping the old one would let a holder of the old
  // contents take the cleared store for the same library.
  EXPECT_NE(id_after, id_before);
  // The candidate table is dropped, not merely emptied.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'retrieval_candidate_cache'"), 0);
}

// Clearing must be one transaction: either every table is emptied or none is.
TEST(Schema, ClearDatabaseThatFailsHalfWayChangesNothing) {
  testing::TempDir dir;
  const fs::path db = dir / "s.sqlite";
  ASSERT_TRUE(ensure_schema(db));
  // The trigger makes the delete on library_kv fail. It fires per row, so the table needs at least
  // one row for the failure to happen. The text "refused" ends up in the error checked below.
  sql(db,
      "INSERT INTO vector_chunks (id, document_id, content, page_number, chunk_index, embedding) "
      "VALUES ('c', 'd', 't', 0, 0, x'');"
      "INSERT INTO library_kv VALUES ('index_generation', '7');"
      "CREATE TABLE retrieval_candidate_cache (cache_key TEXT);"
      "INSERT INTO retrieval_candidate_cache VALUES ('k');"
      "CREATE TRIGGER refuse BEFORE DELETE ON library_kv BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  ChunkCache cache;
  auto st = clear_database(db, cache);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to clear database: refused");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM vector_chunks"), 1);
  // In SQLite a DROP TABLE belongs to the transaction too, so this table and its row must survive
  // along with the chunks.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM retrieval_candidate_cache"), 1);
  EXPECT_EQ(query_text(db, "SELECT value FROM library_kv WHERE key = 'index_generation'"), "7");
}

// The cache is emptied even when the store cannot be cleared, so a caller must not take a full
// cache as still present after an error.
TEST(Schema, ClearDatabaseWithoutTablesFailsAfterEmptyingCache) {
  testing::TempDir dir;
  ChunkCache cache;
  cache.chunks.emplace("c", make_chunk("c", "d"));
  // Makes a database file with no library tables in it, which the clear can open but not empty.
  ASSERT_TRUE(utils::open_sqlite_with_pragmas(dir / "bare.sqlite"));
  auto st = clear_database(dir / "bare.sqlite", cache);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to clear database: no such table: vector_chunks");
  EXPECT_TRUE(cache.chunks.empty());

  // A store that is gone is not made again by clearing it.
  cache.chunks.emplace("c", make_chunk("c", "d"));
  // The clear fails for want of a file, yet the cache refilled above is emptied again.
  EXPECT_FALSE(clear_database(dir / "gone.sqlite", cache));
  EXPECT_TRUE(cache.chunks.empty());
  EXPECT_FALSE(fs::exists(dir / "gone.sqlite"));
}

TEST(BlobCodec, SizesAndRoundTrip) {
  struct Case {
    std::size_t bytes;
    std::size_t values;
  };
  // The count is the byte length divided by 4, rounded down, and leftover bytes are ignored: 7
  // bytes give 1 value, and 1537 give 384, the same as 1536.
  for (auto c : {Case{0, 0}, Case{7, 1}, Case{1536, 384}, Case{1537, 384}}) {
    std::string blob(c.bytes, '\x01');
    EXPECT_EQ(decode_embedding_blob(blob).size(), c.values) << c.bytes << " bytes";
  }
  EXPECT_EQ(encode_embedding_blob({}), "");
  // The explicit length 4 is required, since the literal starts with a zero byte and would
  // otherwise be an empty string.
  EXPECT_EQ(encode_embedding_blob({1.0f}), std::string("\x00\x00\x80\x3f", 4));  // little-endian

  std::vector<float> values = {0.1f, -0.0f, std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  auto back = decode_embedding_blob(encode_embedding_blob(values));
  ASSERT_EQ(back.size(), values.size());
  // Values are compared as bytes because NaN is unequal to itself and -0.0 equals 0.0, so == could
  // not prove the round trip exact.
  EXPECT_EQ(std::memcmp(back.data(), values.data(), values.size() * 4), 0);
}

TEST(VectorChunkJson, KeysAndFloatForm) {
  VectorChunk chunk = make_chunk("c1", "d1", {0.1f, std::numeric_limits<float>::quiet_NaN(), 1.0f, -2.5e-8f});
  nlohmann::ordered_json j = chunk;
  // Floats are written in their shortest float form: widened to double first, 0.1f would print as
  // 0.10000000149011612. NaN has no JSON form and becomes null. Optional fields without a value
  // get no key at all.
  EXPECT_EQ(j.dump(),
            R"({"id":"c1","document_id":"d1","content":"content of c1","page_number":1,"chunk_index":0,)"
            R"("embedding":[0.1,null,1.0,-2.5e-08],"start_index":10,"end_index":20})");

  chunk.context_after = "after";
  chunk.formatted_segments = std::vector<chunking::TextSegment>{{"run", 12.0f, std::nullopt, true, std::nullopt}};
  chunk.file_path = "/x/a.pdf";
  j = chunk;
  std::vector<std::string> keys;
  for (auto& item : j.items()) keys.push_back(item.key());
  // The key order is part of the format. context_before is still unset and therefore missing,
  // while context_after takes its place before the later optional keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "document_id", "content", "page_number", "chunk_index", "embedding",
                                            "start_index", "end_index", "context_after", "formatted_segments",
                                            "file_path"}));
}

TEST(ChunkRows, RowReadingRules) {
  testing::TempDir dir;
  const fs::path db = dir / "rows.sqlite";
  // Without the constraints of a current store, so that any value can be stored.
  sql(db, "CREATE TABLE vector_chunks (id, document_id, content, page_number, chunk_index, embedding, start_index, "
          "end_index, context_before, context_after)");
  struct Case {
    const char* values;  // after id
    bool ok;
  };
  // Page numbers must be integers within 32 unsigned bits: 4294967295 passes, 4294967296 and -1 do
  // not. Offsets are lenient, with NULL and -5 both read as 0. The embedding must be a blob, the
  // context text or NULL, and the content valid UTF-8; the last row shows that a proper multi-byte
  // letter is accepted.
  const Case cases[] = {
      {"'d', 't', 1, 2, x'', NULL, -5, NULL, NULL", true},
      {"'d', 't', -1, 2, x'', 0, 0, NULL, NULL", false},
      {"'d', 't', 4294967296, 2, x'', 0, 0, NULL, NULL", false},
      {"'d', 't', 4294967295, 2, x'', 0, 0, NULL, NULL", true},
      {"'d', 't', 1, 2, 'text-not-blob', 0, 0, NULL, NULL", false},
      {"'d', 't', 1, 2, x'', 0, 0, 5, NULL", false},
      {"'d', 't', '1', 2, x'', 0, 0, NULL, NULL", false},
      {"'d', CAST(x'414243444546474849ff' AS TEXT), 1, 2, x'', 0, 0, NULL, NULL", false},  // not UTF-8
      {"'d', 'abcdefghijé', 1, 2, x'', 0, 0, NULL, NULL", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "c" + std::to_string(n++);
    // The table is emptied first, so the single step below reads exactly this case's row.
    sql(db, "DELETE FROM vector_chunks; INSERT INTO vector_chunks VALUES ('" + id + "', " + c.values + ")");
    auto conn = open_db(db);
    auto stmt = conn->prepare(kChunkSelectWithEmbedding);
    ASSERT_TRUE(*stmt->step());
    auto chunk = read_vector_chunk_row(*stmt, true);
    EXPECT_EQ(static_cast<bool>(chunk), c.ok) << c.values;
    if (chunk) {
      EXPECT_EQ(chunk->start_index, 0u);
      EXPECT_EQ(chunk->end_index, 0u);
      EXPECT_FALSE(chunk->context_before);
    }
  }
}

TEST(ChunkRows, InsertWritesRowsBumpsGenerationAndReplaces) {
  testing::TempDir dir;
  const fs::path db = dir / "ins.sqlite";
  ChunkCache cache;
  ASSERT_TRUE(insert_chunks(db, cache, {}, true));
  EXPECT_EQ(kv(db, kIndexGenerationKey), std::nullopt);  // an empty batch does not count as a write

  // The generation rises by one per batch, not per row: two chunks take it from absent to "1".
  ASSERT_TRUE(insert_chunks(db, cache, {make_chunk("a", "d"), make_chunk("b", "d")}, false));
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM vector_chunks"), 2);
  EXPECT_EQ(kv(db, kIndexGenerationKey), "1");

  auto replacement = make_chunk("a", "d2");
  replacement.content = "new";
  ASSERT_TRUE(insert_chunks(db, cache, {replacement}, false));
  // A chunk with a known id replaces the whole row, so both the content and the document id are
  // the new ones. The replacement counts as another write.
  EXPECT_EQ(query_text(db, "SELECT content || document_id FROM vector_chunks WHERE id = 'a'"), "newd2");
  EXPECT_EQ(kv(db, kIndexGenerationKey), "2");
}

TEST(ChunkRows, FailingInsertLeavesStoreAndCacheUntouched) {
  testing::TempDir dir;
  const fs::path db = dir / "fail.sqlite";
  ChunkCache cache;
  // Marked loaded so that the last check means something: an unloaded cache would stay empty even
  // after a successful insert.
  cache.loaded = true;
  auto bad = make_chunk("bad", "d");
  // SQLite integers are signed 64-bit, so the largest unsigned value does not fit.
  bad.start_index = std::numeric_limits<std::uint64_t>::max();  // cannot be stored
  // The bad chunk stands between two good ones. "ok" comes before the failure and must be rolled
  // back, and the generation must not move.
  auto st = insert_chunks(db, cache, {make_chunk("ok", "d"), bad, make_chunk("after", "d")}, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Failed to insert chunk: ", 0), 0u) << st.error();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM vector_chunks"), 0);
  EXPECT_EQ(kv(db, kIndexGenerationKey), std::nullopt);
  EXPECT_TRUE(cache.chunks.empty());
}

TEST(ChunkRows, PathlessLibraryUsesCacheOnly) {
  ChunkCache cache;
  // With no path and no memory write the chunks would have nowhere to go, so the call is refused
  // instead of dropping them.
  auto st = insert_chunks(std::nullopt, cache, {make_chunk("a", "d")}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "store_chunks: write_to_memory_index=false requires a SQLite db_path");
  ASSERT_TRUE(insert_chunks(std::nullopt, cache, {make_chunk("a", "d"), make_chunk("a", "e")}, true));
  ASSERT_EQ(cache.chunks.size(), 1u);
  EXPECT_EQ(cache.chunks.at("a").document_id, "e");  // the later copy wins
}

TEST(ChunkRows, MirrorsOnlyIntoALoadedCache) {
  testing::TempDir dir;
  const fs::path db = dir / "mirror.sqlite";
  ChunkCache cache;
  ASSERT_TRUE(insert_chunks(db, cache, {make_chunk("old", "d")}, false));
  // Never loaded: holding only the new chunk, the cache would hide "old" from every search.
  ASSERT_TRUE(insert_chunks(db, cache, {make_chunk("new", "d")}, true));
  EXPECT_TRUE(cache.chunks.empty());
  // Set by hand without reading the store, which is enough to switch mirroring on for the next
  // insert.
  cache.loaded = true;
  ASSERT_TRUE(insert_chunks(db, cache, {make_chunk("newer", "d")}, true));
  EXPECT_EQ(cache.chunks.count("newer"), 1u);
}

// The cache keeps the store's row order: rows in the order a load reads them, a chunk written
// again moved to the end (its row is), a removed document's chunks gone; the index follows it.
TEST(ChunkCacheOrder, FollowsTheRowsOfTheStore) {
  testing::TempDir dir;
  const fs::path db = dir / "vector_db_order.sqlite";
  ChunkCache scratch;
  // The ids are in neither alphabetical nor document order, so a cache that sorted its rows would
  // fail the check below.
  ASSERT_TRUE(insert_chunks(db, scratch, {make_chunk("z", "a"), make_chunk("m", "b"), make_chunk("a", "a")}, false));
  const LibraryHandle handle = new_library_handle(db);
  ASSERT_TRUE(load_from_db(handle, *handle.cache));
  auto& cache = *handle.cache;
  // Lists the ids in the order of the text index, to be compared with row_order after each change.
  auto index_order = [&] {
    std::vector<std::string> ids;
    for (const auto& e : cache.text_index.entries) ids.push_back(e.chunk->id);
    return ids;
  };
  EXPECT_EQ(cache.row_order, (std::vector<std::string>{"z", "m", "a"}));
  EXPECT_EQ(index_order(), cache.row_order);
  ASSERT_TRUE(insert_chunks(db, cache, {make_chunk("z", "a"), make_chunk("n", "b"), make_chunk("z", "a")}, true));
  // Starting from z, m, a: writing "z" gives m, a, z, then "n" gives m, a, z, n, and the second
  // "z" moves it to the end again, leaving m, a, n, z.
  EXPECT_EQ(cache.row_order, (std::vector<std::string>{"m", "a", "n", "z"}));
  // A second cache filled from the file shows that the order kept by mirroring equals the one a
  // fresh load would see.
  ChunkCache reloaded;
  ASSERT_TRUE(load_from_db(handle, reloaded));
  EXPECT_EQ(reloaded.row_order, cache.row_order);
  ASSERT_TRUE(remove_document_chunks_from_memory(handle, "a"));
  // Document "a" owns the chunks "z" and "a", so "m" and "n" of document "b" remain, in their
  // former order.
  EXPECT_EQ(cache.row_order, (std::vector<std::string>{"m", "n"}));
  EXPECT_EQ(index_order(), cache.row_order);
}

}  // namespace
}  // namespace papyrel::store
