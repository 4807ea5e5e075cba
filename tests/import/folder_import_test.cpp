// The folder import run in process: records, info.json, import logs, events, re-runs, cancel and
// pause, and the store that "default" imports write.
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "import/tasks/registry.h"
#include "import/pdf/folder_import.h"
#include "library/pending.h"
#include "import_fixtures.h"
#include "import_test_support.h"
#include "support/pdf_fixtures.h"
#include "store/storage.h"

namespace papyrel::import {

using namespace papyrel::testing;
namespace {

using import::import_task_registry;
using import::import_pdf_directory_complete;
using import::import_pdf_file_list_complete;
using nlohmann::json;
using nlohmann::ordered_json;

// The table name is joined into the SQL text because SQLite cannot bind an identifier as a
// parameter, so callers pass fixed names. COUNT(*) yields one row even for an empty table, which
// is why a single step is enough.
std::int64_t count_rows(const fs::path& store, const std::string& table) {
  auto db = store::open_db(store);
  EXPECT_TRUE(db);
  auto stmt = db->prepare("SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->step());
  return stmt->column_int64(0);
}

// Sorted, so that a comparison does not depend on the order in which the import wrote its entries.
std::vector<std::string> entry_paths(const json& log) {
  std::vector<std::string> paths;
  for (const auto& e : log["entries"]) paths.push_back(e["path"].get<std::string>());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Papers are written into folder_, imported through handle_, and judged by the returned records,
// the store, the JSON logs and the recorded events. The events of several runs gather in the same
// handle_, so a test that checks the event sequence of a later run passes a handle of its own.
class FolderImport : public ImportFixture {
 protected:
  // Only the first page carries the bare title; later pages add "continued", so the pages of one
  // paper differ in text. The relative path may name subfolders, as in sub/deep/gamma.pdf.
  void write_paper(const std::string& relative, const std::string& title, int pages = 1) {
    std::vector<std::string> texts;
    for (int p = 0; p < pages; ++p) texts.push_back(p == 0 ? paper_page(title) : paper_page(title + " continued"));
    write_file(folder_ / relative, make_text_pdf(texts));
  }
  // Passes a library name every time, so the store is vector_db_<library>.sqlite. Tests of the
  // unnamed default library or of an explicit file list call the import functions directly.
  Result<std::vector<library::LibraryDocument>> run(const std::string& library,
                                                          std::optional<std::string> task = std::nullopt,
                                                          const std::string& prefix = "lib") {
    return import_pdf_directory_complete(handle_, folder_.string(), prefix, library, task);
  }
  // Reads the whole log afresh on each call, so lines from earlier runs in the same test are still
  // in it; a search must use text that only the run in question can have written.
  std::string app_log() { return read_text(app_ / "logs" / "app.log"); }

  RecordingHandle handle_;
};

TEST_F(FolderImport, MembersOfInfoJsonTheImportDoesNotKnowSurviveItsRewrite) {
  write_paper("alpha.pdf", "Sampling Methods For Sparse Graphs");
  std::filesystem::create_directories(data_dir("papers"));
  // The entry for alpha.pdf mixes fields the import writes (title, doi) with one it does not know,
  // and other.pdf has no file in the folder. The rewrite therefore has to merge field by field,
  // and must not drop entries merely because this run did not import them.
  write_file(data_dir("papers") / "info.json",
             R"({"alpha.pdf": {"title": "Old", "doi": "10.1/old", "reading_note": "keep me"},
                 "other.pdf": {"title": "Other", "pinned": {"by": "user", "at": [1, 2]}}})");

  auto docs = run("papers");
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ(docs->size(), 1u);
  auto info = read_json(data_dir("papers") / "info.json");
  EXPECT_EQ(info["alpha.pdf"]["title"], (*docs)[0].title);
  EXPECT_FALSE(info["alpha.pdf"].contains("doi")) << info.dump();  // the record's own fields are replaced
  EXPECT_EQ(info["alpha.pdf"]["reading_note"], "keep me") << info.dump();
  EXPECT_EQ(info["other.pdf"]["title"], "Other");
  EXPECT_EQ(info["other.pdf"]["pinned"], json::parse(R"({"by": "user", "at": [1, 2]})")) << info.dump();
}

TEST_F(FolderImport, FolderWithCopyTextFileAndDamagedPdf) {
  write_paper("alpha.pdf", "Sampling Methods For Sparse Graphs", 2);
  std::filesystem::copy_file(folder_ / "alpha.pdf", folder_ / "beta.pdf");
  age_file(folder_ / "beta.pdf");
  write_paper("sub/deep/gamma.pdf", "Robust Estimation Of Mixture Models");
  // These two fail at different checks: x.pdf lacks the %PDF- header, while damaged.pdf has the
  // header but nothing readable behind it.
  write_file(folder_ / "x.pdf", "just some text, not a PDF\n");
  write_file(folder_ / "damaged.pdf", "%PDF-1.7\n\x01\x02 garbage \xff\xfe, no objects and no cross-reference table");

  auto docs = run("papers");
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].document_id, "lib-0");
  EXPECT_EQ((*docs)[0].file_path, (folder_ / "alpha.pdf").string());
  EXPECT_EQ((*docs)[0].total_pages, 2u);
  // damaged.pdf reserved lib-1 before its text failed; the number stays used.
  EXPECT_EQ((*docs)[1].document_id, "lib-2");
  EXPECT_EQ((*docs)[1].file_path, (folder_ / "sub/deep/gamma.pdf").string());
  // The returned record carries no chunks, although the store checked below holds them; callers
  // get the metadata only.
  EXPECT_NE(ordered_json((*docs)[1]).dump().find(R"J("chunks":[],"abstract":null})J"), std::string::npos);

