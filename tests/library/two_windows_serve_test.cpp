// Two windows of the program: two `papyrel serve` processes on one app-data folder, working on the
// same library at the same time. Neither loses what the other writes to the library's files, and
// each sees the library the other deleted or made again as it now is, never as it was.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/storage.h"
#include "support/eventually.h"
#include "support/pdf_fixtures.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/sqlite.h"

namespace papyrel::library {
namespace {

namespace fs = std::filesystem;
using namespace papyrel::testing;
using nlohmann::json;

constexpr auto kImportTimeout = std::chrono::seconds(300);

// A paper whose text holds `marker` besides the usual sample lines. Its front matter (title,
// authors, "Abstract") is plain text, so the import needs no OCR pass to find a title.
void write_paper(const fs::path& path, std::size_t seed, const std::string& marker) {
  std::vector<std::string> lines = {"Measurements Of The " + marker + " Collection Number " + std::to_string(seed),
                                    "Ann Author and Bob Writer", "Abstract",
                                    "We study how the " + marker + " collection behaves in practice."};
  for (auto& line : sample_lines(20, seed)) lines.push_back(std::move(line));
  write_pdf(path, single_page_pdf(lines));
}

json lib(const std::string& name) { return {{"libraryName", name}}; }

json import_args(const fs::path& folder, const std::string& name) {
  return {{"directoryPath", folder.string()}, {"documentIdPrefix", name}, {"libraryName", name}};
}

json keyword_args(const std::string& query, const std::string& name) {
  return {{"query", query}, {"libraryNames", {name}}, {"topK", 10}};
}

std::set<std::string> names_of(const Answer& answer) {
  std::set<std::string> names;
  for (const auto& name : answer.value) names.insert(name.get<std::string>());
  return names;
}

// The stored documents of a store: id -> stored (library-relative) path.
std::map<std::string, std::string> stored_documents(const fs::path& store) {
  std::map<std::string, std::string> documents;
  auto db = store::open_db_for_reading(store);
  EXPECT_TRUE(db) << db.error();
  if (!db) return documents;
  auto stmt = db->prepare("SELECT document_id, file_path FROM document_metadata");
  EXPECT_TRUE(stmt) << stmt.error();
  while (stmt && *stmt->step()) documents[std::string(stmt->column_text(0))] = std::string(stmt->column_text(1));
  return documents;
}

std::string index_generation(const fs::path& store) {
  auto value = store::get_library_kv(store, store::kIndexGenerationKey);
  EXPECT_TRUE(value) << value.error();
  return value && *value ? **value : "none";
}

class TwoWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = tmp_.path() / "app";
    fs::create_directories(app_);
  }
  TempDir tmp_;
  fs::path app_;
};

// Each window appends 100 keywords of its own to one library's history, all sent at once: every
// call answers success and the history holds all 200.
TEST_F(TwoWindows, AppendingHistoryKeywordsAtOnceKeepsEveryKeyword) {
  constexpr int kPerWindow = 100;
  ServeSession a(app_);
  ServeSession b(app_);
  auto entry = [](const std::string& term) { return json{{"term", term}, {"similarTerms", {term + "s"}}}; };
  std::vector<std::pair<ServeSession*, int>> sent;
  for (int k = 0; k < kPerWindow; ++k) {
    for (auto [session, window] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
      const std::string key = std::string(window) + "-" + std::to_string(k);
      sent.emplace_back(session, session->send("append_history_keywords",
                                               {{"libraryName", "hist"}, {"newEntries", {{key, entry(key)}}}}));
    }
  }
  for (auto [session, id] : sent) {
    auto answer = session->wait_answer(id);
    EXPECT_TRUE(answer.ok) << answer.error;
  }
  auto history = a.call("get_history_keywords", lib("hist"));
  ASSERT_TRUE(history.ok) << history.error;
  std::set<std::string> kept;
  for (const auto& [key, value] : history.value.items()) kept.insert(key);
  std::set<std::string> appended;
  for (int k = 0; k < kPerWindow; ++k)
    for (const char* window : {"a", "b"}) appended.insert(std::string(window) + "-" + std::to_string(k));
  EXPECT_EQ(kept.size(), appended.size());
  EXPECT_EQ(kept, appended);
  EXPECT_EQ(b.call("get_history_keywords", lib("hist")).value, history.value);
  EXPECT_EQ(a.close_and_wait(), 0);
  EXPECT_EQ(b.close_and_wait(), 0);
}

