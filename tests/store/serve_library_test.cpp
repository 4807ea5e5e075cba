// The library life-cycle and default-library chunk commands through `papyrel serve`.
#include <algorithm>

#include <gtest/gtest.h>

#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "store/store_helpers.h"

namespace papyrel::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ServeSession;

// A JSON null iterates as an empty list, so it simply contains nothing.
bool contains(const nlohmann::ordered_json& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Follows one library from creation to deletion in a single session, with "keep" as the bystander
// that must survive. Later steps depend on the selection and files left by earlier ones.
TEST(ServeLibraries, CreateListSelectAndDelete) {
  testing::TempDir app;
  ServeSession serve(app.path());

  // A name of blanks only counts as empty.
  EXPECT_EQ(serve.call("create_paper_library", {{"libraryName", "  "}}).error, "Library name cannot be empty");
  for (const char* name : {"biology", "default", "keep"}) {
    auto created = serve.call("create_paper_library", {{"libraryName", name}});
    ASSERT_TRUE(created.ok) << created.error;
    EXPECT_TRUE(created.value.is_null());
  }
  EXPECT_TRUE(fs::exists(app / "vector_db_biology.sqlite"));
  auto listed = serve.call("list_paper_libraries");
  ASSERT_TRUE(listed.ok);
  EXPECT_TRUE(contains(listed.value, "biology") && contains(listed.value, "default"));
  EXPECT_TRUE(contains(serve.call("list_registered_paper_libraries").value, "keep"));

  auto selected = serve.call("set_selected_paper_libraries", {{"libraries", {"biology", "default"}}});
  ASSERT_TRUE(selected.ok) << selected.error;
  // The file is compared as text: two-space indent, the order given by the caller, and no newline
  // at the end.
  EXPECT_EQ(testing::read_text(app / "selected_libraries.json"), "[\n  \"biology\",\n  \"default\"\n]");
  // One unknown name refuses the whole selection. The read that follows still gives "biology" and
  // "default", so the valid half of the refused list was not applied.
  EXPECT_EQ(serve.call("set_selected_paper_libraries", {{"libraries", {"default", "nope"}}}).error,
            "Library 'nope' does not exist");
  EXPECT_EQ(serve.call("get_selected_paper_libraries").value, nlohmann::ordered_json({"biology", "default"}));
  // A library that exists but has no chunks reports no data.
  EXPECT_EQ(serve.call("has_library_data", {{"libraryName", "biology"}}).value, false);

  // A connection of another process keeps the store's -wal and -shm files in place.
  testing::write_text(app / "libraries" / "biology" / "info.json", "{}");
  testing::write_text(app / "libraries" / "keep" / "info.json", "{}");
  // SQLite removes the -wal and -shm files when the last connection closes, so this one must stay
  // open across the delete for their removal to be tested.
  auto holder = open_db(app / "vector_db_biology.sqlite");
  ASSERT_TRUE(holder->exec("INSERT INTO library_kv VALUES ('k', 'v')"));
  ASSERT_TRUE(fs::exists(app / "vector_db_biology.sqlite-wal"));

  auto deleted = serve.call("delete_paper_library", {{"libraryName", "biology"}});
  ASSERT_TRUE(deleted.ok) << deleted.error;
  // Comparing dumps makes the order of keys and paths count too. The side files are not listed in
  // the answer, although the loop below requires them to be gone.
  EXPECT_EQ(deleted.value.dump(), nlohmann::ordered_json({{"removed_from_manager", true},
                                                          {"deleted_paths",
                                                           {(app / "vector_db_biology.sqlite").string(),
                                                            (app / "libraries/biology").string()}}})
                                      .dump());
  for (const char* gone : {"vector_db_biology.sqlite", "vector_db_biology.sqlite-wal", "vector_db_biology.sqlite-shm",
                           "libraries/biology"}) {
    EXPECT_FALSE(fs::exists(app / gone)) << gone;
  }
  // Deleting a library also takes it out of the saved selection and leaves the other entry in
  // place.
  EXPECT_EQ(testing::read_text(app / "selected_libraries.json"), "[\n  \"default\"\n]");
  EXPECT_FALSE(contains(serve.call("list_paper_libraries").value, "biology"));
  // Asking about a deleted library answers false instead of failing.
  EXPECT_EQ(serve.call("has_library_data", {{"libraryName", "biology"}}).value, false);

  // "." names the folder of every library's data: refused, and nothing of "keep" is touched.
  auto dot = serve.call("delete_paper_library", {{"libraryName", "."}});
  EXPECT_FALSE(dot.ok);
  EXPECT_EQ(dot.error, "Invalid library name for path: .");
  EXPECT_TRUE(fs::exists(app / "libraries" / "keep" / "info.json"));
  EXPECT_EQ(serve.close_and_wait(), 0);
}

// Runs store, query and clear on the default library, checking both the command answers and the
// rows in the file.
TEST(ServeLibraries, DefaultLibraryChunks) {
  testing::TempDir app;
  ServeSession serve(app.path());
  ASSERT_TRUE(serve.call("create_paper_library", {{"libraryName", "default"}}).ok);
  EXPECT_EQ(serve.call("has_vector_db_data").value, false);

  json chunk = {{"id", "chunk-doc-1-5-2"}, {"content", "text"}, {"page_number", 5}, {"chunk_index", 2},
                {"start_index", 0},       {"end_index", 4}};
  // One chunk against zero embeddings is refused before the matching call below stores anything.
  EXPECT_EQ(serve.call("store_chunks", {{"chunks", {chunk}}, {"embeddings", json::array()}}).error,
            "Chunks and embeddings must have the same length");
  auto stored = serve.call("store_chunks", {{"chunks", {chunk}}, {"embeddings", {{0.1, 0.2}}}});
  ASSERT_TRUE(stored.ok) << stored.error;
  EXPECT_EQ(serve.call("has_vector_db_data").value, true);
  const fs::path db = app / "vector_db_default.sqlite";
  // The request carries no document id, so it comes from the chunk id: "chunk-doc-1-5-2" without
  // "chunk-" and without the page and index "-5-2" leaves "doc-1".
  EXPECT_EQ(test::query_text(db, "SELECT document_id FROM vector_chunks"), "doc-1");

  auto cleared = serve.call("clear_vector_db");
  ASSERT_TRUE(cleared.ok) << cleared.error;
  EXPECT_EQ(serve.call("has_vector_db_data").value, false);
  // The count succeeds with 0, so clearing removes the rows but keeps the table.
  EXPECT_EQ(test::query_int(db, "SELECT COUNT(*) FROM vector_chunks"), 0);
  EXPECT_EQ(serve.close_and_wait(), 0);
  // Looked up after the process has ended, when it can write nothing more.
  EXPECT_NE(serve.stderr_text().find("Vector database cleared"), std::string::npos);
}

// Storing chunks without a library "default" creates it and writes them: never a success that
// kept the chunks in a throwaway cache only.
TEST(ServeLibraries, StoreChunksWithoutDefaultLibraryCreatesIt) {
  testing::TempDir app;
  ServeSession serve(app.path());
  json chunk = {{"id", "chunk-doc-1-5-2"}, {"content", "kept text"}, {"page_number", 5}, {"chunk_index", 2},
                {"start_index", 0},       {"end_index", 9}};
  auto stored = serve.call("store_chunks", {{"chunks", {chunk}}, {"embeddings", {{0.1, 0.2}}}});
  ASSERT_TRUE(stored.ok) << stored.error;
  const fs::path db = app / "vector_db_default.sqlite";
  // Read straight from the file, since an answer from the server could come from its memory.
  EXPECT_EQ(test::query_text(db, "SELECT content FROM vector_chunks"), "kept text");
  EXPECT_EQ(serve.call("has_vector_db_data").value, true);
  // The library is also registered, not just present as a file.
  EXPECT_EQ(serve.call("list_registered_paper_libraries").value, nlohmann::ordered_json({"default"}));
  EXPECT_EQ(serve.close_and_wait(), 0);
  // The next start finds them.
  ServeSession again(app.path());
  // A new process shares no memory with the first, so this answer can only come from disk.
  EXPECT_EQ(again.call("has_vector_db_data").value, true);
  EXPECT_EQ(again.close_and_wait(), 0);
}

TEST(ServeLibraries, StaleFolderImportFlagIsClearedAtStartUp) {
  testing::TempDir app;
  const fs::path db = app / "vector_db_papers.sqlite";
  // No command has created "papers": setting the flag makes the store file, and the server must
  // find the library by that file.
  ASSERT_TRUE(set_folder_import_in_progress(db, true));
  ServeSession serve(app.path());
  auto listed = serve.call("list_registered_paper_libraries");
  ASSERT_TRUE(listed.ok);
  EXPECT_TRUE(contains(listed.value, "papers"));
  EXPECT_EQ(serve.close_and_wait(), 0);
  // The key is removed, not stored with a false value, so a reader sees it as never set.
  EXPECT_EQ(test::kv(db, kFolderImportInProgressKey), std::nullopt);
  EXPECT_NE(serve.stderr_text().find("[vector_db] cleared stale folder_import_in_progress for papers"),
            std::string::npos);
}

}  // namespace
}  // namespace papyrel::store
