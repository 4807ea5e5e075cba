// File names as Linux has them, through the real host: a backslash is a character, names that
// differ only in letter case are two files, a name that is not UTF-8 is opened by its bytes and
// shown with U+FFFD, a newline is a character too. One table through import, pending, prune and
// search.
#include <chrono>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "import_fixtures.h"
#include "import_test_support.h"
#include "support/serve_session.h"
#include "utils/text.h"

namespace papyrel::import {

using namespace papyrel::testing;
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct NamedFile {
  const char* label;
  std::string name;  // the path below the folder, as bytes
  std::string word;  // a word only this paper holds; empty for a file that is no PDF
};

const std::vector<NamedFile>& name_table() {
  static const std::vector<NamedFile> table = {
      {"backslash", "a\\b.pdf", "zebrafish"},
      {"folder a holding b.pdf: the backslash name's look-alike", "a/b.pdf", "capybara"},
      {"lower case of a case pair", "paper.pdf", "gannet"},
      {"upper case of a case pair", "Paper.pdf", "heron"},
      {"not UTF-8", "caf\xe9.pdf", "ocelot"},
      {"newline", "line\nbreak.pdf", "pangolin"},
      {"not UTF-8 and no PDF", "bad\xe8.pdf", ""},
  };
  return table;
}

class FileNames : public ServedImportTest {
 protected:
  void write_table() {
    for (const auto& f : name_table()) {
      if (f.word.empty())
        write_file(folder_ / f.name, "this is not a PDF at all\n");
      else
        write_file(folder_ / f.name, make_text_pdf({paper_page("Study of the " + f.word + " in its habitat")}));
    }
  }
  // What an answer or JSON file shows for a path of the folder.
  std::string shown(const std::string& relative) const { return utils::to_valid_utf8((folder_ / relative).native()); }

