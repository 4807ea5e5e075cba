// The import commands through the real binary (`papyrel serve` on a temp app-data folder).
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "import_fixtures.h"
#include "import_test_support.h"
#include "support/eventually.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/sqlite.h"

namespace papyrel::import {

using namespace papyrel::testing;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ImportE2E : public ServedImportTest {
 protected:
  void write_paper(const std::string& relative, const std::string& title) {
    write_file(folder_ / relative, make_text_pdf({paper_page(title), paper_page(title + " (continued)")}));
  }
  static std::vector<std::string> messages(ServeSession& s) {
    std::vector<std::string> out;
    for (const auto& e : s.events("import-progress")) out.push_back(e["message"].get<std::string>());
    return out;
  }
  static std::string status_of(ServeSession& s, const std::string& id) {
    auto a = s.call("get_import_task_status", {{"taskId", id}});
    EXPECT_TRUE(a.ok) << a.error;
    return a.value.is_null() ? "null" : a.value["status"].get<std::string>();
  }
  // Papers without a title in their text get the cover OCR pass, so a run of several such papers
  // may take minutes on a busy machine: the run is waited for as long as it makes progress (an
  // event), and the wait fails only after a long time without any.
  static std::string wait_status(ServeSession& s, const std::string& id, const std::vector<std::string>& wanted) {
    std::string status;
    for (;;) {
      const std::size_t seen = s.events("import-progress").size();
      const bool settled_or_moved = eventually([&] {
        status = status_of(s, id);
        return std::find(wanted.begin(), wanted.end(), status) != wanted.end() ||
               s.events("import-progress").size() != seen;
      }, kEventLimit, 50ms);
      if (!settled_or_moved || std::find(wanted.begin(), wanted.end(), status) != wanted.end()) return status;
    }
  }
  static void wait_events(ServeSession& s, std::size_t count) {
    ASSERT_TRUE(eventually([&] { return s.events("import-progress").size() >= count; }));
  }
  // The PDF numbers ("3/8") that these events of a run over `total` PDFs name.
  static std::set<std::string> pdfs_named(const std::vector<nlohmann::ordered_json>& events, std::size_t total) {
    const std::regex numbered(" PDF ([0-9]+/" + std::to_string(total) + "): ");
    std::set<std::string> out;
    for (const auto& e : events) {
      std::smatch m;
      const std::string message = e["message"].get<std::string>();
      if (std::regex_search(message, m, numbered)) out.insert(m[1]);
    }
    return out;
  }
};

TEST_F(ImportE2E, DirectoryImportRecordsLogsEventsAndSecondRun) {
  write_paper("a.pdf", "Graph Sampling Under Budget Constraints");
  fs::copy_file(folder_ / "a.pdf", folder_ / "b.pdf");
  age_file(folder_ / "b.pdf");
  write_paper("nested/c.pdf", "Mixture Models For Count Data");
  write_file(folder_ / "x.pdf", "plain text that only pretends to be a PDF\n");
  write_file(folder_ / "y.pdf", "%PDF-1.7\n\x01\x02 no objects, no cross-reference table");

  ServeSession s(app_);
  auto answer = s.call("import_pdf_directory_complete",
                       {{"directoryPath", folder_.string()}, {"documentIdPrefix", "doc"}, {"libraryName", "lab"}});
  ASSERT_TRUE(answer.ok) << answer.error;
  ASSERT_EQ(answer.value.size(), 2u) << answer.value.dump();
  EXPECT_EQ(answer.value[0]["document_id"], "doc-0");
  EXPECT_EQ(answer.value[0]["file_path"], (folder_ / "a.pdf").string());
  EXPECT_EQ(answer.value[0]["total_pages"], 2);
  EXPECT_EQ(answer.value[1]["document_id"], "doc-1");
  EXPECT_EQ(answer.value[1]["file_path"], (folder_ / "nested/c.pdf").string());
  std::vector<std::string> keys;
  for (auto it = answer.value[1].begin(); it != answer.value[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"document_id", "title", "file_path", "total_pages", "chunks", "abstract"}));