  auto info = read_json(data_dir("papers") / "info.json");
  ASSERT_TRUE(info.contains("alpha.pdf")) << info.dump();
  ASSERT_TRUE(info.contains("sub/deep/gamma.pdf")) << info.dump();
  EXPECT_EQ(info.size(), 2u);
  EXPECT_EQ(info["alpha.pdf"]["title"], (*docs)[0].title);
  EXPECT_EQ(info["alpha.pdf"]["authors"], json::array());

  auto failed = read_json(data_dir("papers") / "failed_import_pdfs.json");
  EXPECT_EQ(entry_paths(failed), (std::vector<std::string>{"damaged.pdf", "x.pdf"}));
  for (const auto& e : failed["entries"]) {
    if (e["path"] == "x.pdf") {
      EXPECT_EQ(e["last_error"], "File does not start with %PDF-");
    }
  }
  // The copy has the shorter name here, yet alpha.pdf stands for the pair. Both log paths are
  // relative to the imported folder, while the app log names the same files by full path.
  auto duplicates = read_json(data_dir("papers") / "duplicate_import_pdfs.json");
  ASSERT_EQ(entry_paths(duplicates), std::vector<std::string>{"beta.pdf"});
  EXPECT_EQ(duplicates["entries"][0]["represented_by"], "alpha.pdf");

  const auto store = app_ / "vector_db_papers.sqlite";
  EXPECT_EQ(count_rows(store, "document_metadata"), 2);
  EXPECT_GT(count_rows(store, "vector_chunks"), 2);
  // The in-progress mark must be gone after a finished run, while the prefix stays in the store so
  // that later runs can go on numbering under it.
  EXPECT_EQ(store::get_library_kv(store, store::kFolderImportInProgressKey).value(), std::nullopt);
  EXPECT_EQ(store::get_library_kv(store, store::kImportDocumentIdPrefixKey).value(), "lib");
  EXPECT_EQ(store::get_selected_paper_libraries().value(), std::vector<std::string>{"papers"});

