// The files of a library are written whole or not at all: a write that fails (a full disk, here a
// limit on the size of the files this process writes) leaves each file as it was. A change of the
// library's root touches its store and its files as one change, at whatever moment it is cut short.
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "library/common.h"
#include "library/import_logs.h"
#include "library/library_info.h"
#include "library/ui_files.h"
#include "metadata/info_json.h"
#include "store/library_manager.h"
#include "support/file_size_limit.h"
#include "support/library_fixture.h"

namespace papyrel::library {
namespace {

namespace fs = std::filesystem;
using testing::OneLibraryFixture;
using testing::ScopedFileSizeLimit;

class LibraryFiles : public OneLibraryFixture {
 protected:
  std::optional<std::string> root() const { return root_.string(); }
  // The names of the temporary files left in a folder.
  static std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(LibraryFiles, AFailedWriteKeepsEachFileAsItWas) {
  const std::string big(4000, 'x');
  auto entry = [](std::string term) { return HistoryKeywordEntry{std::move(term), {"s"}, {}, {}, {}}; };
  auto summary = [](std::string abstract) {
    metadata::DocumentSummary s;
    s.title = "T";
    s.abstract = std::move(abstract);
    return s;
  };
  const fs::path pdf = write_pdf(root_ / "a.pdf");
  const fs::path other = write_pdf(root_ / "b.pdf");
  const fs::path dir = data_dir("lib");
  struct Case {
    fs::path file;
    std::function<Status()> first;   // writes the file as it stands before the failure
    std::function<Status()> larger;  // a write the limit stops
  } cases[] = {
      {dir / "domain_labels.json", [&] { return set_domain_labels("lib", {"a"}, 1, std::nullopt, std::nullopt); },
       [&] { return set_domain_labels("lib", {big}, 2, std::nullopt, std::nullopt); }},
      {dir / "history_keywords.json", [&] { return set_history_keywords("lib", {{"k", entry("t")}}); },
       [&] { return set_history_keywords("lib", {{"k", entry(big)}}); }},
      {dir / "history_keywords.json", [&] { return set_history_keywords("lib", {{"k", entry("t")}}); },
       [&] { return append_history_keywords("lib", {{"k2", entry(big)}}); }},
      {dir / "failed_import_pdfs.json", [&] { return record_failed_import_pdfs("lib", pdf.string(), "e", root()); },
       [&] { return record_failed_import_pdfs("lib", other.string(), big, root()); }},
      {dir / "duplicate_import_pdfs.json",
       [&] { return record_duplicate_import_pdfs("lib", pdf.string(), other.string(), "f", root()); },
       [&] { return record_duplicate_import_pdfs("lib", other.string(), pdf.string(), big, root()); }},
      {dir / "info.json", [&] { return metadata::write_library_info_json("lib", "a.pdf", summary("x")).map([](auto&&) {}); },
       [&] { return metadata::write_library_info_json("lib", "b.pdf", summary(big)).map([](auto&&) {}); }},
      {app() / "selected_libraries.json", [&] { return store::save_selected_libraries({"lib"}); },
       [&] { return store::save_selected_libraries(std::vector<std::string>(400, "lib")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    ASSERT_TRUE(c.first());
    const std::string before = testing::read_text(c.file);
    Status failed;
    {
      ScopedFileSizeLimit limit(before.size() + 16);
      failed = c.larger();
    }
    EXPECT_FALSE(failed);
    EXPECT_EQ(testing::read_text(c.file), before);
    EXPECT_TRUE(temp_files(c.file.parent_path()).empty());
  }
}

// What a library shows of its root: the root, each document's stored path, the names of info.json
// and the paths of the failed log.
struct Shown {
  std::optional<std::string> root;
  std::map<std::string, std::string> rows;
  std::vector<std::string> info_names;
  std::vector<std::string> failed_paths;
  bool operator==(const Shown&) const = default;
};

TEST_F(LibraryFiles, ARootChangeIsOneChange) {
  const fs::path sub = root_ / "sub";
  for (const char* id : {"a", "b", "c"}) write_pdf(sub / (std::string(id) + ".pdf"));
  add_document(store_, "a", "sub/a.pdf");
  add_document(store_, "b", "sub/b.pdf");
  metadata::DocumentSummary summary;
  summary.title = "A";
  summary.abstract = std::string(200000, 'w');  // a file the limit below stops, where the store's write is not
  ASSERT_TRUE(metadata::write_library_info_json("lib", "sub/a.pdf", summary));
  summary.abstract.reset();
  ASSERT_TRUE(metadata::write_library_info_json("lib", "sub/b.pdf", summary));
  ASSERT_TRUE(record_failed_import_pdfs("lib", (sub / "c.pdf").string(), "e", root()));

  auto shown = [&] {
    Shown s;
    s.root = store::get_library_root(store_);
    auto db = store::open_db(store_);
    auto stmt = db->prepare("SELECT document_id, file_path FROM document_metadata");
    while (*stmt->step()) s.rows[std::string(stmt->column_text(0))] = std::string(stmt->column_text(1));
    auto info = metadata::read_library_info_json("lib");
    EXPECT_TRUE(info) << info.error();
    if (info)
      for (const auto& [name, entry] : *info) s.info_names.push_back(name);
    auto failed = read_failed_import_log(data_dir("lib") / "failed_import_pdfs.json");
    EXPECT_TRUE(failed) << failed.error();
    if (failed)
      for (const auto& e : failed->entries) s.failed_paths.push_back(e.path);
    return s;
  };
  const Shown old_state{root_.string(), {{"a", "sub/a.pdf"}, {"b", "sub/b.pdf"}}, {"sub/a.pdf", "sub/b.pdf"}, {"sub/c.pdf"}};
  const Shown new_state{fs::canonical(sub).string(), {{"a", "a.pdf"}, {"b", "b.pdf"}}, {"a.pdf", "b.pdf"}, {"c.pdf"}};
  ASSERT_EQ(shown(), old_state);

  // info.json cannot be written: nothing of the change is done.
  {
    Status failed;
    {
      ScopedFileSizeLimit limit(100000);
      failed = apply_library_folder_path("lib", sub.string());
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("set library_root: Write info.json: ", 0), 0u) << failed.error();
    EXPECT_EQ(shown(), old_state);
    EXPECT_TRUE(temp_files(data_dir("lib")).empty());
  }
  ASSERT_TRUE(apply_library_folder_path("lib", sub.string()));
  EXPECT_EQ(shown(), new_state);

  // Cut short after the store's commit (a crash): the store holds the old root again, its rows and
  // the journal of the names, while the files still show the new names. The next open of the
  // library, a read included, finishes the change.
  LibraryFixture::exec(store_, "UPDATE document_metadata SET file_path = 'sub/' || file_path");
  ASSERT_TRUE(store::set_library_kv(store_, store::kLibraryRootKey, root_.string()));
  ASSERT_TRUE(store::set_library_kv(
      store_, store::kLibraryFilesRebaseKey,
      R"({"info.json":{"a.pdf":"sub/a.pdf","b.pdf":"sub/b.pdf"},"failed_import":{"c.pdf":"sub/c.pdf"}})"));
  auto info = compute_library_info("lib");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->doc_count, 2u);
  EXPECT_EQ(shown(), old_state);
  EXPECT_EQ(*store::get_library_kv(store_, store::kLibraryFilesRebaseKey), std::nullopt);
  // Finishing again changes nothing.
  ASSERT_TRUE(store::finish_library_root_change(store_, "lib"));
  EXPECT_EQ(shown(), old_state);
}

}  // namespace
}  // namespace papyrel::library