  const fs::path data = app_ / "libraries" / "lab";
  auto info = read_json(data / "info.json");
  EXPECT_EQ(info.size(), 2u);
  EXPECT_EQ(info["a.pdf"]["title"], answer.value[0]["title"]);
  EXPECT_TRUE(info.contains("nested/c.pdf"));
  auto failed = read_json(data / "failed_import_pdfs.json")["entries"];
  ASSERT_EQ(failed.size(), 2u);
  std::map<std::string, std::string> errors;
  for (const auto& e : failed) errors[e["path"]] = e["last_error"];
  EXPECT_EQ(errors["x.pdf"], "File does not start with %PDF-");
  EXPECT_NE(errors["y.pdf"].find("Couldn't read xref table"), std::string::npos) << errors["y.pdf"];
  auto duplicates = read_json(data / "duplicate_import_pdfs.json")["entries"];
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_EQ(duplicates[0]["path"], "b.pdf");
  EXPECT_EQ(duplicates[0]["represented_by"], "a.pdf");

  // The event sequence of the run, without the embedding routine's own events.
  std::vector<std::string> run_messages;
  for (const auto& m : messages(s))
    if (m.rfind("Generating embeddings", 0) != 0 && m != "Embeddings generated successfully" &&
        m != "Initializing embedding model..." && m != "Model initialized, starting embedding generation...")
      run_messages.push_back(m);
  const std::vector<std::string> expected = {
      "Scanning directory for PDF files...",
      "Found 5 PDF file(s)",
      "Processing 5 PDF file(s)...",
      "Parsing PDF 1/5: a.pdf...",
      "Extracting text from PDF 1/5: a.pdf...",
      "Text extracted from PDF 1/5: a.pdf (2 pages)",
      "Chunking text from PDF 1/5: a.pdf...",
      "Created " + std::to_string(0) + " chunks from PDF 1/5: a.pdf",
      "Embedding PDF 1/5: a.pdf...",
      "Embedding PDF 1/5: a.pdf (batch 1/1)",
      "Stored PDF 1/5: a.pdf",
      "Parsing PDF 3/5: c.pdf...",
      "Extracting text from PDF 3/5: c.pdf...",
      "Text extracted from PDF 3/5: c.pdf (2 pages)",
      "Chunking text from PDF 3/5: c.pdf...",
      "Created 0 chunks from PDF 3/5: c.pdf",
      "Embedding PDF 3/5: c.pdf...",
      "Embedding PDF 3/5: c.pdf (batch 1/1)",
      "Stored PDF 3/5: c.pdf",
      "Parsing PDF 5/5: y.pdf...",
      "Extracting text from PDF 5/5: y.pdf...",
      "Error parsing PDF 5/5: y.pdf (skipping)",
      "Import complete: 2 of 5 documents processed",
  };
  ASSERT_EQ(run_messages.size(), expected.size()) << json(run_messages).dump(1);
  for (std::size_t k = 0; k < expected.size(); ++k) {
    if (expected[k].rfind("Created ", 0) == 0) {
      EXPECT_NE(run_messages[k].find(" chunks from PDF "), std::string::npos) << run_messages[k];
    } else {
      EXPECT_EQ(run_messages[k], expected[k]) << k;
    }
  }
  // Sorted order: a, b (duplicate), nested/c, x (not a PDF), y (damaged).
  auto events = s.events("import-progress");
  EXPECT_EQ(events.front().dump(),
            R"J({"stage":"scanning","message":"Scanning directory for PDF files...","progress":0.0,"current":null,"total":null})J");
  EXPECT_EQ(events.back().dump(),
            R"J({"stage":"complete","message":"Import complete: 2 of 5 documents processed","progress":1.0,"current":2,"total":5})J");