  auto events = handle_.events();
  ASSERT_GE(events.size(), 4u);
  // Whole events are compared as text, so the order of the members, the explicit nulls and the
  // form 0.0 instead of 0 are all part of what is checked. The count of 5 includes the copy and
  // both bad files, since the scan does not sort them out.
  EXPECT_EQ(events[0].dump(),
            R"J({"stage":"scanning","message":"Scanning directory for PDF files...","progress":0.0,"current":null,"total":null})J");
  EXPECT_EQ(events[1].dump(), R"J({"stage":"scanning","message":"Found 5 PDF file(s)","progress":0.05,"current":5,"total":5})J");
  EXPECT_EQ(events[2].dump(), R"J({"stage":"parsing","message":"Processing 5 PDF file(s)...","progress":0.1,"current":null,"total":5})J");
  EXPECT_EQ(events.back().dump(),
            R"J({"stage":"complete","message":"Import complete: 2 of 5 documents processed","progress":1.0,"current":2,"total":5})J");
  // The position counts files, not successes: alpha.pdf is 1, the skipped beta.pdf is 2 and
  // damaged.pdf is 3.
  EXPECT_TRUE(handle_.saw("Error parsing PDF 3/5: damaged.pdf (skipping)"));
  EXPECT_NE(app_log().find("Skipping byte-identical PDF " + (folder_ / "beta.pdf").string() +
                           " (already represented by " + (folder_ / "alpha.pdf").string() + ")"),
            std::string::npos);

  // A second run finds everything stored or recorded and imports nothing.
  RecordingHandle second;
  auto again = import_pdf_directory_complete(second, folder_.string(), "lib", std::string("papers"), std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(second.events().back().dump(),
            R"J({"stage":"complete","message":"Import complete: 0 of 5 documents processed","progress":1.0,"current":0,"total":5})J");
  // The five skipped files are the two stored papers, the recorded duplicate and the two recorded
  // failures. Having nothing left to do is a success with an empty result, unlike a folder that
  // holds no PDF at all.
  EXPECT_NE(app_log().find("Import finished: 0 of 5 PDF(s) imported (5 skipped due to errors/timeout)"),
            std::string::npos);
  EXPECT_EQ(count_rows(store, "document_metadata"), 2);
}

TEST_F(FolderImport, ProgressValuesOfOneSmallPdf) {
  write_paper("one.pdf", "Short Note On Progress Events", 1);
  ASSERT_TRUE(run("p"));  // warms the embedder so the second library's run has no initialisation events
  // fs::remove reports no error when the file does not exist, so this line only makes sure that
  // library q starts without a store.
  fs::remove(app_ / "vector_db_q.sqlite");
  // A fresh handle, because handle_ already holds the events of the warming run and the indices
  // below count from the first event.
  RecordingHandle h;
  auto docs = import_pdf_directory_complete(h, folder_.string(), "q", std::string("q"), std::nullopt);
  ASSERT_TRUE(docs) << docs.error();
  std::vector<std::string> seen;
  for (const auto& e : h.events())
    seen.push_back(e["stage"].get<std::string>() + " " + e["progress"].dump() + " " + e["current"].dump() + "/" +
                   e["total"].dump());
  // Each entry reads stage, progress, current/total. The value 0.120000005 is deliberate: 0.12
  // rounded straight to f32 would print as 0.12, but the running sum lands on the next float above
  // it. Adding in double, or in another order, can change this text.
  const std::vector<std::string> expected = {
      "scanning 0.0 null/null", "scanning 0.05 1/1", "parsing 0.1 null/1", "parsing 0.1 1/1",
      // Sums computed in f32, written as the shortest text that reads back to the same f32.
      "parsing 0.11 1/1",       "parsing 0.120000005 1/1", "parsing 0.13 1/1", "parsing 0.14 1/1",
      "embedding 0.35 1/1",
  };
  ASSERT_GE(seen.size(), 13u);
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(seen[k], expected[k]) << k;
  // The embedding routine's two events carry its own counts; then the batch, storing and complete.
  EXPECT_EQ(h.events()[9]["message"].get<std::string>().rfind("Generating embeddings: ", 0), 0u);
  EXPECT_EQ(h.events()[10]["message"], "Embeddings generated successfully");
  EXPECT_EQ(seen[11], "embedding 0.39 1/1");
  EXPECT_EQ(seen[12], "storing 0.4 1/1");
  EXPECT_EQ(seen[13], "complete 1.0 1/1");
  // Nine events from the table, two from the embedding routine, then batch, storing and complete
  // make 14, so one extra event anywhere fails the test.
  EXPECT_EQ(seen.size(), 14u);
}

TEST_F(FolderImport, CancelDuringSecondPdfKeepsFirstAndLeavesImportMode) {
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) write_paper(name, std::string("Paper About ") + name);
  const std::string task = "cancel-mid-run";
  // The task is unknown to the registry until the run registers it, so the cancel has to come from
  // inside the run. Hooking the embedding event of the second PDF places it after a.pdf is stored
  // and before b.pdf is.
  handle_.on_event = [&](const ordered_json& e) {
    if (e["message"].get<std::string>().rfind("Embedding PDF 2/3", 0) == 0) import_task_registry().cancel_task(task);
  };
  auto docs = run("c", task);
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error(), "Import cancelled");
  EXPECT_EQ(docs.error().code, ErrorCode::cancelled);
  const auto store = app_ / "vector_db_c.sqlite";
  // Each PDF is committed on its own: a.pdf stays, b.pdf was parsed but is not stored, and c.pdf
  // is not reached.
  EXPECT_EQ(count_rows(store, "document_metadata"), 1);
  // Cancelling must clear the in-progress mark just as a normal end does, or the library would
  // still look as if an import were running.
  EXPECT_EQ(store::get_library_kv(store, store::kFolderImportInProgressKey).value(), std::nullopt);
  EXPECT_FALSE(handle_.saw("Import complete: 1 of 3 documents processed"));
  // The run registered the task itself, counted the stored PDF and gave it its final status.
  auto snapshot = import_task_registry().get_task_snapshot(task);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->processed_files, 1u);
  EXPECT_EQ(snapshot->status.name(), "Cancelled");
  // The control flags are dropped when the task ends, but its snapshot stays readable, so the
  // final status can still be asked for.
  EXPECT_FALSE(import_task_registry().has_flags(task));
}

