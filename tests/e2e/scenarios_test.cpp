// Researcher scenarios through the real binary, crossing areas: a library's folder is imported,
// listed and searched; documents are removed or pruned; libraries are deleted and re-created; the
// app-data folder outlives one server process; a background import is watched while it runs.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// Small real papers: (file stem, a phrase of its title).
const std::vector<std::pair<std::string, std::string>> kPapers = {
    {"tm__extensions", "Extensions How to Handle Custom File Formats"},
    {"AER__AER", "Applied Econometrics with R"},
    {"geepack__geepack-manual", "On the usage of the geepack"},
    {"lme4__PLSvGLS", "Penalized least squares versus generalized least squares"},
};

fs::path corpus_pdf(const std::string& stem) { return testdata_dir() / "rvignettes-jss" / "pdf" / (stem + ".pdf"); }

std::string stem_of(const ordered_json& hit) {
  if (!hit.contains("file_path") || !hit["file_path"].is_string()) return "";
  return fs::path(hit["file_path"].get<std::string>()).stem().string();
}

std::set<std::string> stems(const ordered_json& hits) {
  std::set<std::string> out;
  for (const auto& h : hits) out.insert(stem_of(h));
  return out;
}

class Scenario : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(PAPYREL_RESOURCES_DIR) / "tokenizer.json"))
      GTEST_SKIP() << "tokenizer.json is not in the build's resources (shared test data absent)";
    for (const auto& [stem, title] : kPapers)
      if (!fs::exists(corpus_pdf(stem))) GTEST_SKIP() << "sample paper absent: " << corpus_pdf(stem);
    app_ = tmp_ / "app";
    folder_ = tmp_ / "papers";
    fs::create_directories(folder_);
  }
  void copy_papers(const fs::path& folder, std::size_t count) {
    fs::create_directories(folder);
    for (std::size_t i = 0; i < count && i < kPapers.size(); ++i)
      fs::copy_file(corpus_pdf(kPapers[i].first), folder / (kPapers[i].first + ".pdf"));
  }
  static ordered_json ok(const Answer& a, const std::string& what) {
    EXPECT_TRUE(a.ok) << what << ": " << a.error;
    return a.value;
  }
  // Creates the library, points it at the folder and imports the folder.
  static ordered_json import_library(ServeSession& s, const std::string& library, const fs::path& folder,
                                     const std::string& prefix) {
    ok(s.call("create_paper_library", {{"libraryName", library}}), "create");
    ok(s.call("set_library_folder_path", {{"libraryName", library}, {"newFolderPath", folder.string()}}), "folder");
    return ok(s.call("import_pdf_directory_complete",
                     {{"directoryPath", folder.string()}, {"documentIdPrefix", prefix}, {"libraryName", library}},
                     600s),
              "import");
  }
  static ordered_json documents(ServeSession& s, const std::string& library) {
    return ok(s.call("get_library_documents", {{"libraryName", library}}), "documents");
  }
  static std::string document_of(const ordered_json& docs, const std::string& stem) {
    for (const auto& d : docs)
      if (stem_of(d) == stem) return d["document_id"].get<std::string>();
    return "";
  }
  static ordered_json hybrid(ServeSession& s, const std::string& library, const std::string& query) {
    return ok(s.call("hybrid_search", {{"query", query}, {"topK", 20}, {"libraryNames", {library}}}), "hybrid");
  }
  static ordered_json keyword(ServeSession& s, const std::string& library, const std::string& query) {
    return ok(s.call("keyword_search", {{"query", query}, {"topK", 20}, {"libraryNames", {library}}}), "keyword");
  }

  TempDir tmp_;
  fs::path app_;
  fs::path folder_;
};