  auto again = s.call("import_pdf_directory_complete",
                      {{"directoryPath", folder_.string()}, {"documentIdPrefix", "doc"}, {"libraryName", "lab"}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value, json::array());
  EXPECT_EQ(s.events("import-progress").back()["message"], "Import complete: 0 of 5 documents processed");

  auto refused = s.call("import_pdf_directory_complete",
                        {{"directoryPath", folder_.string()}, {"documentIdPrefix", "a/b"}, {"libraryName", "lab"}});
  EXPECT_EQ(refused.error, "Invalid document ID prefix: \"a/b\"");
  EXPECT_EQ(s.close_and_wait(), 0);
}

TEST_F(ImportE2E, BackgroundImportPauseResumeCancelAndStatus) {
  for (int i = 0; i < 8; ++i) write_paper("p" + std::to_string(i) + ".pdf", "Background Paper " + std::to_string(i));
  ServeSession s(app_);
  auto unknown = s.call("get_import_task_status", {{"taskId", "nobody"}});
  ASSERT_TRUE(unknown.ok);
  EXPECT_TRUE(unknown.value.is_null());

  auto started = s.call("start_background_import", {{"taskId", "bg1"},
                                                    {"directoryPath", folder_.string()},
                                                    {"documentIdPrefix", "bg"},
                                                    {"libraryName", "bglib"}});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_TRUE(started.value.is_null());
  wait_events(s, 1);
  const int pause = s.send("pause_import_task", {{"taskId", "bg1"}});
  EXPECT_EQ(s.wait_answer(pause).value, true);
  auto snapshot = s.call("get_import_task_status", {{"taskId", "bg1"}});
  EXPECT_EQ(snapshot.value["task_id"], "bg1");
  EXPECT_EQ(snapshot.value["status"], "Paused");
  EXPECT_TRUE(snapshot.value["progress"].contains("stage"));
  // While paused the run goes no further than the PDF it was in when the pause came (it stops at
  // that PDF's next check): meanwhile a whole import of other papers runs in the same host and
  // answers, and the paused run begins no other PDF before it is resumed.
  const fs::path meanwhile = tmp_ / "meanwhile";
  for (int i = 0; i < 3; ++i)
    write_file(meanwhile / ("m" + std::to_string(i) + ".pdf"), make_text_pdf({paper_page("Meanwhile Paper " + std::to_string(i))}));
  auto other_run = s.wait_answer_while_progressing(
      s.send("import_pdf_directory_complete",
             {{"directoryPath", meanwhile.string()}, {"documentIdPrefix", "m"}, {"libraryName", "meanwhile"}}));
  ASSERT_TRUE(other_run.ok) << other_run.error;
  EXPECT_EQ(other_run.value.size(), 3u);
  EXPECT_EQ(s.call("get_import_task_status", {{"taskId", "bg1"}}).value["status"], "Paused");
  const int resume = s.send("resume_import_task", {{"taskId", "bg1"}});
  EXPECT_EQ(s.wait_answer(resume).value, true);
  const auto while_paused = s.events_between(pause, resume, "import-progress");
  EXPECT_EQ(pdfs_named(while_paused, 3).size(), 3u);
  EXPECT_LE(pdfs_named(while_paused, 8).size(), 1u) << json(while_paused).dump(1);
  EXPECT_EQ(wait_status(s, "bg1", {"Completed", "Error", "Cancelled"}), "Completed");
  auto done = s.call("get_import_task_status", {{"taskId", "bg1"}});
  EXPECT_EQ(done.value["progress"]["message"], "Import complete: 8 of 8 documents processed");
  EXPECT_EQ(s.call("cancel_import_task", {{"taskId", "bg1"}}).value, false);
  EXPECT_EQ(s.call("pause_import_task", {{"taskId", "bg1"}}).value, false);
  EXPECT_EQ(s.call("get_import_task_status", {{"taskId", "bg1"}}).value["status"], "Completed");
  auto twice = s.call("start_background_import",
                      {{"taskId", "bg1"}, {"directoryPath", folder_.string()}, {"documentIdPrefix", "bg"}});
  EXPECT_EQ(twice.error, "Import task 'bg1' already exists");

  // A second import into a new library, paused, then cancelled; its empty library is cleared.
  auto other = tmp_ / "other";
  for (int i = 0; i < 3; ++i)
    write_file(other / ("q" + std::to_string(i) + ".pdf"), make_text_pdf({paper_page("Other " + std::to_string(i))}));
  const auto seen = s.events("import-progress").size();
  ASSERT_TRUE(s.call("start_background_import", {{"taskId", "bg2"},
                                                 {"directoryPath", other.string()},
                                                 {"documentIdPrefix", "o"},
                                                 {"libraryName", "otherlib"}})
                  .ok);
  wait_events(s, seen + 1);
  EXPECT_EQ(s.call("pause_import_task", {{"taskId", "bg2"}}).value, true);
  EXPECT_EQ(s.call("cancel_import_task", {{"taskId", "bg2"}}).value, true);
  EXPECT_EQ(wait_status(s, "bg2", {"Cancelled", "Completed", "Error"}), "Cancelled");
  EXPECT_TRUE(s.call("clear_import_task_data", {{"taskId", "bg1"}}).value.is_null());
  EXPECT_TRUE(fs::exists(app_ / "vector_db_bglib.sqlite"));
  EXPECT_EQ(s.close_and_wait(), 0);
}

// Two imports of one folder into one library, sent together: the second is refused while the
// first runs (or, when it comes after, finds everything stored); no PDF is stored twice.
TEST_F(ImportE2E, ConcurrentImportsOfOneFolderStoreEachPdfOnce) {
  for (int i = 0; i < 6; ++i) write_paper("p" + std::to_string(i) + ".pdf", "Concurrent Paper Number " + std::to_string(i));
  ServeSession s(app_);
  const json args = {{"directoryPath", folder_.string()}, {"documentIdPrefix", "c"}, {"libraryName", "lab"}};
  const int first = s.send("import_pdf_directory_complete", args);
  const int second = s.send("import_pdf_directory_complete", args);
  std::vector<Answer> answers = {s.wait_answer(first), s.wait_answer(second)};
  std::set<std::string> stored;
  std::size_t records = 0;
  for (const auto& a : answers) {
    if (!a.ok) {
      EXPECT_EQ(a.error, "An import is already in progress for library 'lab'");
      continue;
    }
    for (const auto& doc : a.value) stored.insert(doc["file_path"].get<std::string>());
    records += a.value.size();
  }
  EXPECT_EQ(records, 6u);
  EXPECT_EQ(stored.size(), 6u);
  auto listing = s.call("get_library_documents_page", {{"libraryName", "lab"}, {"offset", 0}, {"limit", 100}});
  ASSERT_TRUE(listing.ok) << listing.error;
  std::set<std::string> listed;
  for (const auto& doc : listing.value) listed.insert(doc["file_path"].get<std::string>());
  EXPECT_EQ(listing.value.size(), 6u) << listing.value.dump();
  EXPECT_EQ(listed, stored);
  EXPECT_EQ(read_json(app_ / "libraries" / "lab" / "info.json").size(), 6u);
  // Once the first run has ended, the library takes the next import.
  auto again = s.call("import_pdf_directory_complete", args);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value, json::array());
  EXPECT_EQ(s.close_and_wait(), 0);
}