// A task that only the run knows has no caller to end it: the run ends it, so the library is free
// for the next import.
TEST_F(FolderImport, TaskRegisteredByTheRunIsFinishedAndFreesTheLibrary) {
  write_paper("a.pdf", "Paper About Endings");
  const std::string task = "self-registered";
  auto docs = run("ends", task);
  ASSERT_TRUE(docs) << docs.error();
  auto snapshot = import_task_registry().get_task_snapshot(task);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->status.name(), "Completed");
  EXPECT_FALSE(import_task_registry().has_flags(task));
  // Creating a second task for the same library is the probe: it would be refused if the finished
  // one still held the library. The probe is then removed, so that it does not hold the library
  // itself.
  auto next = import_task_registry().create_task("next-one", folder_.string(), "lib", std::string("ends"), false);
  EXPECT_TRUE(next) << next.error();
  import_task_registry().remove_task("next-one");
}

TEST_F(FolderImport, PausedRunWaitsForResume) {
  write_paper("a.pdf", "First Paper On Waiting");
  write_paper("b.pdf", "Second Paper On Waiting");
  const std::string task = "pause-between";
  // Here the caller registers the task before the run, so the caller also has to end it; this is
  // why the test sets the final status and removes the task at its end.
  ASSERT_TRUE(import_task_registry().create_task(task, folder_.string(), "lib", std::string("w"), false));
  std::chrono::steady_clock::time_point resumed_at{}, second_started{};
  std::thread resumer;
  handle_.on_event = [&](const ordered_json& e) {
    const auto message = e["message"].get<std::string>();
    // The pause is set while the first PDF's stored event is being reported, so the run meets it
    // before starting the second. Resuming needs another thread, because the importing thread is
    // the one that waits.
    if (message == "Stored PDF 1/2: a.pdf") {
      import_task_registry().pause_task(task);
      resumer = std::thread([&] {
        // The delay gives the run time to reach its wait. A run that ignored the pause would start
        // b.pdf within it and so record a time before resumed_at.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(import_task_registry().get_task_snapshot(task)->status.name(), "Paused");
        // Taken before resume_task, not after it: the run may wake at once, and its start time
        // could then come before a later reading of the clock.
        resumed_at = std::chrono::steady_clock::now();
        import_task_registry().resume_task(task);
      });
    }
    if (message == "Parsing PDF 2/2: b.pdf...") second_started = std::chrono::steady_clock::now();
  };
  auto docs = run("w", task);
  // Joined before the first ASSERT, since a failing ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process. The join also makes resumed_at visible to this
  // thread.
  resumer.join();
  ASSERT_TRUE(docs) << docs.error();
  EXPECT_EQ(docs->size(), 2u);
  // If the second PDF was never started, second_started keeps its zero value and this comparison
  // fails too.
  EXPECT_GE(second_started, resumed_at);
  import_task_registry().set_task_status(task, ImportTaskStatus::of(
                                                   ImportTaskState::Completed));
  import_task_registry().remove_task(task);
}

