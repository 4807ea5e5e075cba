#include "import/library/library_maintenance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "import/tasks/registry.h"
#include "store/import_lock.h"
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
  write_pdf(root_ / "other.pdf");  // the folder is there and holds files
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
  write_pdf(root_ / "other.pdf");
  add_document(store_, "gone", "gone.pdf");
  make_library("clean");
  auto all = prune_missing_library_pdfs_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(nlohmann::ordered_json(*all).dump(),
            R"({"total_removed":1,"libraries":[{"library_name":"lib","removed_document_ids":["gone"],"count":1}]})");
}

// A folder that cannot tell a PDF that is gone from one out of reach (the mount point of a drive
// that is not mounted looks empty) loses nothing, and the answer says why; one or a few missing
// PDFs of a folder that is there are still pruned.
TEST_F(Prune, ALibraryWhoseFolderIsOutOfReachKeepsItsDocuments) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;  // the PDFs a.pdf, b.pdf, c.pdf are stored
    std::vector<std::string> removed;
    const char* skipped;  // the start of the answer's line; none when nothing is skipped
  } cases[] = {
      {"folder emptied", [](const fs::path& root) { fs::remove_all(root); fs::create_directories(root); }, {},
       "Library folder "},
      {"folder gone", [](const fs::path& root) { fs::remove_all(root); }, {}, "Library folder "},
      {"every PDF gone, other files left",
       [](const fs::path& root) {
         for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) fs::remove(root / name);
         testing::write_text(root / "notes.txt", "x");
       },
       {}, "None of the library's 3 PDFs is on disk"},
      {"one PDF gone", [](const fs::path& root) { fs::remove(root / "b.pdf"); }, {"b"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(store_, "DELETE FROM document_metadata");
    fs::create_directories(root_);
    for (const char* id : {"a", "b", "c"}) {
      write_pdf(root_ / (std::string(id) + ".pdf"));
      add_document(store_, id, std::string(id) + ".pdf");
    }
    c.arrange(root_);
    auto result = prune_missing_pdf("lib");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->removed_document_ids, c.removed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_metadata"), static_cast<std::int64_t>(3 - c.removed.size()));
    if (c.skipped) {
      ASSERT_TRUE(result->skipped);
      EXPECT_EQ(result->skipped->rfind(c.skipped, 0), 0u) << *result->skipped;
      // The all-libraries run shows the library with its line.
      auto all = prune_missing_library_pdfs_all();
      ASSERT_TRUE(all) << all.error();
      EXPECT_EQ(all->total_removed, 0u);
      ASSERT_EQ(all->libraries.size(), 1u);
      EXPECT_EQ(nlohmann::ordered_json(all->libraries[0])["skipped"], *result->skipped);
    } else {
      EXPECT_FALSE(result->skipped);
    }
  }
}