// Import a folder, list and search it, remove one document: listings and searches forget it, the
// file inside the library's folder is deleted, and the pending statistics agree.
TEST_F(Scenario, ImportSearchAndRemoveOneDocument) {
  copy_papers(folder_, 3);
  ServeSession s(app_);
  auto imported = import_library(s, "lab", folder_, "lab");
  ASSERT_EQ(imported.size(), 3u) << imported.dump();

  auto docs = documents(s, "lab");
  ASSERT_EQ(docs.size(), 3u);
  auto page = ok(s.call("get_library_documents_page", {{"libraryName", "lab"}, {"offset", 0}, {"limit", 2}}), "page");
  EXPECT_EQ(page.size(), 2u);
  EXPECT_EQ(ok(s.call("count_library_documents", {{"libraryName", "lab"}}), "count"), 3);
  auto stats = ok(s.call("get_library_pending_pdf_stats", {{"libraryName", "lab"}}), "stats");
  EXPECT_EQ(stats["pending_count"], 0) << stats.dump();
  EXPECT_EQ(stats["folder_pdf_count"], 3);

  const std::string target = kPapers[1].first;  // AER__AER
  EXPECT_TRUE(stems(hybrid(s, "lab", kPapers[1].second)).count(target));
  EXPECT_TRUE(stems(keyword(s, "lab", "Econometrics")).count(target));

  const std::string id = document_of(docs, target);
  ASSERT_FALSE(id.empty()) << docs.dump();
  auto removed = ok(s.call("remove_library_document", {{"libraryName", "lab"}, {"documentId", id}}), "remove");
  EXPECT_EQ(removed.dump(), R"({"pdf_deleted_from_disk":true})");
  EXPECT_FALSE(fs::exists(folder_ / (target + ".pdf")));

  docs = documents(s, "lab");
  EXPECT_EQ(docs.size(), 2u);
  EXPECT_TRUE(document_of(docs, target).empty());
  EXPECT_EQ(ok(s.call("count_library_documents", {{"libraryName", "lab"}}), "count"), 2);
  EXPECT_FALSE(stems(hybrid(s, "lab", kPapers[1].second)).count(target));
  EXPECT_FALSE(stems(keyword(s, "lab", "Econometrics")).count(target));
  for (const auto& hit : keyword(s, "lab", "Econometrics")) EXPECT_NE(hit["document_id"], id);
  stats = ok(s.call("get_library_pending_pdf_stats", {{"libraryName", "lab"}}), "stats");
  EXPECT_EQ(stats["pending_count"], 0) << stats.dump();
  EXPECT_EQ(stats["folder_pdf_count"], 2);
  auto info = json::parse(read_text(app_ / "libraries" / "lab" / "info.json"));
  EXPECT_FALSE(info.contains(target + ".pdf")) << info.dump();
  EXPECT_EQ(info.size(), 2u);
  EXPECT_EQ(s.call("remove_library_document", {{"libraryName", "lab"}, {"documentId", id}}).error,
            "Document not found in this library");

  // The same file put back is pending again and a folder re-import brings it back.
  fs::copy_file(corpus_pdf(target), folder_ / (target + ".pdf"));
  stats = ok(s.call("get_library_pending_pdf_stats", {{"libraryName", "lab"}}), "stats");
  EXPECT_EQ(stats["pending_count"], 1) << stats.dump();
  auto again = ok(s.call("import_pdf_directory_complete",
                         {{"directoryPath", folder_.string()}, {"documentIdPrefix", "lab"}, {"libraryName", "lab"}},
                         600s),
                  "reimport");
  ASSERT_EQ(again.size(), 1u) << again.dump();
  EXPECT_EQ(stem_of(again[0]), target);
  EXPECT_NE(again[0]["document_id"], json(id)) << "a new document must not reuse the removed id's slot silently";
  EXPECT_TRUE(stems(keyword(s, "lab", "Econometrics")).count(target));
  EXPECT_EQ(s.close_and_wait(), 0);
}

// A PDF deleted on disk, then pruned: its document, chunks, info.json entry and hits go; the
// other papers stay.
TEST_F(Scenario, PruneAfterFileDeletedOnDisk) {
  copy_papers(folder_, 3);
  ServeSession s(app_);
  ASSERT_EQ(import_library(s, "lab", folder_, "p").size(), 3u);
  const std::string target = kPapers[0].first;  // tm__extensions
  auto docs = documents(s, "lab");
  const std::string id = document_of(docs, target);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(stems(keyword(s, "lab", "Custom File Formats")).count(target));

  fs::remove(folder_ / (target + ".pdf"));
  auto pruned = ok(s.call("prune_missing_library_pdfs", {{"libraryName", "lab"}}), "prune");
  EXPECT_EQ(pruned.dump(), ordered_json({{"library_name", "lab"}, {"removed_document_ids", {id}}, {"count", 1}}).dump());

  docs = documents(s, "lab");
  EXPECT_EQ(docs.size(), 2u);
  EXPECT_TRUE(document_of(docs, target).empty());
  for (const auto& hit : keyword(s, "lab", "Custom File Formats")) EXPECT_NE(stem_of(hit), target);
  for (const auto& hit : hybrid(s, "lab", kPapers[0].second)) EXPECT_NE(hit["document_id"], id);
  auto evidence = ok(s.call("get_document_evidence_chunks", {{"documentId", id}, {"libraryNames", {"lab"}}}), "ev");
  EXPECT_TRUE(evidence.empty()) << evidence.dump().substr(0, 300);
  auto info = json::parse(read_text(app_ / "libraries" / "lab" / "info.json"));
  EXPECT_FALSE(info.contains(target + ".pdf"));
  EXPECT_EQ(info.size(), 2u);
  // The other papers are intact and still found.
  EXPECT_TRUE(stems(keyword(s, "lab", "Econometrics")).count(kPapers[1].first));
  EXPECT_TRUE(stems(hybrid(s, "lab", kPapers[2].second)).count(kPapers[2].first));
  // A second prune has nothing to do.
  EXPECT_EQ(ok(s.call("prune_missing_library_pdfs", {{"libraryName", "lab"}}), "prune")["count"], 0);
  EXPECT_EQ(s.close_and_wait(), 0);
}