  std::set<std::string> listed_paths(ServeSession& s) {
    auto listing = s.call("get_library_documents", {{"libraryName", "names"}});
    EXPECT_TRUE(listing.ok) << listing.error;
    std::set<std::string> out;
    for (const auto& doc : listing.value) out.insert(doc["file_path"].get<std::string>());
    return out;
  }
};

TEST_F(FileNames, EachNameIsItsOwnFileThroughImportPendingPruneAndSearch) {
  write_table();
  ServeSession s(app_);
  const json args = {{"directoryPath", folder_.string()}, {"documentIdPrefix", "n"}, {"libraryName", "names"}};
  auto imported = s.call("import_pdf_directory_complete", args, std::chrono::seconds(400));
  ASSERT_TRUE(imported.ok) << imported.error;

  // Import: every PDF is stored under its own path; the file that is no PDF is recorded failed
  // under its shown name, with the reason.
  std::set<std::string> stored;
  for (const auto& doc : imported.value) stored.insert(doc["file_path"].get<std::string>());
  const std::set<std::string> expected = {shown("a\\b.pdf"),  shown("a/b.pdf"),         shown("paper.pdf"),
                                          shown("Paper.pdf"), shown("caf\xe9.pdf"),      shown("line\nbreak.pdf")};
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(shown("caf\xe9.pdf"), (folder_ / "caf\xef\xbf\xbd.pdf").string());
  EXPECT_EQ(listed_paths(s), expected);
  auto failed = s.call("get_library_failed_import_pdfs", {{"libraryName", "names"}});
  ASSERT_TRUE(failed.ok) << failed.error;
  ASSERT_EQ(failed.value.size(), 1u) << failed.value.dump();
  EXPECT_EQ(failed.value[0]["basename"], "bad\xef\xbf\xbd.pdf");
  EXPECT_EQ(failed.value[0]["last_error"], "File does not start with %PDF-");
  auto info = read_json(app_ / "libraries" / "names" / "info.json");
  std::set<std::string> keys;
  for (const auto& [key, _] : info.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"a\\b.pdf", "a/b.pdf", "paper.pdf", "Paper.pdf", "caf\xef\xbf\xbd.pdf",
                                         "line\nbreak.pdf"}));

  // Pending: nothing waits, the failed file included; a second import stores nothing.
  auto stats = s.call("get_library_pending_pdf_stats", {{"libraryName", "names"}});
  ASSERT_TRUE(stats.ok) << stats.error;
  EXPECT_EQ(stats.value["pending_count"], 0) << stats.value.dump();
  EXPECT_EQ(stats.value["folder_pdf_count"], 7);
  auto again = s.call("import_pdf_directory_complete", args, std::chrono::seconds(400));
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value, json::array());

  // Search: each paper's own word finds its own file.
  for (const auto& f : name_table()) {
    if (f.word.empty()) continue;
    SCOPED_TRACE(f.label);
    auto hits = s.call("keyword_search", {{"query", f.word}, {"libraryNames", {"names"}}});
    ASSERT_TRUE(hits.ok) << hits.error;
    ASSERT_FALSE(hits.value.empty());
    for (const auto& hit : hits.value) EXPECT_EQ(hit["file_path"], shown(f.name));
  }

  // Prune: all files are there, nothing goes.
  auto pruned = s.call("prune_missing_library_pdfs", {{"libraryName", "names"}});
  ASSERT_TRUE(pruned.ok) << pruned.error;
  EXPECT_EQ(pruned.value["count"], 0) << pruned.value.dump();

  // One of each pair leaves the folder: only its own document is pruned, and the twin that stays
  // is not pending.
  fs::remove(folder_ / "Paper.pdf");
  fs::remove(folder_ / "a" / "b.pdf");
  fs::remove(folder_ / "caf\xe9.pdf");
  pruned = s.call("prune_missing_library_pdfs", {{"libraryName", "names"}});
  ASSERT_TRUE(pruned.ok) << pruned.error;
  EXPECT_EQ(pruned.value["count"], 3) << pruned.value.dump();
  EXPECT_EQ(listed_paths(s), (std::set<std::string>{shown("a\\b.pdf"), shown("paper.pdf"), shown("line\nbreak.pdf")}));
  stats = s.call("get_library_pending_pdf_stats", {{"libraryName", "names"}});
  ASSERT_TRUE(stats.ok) << stats.error;
  EXPECT_EQ(stats.value["pending_count"], 0) << stats.value.dump();

  // A name that is not UTF-8 comes back: it is pending under its shown name, and imported again.
  write_file(folder_ / "caf\xe9.pdf", make_text_pdf({paper_page("Study of the ocelot in its habitat")}));
  auto pending = s.call("list_pending_pdf_paths_for_library", {{"libraryName", "names"}});
  ASSERT_TRUE(pending.ok) << pending.error;
  EXPECT_EQ(pending.value, json::array({shown("caf\xe9.pdf")}));
  auto back = s.call("import_pdf_directory_complete", args, std::chrono::seconds(400));
  ASSERT_TRUE(back.ok) << back.error;
  ASSERT_EQ(back.value.size(), 1u);
  EXPECT_EQ(back.value[0]["file_path"], shown("caf\xe9.pdf"));
  EXPECT_EQ(s.close_and_wait(), 0);
}

// The stateless folder commands open every name by its bytes too.
TEST_F(FileNames, StatelessDirectoryCommandsReadEveryName) {
  write_file(folder_ / "caf\xe9.pdf", make_text_pdf({paper_page("Study of the ocelot in its habitat")}));
  write_file(folder_ / "a\\b.pdf", make_text_pdf({paper_page("Study of the zebrafish in its habitat")}));
  ServeSession s(app_);
  auto scanned = s.call("scan_pdf_directory", {{"path", folder_.string()}});
  ASSERT_TRUE(scanned.ok) << scanned.error;
  ASSERT_EQ(scanned.value.size(), 2u);
  EXPECT_EQ(scanned.value[0]["title"], "a\\b");
  EXPECT_EQ(scanned.value[1]["title"], "caf\xef\xbf\xbd");
  EXPECT_EQ(scanned.value[1]["page_count"], 1);
  auto docs = s.call("import_pdf_directory", {{"directoryPath", folder_.string()}, {"documentIdPrefix", "d"}});
  ASSERT_TRUE(docs.ok) << docs.error;
  ASSERT_EQ(docs.value.size(), 2u);
  EXPECT_FALSE(docs.value[1]["chunks"].empty());
  EXPECT_EQ(s.close_and_wait(), 0);
}

}  // namespace
}  // namespace papyrel::import