bool contains_text(const nlohmann::ordered_json& list, const std::string& text) {
  for (const auto& item : list)
    if (item.is_string() && item.get<std::string>() == text) return true;
  return false;
}

// The folder_import_in_progress mark of a library store ("<none>" without one).
std::string import_mark(const fs::path& store) {
  auto db = utils::open_sqlite_with_pragmas(store);
  if (!db) return db.error();
  auto stmt = db->prepare("SELECT value FROM library_kv WHERE key = 'folder_import_in_progress'");
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  return row && *row ? std::string(stmt->column_text(0)) : "<none>";
}

// Stored rows and distinct stored files of a library store.
using RowsAndFiles = std::pair<std::int64_t, std::int64_t>;
RowsAndFiles stored_rows_and_files(const fs::path& store) {
  auto db = utils::open_sqlite_with_pragmas(store);
  if (!db) return {-1, -1};
  auto stmt = db->prepare("SELECT COUNT(*), COUNT(DISTINCT file_path) FROM document_metadata");
  if (!stmt || !stmt->step()) return {-1, -1};
  return {stmt->column_int64(0), stmt->column_int64(1)};
}

// Two host processes on one app-data folder (a front end that starts a second host while the first
// still imports): the library takes one import at a time across processes, exactly as within one
// process; a host killed during its import leaves no lock behind; each PDF is stored once.
TEST_F(ImportE2E, TwoHostProcessesTakeALibrarysImportsOneAtATime) {
  constexpr int kPapers = 12;
  for (int i = 0; i < kPapers; ++i) write_paper("p" + std::to_string(i) + ".pdf", "Cross Process Paper " + std::to_string(i));
  const json args = {{"directoryPath", folder_.string()}, {"documentIdPrefix", "c"}, {"libraryName", "lab"}};
  const fs::path store = app_ / "vector_db_lab.sqlite";

  // The first host's import is held between two PDFs by a pause, inside its run.
  auto first = std::make_unique<ServeSession>(app_);
  json background = args;
  background["taskId"] = "held";
  ASSERT_TRUE(first->call("start_background_import", background).ok);
  ASSERT_EQ(first->call("pause_import_task", {{"taskId", "held"}}).value, true);
  auto reached_parsing = [&] {
    for (const auto& e : first->events("import-progress"))
      if (e["stage"] == "parsing") return true;
    return false;
  };
  ASSERT_TRUE(eventually(reached_parsing));
  const auto stored_by_first = stored_rows_and_files(store).first;
  ASSERT_LT(stored_by_first, kPapers) << "the first import finished before its pause";

  // A second host starts: its start-up leaves the live import's mark alone, and its own import
  // of the library is refused while the first holds it.
  ServeSession second(app_);
  auto refused = second.call("import_pdf_directory_complete", args);
  ASSERT_FALSE(refused.ok) << refused.value.dump();
  EXPECT_EQ(refused.error, "An import is already in progress for library 'lab'");
  EXPECT_EQ(import_mark(store), "1");  // read once the host answers, its start-up done
  json other_background = args;
  other_background["taskId"] = "second";
  ASSERT_TRUE(second.call("start_background_import", other_background).ok);
  EXPECT_EQ(wait_status(second, "second", {"Error", "Completed", "Cancelled"}), "Error");
  EXPECT_NE(second.stderr_text().find("set status Error: An import is already in progress for library 'lab'"),
            std::string::npos);
  EXPECT_EQ(stored_rows_and_files(store).first, stored_by_first);

  // The first host dies holding the lock: the kernel releases it, and the second host imports
  // the rest; a third host that starts now clears nothing that is still running.
  first->kill_hard();
  auto taken = second.wait_answer_while_progressing(second.send("import_pdf_directory_complete", args));
  ASSERT_TRUE(taken.ok) << taken.error;
  EXPECT_EQ(static_cast<std::int64_t>(taken.value.size()), kPapers - stored_by_first);
  EXPECT_EQ(stored_rows_and_files(store), RowsAndFiles(kPapers, kPapers));
  EXPECT_EQ(read_json(app_ / "libraries" / "lab" / "info.json").size(), static_cast<std::size_t>(kPapers));
  EXPECT_EQ(import_mark(store), "<none>");
  EXPECT_EQ(second.close_and_wait(), 0);
}