TEST_F(FolderImport, CancelWhilePausedBetweenPdfsEndsTheRun) {
  write_paper("a.pdf", "First Paper On Stopping");
  write_paper("b.pdf", "Second Paper On Stopping");
  const std::string task = "pause-then-cancel";
  std::thread canceller;
  handle_.on_event = [&](const ordered_json& e) {
    if (e["message"].get<std::string>() != "Stored PDF 1/2: a.pdf") return;
    import_task_registry().pause_task(task);
    // Nothing resumes the task here, so the cancel alone has to end the wait; a run that looked
    // only at the pause flag would hang in this test.
    canceller = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      import_task_registry().cancel_task(task);
    });
  };
  auto docs = run("pc", task);
  canceller.join();
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error(), "Import cancelled");
  EXPECT_EQ(docs.error().code, ErrorCode::cancelled);
  // The paper stored before the pause is kept, as with a cancel in the middle of a PDF.
  EXPECT_EQ(count_rows(app_ / "vector_db_pc.sqlite", "document_metadata"), 1);
}

TEST_F(FolderImport, DefaultImportsGoIntoTheStoreDefaultIsServedFrom) {
  init_store(true);
  write_paper("a.pdf", "Visible In Default");
  // An absent library name stands for the default library, which run() cannot express because it
  // passes a name.
  auto docs = import_pdf_directory_complete(handle_, folder_.string(), "d", std::nullopt, std::nullopt);
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ(count_rows(app_ / "vector_db.sqlite", "document_metadata"), 1);
  // Following the naming of the other libraries would give this file. Papers written there would
  // not show up, because default is read from vector_db.sqlite.
  EXPECT_FALSE(fs::exists(app_ / "vector_db_default.sqlite"));
  EXPECT_EQ(*store::library_db_path("default"), app_ / "vector_db.sqlite");
}

TEST_F(FolderImport, StoredPdfWithoutInfoEntryIsImportedAgain) {
  write_paper("a.pdf", "Entry Lost After Store");
  auto first = run("m");
  ASSERT_TRUE(first && first->size() == 1u);
  // Leaves the row in the store but takes away its info.json entry, the state in which only half
  // of an import's results are present.
  write_text(data_dir("m") / "info.json", "{}");
  auto second = run("m");
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->size(), 1u);
  // The paper must come back under its old id, replacing its row instead of adding one; the row
  // count at the end confirms it.
  EXPECT_EQ((*second)[0].document_id, (*first)[0].document_id);
  EXPECT_TRUE(read_json(data_dir("m") / "info.json").contains("a.pdf"));
  // A file is skipped only when the store and info.json both know it. The second run restored the
  // entry, so this one finds nothing to do.
  auto third = run("m");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
  EXPECT_EQ(count_rows(app_ / "vector_db_m.sqlite", "document_metadata"), 1);
}

TEST_F(FolderImport, PrefixesThatCouldLeaveTheFigureFolderAreRefused) {
  write_paper("a.pdf", "Prefix Checks");
  // The explicit length of 3 keeps the NUL byte in the string. Built from the literal alone, it
  // would stop at the NUL and become "a", a valid prefix.
  for (const std::string& prefix : std::vector<std::string>{"a/b", "..", "x\\y", std::string("a\0b", 3), "up/../x"}) {
    auto docs = run("pre", std::nullopt, prefix);
    ASSERT_FALSE(docs) << prefix;
    EXPECT_EQ(docs.error().rfind("Invalid document ID prefix: ", 0), 0u) << docs.error();
  }
  // A bad prefix is refused before anything happens: no store is created and no event is sent.
  EXPECT_FALSE(fs::exists(app_ / "vector_db_pre.sqlite"));
  EXPECT_TRUE(handle_.events().empty());
  // An empty prefix is allowed, and so are dots and hyphens inside a name; the double dot and both
  // kinds of slash are what the check turns away.
  for (std::string prefix : std::vector<std::string>{"", "lab", "a.b", "x-y"})
    EXPECT_TRUE(check_document_id_prefix(prefix));
}

