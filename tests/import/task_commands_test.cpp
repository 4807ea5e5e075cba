// Background imports and the task control commands, in process.
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "import/tasks/background_import.h"
#include "library/library_info.h"
#include "import_fixtures.h"
#include "import_test_support.h"
#include "support/eventually.h"
#include "utils/task_pool.h"
#include "store/storage.h"

namespace papyrel::import {

using namespace papyrel::testing;
namespace {

using namespace import;
using namespace std::chrono_literals;

class TaskCommands : public ImportFixture {
 protected:
  void write_papers(int count) {
    for (int i = 0; i < count; ++i)
      write_file(folder_ / ("p" + std::to_string(i) + ".pdf"),
                 make_text_pdf({paper_page("Background Paper Number " + std::to_string(i))}));
  }
  // Waits until the task reports a finished status; returns it.
  std::string wait_finished(const std::string& task_id) {
    std::string finished;
    const bool done = eventually([&] {
      auto status = get_import_task_status(task_id);
      if (status.is_null()) return false;
      const auto s = status["status"].get<std::string>();
      if ((s == "Completed" || s == "Cancelled" || s == "Error") && !import_task_registry().has_flags(task_id))
        finished = s;
      return !finished.empty();
    });
    if (!done) ADD_FAILURE() << "task " << task_id << " did not finish";
    return finished;
  }
  static void wait_for_event(RecordingHandle& h, const std::string& message) {
    ASSERT_TRUE(eventually([&] { return h.saw(message); })) << message;
  }
  bool library_exists(const std::string& name) {
    return fs::exists(app_ / ("vector_db_" + name + ".sqlite")) || store::find_library(name).has_value();
  }