// The same two hosts sending their imports at once, without a pause: whichever way they overlap,
// each PDF is stored once and a refused import says so.
TEST_F(ImportE2E, ConcurrentImportsInTwoHostProcessesStoreEachPdfOnce) {
  constexpr int kPapers = 8;
  for (int i = 0; i < kPapers; ++i) write_paper("p" + std::to_string(i) + ".pdf", "Racing Paper Number " + std::to_string(i));
  const json args = {{"directoryPath", folder_.string()}, {"documentIdPrefix", "c"}, {"libraryName", "lab"}};
  ServeSession a(app_);
  ServeSession b(app_);
  const int from_a = a.send("import_pdf_directory_complete", args);
  const int from_b = b.send("import_pdf_directory_complete", args);
  std::set<std::string> stored;
  std::size_t records = 0;
  for (Answer answer : {a.wait_answer_while_progressing(from_a), b.wait_answer_while_progressing(from_b)}) {
    if (!answer.ok) {
      EXPECT_EQ(answer.error, "An import is already in progress for library 'lab'");
      continue;
    }
    for (const auto& doc : answer.value) stored.insert(doc["file_path"].get<std::string>());
    records += answer.value.size();
  }
  EXPECT_EQ(records, static_cast<std::size_t>(kPapers));
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kPapers));
  EXPECT_EQ(stored_rows_and_files(app_ / "vector_db_lab.sqlite"),
            RowsAndFiles(kPapers, kPapers));
  EXPECT_EQ(a.close_and_wait(), 0);
  EXPECT_EQ(b.close_and_wait(), 0);
}

