// Library settings, document ids and the index generation.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "store/store_helpers.h"
#include "store/storage.h"

namespace papyrel::store {
namespace {

namespace fs = std::filesystem;
using test::kv;
using test::sql;

// Checks the key-value table of a store and the two counters kept in it, the next document suffix
// and the index generation. Each test starts from a new SQLite file with the schema applied, acts
// through the store functions and reads the saved values back with kv. Reserving an id weighs the
// saved counter against the suffixes of stored ids, so the tests plant rows and counter values
// first. The last test follows a store's identity through schema steps and re-creation.
class LibraryKv : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ensure_schema(db_)); }
  // The two lists go to separate tables, so a test can place an id in just one of them and show
  // that a suffix found there still counts.
  void add_ids(const std::vector<std::string>& metadata_ids, const std::vector<std::string>& chunk_ids = {}) {
    for (const auto& id : metadata_ids) {
      sql(db_, "INSERT INTO document_metadata (document_id, file_path) VALUES ('" + id + "', 'x.pdf')");
    }
    for (const auto& id : chunk_ids) {
      sql(db_, "INSERT INTO vector_chunks (id, document_id, content, page_number, chunk_index, embedding) VALUES ('c-" +
                   id + "', '" + id + "', 't', 0, 0, x'')");
    }
  }
  // Must stay above db_, whose initialiser uses it: members are initialised in declaration order.
  testing::TempDir dir_;
  fs::path db_ = dir_ / "vector_db_lib.sqlite";
};

TEST_F(LibraryKv, GetSetAndAbsentStore) {
  // The outer * unwraps the call's result; the nullopt inside it means the key is absent, which is
  // not an error.
  EXPECT_EQ(*get_library_kv(db_, "k"), std::nullopt);
  ASSERT_TRUE(set_library_kv(db_, "k", " v "));
  ASSERT_TRUE(set_library_kv(db_, "k", " w "));
  EXPECT_EQ(*get_library_kv(db_, "k"), " w ");  // stored exactly, replaced in place

  ASSERT_TRUE(set_library_root(db_, "/papers", "lib"));
  EXPECT_EQ(get_library_root(db_), "/papers");

  // Without a store path a read finds nothing and a write reports success, so callers need no
  // special case.
  EXPECT_EQ(*get_library_kv(std::nullopt, "k"), std::nullopt);
  EXPECT_TRUE(set_library_kv(std::nullopt, "k", "v"));
  EXPECT_EQ(get_library_root(std::nullopt), std::nullopt);
}

TEST_F(LibraryKv, CountOfMissingStoreCreatesNothing) {
  const fs::path missing = dir_ / "vector_db_missing.sqlite";
  EXPECT_EQ(*count_vector_chunks(missing), 0u);
  // SQLite normally creates a file it is asked to open, so this shows that counting leaves no
  // empty store behind.
  EXPECT_FALSE(fs::exists(missing));
  add_ids({}, {"d-1", "d-2"});
  EXPECT_EQ(*count_vector_chunks(db_), 2u);
}

TEST_F(LibraryKv, ReserveInANewStoreCountsFromZero) {
  EXPECT_EQ(*reserve_document_id(db_, "lib"), "lib-0");
  EXPECT_EQ(kv(db_, kNextDocumentSuffixKey), "1");
  EXPECT_EQ(*reserve_document_id(db_, "lib"), "lib-1");  // lib-0 was never stored, still consumed
}

TEST_F(LibraryKv, ReserveTakesTheLargerOfCounterAndIds) {
  add_ids({"lib-0", "lib-3", "lib-12", "libx-99", "lib-abc", "lib-"}, {"lib-12", "lib-20"});
  ASSERT_TRUE(set_library_kv(db_, kNextDocumentSuffixKey, "15"));
  // The highest suffix for "lib" is 20, present only in vector_chunks; 20 + 1 = 21 beats the
  // counter's 15. "libx-99" does not count, as its prefix differs.
  EXPECT_EQ(*reserve_document_id(db_, "lib"), "lib-21");
  EXPECT_EQ(kv(db_, kNextDocumentSuffixKey), "22");
  // Now the counter is ahead: 40 is greater than 21, so it is used as it stands and 41 is saved.
  ASSERT_TRUE(set_library_kv(db_, kNextDocumentSuffixKey, "40"));
  EXPECT_EQ(*reserve_document_id(db_, "lib"), "lib-40");
  EXPECT_EQ(kv(db_, kNextDocumentSuffixKey), "41");
}

TEST_F(LibraryKv, ReserveNumberRules) {
  struct Case {
    std::vector<std::string> ids;
    std::string prefix;
    std::string expected;
  };
  // Leading zeros and one plus sign still read as a number, so 007 and +7 both give 7 and the next
  // id is 8. A second hyphen, a trailing letter, a space or no digits disqualify the id.
  const Case cases[] = {
      {{"lib-007"}, "lib", "lib-8"},
      {{"lib-+7"}, "lib", "lib-8"},
      {{"lib--7", "lib-7a", "lib-", "lib- 7"}, "lib", "lib-0"},
      {{"a-b-5"}, "a", "a-0"},
      {{"a-b-5"}, "a-b", "a-b-6"},
      {{"lib-18446744073709551616"}, "lib", "lib-0"},  // does not fit in 64 bits
  };
  for (const auto& c : cases) {
    // The counter goes too: the first case leaves it at 9, which would outrank the ids of the
    // cases after it.
    sql(db_, "DELETE FROM document_metadata; DELETE FROM library_kv;");
    add_ids(c.ids);
    EXPECT_EQ(*reserve_document_id(db_, c.prefix), c.expected) << c.ids.front() << " / " << c.prefix;
  }
}