  RecordingHandle handle_;
};

TEST_F(TaskCommands, PauseResumeAndFinalStatus) {
  write_papers(2);
  const std::string id = "bg-pause-resume";
  // Paused as the run starts on its PDFs: it waits at its first check.
  handle_.on_event = [&](const nlohmann::ordered_json& e) {
    if (e["message"] == "Processing 2 PDF file(s)...") {
      EXPECT_TRUE(pause_import_task(id));
    }
  };
  ASSERT_TRUE(start_background_import(handle_, id, folder_.string(), "bg", std::string("bgp")));
  wait_for_event(handle_, "Processing 2 PDF file(s)...");
  EXPECT_EQ(get_import_task_status(id)["status"], "Paused");
  // Meanwhile a whole import of another folder runs in this process and finishes; the paused run
  // has not begun its first PDF.
  const fs::path meanwhile = tmp_.path() / "meanwhile";
  write_file(meanwhile / "m0.pdf", make_text_pdf({paper_page("A Paper Imported Meanwhile")}));
  RecordingHandle other;
  ASSERT_TRUE(start_background_import(other, "meanwhile", meanwhile.string(), "m", std::string("meanwhile")));
  ASSERT_EQ(wait_finished("meanwhile"), "Completed");
  EXPECT_TRUE(other.saw("Stored PDF 1/1: m0.pdf"));
  EXPECT_FALSE(handle_.saw("Parsing PDF 1/2: p0.pdf..."));
  EXPECT_EQ(get_import_task_status(id)["status"], "Paused");
  EXPECT_TRUE(resume_import_task(id));
  EXPECT_EQ(get_import_task_status(id)["status"], "Running");
  EXPECT_EQ(wait_finished(id), "Completed");
  auto status = get_import_task_status(id);
  EXPECT_EQ(status["task_id"], id);
  EXPECT_EQ(status["progress"]["stage"], "complete");
  EXPECT_EQ(status["progress"]["message"], "Import complete: 2 of 2 documents processed");
  // A finished task stays finished.
  EXPECT_FALSE(pause_import_task(id));
  EXPECT_FALSE(resume_import_task(id));
  EXPECT_FALSE(cancel_import_task(id));
  EXPECT_EQ(get_import_task_status(id)["status"], "Completed");
  // Its id stays taken while the record is kept.
  EXPECT_EQ(start_background_import(handle_, id, folder_.string(), "bg", std::string("other")).error(),
            "Import task '" + id + "' already exists");
}

TEST_F(TaskCommands, CancelWhilePausedThenClearDeletesTheEmptyLibrary) {
  write_papers(1);
  const std::string id = "bg-cancel";
  ASSERT_TRUE(start_background_import(handle_, id, folder_.string(), "bg", std::string("gone")));
  EXPECT_TRUE(pause_import_task(id));
  // Once the run has created the library it waits at its first pause check.
  wait_for_event(handle_, "Processing 1 PDF file(s)...");
  ASSERT_TRUE(library_exists("gone"));
  EXPECT_TRUE(cancel_import_task(id));
  EXPECT_EQ(get_import_task_status(id)["status"], "Cancelling");
  clear_import_task_data(id);  // still Cancelling: nothing is deleted
  EXPECT_EQ(wait_finished(id), "Cancelled");
  EXPECT_TRUE(library_exists("gone"));
  clear_import_task_data(id);
  EXPECT_FALSE(library_exists("gone"));
}

TEST_F(TaskCommands, ClearNeverDeletesALibraryWithDocuments) {
  write_papers(1);
  ASSERT_TRUE(start_background_import(handle_, "fill", folder_.string(), "k", std::string("kept")));
  ASSERT_EQ(wait_finished("fill"), "Completed");
  // A later import of the same library is cancelled before it stores anything.
  ASSERT_TRUE(start_background_import(handle_, "later", folder_.string(), "k", std::string("kept")));
  pause_import_task("later");
  cancel_import_task("later");
  ASSERT_EQ(wait_finished("later"), "Cancelled");
  clear_import_task_data("later");
  EXPECT_TRUE(library_exists("kept"));
  EXPECT_EQ(store::count_vector_chunks(app_ / "vector_db_kept.sqlite").value() > 0, true);
}

TEST_F(TaskCommands, ClearDecisionTable) {
  auto& r = import_task_registry();
  struct Case {
    std::string id;
    ImportTaskStatus status;
    bool new_pdfs_only;
    std::optional<std::string> library;
    int processed;
    bool deleted;
  } cases[] = {
      {"t-completed", ImportTaskStatus::of(ImportTaskState::Completed), false, "c1", 0, false},
      {"t-error-one", ImportTaskStatus::error("x"), false, "c2", 1, false},
      {"t-new-only", ImportTaskStatus::of(ImportTaskState::Cancelled), true, "c3", 0, false},
      {"t-no-library", ImportTaskStatus::of(ImportTaskState::Cancelled), false, std::nullopt, 0, false},
      {"t-running", ImportTaskStatus::of(ImportTaskState::Running), false, "c5", 0, false},
      {"t-error", ImportTaskStatus::error("boom"), false, "c6", 0, true},
      {"t-cancelled", ImportTaskStatus::of(ImportTaskState::Cancelled), false, "c7", 0, true},
  };
  for (const auto& c : cases) {
    const std::string library = c.library.value_or("default");
    ASSERT_TRUE(store::ensure_library(library));
    ASSERT_TRUE(r.create_task(c.id, folder_.string(), "x", c.library, c.new_pdfs_only));
    for (int k = 0; k < c.processed; ++k) r.mark_task_file_done(c.id);
    r.set_task_status(c.id, c.status);
    r.remove_task(c.id);
    clear_import_task_data(c.id);
    EXPECT_EQ(!library_exists(library), c.deleted) << c.id;
  }
  clear_import_task_data("never-registered");
}

TEST_F(TaskCommands, ClearLeavesALibraryThatANewerImportIsFilling) {
  auto& r = import_task_registry();
  ASSERT_TRUE(store::ensure_library("busy"));
  ASSERT_TRUE(r.create_task("old", folder_.string(), "b", std::string("busy"), false));
  r.set_task_status("old", ImportTaskStatus::of(ImportTaskState::Cancelled));
  r.remove_task("old");
  // A new import of the library started after the old one ended and has stored nothing yet.
  ASSERT_TRUE(r.create_task("new", folder_.string(), "b", std::string("busy"), false));
  r.set_task_status("new", ImportTaskStatus::of(ImportTaskState::Running));
  clear_import_task_data("old");
  EXPECT_TRUE(library_exists("busy"));
  EXPECT_FALSE(store::is_library_deleted("busy"));
  r.set_task_status("new", ImportTaskStatus::of(ImportTaskState::Completed));
  r.remove_task("new");
}

// The command's own attempt left the library unregistered; a newer import created it before the
// retry's first try.
TEST_F(TaskCommands, DeletionRetryStopsWhenANewerImportCreatedTheLibrary) {
  ASSERT_TRUE(store::ensure_library("again"));
  retry_library_deletion("again", false, 3, 1ms);
  EXPECT_TRUE(library_exists("again"));
}

TEST_F(TaskCommands, FolderNewPdfs) {
  // A library without folder is refused and its tasks stay.
  ASSERT_TRUE(store::ensure_library("nofolder"));
  EXPECT_EQ(start_background_import_folder_new_pdfs(handle_, "nf", "nofolder", "n").error(),
            "Library has no folder on disk");

  write_papers(2);
  ASSERT_TRUE(start_background_import(handle_, "seed", folder_.string(), "n", std::string("lib")));
  ASSERT_EQ(wait_finished("seed"), "Completed");

  // Nothing pending: two events of the body, then Completed.
  RecordingHandle idle;
  ASSERT_TRUE(start_background_import_folder_new_pdfs(idle, "new-1", "lib", "n"));
  ASSERT_EQ(wait_finished("new-1"), "Completed");
  ASSERT_EQ(idle.events().size(), 2u);
  EXPECT_EQ(idle.events()[0].dump(),
            R"J({"stage":"scanning","message":"Scanning for new PDFs…","progress":0.0,"current":null,"total":null})J");
  EXPECT_EQ(idle.events()[1].dump(),
            R"J({"stage":"complete","message":"No new PDF files to import","progress":1.0,"current":null,"total":null})J");

  // A new PDF is pending and imported; the finished task's id may be used again for this library.
  write_file(folder_ / "late.pdf", make_text_pdf({paper_page("A Paper Added Later")}));
  RecordingHandle busy;
  ASSERT_TRUE(start_background_import_folder_new_pdfs(busy, "new-1", "lib", "n"));
  ASSERT_EQ(wait_finished("new-1"), "Completed");
  EXPECT_TRUE(busy.saw("Importing 1 new PDF(s)…"));
  EXPECT_TRUE(busy.saw("Stored PDF 1/1: late.pdf"));

  // An id whose run is still going is refused instead of running twice.
  write_file(folder_ / "later.pdf", make_text_pdf({paper_page("Yet Another Paper")}));
  RecordingHandle held;
  held.on_event = [](const nlohmann::ordered_json& e) {
    if (e["message"] == "Importing 1 new PDF(s)…") pause_import_task("new-2");
  };
  ASSERT_TRUE(start_background_import_folder_new_pdfs(held, "new-2", "lib", "n"));
  wait_for_event(held, "Importing 1 new PDF(s)…");
  EXPECT_EQ(start_background_import_folder_new_pdfs(held, "new-2", "lib", "n").error(),
            "Import task 'new-2' already exists");
  resume_import_task("new-2");
  EXPECT_EQ(wait_finished("new-2"), "Completed");
}

TEST_F(TaskCommands, PausedBackgroundImportsLeaveTheTaskWorkersFree) {
  // As many paused imports as there are task workers: the commands that resume or cancel them
  // must still get a worker.
  write_papers(1);
  const unsigned count = utils::task_worker_count();
  std::vector<std::unique_ptr<RecordingHandle>> handles;
  for (unsigned k = 0; k < count; ++k) {
    const std::string id = "held-" + std::to_string(k);
    handles.push_back(std::make_unique<RecordingHandle>());
    handles.back()->on_event = [id](const nlohmann::ordered_json& e) {
      if (e["message"] == "Found 1 PDF file(s)") pause_import_task(id);
    };
    ASSERT_TRUE(start_background_import(*handles.back(), id, folder_.string(), "h", "held" + std::to_string(k)));
  }
  for (auto& h : handles) wait_for_event(*h, "Processing 1 PDF file(s)...");

  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  utils::spawn_task([ran] { ran->set_value(); });
  EXPECT_EQ(done.wait_for(kEventLimit), std::future_status::ready) << "no task worker left for other commands";

  for (unsigned k = 0; k < count; ++k) EXPECT_TRUE(cancel_import_task("held-" + std::to_string(k)));
  for (unsigned k = 0; k < count; ++k) EXPECT_EQ(wait_finished("held-" + std::to_string(k)), "Cancelled");
  done.wait();
}

TEST_F(TaskCommands, BackgroundErrorsBecomeTheFinalStatus) {
  ASSERT_TRUE(start_background_import(handle_, "err-file", (folder_ / "x.pdf").string(), "e", std::nullopt));
  EXPECT_EQ(wait_finished("err-file"), "Error");
  ASSERT_TRUE(start_background_import(handle_, "err-empty", folder_.string(), "e", std::nullopt));
  EXPECT_EQ(wait_finished("err-empty"), "Error");
  EXPECT_EQ(handle_.events().size(), 2u);  // the empty folder's two scanning events; none for the file
  EXPECT_EQ(start_background_import(handle_, "bad-prefix", folder_.string(), "../x", std::nullopt).error(),
            "Invalid document ID prefix: \"../x\"");
  EXPECT_TRUE(get_import_task_status("bad-prefix").is_null());
}

}  // namespace
}  // namespace papyrel::import
