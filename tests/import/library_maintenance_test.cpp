#include "import/library/library_maintenance.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "import/tasks/registry.h"
#include "support/library_fixture.h"

namespace papyrel::import {
namespace {

using testing::OneLibraryFixture;
namespace fs = std::filesystem;

using Prune = OneLibraryFixture;

TEST_F(Prune, RemovesDocumentsWhosePdfIsGone) {
  write_pdf(root_ / "here.pdf");
  add_document(store_, "here", "here.pdf");
  add_document(store_, "gone", "gone.pdf");
  fs::create_directories(root_ / "folder.pdf");
  add_document(store_, "folder", "folder.pdf");
  add_document(store_, "blank", " ");
  add_chunk(store_, "chunks-only", 1);

  auto result = prune_missing_pdf("lib");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(nlohmann::ordered_json(*result).dump().substr(0, 44), R"({"library_name":"lib","removed_document_ids")");
  std::vector<std::string> removed = result->removed_document_ids;
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"folder", "gone"}));
  EXPECT_EQ(result->count, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_metadata"), 2);
}

TEST_F(Prune, SkipsWhatMustNotBeTouched) {
  add_document(store_, "gone", "gone.pdf");
  EXPECT_EQ(prune_missing_pdf(" ").error(), "Library name cannot be empty");
  EXPECT_EQ(prune_missing_pdf("nolib")->count, 0u);

  ASSERT_TRUE(store::set_library_kv(store_, store::kFolderImportInProgressKey, "1"));
  EXPECT_EQ(prune_missing_pdf("lib")->count, 0u);
  ASSERT_TRUE(store::set_library_kv(store_, store::kFolderImportInProgressKey, "yes"));

  fs::rename(root_, tmp_.path() / "moved");
  EXPECT_EQ(prune_missing_pdf("lib")->count, 0u);
  fs::rename(tmp_.path() / "moved", root_);

  auto& registry = import::import_task_registry();
  ASSERT_TRUE(registry.create_task("prune-test-task", root_.string(), "p", std::string("lib"), false));
  EXPECT_EQ(prune_missing_pdf("lib")->count, 0u);
  registry.set_task_status("prune-test-task", ImportTaskStatus::of(ImportTaskState::Completed));
  registry.remove_task("prune-test-task");

  EXPECT_EQ(prune_missing_pdf("lib")->count, 1u);
}

TEST_F(Prune, AllLibraries) {
  auto none = prune_missing_library_pdfs_all();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(nlohmann::ordered_json(*none).dump(), R"({"total_removed":0,"libraries":[]})");
  add_document(store_, "gone", "gone.pdf");
  make_library("clean");
  auto all = prune_missing_library_pdfs_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(nlohmann::ordered_json(*all).dump(),
            R"({"total_removed":1,"libraries":[{"library_name":"lib","removed_document_ids":["gone"],"count":1}]})");
}

using StalledImports = OneLibraryFixture;

TEST_F(StalledImports, StalledImportsAreReportedOrTheirFlagCleared) {
  write_pdf(root_ / "waiting.pdf");
  ASSERT_TRUE(store::set_library_kv(store_, store::kFolderImportInProgressKey, "1"));
  const fs::path other_root = tmp_.path() / "other";
  fs::create_directories(other_root);
  auto other = make_library("other", other_root);
  ASSERT_TRUE(store::set_library_kv(other, store::kFolderImportInProgressKey, "1"));

  auto stalled = list_stalled_folder_imports();
  ASSERT_TRUE(stalled) << stalled.error();
  ASSERT_EQ(stalled->size(), 1u);
  EXPECT_EQ(nlohmann::ordered_json((*stalled)[0]).dump(), R"({"library_name":"lib","pending_count":1})");
  EXPECT_EQ(*store::get_library_kv(other, store::kFolderImportInProgressKey), std::nullopt);
}

TEST_F(StalledImports, StalledScanKeepsTheFlagOfARunningImport) {
  ASSERT_TRUE(store::set_library_kv(store_, store::kFolderImportInProgressKey, "1"));
  auto& registry = import::import_task_registry();
  ASSERT_TRUE(registry.create_task("stalled-test-task", root_.string(), "p", std::string("lib"), false));
  auto stalled = list_stalled_folder_imports();
  registry.set_task_status("stalled-test-task", ImportTaskStatus::of(ImportTaskState::Cancelled));
  registry.remove_task("stalled-test-task");
  ASSERT_TRUE(stalled);
  EXPECT_TRUE(stalled->empty());
  EXPECT_EQ(*store::get_library_kv(store_, store::kFolderImportInProgressKey), std::optional<std::string>("1"));
}

}  // namespace
}  // namespace papyrel::import