TEST_F(LibraryKv, ReserveKeepsCountingAcrossPrefixesAndIgnoresBadCounter) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(reserve_document_id(db_, "a"));
  // One counter serves both prefixes: ten reservations for "a" used 0 to 9, so "b" continues at
  // 10.
  EXPECT_EQ(*reserve_document_id(db_, "b"), "b-10");
  for (const char* bad : {"abc", "+", ""}) {
    ASSERT_TRUE(set_library_kv(db_, kNextDocumentSuffixKey, bad));
    // An unreadable counter is treated as missing, and with no stored ids numbering falls back to
    // 0.
    EXPECT_EQ(*reserve_document_id(db_, "z"), "z-0") << bad;
    EXPECT_EQ(kv(db_, kNextDocumentSuffixKey), "1");
  }
}

TEST_F(LibraryKv, ReserveExhausted) {
  // This suffix is 2^64 - 2. Its successor would still fit in 64 bits, but the counter value to
  // save after that would not, so the reservation is refused.
  add_ids({"lib-18446744073709551614"});
  auto id = reserve_document_id(db_, "lib");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "Document ID suffix exhausted");
  EXPECT_EQ(kv(db_, kNextDocumentSuffixKey), std::nullopt);  // rolled back

  sql(db_, "DELETE FROM document_metadata");
  // The same limit reached through the counter alone, with no rows left to scan and another
  // prefix.
  ASSERT_TRUE(set_library_kv(db_, kNextDocumentSuffixKey, "18446744073709551615"));
  id = reserve_document_id(db_, "other");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "Document ID suffix exhausted");
  EXPECT_EQ(kv(db_, kNextDocumentSuffixKey), "18446744073709551615");
}

TEST_F(LibraryKv, FolderImportFlag) {
  EXPECT_TRUE(set_folder_import_in_progress(db_, false));  // not set: fine
  ASSERT_TRUE(set_folder_import_in_progress(db_, true));
  EXPECT_EQ(kv(db_, kFolderImportInProgressKey), "1");
  ASSERT_TRUE(set_folder_import_in_progress(db_, false));
  // Clearing the flag removes the key instead of storing "0".
  EXPECT_EQ(kv(db_, kFolderImportInProgressKey), std::nullopt);
  EXPECT_TRUE(set_folder_import_in_progress(std::nullopt, false));
}

TEST_F(LibraryKv, IndexGenerationBump) {
  auto db = open_db(db_);
  EXPECT_EQ(*bump_index_generation(*db), 1u);
  EXPECT_EQ(*bump_index_generation(*db), 2u);
  ASSERT_TRUE(db->exec("UPDATE library_kv SET value = 'junk' WHERE key = 'index_generation'"));
  // A generation that is not a number counts as 0, so the bump gives 1.
  EXPECT_EQ(*bump_index_generation(*db), 1u);
  ASSERT_TRUE(db->exec("UPDATE library_kv SET value = '18446744073709551615' WHERE key = 'index_generation'"));
  auto exhausted = bump_index_generation(*db);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "candidate cache index generation exhausted");
  // The failed bump leaves the value in place; wrapping to 0 would repeat earlier generations.
  EXPECT_EQ(kv(db_, kIndexGenerationKey), "18446744073709551615");
}

// A store's identity: its own random id from creation on, kept by every later schema step; a
// store from before ids is known by its file until its next write gives it one; two stores made
// one after the other at the same path (a library deleted and made again) never share one.
TEST_F(LibraryKv, AStoreIsKnownByItsIdFromItsCreation) {
  auto identity = [](const fs::path& db) {
    auto conn = open_db_for_reading(db);
    EXPECT_TRUE(conn) << conn.error();
    auto read = read_store_identity(*conn, db);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::string();
  };
  const auto id = kv(db_, kLibraryIdKey);
  ASSERT_TRUE(id);
  EXPECT_EQ(identity(db_), "id:" + *id);
  ASSERT_TRUE(ensure_schema(db_));
  ASSERT_TRUE(reserve_document_id(db_, "lib"));
  EXPECT_EQ(kv(db_, kLibraryIdKey), id);

  // Made again at the same path, up to the same generation: another identity.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_.native() + suffix);
  ASSERT_TRUE(ensure_schema(db_));
  EXPECT_NE(kv(db_, kLibraryIdKey), id);
  EXPECT_NE(identity(db_), "id:" + *id);

  // A store written before ids: the file's identity, until its next schema step.
  const fs::path old = dir_ / "vector_db_old.sqlite";
  sql(old, "CREATE TABLE vector_chunks (id TEXT PRIMARY KEY, document_id TEXT NOT NULL, content TEXT NOT NULL, "
           "page_number INTEGER NOT NULL, chunk_index INTEGER NOT NULL, embedding BLOB NOT NULL);"
           "CREATE TABLE library_kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
           "INSERT INTO library_kv VALUES ('index_generation', '3');");
  const std::string by_file = identity(old);
  EXPECT_EQ(by_file.rfind("file:", 0), 0u) << by_file;
  // Asking twice gives the same answer, so reading the identity does not itself assign an id.
  EXPECT_EQ(identity(old), by_file);
  ASSERT_TRUE(ensure_schema(old));
  EXPECT_EQ(identity(old), "id:" + kv(old, kLibraryIdKey).value_or("?"));
  // The schema step adds an id but keeps the generation the store had already reached.
  EXPECT_EQ(kv(old, kIndexGenerationKey), "3");
}

}  // namespace
}  // namespace papyrel::store