TEST_F(FolderImport, StoredPrefixWinsAndChangedPdfKeepsItsId) {
  write_paper("a.pdf", "Original Title Of The Paper");
  auto first = run("s", std::nullopt, "lab");
  ASSERT_TRUE(first && first->size() == 1u);
  EXPECT_EQ((*first)[0].document_id, "lab-0");
  write_paper("b.pdf", "Another Paper Added Later");
  // Same path, new content: the file counts as changed and is read again, although the store
  // already has a row for it.
  write_file(folder_ / "a.pdf", make_text_pdf({paper_page("Revised Title After Review")}));
  age_file(folder_ / "a.pdf", 30);
  // The prefix "new" is passed but has no effect, because the store already holds "lab" from the
  // first run. The changed a.pdf keeps number 0, and b.pdf takes the next free number, 1.
  auto second = run("s", std::nullopt, "new");
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].document_id, "lab-0");  // changed: re-imported under its id
  EXPECT_EQ((*second)[1].document_id, "lab-1");
  EXPECT_EQ(store::get_library_kv(app_ / "vector_db_s.sqlite", store::kImportDocumentIdPrefixKey).value(),
            "lab");
  EXPECT_NE(read_json(data_dir("s") / "info.json")["a.pdf"]["title"].get<std::string>().find("Revised"),
            std::string::npos);
}

TEST_F(FolderImport, EmptyListAndSamePathTwice) {
  // An empty list is an error, but it is found only after the two scanning events, and before a
  // store is created.
  auto none = import_pdf_file_list_complete(handle_, {}, "e", "e", folder_.string(), std::nullopt, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No PDF files to import");
  ASSERT_EQ(handle_.events().size(), 2u);
  EXPECT_EQ(handle_.events()[1].dump(),
            R"J({"stage":"scanning","message":"Found 0 PDF file(s)","progress":0.05,"current":0,"total":0})J");
  EXPECT_FALSE(fs::exists(app_ / "vector_db_e.sqlite"));

  write_paper("a.pdf", "Listed Twice");
  const std::string path = (folder_ / "a.pdf").string();
  // The second entry has the same bytes and the same path as the first. The log treats it as a
  // retry of a copy that was not committed, yet the paper is returned only once.
  auto twice = import_pdf_file_list_complete(handle_, {path, path}, "e", "e", folder_.string(), std::nullopt, false);
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->size(), 1u);
  EXPECT_NE(app_log().find("Retrying byte-identical PDF " + path + " because the earlier copy " + path +
                           " was not committed"),
            std::string::npos);
}