// Only "no such file" under folders that are all there says that a PDF is gone. A lookup that
// fails otherwise (a link to a drive that is not mounted, a file where a folder should be, a loop
// of links, a folder that is missing or may not be searched) keeps the document, and the answer
// counts it with why; the app log names each one.
TEST_F(Prune, APdfTheLookupCannotReachKeepsItsDocument) {
  write_pdf(root_ / "here.pdf");
  add_document(store_, "here", "here.pdf");
  add_document(store_, "gone", "gone.pdf");
  struct Case {
    const char* id;
    const char* stored;
    std::function<void()> arrange;
    std::string reason;  // a part of the answer's line
  };
  const fs::path unmounted = tmp_.path() / "unmounted-drive" / "papers";
  std::vector<Case> cases = {
      {"link", "usb/x.pdf", [&] { fs::create_directory_symlink(unmounted, root_ / "usb"); },
       (root_ / "usb").string() + " is a link to " + unmounted.string() + ", which is not there"},
      {"file-link", "linked.pdf", [&] { fs::create_symlink(unmounted / "y.pdf", root_ / "linked.pdf"); },
       (root_ / "linked.pdf").string() + " is a link to "},
      {"notdir", "notdir/x.pdf", [&] { testing::write_text(root_ / "notdir", "a file"); },
       (root_ / "notdir").string() + " is not a folder"},
      {"loop", "loop1/x.pdf",
       [&] {
         fs::create_directory_symlink(root_ / "loop2", root_ / "loop1");
         fs::create_directory_symlink(root_ / "loop1", root_ / "loop2");
       },
       (root_ / "loop1").string() + ": Too many levels of symbolic links"},
      {"vanished", "vanished/x.pdf", [] {}, "folder " + (root_ / "vanished").string() + " is missing"},
  };
  // Permission bits do not stop root; the host's test runs that case as an unprivileged user.
  if (::geteuid() != 0)
    cases.push_back({"locked", "locked/x.pdf",
                     [&] {
                       write_pdf(root_ / "locked" / "x.pdf");
                       ::chmod((root_ / "locked").c_str(), 0);
                     },
                     "folder " + (root_ / "locked").string() + " cannot be searched: Permission denied"});
  for (const auto& c : cases) {
    c.arrange();
    add_document(store_, c.id, c.stored);
  }

  auto result = prune_missing_pdf("lib");
  if (::geteuid() != 0) ::chmod((root_ / "locked").c_str(), 0755);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->removed_document_ids, std::vector<std::string>{"gone"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_metadata"), static_cast<std::int64_t>(1 + cases.size()));
  ASSERT_TRUE(result->skipped);
  EXPECT_EQ(result->skipped->rfind(fmt::format("{} document(s) kept because their PDF could not be looked up: ",
                                               cases.size()),
                                   0),
            0u)
      << *result->skipped;
  const std::string log = testing::read_text(app_ / "logs" / "app.log");
  for (const auto& c : cases) {
    EXPECT_NE(result->skipped->find(c.reason), std::string::npos) << c.id << ": " << *result->skipped;
    EXPECT_NE(log.find(fmt::format("[prune_missing_pdf] kept library=lib document_id={} ", c.id)), std::string::npos)
        << c.id;
  }
  // The all-libraries run lists the library with its line.
  auto all = prune_missing_library_pdfs_all();
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->libraries.size(), 1u);
  EXPECT_EQ(all->libraries[0].skipped, result->skipped);
}

// A removal killed between its store commit and its info.json edit leaves an entry without a
// document; the next prune drops it and keeps every entry whose document is there, under whatever
// name it goes by (relative, the full path of a PDF outside the folder, a path through a link to
// the folder). While an import holds the library, the entries wait.
TEST_F(Prune, InfoJsonEntriesWithoutADocumentGo) {
  const fs::path outside = write_pdf(tmp_.path() / "elsewhere" / "o.pdf");
  write_pdf(root_ / "here.pdf");
  write_pdf(root_ / "linked.pdf");
  add_document(store_, "here", "here.pdf");
  add_document(store_, "linked", "linked.pdf");
  add_document(store_, "out", outside.string());
  fs::create_directory_symlink(root_, tmp_.path() / "alias");
  const std::string through_link = (tmp_.path() / "alias" / "linked.pdf").string();
  const fs::path info = data_dir("lib") / "info.json";
  testing::write_text(info, R"({"here.pdf": {"title": "Here", "abstract": null}, ")" + outside.string() +
                                R"(": {"title": "Out", "abstract": null, "x-kept": [1]}, ")" + through_link +
                                R"(": {"title": "Linked"}, "removed.pdf": {"title": "Gone"}})");
  {
    auto held = store::lock_store_for_import(store_, "lib", std::nullopt);
    ASSERT_TRUE(held) << held.error();
    ASSERT_TRUE(prune_missing_pdf("lib"));
    EXPECT_NE(testing::read_text(info).find("removed.pdf"), std::string::npos);
  }
  auto result = prune_missing_pdf("lib");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->count, 0u);
  const auto kept = nlohmann::json::parse(testing::read_text(info));
  EXPECT_EQ(kept.size(), 3u) << kept.dump();
  EXPECT_TRUE(kept.contains("here.pdf"));
  EXPECT_TRUE(kept.contains(through_link));
  ASSERT_TRUE(kept.contains(outside.string()));
  EXPECT_EQ(kept[outside.string()]["x-kept"], nlohmann::json::array({1}));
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
