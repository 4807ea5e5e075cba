// Atomic document storage and removal.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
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

// These tests store and delete documents through the store's functions, then query the SQLite file
// directly, so the rows themselves are checked and not just the return values. SetUp puts real
// PDFs on disk because storing resolves the path and fails for a missing file. args() builds one
// complete, valid request under the fixed id lib-1, and the tests change only the fields they are
// about. The fixture creates no store: the first store_document_atomic makes it, or ensure_schema
// where a test starts without a document.
class Documents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temp folder may be reached through a symlink. Stored paths are canonical and compared as
    // strings, so the root must be canonical too; "Papers" is appended afterwards because
    // canonical fails on a path that does not exist yet.
    root_ = fs::canonical(dir_.path()) / "Papers";
    testing::write_text(root_ / "sub" / "a.pdf", "%PDF");
    testing::write_text(dir_ / "Papers2" / "b.pdf", "%PDF");
    // Needed by the path "sub/../b.pdf" below: resolving it passes through this folder.
    fs::create_directories(dir_ / "Papers2" / "sub");
  }
  StoreDocumentArgs args(std::vector<VectorChunk> chunks, std::string full_text = "full") {
    StoreDocumentArgs a;
    a.db_path = db_;
    a.library_root = root_.string();
    a.document_id = "lib-1";
    a.file_path = (root_ / "sub" / "a.pdf").string();
    a.title = "Title";
    a.total_pages = 3;
    a.identity = {"ab12", 100, 200};
    a.chunks = std::move(chunks);
    a.full_text = std::move(full_text);
    return a;
  }
  testing::TempDir dir_;
  fs::path root_;
  // Initialized from dir_, so it must stay declared after it.
  fs::path db_ = dir_ / "vector_db_lib.sqlite";
};

TEST_F(Documents, StoreReplacesTheEarlierVersion) {
  ASSERT_TRUE(store_document_atomic(args({make_chunk("c1", "x"), make_chunk("c2", "x")}, "first")));
  auto second = args({make_chunk("c3", "other")}, "second");
  second.title = "New";
  second.total_pages = 9;
  second.identity = {"ff", 1, 2};
  ASSERT_TRUE(store_document_atomic(second));

  // The chunk was made with document "other" but is stored under lib-1: the id of the request wins
  // over the chunk's own.
  EXPECT_EQ(query_text(db_, "SELECT group_concat(id || ':' || document_id) FROM vector_chunks"), "c3:lib-1");
  EXPECT_EQ(query_text(db_, "SELECT full_text FROM document_full_text"), "second");
  EXPECT_EQ(query_text(db_, "SELECT file_path || '|' || title || '|' || total_pages || '|' || file_fingerprint || '|' "
                            "|| file_size || '|' || file_mtime_ms FROM document_metadata"),
            "sub/a.pdf|New|9|ff|1|2");
  EXPECT_EQ(kv(db_, kLibraryRootKey), root_.string());
  // One step for each successful store.
  EXPECT_EQ(kv(db_, kIndexGenerationKey), "2");
}

TEST_F(Documents, FailingChunkInsertKeepsTheEarlierVersionWhole) {
  ASSERT_TRUE(store_document_atomic(args({make_chunk("c1", "x")}, "first")));
  // The second c9 collides with the first, so the store fails part-way through its writes and has
  // to roll back.
  auto duplicate = args({make_chunk("c9", "x"), make_chunk("c9", "x")}, "second");
  auto st = store_document_atomic(duplicate);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "atomic document insert chunk: UNIQUE constraint failed: vector_chunks.id");
  EXPECT_EQ(query_text(db_, "SELECT group_concat(id) FROM vector_chunks"), "c1");
  EXPECT_EQ(query_text(db_, "SELECT full_text FROM document_full_text"), "first");
  EXPECT_EQ(kv(db_, kIndexGenerationKey), "1");
}