TEST_F(FolderImport, CopiesOfIndexedPdfsKeepTheShorterPath) {
  write_paper("long-name.pdf", "Indexed Under A Long Name");
  ASSERT_TRUE(run("d"));
  const std::string long_path = (folder_ / "long-name.pdf").string();

  // A longer copy of an indexed PDF, imported on its own, is a duplicate of the indexed one.
  std::filesystem::copy_file(folder_ / "long-name.pdf", folder_ / "long-name-copy.pdf");
  age_file(folder_ / "long-name-copy.pdf");
  const std::string copy_path = (folder_ / "long-name-copy.pdf").string();
  // The list holds only the copy, so the match has to come from what the store already knows. The
  // log then says "already indexed as", where a copy of a paper from the same run gets "already
  // represented by".
  auto alone = import_pdf_file_list_complete(handle_, {copy_path}, "lib", "d", folder_.string(), std::nullopt, false);
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_TRUE(alone->empty());
  EXPECT_NE(app_log().find("Skipping byte-identical PDF " + copy_path + " (already indexed as " + long_path + ")"),
            std::string::npos);
  fs::remove(folder_ / "long-name-copy.pdf");

  // A shorter copy is imported, and the indexed longer one then gives way to it.
  std::filesystem::copy_file(folder_ / "long-name.pdf", folder_ / "a.pdf");
  age_file(folder_ / "a.pdf");
  const std::string short_path = (folder_ / "a.pdf").string();
  // The longer path comes first in the list and is already indexed, and still the shorter one
  // wins, so neither list order nor age in the store decides this case.
  auto docs = import_pdf_file_list_complete(handle_, {long_path, short_path}, "lib", "d", folder_.string(),
                                            std::nullopt, false);
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0].file_path, short_path);
  EXPECT_NE(app_log().find("Skipping byte-identical PDF " + long_path + " (already represented by " + short_path + ")"),
            std::string::npos);
  const auto store = app_ / "vector_db_d.sqlite";
  // One row means that the row of the longer path was removed when a.pdf took its place; info.json
  // must follow in the same way.
  EXPECT_EQ(count_rows(store, "document_metadata"), 1);
  auto duplicates = read_json(data_dir("d") / "duplicate_import_pdfs.json");
  // Looked up by path because the log may hold further entries, such as the copy skipped by the
  // earlier run.
  std::map<std::string, std::string> represented;
  for (const auto& e : duplicates["entries"]) represented[e["path"]] = e["represented_by"];
  EXPECT_EQ(represented["long-name.pdf"], "a.pdf");
  auto info = read_json(data_dir("d") / "info.json");
  EXPECT_TRUE(info.contains("a.pdf"));
  EXPECT_FALSE(info.contains("long-name.pdf")) << info.dump();
}

// A file too short for a PDF stays pending without a record while it may still be being copied;
// once it has not changed for a while it is recorded among the failed files with why, as is a PDF
// whose path is longer than the system allows, and neither is pending any more.
TEST_F(FolderImport, TruncatedFilesWaitWhileFreshAndFailOnceTheyStaySo) {
  write_paper("good.pdf", "A Complete Paper");
  // The last argument false leaves the file with a fresh modification time. The two old- files
  // have the same contents without it, so only age separates waiting from failing.
  write_file(folder_ / "empty.pdf", "", false);
  write_file(folder_ / "four.pdf", "%PDF", false);
  write_file(folder_ / "old-empty.pdf", "");
  write_file(folder_ / "old-four.pdf", "%PDF");
  // A PDF in a folder whose path is just short enough, under a name that takes it past PATH_MAX.
  fs::path deep = folder_;
  while (deep.native().size() < 3900) deep /= std::string(200, 'd');
  // Only the total length is at fault: the file name has 250 + 4 = 254 bytes, within the usual
  // limit of 255 for one name. The folder has at least 3900 bytes, so the whole path has at least
  // 3900 + 1 + 254 = 4155, above the 4095 allowed.
  const std::string too_long = (deep / (std::string(250, 'n') + ".pdf")).native();
  // Opening the file by its full path would hit the very limit under test, so a helper object
  // creates it instead of write_file.
  FileAtLongPath long_pdf(too_long, make_text_pdf({paper_page("Too Deep To Open")}));
  ASSERT_TRUE(long_pdf.made());

  auto docs = run("t");
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ(docs->size(), 1u);
  for (const char* name : {"empty.pdf", "four.pdf"}) {
    const std::string line = "until it is ready: " + (folder_ / name).string() + " (PDF is incomplete";
    EXPECT_NE(app_log().find(line), std::string::npos) << name;
  }
  std::map<std::string, std::string> failed;
  const auto failed_log = read_json(data_dir("t") / "failed_import_pdfs.json");
  for (const auto& e : failed_log["entries"]) failed[e["path"].get<std::string>()] = e["last_error"].get<std::string>();
  // The file with the long path is logged under its full path, the others relative to the folder.
  // Its message repeats that path of more than 4000 bytes, and the log keeps only the first 800
  // bytes of an error.
  EXPECT_EQ(failed, (std::map<std::string, std::string>{
                        {"old-empty.pdf", "PDF file is empty (0 bytes)"},
                        {"old-four.pdf", "PDF is incomplete: 4 byte(s), too few for a PDF"},
                        {too_long, fmt::format("PDF path of {} bytes is longer than the system allows (4095 at "
                                               "most): {}",
                                               too_long.size(), too_long)
                                       .substr(0, 800)}}));
  // The pending list must agree with the logs: good.pdf is stored and the three failed files are
  // recorded, which leaves the two fresh ones.
  auto pending = library::compute_library_pending("t");
  ASSERT_TRUE(pending) << pending.error();
  std::vector<std::string> waiting = pending->pending_paths;
  std::sort(waiting.begin(), waiting.end());
  EXPECT_EQ(waiting, (std::vector<std::string>{(folder_ / "empty.pdf").string(), (folder_ / "four.pdf").string()}));

  // Once complete, a pending file is imported by the next run, and so is a failed one rewritten.
  write_paper("four.pdf", "Finished Copying Now");
  write_paper("old-empty.pdf", "Copied Again Whole");
  auto next = run("t");
  ASSERT_TRUE(next) << next.error();
  std::vector<std::string> stored;
  for (const auto& d : *next) stored.push_back(d.file_path);
  std::sort(stored.begin(), stored.end());
  // Exactly these two: empty.pdf is still empty, and old-four.pdf has not changed since its
  // failure was recorded, so it is not tried again.
  EXPECT_EQ(stored, (std::vector<std::string>{(folder_ / "four.pdf").string(), (folder_ / "old-empty.pdf").string()}));
}

