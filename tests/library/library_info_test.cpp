/*
 * Checks how a library's store turns into what is shown of it: a document count, a folder and the
 * full paths of its documents. Two tables pin the rules for path texts, without touching the disk.
 * The fixture tests then put rows into a store in a temporary app folder and read them back, often
 * changing the store or the disk between two reads, so the later expectations depend on the
 * earlier steps. Setting the folder comes last, with its refusals ahead of the one accepted path.
 */
#include "library/library_info.h"

#include <gtest/gtest.h>

#include "library/common.h"
#include "library/path_terms.h"
#include "support/library_fixture.h"

namespace papyrel::library {
namespace {

using testing::LibraryFixture;
namespace fs = std::filesystem;

// Linux paths: only trailing separators go; a backslash is part of a name, letter case counts,
// and "/private" is a folder like any other.
TEST(PathMatchKeys, Table) {
  struct Case {
    const char* path;
    std::vector<std::string> keys;
  };
  // Each path here yields exactly one key. Stripping stops at the root, so "///" becomes "/" and
  // not an empty text, while an empty path gives one empty key rather than no keys.
  for (const auto& c : std::vector<Case>{{"/docs/Paper.PDF/", {"/docs/Paper.PDF"}},
                                         {"/docs/a\\b.pdf", {"/docs/a\\b.pdf"}},
                                         {"/private/var/x/", {"/private/var/x"}},
                                         {"", {""}},
                                         {"///", {"/"}},
                                         {"/Über/Straße", {"/Über/Straße"}}})
    EXPECT_EQ(path_match_keys(c.path), c.keys) << c.path;
}

TEST(FileParentFolder, Table) {
  EXPECT_EQ(file_parent_folder("C:\\Papers\\a.pdf"), "C:\\Papers");
  // A "/" wins over a backslash even when the backslash comes later: the cut falls before
  // "/sub\a.pdf", not before "\a.pdf".
  EXPECT_EQ(file_parent_folder("C:\\Papers/sub\\a.pdf"), "C:\\Papers");
  EXPECT_EQ(file_parent_folder("/home/u/a.pdf"), "/home/u");
  EXPECT_EQ(file_parent_folder("a.pdf"), std::nullopt);
  // With nothing before the separator there is no parent, so the root is not reported as a folder.
  EXPECT_EQ(file_parent_folder("/a.pdf"), std::nullopt);
}

class StoreAccess : public LibraryFixture {};

TEST_F(StoreAccess, MissingStoreIsNoneAndCreatesNothing) {
  auto store = open_library_vector_db("nolib");
  // The answer has two levels: the outer result says whether the lookup failed, the inner value
  // whether there is a store. A missing store is no error.
  ASSERT_TRUE(store);
  EXPECT_FALSE(*store);
  EXPECT_FALSE(fs::exists(store_of("nolib")));
  auto info = compute_library_info("nolib");
  ASSERT_TRUE(info);
  EXPECT_EQ(nlohmann::ordered_json(*info).dump(), R"({"doc_count":0,"folder_path":null})");
  EXPECT_TRUE(list_indexed_file_paths("nolib")->empty());
  // Only the exact name "default" falls back to the older store and is created on open.
  ASSERT_TRUE(store::ensure_schema(app() / "vector_db.sqlite"));
  EXPECT_FALSE(*open_library_vector_db("Default"));
}

TEST_F(StoreAccess, DefaultUsesTheLegacyStoreWhenItIsTheOnlyOne) {
  ASSERT_TRUE(store::ensure_schema(app() / "vector_db.sqlite"));
  auto store = open_library_vector_db("default");
  ASSERT_TRUE(store && *store) << (store ? "" : store.error());
  // The older file itself is opened, under its own name.
  EXPECT_EQ((*store)->path, app() / "vector_db.sqlite");
}

// A relative path is joined to the root, an absolute one outside the root is kept as it is, and a
// blank one is dropped, so three rows give two paths. They are sorted first because the test does
// not rely on the order of the list.
TEST_F(StoreAccess, IndexedPathsAreResolvedAgainstTheRoot) {
  const fs::path root = tmp_.path() / "papers";
  auto store = make_library("lib", root);
  add_document(store, "a", "sub/a.pdf");
  add_document(store, "b", "/elsewhere/b.pdf");
  add_document(store, "c", "  ");
  auto paths = list_indexed_file_paths("lib");
  ASSERT_TRUE(paths);
  std::sort(paths->begin(), paths->end());
  EXPECT_EQ(*paths, (std::vector<std::string>{"/elsewhere/b.pdf", (root / "sub/a.pdf").string()}));
}

class LibraryInfoTest : public LibraryFixture {};

TEST_F(LibraryInfoTest, CountsAndFolder) {
  const fs::path root = tmp_.path() / "papers";
  fs::create_directories(root);
  auto store = make_library("lib", root);
  add_document(store, "a", "a.pdf");
  add_document(store, "b", "b.pdf");
  add_document(store, "blank", " ");
  auto info = compute_library_info("lib");
  ASSERT_TRUE(info) << info.error();
  // Three rows are stored, but the one with a blank path does not count as a document.
  EXPECT_EQ(info->doc_count, 2u);
  EXPECT_EQ(info->folder_path, root.string());

  fs::remove_all(root);  // the folder is gone: still reported, with no documents
  info = compute_library_info("lib");
  EXPECT_EQ(info->doc_count, 0u);
  EXPECT_EQ(info->folder_path, root.string());

  store::mark_library_deleted("lib");
  // A library marked as deleted answers just like one that has no store.
  EXPECT_EQ(nlohmann::ordered_json(*compute_library_info("lib")).dump(), R"({"doc_count":0,"folder_path":null})");
}

TEST_F(LibraryInfoTest, ChunkOnlyStoresAndFolderFromTheFirstPath) {
  auto store = make_library("lib");
  add_chunk(store, "d1", 1);
  add_chunk(store, "d1", 2);
  add_chunk(store, "d2", 1);
  auto info = compute_library_info("lib");
  // With no document rows, the distinct document ids of the chunks are counted: d1, d1 and d2 make
  // 2.
  EXPECT_EQ(info->doc_count, 2u);
  EXPECT_EQ(info->folder_path, std::nullopt);

  const fs::path folder = tmp_.path() / "old";
  fs::create_directories(folder);
  add_document(store, "d1", (folder / "x.pdf").string());
  info = compute_library_info("lib");
  // One document row is enough to switch the count to document rows: d2, known only from its
  // chunk, no longer counts. With no root set, the folder is now the parent of the stored path.
  EXPECT_EQ(info->doc_count, 1u);
  EXPECT_EQ(info->folder_path, folder.string());
}

TEST_F(LibraryInfoTest, SetFolderPath) {
  make_library("lib");
  const fs::path folder = tmp_.path() / "papers";
  fs::create_directories(folder);
  write_pdf(folder / "file.pdf");
  EXPECT_EQ(apply_library_folder_path(" ", folder.string()).error(), "Library name cannot be empty");
  EXPECT_EQ(apply_library_folder_path("lib", (folder / "file.pdf").string()).error(), "Path is not a directory");
  EXPECT_EQ(apply_library_folder_path("lib", (folder / "none").string()).error(),
            "Folder not accessible: No such file or directory");
  // The folder is a valid one here, so the missing store is the only reason left to refuse.
  EXPECT_EQ(apply_library_folder_path("nolib", folder.string()).error(), "Library database not found");
  // The path ends in "/." and is stored in canonical form, without the dot.
  ASSERT_TRUE(apply_library_folder_path("lib", (folder / "." ).string()));
  EXPECT_EQ(store::get_library_root(store_of("lib")), fs::canonical(folder).string());
}

}  // namespace
}  // namespace papyrel::library