// A second host asks to delete, clear or re-root a library that the first host is importing into:
// each is refused, naming the running import, and touches nothing; the import goes on and stores
// every PDF; once it has ended, the deletion goes through.
TEST_F(ImportE2E, AnotherHostCannotDeleteClearOrMoveALibraryUnderItsImport) {
  constexpr int kPapers = 10;
  for (int i = 0; i < kPapers; ++i) write_paper("p" + std::to_string(i) + ".pdf", "Held Import Paper " + std::to_string(i));
  const fs::path store = app_ / "vector_db_hx.sqlite";
  ServeSession first(app_);
  ASSERT_TRUE(first
                  .call("start_background_import", {{"taskId", "held"},
                                                    {"directoryPath", folder_.string()},
                                                    {"documentIdPrefix", "h"},
                                                    {"libraryName", "hx"}})
                  .ok);
  ASSERT_EQ(first.call("pause_import_task", {{"taskId", "held"}}).value, true);
  auto in_run = [&] {
    for (const auto& e : first.events("import-progress"))
      if (e["stage"] == "parsing") return true;
    return false;
  };
  ASSERT_TRUE(eventually(in_run));
  const auto stored_before = stored_rows_and_files(store).first;
  ASSERT_LT(stored_before, kPapers) << "the import finished before its pause";

  ServeSession second(app_);
  const std::string holder = fmt::format("task 'held' in process {}", first.pid());
  auto refused = second.call("delete_paper_library", {{"libraryName", "hx"}});
  ASSERT_FALSE(refused.ok) << refused.value.dump();
  EXPECT_EQ(refused.error, "Cannot delete library 'hx' while an import into it runs (" + holder + ")");
  auto moved = second.call("set_library_folder_path", {{"libraryName", "hx"}, {"newFolderPath", tmp_.path().string()}});
  EXPECT_EQ(moved.error, "Cannot change the folder of library 'hx' while an import into it runs (" + holder + ")");

  // The second host's own import of the library fails at once; clearing that failed task leaves
  // the library alone.
  ASSERT_TRUE(second
                  .call("start_background_import", {{"taskId", "late"},
                                                    {"directoryPath", folder_.string()},
                                                    {"documentIdPrefix", "h"},
                                                    {"libraryName", "hx"}})
                  .ok);
  EXPECT_EQ(wait_status(second, "late", {"Error", "Completed", "Cancelled"}), "Error");
  EXPECT_TRUE(second.call("clear_import_task_data", {{"taskId", "late"}}).value.is_null());
  EXPECT_TRUE(fs::exists(store));
  EXPECT_TRUE(contains_text(second.call("list_paper_libraries").value, "hx"));
  EXPECT_EQ(stored_rows_and_files(store).first, stored_before);

  // The import resumes and stores every PDF; the library then goes.
  ASSERT_EQ(first.call("resume_import_task", {{"taskId", "held"}}).value, true);
  EXPECT_EQ(wait_status(first, "held", {"Completed", "Error", "Cancelled"}), "Completed");
  EXPECT_EQ(stored_rows_and_files(store), RowsAndFiles(kPapers, kPapers));
  auto listing = second.call("get_library_documents", {{"libraryName", "hx"}});
  EXPECT_EQ(listing.value.size(), static_cast<std::size_t>(kPapers));
  auto deleted = second.call("delete_paper_library", {{"libraryName", "hx"}});
  ASSERT_TRUE(deleted.ok) << deleted.error;
  for (const char* gone : {"vector_db_hx.sqlite", "vector_db_hx.sqlite.import-lock", "libraries/hx"})
    EXPECT_FALSE(fs::exists(app_ / gone)) << gone;
  EXPECT_EQ(first.close_and_wait(), 0);
  EXPECT_EQ(second.close_and_wait(), 0);
}

