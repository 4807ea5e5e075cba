/*
 * Checks the registry that tracks import tasks, partly with a clock moved by hand. A task has two
 * parts with separate lives: a record with status and progress, and the flags its running body
 * watches for pause and cancel. Creating a task registers both, remove_task drops the flags when
 * the body ends, and a finished record stays readable until its retention runs out. An id can be
 * used again only when both parts are gone. The last test fixes the JSON form of progress.
 */
#include "import/tasks/registry.h"

#include <gtest/gtest.h>

#include <memory>

namespace papyrel::import {
namespace {

using namespace std::chrono_literals;

// A registry whose wall clock the test moves by hand.
struct ClockedRegistry {
  // Declared before the registry because members are initialised in order and the clock function
  // copies this pointer. Sharing the time through a pointer lets advance() change what the
  // registry reads later.
  std::shared_ptr<WallClock::time_point> now = std::make_shared<WallClock::time_point>(WallClock::now());
  ImportTaskRegistry registry{[now = now] { return *now; }};
  void advance(std::chrono::seconds s) { *now += s; }
};

TEST(ImportTaskRegistry, NewTaskIsPendingWithCreationProgress) {
  ImportTaskRegistry r;
  ASSERT_TRUE(r.create_task("t1", "/d", "p", std::string("lib"), false));
  auto task = r.get_task_snapshot("t1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status.name(), "Pending");
  // Built from the stored task by hand, to fix the JSON form together with the values a new task
  // starts with.
  nlohmann::ordered_json j = ImportTaskSnapshot{"t1", std::string(task->status.name()), task->progress};
  EXPECT_EQ(j.dump(),
            R"({"task_id":"t1","status":"Pending","progress":{"stage":"pending","message":"Task created","progress":0.0,"current":null,"total":null}})");
  EXPECT_EQ(task->processed_files, 0u);
  EXPECT_FALSE(task->finished_at);
}

TEST(ImportTaskRegistry, RegistrationRefusals) {
  ImportTaskRegistry r;
  ASSERT_TRUE(r.create_task("a", "/d", "p", std::string("lib"), false));
  // The library differs here, so the refusal rests on the id alone.
  EXPECT_EQ(r.create_task("a", "/d", "p", std::string("other"), false).error(), "Import task 'a' already exists");
  const auto second = r.create_task("b", "/d", "p", std::string("lib"), false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "An import is already in progress for library 'lib'");
  // The code lets a caller tell a busy library from other refusals without reading the message.
  EXPECT_EQ(second.error().code, ErrorCode::busy);
  // Letter case matters, and a task without library never collides.
  EXPECT_TRUE(r.create_task("c", "/d", "p", std::string("LIB"), false));
  EXPECT_TRUE(r.create_task("d", "/d", "p", std::nullopt, false));
  EXPECT_TRUE(r.create_task("e", "/d", "p", std::nullopt, false));
  // Tasks without a library are not counted under some default name.
  EXPECT_FALSE(r.library_has_active_import("default"));

  // Paused and Cancelling tasks are active; finished ones are not.
  r.pause_task("a");
  EXPECT_FALSE(r.create_task("b", "/d", "p", std::string("lib"), false));
  r.cancel_task("a");
  EXPECT_FALSE(r.create_task("b", "/d", "p", std::string("lib"), false));
  // Cancelling only asks the body to stop; the library becomes free once the final status is set.
  r.set_task_status("a", ImportTaskStatus::of(ImportTaskState::Cancelled));
  EXPECT_FALSE(r.library_has_active_import("lib"));
  EXPECT_TRUE(r.create_task("b", "/d", "p", std::string("lib"), false));
}

TEST(ImportTaskRegistry, FinishedTasksExpireAfterRetention) {
  ClockedRegistry c;
  auto& r = c.registry;
  ASSERT_TRUE(r.create_task("t", "/d", "p", std::string("lib"), false));
  // Reaching a final state starts the retention time, which the steps below show to be 300
  // seconds: at 299 the record is still there, at 300 it is gone.
  r.set_task_status("t", ImportTaskStatus::of(ImportTaskState::Completed));
  // Drops the flags as the end of a body would. Without this the id would still be refused after
  // the record expired.
  r.remove_task("t");
  c.advance(299s);
  EXPECT_EQ(r.create_task("t", "/d", "p", std::string("lib"), false).error(), "Import task 't' already exists");
  ASSERT_TRUE(r.get_task_snapshot("t"));
  c.advance(1s);
  EXPECT_TRUE(r.create_task("t", "/d", "p", std::string("lib"), false));  // the old record is dropped first

  // Here a lookup, not a new registration, meets the expired record. The second lookup shows that
  // the answer stays the same once the record is gone.
  ASSERT_TRUE(r.create_task("u", "/d", "p", std::nullopt, false));
  r.set_task_status("u", ImportTaskStatus::error("boom"));
  c.advance(300s);
  EXPECT_FALSE(r.get_task_snapshot("u"));
  EXPECT_FALSE(r.get_task_snapshot("u"));

  // A task set back to an active state never expires.
  ASSERT_TRUE(r.create_task("v", "/d", "p", std::nullopt, false));
  r.set_task_status("v", ImportTaskStatus::of(ImportTaskState::Completed));
  // Leaving the final state must also stop the retention, or a running task would vanish in the
  // middle of its work.
  r.set_task_status("v", ImportTaskStatus::of(ImportTaskState::Running));
  c.advance(1000s);
  EXPECT_TRUE(r.get_task_snapshot("v"));
}

TEST(ImportTaskRegistry, FlagOperationsSetFlagsAndStatus) {
  ImportTaskRegistry r;
  EXPECT_FALSE(r.cancel_task("nobody"));
  EXPECT_FALSE(r.pause_task("nobody"));
  EXPECT_FALSE(r.resume_task("nobody"));
  EXPECT_FALSE(r.is_cancelled("nobody"));
  EXPECT_FALSE(r.is_paused("nobody"));

  // The returned flags are the ones the registry sets later, which is how a running body learns of
  // a pause without asking for a snapshot.
  auto flags = r.create_task("t", "/d", "p", std::nullopt, false);
  ASSERT_TRUE(flags);
  EXPECT_TRUE(r.resume_task("t"));  // never paused: still answers true and reads Running
  EXPECT_EQ(r.get_task_snapshot("t")->status.name(), "Running");
  EXPECT_TRUE(r.pause_task("t"));
  EXPECT_TRUE(is_paused(r, "t"));
  EXPECT_TRUE(flags->pause->get());
  EXPECT_EQ(r.get_task_snapshot("t")->status.name(), "Paused");
  EXPECT_TRUE(r.resume_task("t"));
  EXPECT_FALSE(is_paused(r, "t"));
  EXPECT_TRUE(r.cancel_task("t"));
  EXPECT_TRUE(is_cancelled(r, "t"));
  // "Cancelling", not "Cancelled": the task counts as ended only when its body reports so.
  EXPECT_EQ(r.get_task_snapshot("t")->status.name(), "Cancelling");
}

TEST(ImportTaskRegistry, FinishedTaskStaysFinished) {
  for (auto final_state : {ImportTaskState::Completed, ImportTaskState::Cancelled, ImportTaskState::Error}) {
    ImportTaskRegistry r;
    ASSERT_TRUE(r.create_task("t", "/d", "p", std::string("lib"), false));
    r.set_task_status("t", ImportTaskStatus::of(final_state));
    // Kept for the comparison below: a refused request must not move the finish time, which would
    // lengthen the retention.
    const auto finished_at = r.get_task_snapshot("t")->finished_at;
    // Flags are still registered (the body has not removed them yet), but the task has ended.
    EXPECT_FALSE(r.pause_task("t"));
    EXPECT_FALSE(r.resume_task("t"));
    EXPECT_FALSE(r.cancel_task("t"));
    // A refused cancel must leave the flag untouched as well, not just return false.
    EXPECT_FALSE(r.is_cancelled("t"));
    EXPECT_FALSE(r.is_paused("t"));
    auto task = r.get_task_snapshot("t");
    EXPECT_EQ(task->status.state, final_state);
    EXPECT_EQ(task->finished_at, finished_at);
    EXPECT_FALSE(r.library_has_active_import("lib"));
    r.remove_task("t");
    EXPECT_FALSE(r.cancel_task("t"));
    // remove_task ends the flags only; the record stays so that the outcome can still be read.
    EXPECT_TRUE(r.get_task_snapshot("t"));
  }
}

TEST(ImportTaskRegistry, ProgressCurrentFileAndDoneCounter) {
  ImportTaskRegistry r;
  ASSERT_TRUE(r.create_task("t", "/d", "p", std::nullopt, true));
  r.update_task_progress("t", {"parsing", "m", 0.25f, 1, 4});
  r.set_task_current_file("t", std::string("lib-1"));
  EXPECT_EQ(*r.get_task_snapshot("t")->current_file, "lib-1");
  // Counts the file and clears the current one in a single step, but leaves the last progress
  // report alone.
  r.mark_task_file_done("t");
  auto task = r.get_task_snapshot("t");
  EXPECT_EQ(task->processed_files, 1u);
  EXPECT_FALSE(task->current_file);
  EXPECT_EQ(task->progress.stage, "parsing");
  EXPECT_TRUE(task->new_pdfs_only);
  // Unknown ids change nothing and do not fail.
  r.update_task_progress("x", {});
  r.mark_task_file_done("x");
  r.set_task_status("x", ImportTaskStatus::of(ImportTaskState::Running));
  EXPECT_FALSE(r.get_task_snapshot("x"));
}

// Two runs under one id would share flags, so the id stays taken until the first run has let go of
// its own.
TEST(ImportTaskRegistry, IdWhoseRunStillHoldsFlagsIsRefused) {
  ImportTaskRegistry r;
  ASSERT_TRUE(r.create_task("t", "/d", "p", std::string("lib"), true));
  // The record is dropped while its body still runs (the library's tasks were cleared).
  r.force_clear_tasks_for_library("lib");
  EXPECT_FALSE(r.get_task_snapshot("t"));
  // Clearing the library also cancels, so a body that has lost its record still learns that it
  // must stop.
  EXPECT_TRUE(r.is_cancelled("t"));
  EXPECT_EQ(r.create_task("t", "/d", "p", std::string("lib"), true).error(), "Import task 't' already exists");
  r.remove_task("t");  // the old body ends
  EXPECT_TRUE(r.create_task("t", "/d", "p", std::string("lib"), true));
  // The new run starts with fresh flags; an inherited cancel would stop it at once.
  EXPECT_FALSE(r.is_cancelled("t"));
}

TEST(ImportProgressRecord, JsonForm) {
  struct Case {
    ImportProgress p;
    // Floats are written with their shortest digits, so 0.1f reads 0.1 without the tail that
    // widening to double would show. Counts of zero stay 0 and only absent ones become null, as
    // does a progress that is not a number, since JSON cannot express it.
    const char* json;
  } cases[] = {
      {{"scanning", "Scanning directory for PDF files...", 0.0f, std::nullopt, std::nullopt},
       R"({"stage":"scanning","message":"Scanning directory for PDF files...","progress":0.0,"current":null,"total":null})"},
      {{"parsing", "x", 0.1f, 1, 2}, R"({"stage":"parsing","message":"x","progress":0.1,"current":1,"total":2})"},
      {{"parsing", "x", 0.25f, 0, 0}, R"({"stage":"parsing","message":"x","progress":0.25,"current":0,"total":0})"},
      {{"embedding", "x", 0.35f + 0.04f, 1, 1},
       R"({"stage":"embedding","message":"x","progress":0.39,"current":1,"total":1})"},
      {{"x", "y", std::numeric_limits<float>::quiet_NaN(), std::nullopt, 3},
       R"({"stage":"x","message":"y","progress":null,"current":null,"total":3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(nlohmann::ordered_json(c.p).dump(), c.json);
}

}  // namespace
}  // namespace papyrel::import