// A page tree that claims pages it does not hold reads as the pages it holds; the log line says so
// beside the count, and says nothing more for a sound file.
TEST_F(FolderImport, PageCountTheTreeCannotBackIsLogged) {
  write_file(folder_ / "claims.pdf", claimed_pages_pdf("2000000000"));
  write_paper("sound.pdf", "A Paper With Its Pages");
  auto docs = run("tree");
  ASSERT_TRUE(docs) << docs.error();
  const std::string log = app_log();
  // Returns the first completion line for the given file, or an empty string if there is none. The
  // name is matched between ": " and " in ", so part of a longer name does not count. A last line
  // without a newline also works, as substr stops at the end of the log.
  const auto line_of = [&](const std::string& name) {
    const std::string start = "extract_text_by_pages COMPLETED for PDF ";
    for (std::size_t pos = log.find(start); pos != std::string::npos; pos = log.find(start, pos + 1)) {
      const std::string line = log.substr(pos, log.find('\n', pos) - pos);
      if (line.find(": " + name + " in ") != std::string::npos) return line;
    }
    return std::string();
  };
  const std::string claims = line_of("claims.pdf");
  EXPECT_NE(claims.find("ms (1 pages, 11 chars; the document claims 2000000000 pages but its page tree holds 1)"),
            std::string::npos)
      << claims;
  const std::string sound = line_of("sound.pdf");
  // This has to stop the test: an empty line would pass the next check for the wrong reason, and
  // size() - 7 would wrap around.
  ASSERT_FALSE(sound.empty()) << log;
  EXPECT_EQ(sound.find("claims"), std::string::npos) << sound;
  // The ending " chars)" is 7 characters long, so nothing may stand between the character count
  // and the closing bracket.
  EXPECT_EQ(sound.substr(sound.size() - 7), " chars)") << sound;
}

TEST_F(FolderImport, FolderChecks) {
  auto file = import_pdf_directory_complete(handle_, (folder_ / "nope.pdf").string(), "x", std::nullopt, std::nullopt);
  EXPECT_EQ(file.error(), "Path is not a directory");
  auto empty = import_pdf_directory_complete(handle_, "", "x", std::nullopt, std::nullopt);
  EXPECT_EQ(empty.error(), "Path is not a directory");
  // Checked before the next call, because both refusals above come before the first scanning
  // event, while an import that finds no PDFs may already have reported its scan.
  EXPECT_TRUE(handle_.events().empty());
  // The folder exists but is empty, so it passes the directory check and fails with the same error
  // as an empty file list.
  auto no_pdfs = import_pdf_directory_complete(handle_, folder_.string(), "x", std::nullopt, std::nullopt);
  EXPECT_EQ(no_pdfs.error(), "No PDF files to import");
}

}  // namespace
}  // namespace papyrel::import