TEST_F(Documents, EmptyChunksNullsAndClampedSizes) {
  auto a = args({});
  a.title.reset();
  a.total_pages.reset();
  // SQLite integers are signed 64-bit, so this value cannot be stored as it is; it is capped at
  // INT64_MAX, where a plain cast would give -1.
  a.identity.file_size = UINT64_MAX;
  ASSERT_TRUE(store_document_atomic(a));
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM vector_chunks"), 0);
  EXPECT_EQ(query_int(db_, "SELECT file_size FROM document_metadata"), INT64_MAX);
  auto meta = get_document_metadata(db_, "lib-1");
  // Two checks: the read succeeded, and it found a row.
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->file_path, (root_ / "sub/a.pdf").string());
  EXPECT_FALSE((*meta)->title);
  EXPECT_FALSE((*meta)->total_pages);
}

// A PDF outside the library's folder (another folder imported into the library) keeps its full
// path: it resolves unchanged, and the recorded root stays. Papers2 shares the root's name as a
// prefix, not as a folder. A file that is not there writes nothing.
TEST_F(Documents, FileOutsideTheRootKeepsItsFullPath) {
  auto a = args({make_chunk("c1", "x")});
  a.file_path = (dir_ / "Papers2" / "sub" / ".." / "b.pdf").string();
  ASSERT_TRUE(store_document_atomic(a));
  const std::string outside = (fs::canonical(dir_.path()) / "Papers2" / "b.pdf").string();
  EXPECT_EQ(query_text(db_, "SELECT file_path FROM document_metadata"), outside);
  EXPECT_EQ(kv(db_, kLibraryRootKey), root_.string());
  auto meta = get_document_metadata(db_, "lib-1");
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->file_path, outside);

  auto gone = args({make_chunk("c2", "x")});
  gone.document_id = "lib-2";
  gone.file_path = (dir_ / "Papers2" / "gone.pdf").string();
  auto st = store_document_atomic(gone);
  ASSERT_FALSE(st);
  // Only the start is compared, since the rest is the system's own error text.
  EXPECT_EQ(st.error().rfind(fmt::format("canonicalize file {}: ", gone.file_path), 0), 0u) << st.error();
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM vector_chunks"), 1);
}

TEST_F(Documents, DeleteRules) {
  ASSERT_TRUE(ensure_schema(db_));
  auto missing = delete_indexed_document(db_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Document not found in this library");
  // A refused delete does not even create the generation key.
  EXPECT_EQ(kv(db_, kIndexGenerationKey), std::nullopt);

  // Chunk rows without metadata: removed, no path.
  sql(db_, "INSERT INTO vector_chunks (id, document_id, content, page_number, chunk_index, embedding) "
           "VALUES ('c', 'orphan', 't', 0, 0, x'')");
  auto orphan = delete_indexed_document(db_, "orphan");
  ASSERT_TRUE(orphan) << orphan.error();
  EXPECT_EQ(*orphan, std::nullopt);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM vector_chunks"), 0);

  // Metadata without chunks and without a library root: the stored path as it is.
  sql(db_, "INSERT INTO document_metadata (document_id, file_path) VALUES ('m', 'sub/a.pdf')");
  // This has to run before the store below, which records a library root; from then on "sub/a.pdf"
  // would come back as a full path.
  auto meta_only = delete_indexed_document(db_, "m");
  ASSERT_TRUE(meta_only);
  EXPECT_EQ(*meta_only, "sub/a.pdf");

  ASSERT_TRUE(store_document_atomic(args({make_chunk("c1", "x")})));
  auto stored = delete_indexed_document(db_, "lib-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (root_ / "sub/a.pdf").string());
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM document_full_text"), 0);
}

TEST_F(Documents, ReadsOfAbsentRows) {
  ASSERT_TRUE(ensure_schema(db_));
  EXPECT_EQ(*get_document_full_text(db_, "x"), std::nullopt);
  EXPECT_EQ(*get_document_metadata(db_, "x"), std::nullopt);
  // Without a store path the read succeeds and finds nothing, instead of failing.
  EXPECT_EQ(*get_document_full_text(std::nullopt, "x"), std::nullopt);
}

}  // namespace
}  // namespace papyrel::store