// Within one host, deleting a library stops its running import (with or without a task) before
// anything is removed, and the import ends as cancelled.
TEST_F(ImportE2E, DeletingALibraryStopsItsImportInTheSameHostFirst) {
  for (int i = 0; i < 6; ++i) write_paper("p" + std::to_string(i) + ".pdf", "Stopped Import Paper " + std::to_string(i));
  ServeSession s(app_);
  ASSERT_TRUE(s.call("start_background_import", {{"taskId", "bg"},
                                                 {"directoryPath", folder_.string()},
                                                 {"documentIdPrefix", "s"},
                                                 {"libraryName", "gone"}})
                  .ok);
  ASSERT_EQ(s.call("pause_import_task", {{"taskId", "bg"}}).value, true);
  ASSERT_TRUE(eventually([&] { return !s.events("import-progress").empty(); }));
  ASSERT_TRUE(eventually([&] { return fs::exists(app_ / "vector_db_gone.sqlite.import-lock"); }));
  auto deleted = s.call("delete_paper_library", {{"libraryName", "gone"}});
  ASSERT_TRUE(deleted.ok) << deleted.error;
  EXPECT_EQ(deleted.value["removed_from_manager"], true);
  for (const char* gone : {"vector_db_gone.sqlite", "vector_db_gone.sqlite.import-lock", "libraries/gone"})
    EXPECT_FALSE(fs::exists(app_ / gone)) << gone;
  EXPECT_FALSE(contains_text(s.call("list_paper_libraries").value, "gone"));
  // The stopped import writes nothing more, up to the end of its run: no store or data folder comes
  // back.
  ASSERT_TRUE(eventually([&] {
    return s.stderr_text().find("start_background_import: import_pdf_directory_complete returned") != std::string::npos;
  })) << s.stderr_text();
  EXPECT_FALSE(fs::exists(app_ / "vector_db_gone.sqlite"));
  EXPECT_FALSE(fs::exists(app_ / "libraries" / "gone"));
  EXPECT_NE(s.stderr_text().find("[IMPORT] Task bg cancelled"), std::string::npos) << s.stderr_text();
  EXPECT_EQ(s.close_and_wait(), 0);
}

// A library name is checked before anything is touched, with the same texts wherever it enters:
// no store, data folder, task, stored PDF or import log is left behind.
TEST_F(ImportE2E, BadLibraryNamesAreRefusedBeforeAnythingIsTouched) {
  write_paper("a.pdf", "Refused Name Paper");
  ServeSession s(app_);
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {{"", "Library name cannot be empty"},
                        {"  ", "Library name cannot be empty"},
                        {"a..b", "Invalid library name for path: a..b"},
                        {"..", "Invalid library name for path: .."},
                        {"x/y", "Invalid library name for path: x/y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto imported = s.call("import_pdf_directory_complete",
                           {{"directoryPath", folder_.string()}, {"documentIdPrefix", "r"}, {"libraryName", c.name}});
    EXPECT_EQ(imported.error, c.error);
    auto background = s.call("start_background_import", {{"taskId", "t-" + c.name},
                                                         {"directoryPath", folder_.string()},
                                                         {"documentIdPrefix", "r"},
                                                         {"libraryName", c.name}});
    EXPECT_EQ(background.error, c.error);
    EXPECT_TRUE(s.call("get_import_task_status", {{"taskId", "t-" + c.name}}).value.is_null());
    EXPECT_EQ(s.call("start_background_import_folder_new_pdfs",
                     {{"taskId", "n-" + c.name}, {"libraryName", c.name}, {"documentIdPrefix", "r"}})
                  .error,
              c.error);
    EXPECT_EQ(s.call("create_paper_library", {{"libraryName", c.name}}).error, c.error);
    EXPECT_EQ(s.call("delete_paper_library", {{"libraryName", c.name}}).error, c.error);
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(app_))
    if (entry.path().filename().string().rfind("vector_db", 0) == 0) left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_FALSE(fs::exists(app_ / "libraries"));
  EXPECT_EQ(s.events("import-progress").size(), 0u);
  EXPECT_EQ(s.close_and_wait(), 0);
}

TEST_F(ImportE2E, InvokeShowsProgressOnStderr) {
  write_paper("a.pdf", "Progress Line Paper");
  auto run = run_invoke(app_, {"import_pdf_directory_complete",
                               json{{"directoryPath", folder_.string()}, {"documentIdPrefix", "i"}}.dump()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("Import complete: 1 of 1 documents processed"), std::string::npos);
  auto records = json::parse(run.out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["document_id"], "i-0");
}

}  // namespace
}  // namespace papyrel::import