// Deleting a library that holds documents removes its store and data; searching it afterwards
// answers without its hits; it can be created again, empty.
TEST_F(Scenario, DeleteLibraryWithDocumentsThenRecreate) {
  copy_papers(folder_, 2);
  ServeSession s(app_);
  ASSERT_EQ(import_library(s, "gone", folder_, "g").size(), 2u);
  ASSERT_FALSE(keyword(s, "gone", "Econometrics").empty());

  auto deleted = ok(s.call("delete_paper_library", {{"libraryName", "gone"}}), "delete");
  EXPECT_EQ(deleted["removed_from_manager"], true);
  for (const auto& entry : fs::directory_iterator(app_))
    EXPECT_EQ(entry.path().filename().string().find("vector_db_gone"), std::string::npos) << entry.path();
  EXPECT_FALSE(fs::exists(app_ / "libraries" / "gone"));
  auto listed = ok(s.call("list_paper_libraries"), "list");
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "gone"), listed.end());
  // The PDFs in the user's folder are not the library's to delete.
  EXPECT_TRUE(fs::exists(folder_ / (kPapers[0].first + ".pdf")));

  // A deleted library exists nowhere: its searches and listing say so.
  for (const char* cmd : {"hybrid_search", "keyword_search"}) {
    auto r = s.call(cmd, {{"query", "Econometrics"}, {"libraryNames", {"gone"}}});
    EXPECT_FALSE(r.ok) << cmd << ": " << r.value.dump().substr(0, 300);
    EXPECT_EQ(r.error, "Library 'gone' does not exist") << cmd;
  }
  EXPECT_EQ(s.call("get_library_documents", {{"libraryName", "gone"}}).error, "Library 'gone' does not exist");

  ok(s.call("create_paper_library", {{"libraryName", "gone"}}), "recreate");
  EXPECT_TRUE(documents(s, "gone").empty());
  EXPECT_EQ(ok(s.call("has_library_data", {{"libraryName", "gone"}}), "has"), false);
  EXPECT_TRUE(keyword(s, "gone", "Econometrics").empty());
  EXPECT_TRUE(hybrid(s, "gone", "Econometrics").empty());
  auto info = ok(s.call("get_library_info", {{"libraryName", "gone"}}), "info");
  EXPECT_EQ(info["doc_count"], 0) << info.dump();

  // The re-created library takes the same folder again like any new library.
  auto again = import_library(s, "gone", folder_, "g");
  EXPECT_EQ(again.size(), 2u) << again.dump();
  EXPECT_EQ(documents(s, "gone").size(), 2u);
  EXPECT_TRUE(stems(keyword(s, "gone", "Econometrics")).count(kPapers[1].first));
  auto id = document_of(documents(s, "gone"), kPapers[1].first);
  auto removed = s.call("remove_library_document", {{"libraryName", "gone"}, {"documentId", id}});
  EXPECT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(ok(s.call("prune_missing_library_pdfs", {{"libraryName", "gone"}}), "prune")["count"], 0);
  EXPECT_EQ(s.close_and_wait(), 0);
}