// One window imports 14 PDFs into a library while the other removes 8 of the documents it has
// stored, each as soon as the next one is stored: every call succeeds, and the store and info.json
// end in step, holding the 6 papers kept and none of the 8 removed.
TEST_F(TwoWindows, ImportingWhileTheOtherWindowRemovesKeepsStoreAndInfoJsonInStep) {
  constexpr int kImported = 14;
  constexpr int kRemoved = 8;
  const fs::path papers = tmp_.path() / "papers";
  fs::create_directories(papers);
  for (int i = 0; i < kImported; ++i) write_paper(papers / ("p-" + std::to_string(i) + ".pdf"), i, "paper");
  ServeSession importer(app_);
  ServeSession remover(app_);
  const int import_id = importer.send("import_pdf_directory_complete", import_args(papers, "lab"));
  // The PDFs the run has finished with ("Stored PDF 3/14: p-2.pdf"): stored, info.json written.
  auto finished_by_run = [&] {
    std::set<std::string> names;
    for (const auto& e : importer.events("import-progress")) {
      const std::string message = e["message"].get<std::string>();
      if (e["stage"] == "storing") names.insert(message.substr(message.rfind(": ") + 2));
    }
    return names;
  };
  // The remover finds the documents through its own listing of the library, and removes one more
  // each time the run finishes one more PDF: the removals meet the run's writes of info.json, and a
  // removed PDF lies behind the run (it takes the PDFs in path order).
  std::set<std::string> removed_ids;
  std::set<std::string> removed_files;
  std::vector<int> removals;
  while (removals.size() < static_cast<std::size_t>(kRemoved)) {
    const std::size_t wanted = removals.size() + 2;
    ASSERT_TRUE(eventually([&] { return finished_by_run().size() >= wanted; }));
    const auto finished = finished_by_run();
    auto listed = remover.call("get_library_documents", lib("lab"));
    ASSERT_TRUE(listed.ok) << listed.error;
    for (const auto& doc : listed.value) {
      const std::string id = doc["document_id"].get<std::string>();
      const std::string file = fs::path(doc["file_path"].get<std::string>()).filename().string();
      if (removed_ids.count(id) || !finished.count(file)) continue;
      removed_ids.insert(id);
      removed_files.insert(file);
      removals.push_back(remover.send("remove_library_document", {{"libraryName", "lab"}, {"documentId", id}}));
      break;
    }
  }
  for (const int id : removals) {
    auto removed = remover.wait_answer(id);
    EXPECT_TRUE(removed.ok) << removed.error;
  }
  auto imported = importer.wait_answer_while_progressing(import_id);
  ASSERT_TRUE(imported.ok) << imported.error;
  EXPECT_EQ(imported.value.size(), static_cast<std::size_t>(kImported));

  const auto stored = stored_documents(app_ / "vector_db_lab.sqlite");
  std::set<std::string> stored_paths;
  for (const auto& [id, path] : stored) {
    stored_paths.insert(path);
    EXPECT_EQ(removed_ids.count(id), 0u) << id << " came back";
  }
  const json info = json::parse(read_text(app_ / "libraries" / "lab" / "info.json"));
  std::set<std::string> info_keys;
  for (const auto& [key, entry] : info.items()) info_keys.insert(key);
  EXPECT_EQ(stored_paths.size(), static_cast<std::size_t>(kImported - kRemoved));
  EXPECT_EQ(info_keys, stored_paths);
  for (const auto& file : removed_files) EXPECT_EQ(info_keys.count(file), 0u) << file << " came back";
  EXPECT_EQ(remover.call("count_library_documents", lib("lab")).value, kImported - kRemoved);
  EXPECT_EQ(importer.close_and_wait(), 0);
  EXPECT_EQ(remover.close_and_wait(), 0);
}