// One server imports and selects; a second server on the same app-data folder sees it all.
TEST_F(Scenario, StatePersistsAcrossRestart) {
  copy_papers(folder_, 3);
  ordered_json docs_before, hits_before, info_before;
  {
    ServeSession s(app_);
    ASSERT_EQ(import_library(s, "keep", folder_, "k").size(), 3u);
    // Searched once (warming every cache), then one document removed before the restart.
    ASSERT_TRUE(stems(keyword(s, "keep", "geepack")).count(kPapers[2].first));
    const auto gone = document_of(documents(s, "keep"), kPapers[2].first);
    ok(s.call("remove_library_document", {{"libraryName", "keep"}, {"documentId", gone}}), "remove");
    ok(s.call("create_paper_library", {{"libraryName", "other"}}), "create");
    ok(s.call("set_selected_paper_libraries", {{"libraries", {"keep", "other"}}}), "select");
    docs_before = documents(s, "keep");
    hits_before = keyword(s, "keep", "Econometrics");
    info_before = ok(s.call("get_library_info", {{"libraryName", "keep"}}), "info");
    ASSERT_FALSE(hits_before.empty());
    EXPECT_EQ(s.close_and_wait(), 0);
  }
  ServeSession s(app_);
  EXPECT_EQ(ok(s.call("get_selected_paper_libraries"), "selected"), ordered_json({"keep", "other"}));
  auto listed = ok(s.call("list_paper_libraries"), "list");
  for (const char* name : {"keep", "other"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
  EXPECT_EQ(documents(s, "keep").dump(), docs_before.dump());
  EXPECT_EQ(ok(s.call("get_library_info", {{"libraryName", "keep"}}), "info").dump(), info_before.dump());
  auto hits_after = keyword(s, "keep", "Econometrics");
  // Keyword hits share one score, so only the set of hits is fixed, not their order.
  auto ids = [](const ordered_json& hits) {
    std::set<std::string> out;
    for (const auto& h : hits) out.insert(h["id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids(hits_after), ids(hits_before));
  EXPECT_TRUE(stems(hybrid(s, "keep", kPapers[0].second)).count(kPapers[0].first));
  EXPECT_FALSE(stems(hybrid(s, "keep", kPapers[2].second)).count(kPapers[2].first));
  EXPECT_FALSE(stems(keyword(s, "keep", "geepack")).count(kPapers[2].first));
  EXPECT_EQ(ok(s.call("get_library_pending_pdf_stats", {{"libraryName", "keep"}}), "stats")["pending_count"], 0);
  EXPECT_EQ(s.close_and_wait(), 0);
}

// A background import watched while it runs: searches and listings answer, pause/resume work, and
// after a cancel every listed document has its chunks.
TEST_F(Scenario, BackgroundImportWatchedWhileRunning) {
  copy_papers(folder_, 4);
  ServeSession s(app_);
  ok(s.call("create_paper_library", {{"libraryName", "bg"}}), "create");
  ok(s.call("set_library_folder_path", {{"libraryName", "bg"}, {"newFolderPath", folder_.string()}}), "folder");
  ok(s.call("start_background_import",
            {{"taskId", "t1"}, {"directoryPath", folder_.string()}, {"documentIdPrefix", "bg"}, {"libraryName", "bg"}}),
     "start");
  std::string status;
  bool paused = false;
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = ok(s.call("get_import_task_status", {{"taskId", "t1"}}), "status");
    ASSERT_FALSE(st.is_null());
    status = st["status"].get<std::string>();
    ok(s.call("hybrid_search", {{"query", "least squares"}, {"libraryNames", {"bg"}}}), "hybrid while running");
    auto docs = documents(s, "bg");
    ok(s.call("get_library_documents_page", {{"libraryName", "bg"}, {"offset", 0}, {"limit", 10}}), "page");
    if (status == "Cancelled" || status == "Completed" || status == "Error") break;
    if (!paused && !docs.empty()) {
      const int pause = s.send("pause_import_task", {{"taskId", "t1"}});
      EXPECT_EQ(ok(s.wait_answer(pause), "pause"), true);
      paused = true;
      // While paused the run goes no further than the paper it was in: meanwhile another paper is
      // imported into another library by the same host, and the paused run begins no other paper.
      const fs::path meanwhile = tmp_ / "meanwhile";
      fs::create_directories(meanwhile);
      fs::copy_file(corpus_pdf(kPapers[0].first), meanwhile / (kPapers[0].first + ".pdf"));
      EXPECT_EQ(import_library(s, "meanwhile", meanwhile, "mw").size(), 1u);
      EXPECT_EQ(ok(s.call("get_import_task_status", {{"taskId", "t1"}}), "status")["status"], "Paused");
      const int resume = s.send("resume_import_task", {{"taskId", "t1"}});
      EXPECT_EQ(ok(s.wait_answer(resume), "resume"), true);
      std::set<std::string> papers_while_paused;
      for (const auto& e : s.events_between(pause, resume, "import-progress")) {
        const std::string message = e["message"].get<std::string>();
        if (const auto at = message.find("/4: "); at != std::string::npos)
          papers_while_paused.insert(message.substr(message.rfind(' ', at) + 1, at - message.rfind(' ', at) - 1));
      }
      EXPECT_LE(papers_while_paused.size(), 1u) << "papers begun while paused";
      // Cancel soon after resuming, while papers remain.
      EXPECT_EQ(ok(s.call("cancel_import_task", {{"taskId", "t1"}}), "cancel"), true);
    }
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_TRUE(status == "Cancelled" || status == "Completed") << status;
  // Nothing half-stored: every listed document has chunks and its evidence is readable.
  auto docs = documents(s, "bg");
  for (const auto& d : docs) {
    EXPECT_GT(d.value("chunk_count", 1), 0) << d.dump().substr(0, 300);
    auto ev = ok(s.call("get_document_evidence_chunks", {{"documentId", d["document_id"]}, {"libraryNames", {"bg"}}}),
                 "evidence");
    EXPECT_FALSE(ev.empty()) << d["document_id"];
  }
  auto stats = ok(s.call("get_library_pending_pdf_stats", {{"libraryName", "bg"}}), "stats");
  EXPECT_EQ(stats["pending_count"].get<std::size_t>() + docs.size(), 4u) << stats.dump();
  EXPECT_EQ(ok(s.call("is_library_folder_import_in_progress", {{"libraryName", "bg"}}), "in progress"), false);
  EXPECT_EQ(s.close_and_wait(), 0);
}

// semantic_search reads "default": right after an import into it the new papers are found.
TEST_F(Scenario, SemanticSearchRightAfterImportIntoDefault) {
  copy_papers(folder_, 2);
  ServeSession s(app_);
  auto before = s.call("semantic_search", {{"query", "econometrics"}, {"topK", 3}});
  auto imported = ok(s.call("import_pdf_directory_complete",
                            {{"directoryPath", folder_.string()}, {"documentIdPrefix", "d"}, {"libraryName", "default"}},
                            600s),
                     "import");
  ASSERT_EQ(imported.size(), 2u);
  std::set<std::string> ids;
  for (const auto& d : imported) ids.insert(d["document_id"].get<std::string>());
  auto r = ok(s.call("semantic_search", {{"query", kPapers[1].second}, {"topK", 5}}), "semantic");
  ASSERT_FALSE(r.empty()) << "semantic search before import: " << (before.ok ? before.value.dump() : before.error);
  EXPECT_TRUE(ids.count(r[0]["document_id"].get<std::string>())) << r[0]["document_id"];
  EXPECT_EQ(s.close_and_wait(), 0);
}

// Importing a second folder that lies outside the library's folder must not move the earlier
// documents: they still name their own files, and pruning keeps them. Today every folder import
// stores its folder as the library's root, so the earlier relative paths resolve below the new
// folder, listings show files that do not exist and pruning drops the earlier documents.
TEST_F(Scenario, ImportFromOutsideFolderKeepsEarlierDocuments) {
  copy_papers(folder_, 2);
  ServeSession s(app_);
  ASSERT_EQ(import_library(s, "lab", folder_, "d").size(), 2u);
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  fs::copy_file(corpus_pdf(kPapers[3].first), outside / (kPapers[3].first + ".pdf"));
  auto more = ok(s.call("import_pdf_directory_complete",
                        {{"directoryPath", outside.string()}, {"documentIdPrefix", "d"}, {"libraryName", "lab"}}, 600s),
                 "import outside");
  ASSERT_EQ(more.size(), 1u);
  auto docs = documents(s, "lab");
  ASSERT_EQ(docs.size(), 3u);
  for (const auto& d : docs)
    EXPECT_TRUE(fs::exists(d["file_path"].get<std::string>())) << d["document_id"] << " " << d["file_path"];
  auto pruned = ok(s.call("prune_missing_library_pdfs", {{"libraryName", "lab"}}), "prune");
  EXPECT_EQ(pruned["count"], 0) << pruned.dump();
  EXPECT_EQ(documents(s, "lab").size(), 3u);
  EXPECT_EQ(s.close_and_wait(), 0);
}

}  // namespace
}  // namespace papyrel::testing