// Window B has searched library "rc" (so holds it in memory) when window A deletes it: B no longer
// lists it. A then makes a new "rc" from other papers, whose store counts up the same index
// generation: B answers from the new store, never from the deleted papers' text.
TEST_F(TwoWindows, ALibraryDeletedAndMadeAgainByTheOtherWindowIsReadAfresh) {
  const fs::path old_papers = tmp_.path() / "old";
  const fs::path new_papers = tmp_.path() / "new";
  fs::create_directories(old_papers);
  fs::create_directories(new_papers);
  write_paper(old_papers / "first.pdf", 1, "zebrafish");
  write_paper(old_papers / "second.pdf", 2, "zebrafish");
  write_paper(new_papers / "third.pdf", 3, "okapi");
  write_paper(new_papers / "fourth.pdf", 4, "okapi");
  const fs::path store = app_ / "vector_db_rc.sqlite";

  ServeSession a(app_);
  ASSERT_TRUE(a.call("create_paper_library", lib("rc")).ok);
  ASSERT_TRUE(a.call("import_pdf_directory_complete", import_args(old_papers, "rc"), kImportTimeout).ok);
  const std::string old_generation = index_generation(store);
  ServeSession b(app_);
  ASSERT_TRUE(b.call("set_selected_paper_libraries", {{"libraries", {"rc"}}}).ok);
  auto before = b.call("keyword_search", keyword_args("zebrafish", "rc"));
  ASSERT_TRUE(before.ok) << before.error;
  ASSERT_FALSE(before.value.empty());

  auto deleted = a.call("delete_paper_library", lib("rc"));
  ASSERT_TRUE(deleted.ok) << deleted.error;
  for (const char* listing : {"list_paper_libraries", "list_registered_paper_libraries", "get_selected_paper_libraries"}) {
    auto listed = b.call(listing);
    ASSERT_TRUE(listed.ok) << listing << ": " << listed.error;
    EXPECT_EQ(names_of(listed).count("rc"), 0u) << listing;
  }
  EXPECT_EQ(b.call("count_library_documents", lib("rc")).error, "Library 'rc' does not exist");
  EXPECT_EQ(b.call("has_library_data", lib("rc")).value, false);

  ASSERT_TRUE(a.call("create_paper_library", lib("rc")).ok);
  ASSERT_TRUE(a.call("import_pdf_directory_complete", import_args(new_papers, "rc"), kImportTimeout).ok);
  ASSERT_EQ(index_generation(store), old_generation) << "the new store must count up to the deleted one's generation";
  EXPECT_EQ(names_of(b.call("list_registered_paper_libraries")).count("rc"), 1u);

  auto gone = b.call("keyword_search", keyword_args("zebrafish", "rc"));
  ASSERT_TRUE(gone.ok) << gone.error;
  EXPECT_TRUE(gone.value.empty()) << gone.value.dump();
  auto found = b.call("keyword_search", keyword_args("okapi", "rc"));
  ASSERT_TRUE(found.ok) << found.error;
  ASSERT_FALSE(found.value.empty());
  const std::string new_folder = fs::canonical(new_papers).string() + "/";
  for (const auto& hit : found.value) {
    EXPECT_EQ(hit["file_path"].get<std::string>().rfind(new_folder, 0), 0u) << hit["file_path"];
    EXPECT_NE(hit["content"].get<std::string>().find("okapi"), std::string::npos);
  }
  EXPECT_EQ(a.close_and_wait(), 0);
  EXPECT_EQ(b.close_and_wait(), 0);
}

}  // namespace
}  // namespace papyrel::library
