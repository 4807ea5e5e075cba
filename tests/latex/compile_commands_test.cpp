// The compile commands in-process with a scripted engine: the newest request wins, also when the
// task pool starts the work long after the requests arrived, a cancel ends a running engine at once
// and leaves no process of it, a request whose ticket went stale while it waited does nothing, and
// the answer's JSON shape.
#include <csignal>
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "latex/commands.h"
#include "latex/latex_actions.h"
#include "latex/compile_fixture.h"
#include "utils/task_pool.h"

namespace papyrel::latex {
namespace {

using namespace std::chrono_literals;
using CompileCommands = CompileFixture;

bool group_gone(const FakeEngine& engine, int run) {
  return group_ends_soon(std::stoi(engine.recorded(run, "pid")));
}

// The engines of these tests would sleep for ten minutes: one that ends within the waits below
// was ended by the cancel.
constexpr const char* kEngineSleep = "600";
constexpr auto kEndedLongBeforeItsSleep = 300s;

TEST_F(CompileCommands, SecondRequestCancelsTheFirst) {
  engine_.set(1, "sleep", kEngineSleep);
  engine_.set(2, "pdf", "%PDF second");
  auto first = std::async(std::launch::async, [] {
    return compile_latex_command(kDoc, std::nullopt, std::nullopt, take_compile_ticket());
  });
  ASSERT_TRUE(engine_.wait_started(1));
  const auto second = compile_latex_command(kDoc, std::nullopt, false, take_compile_ticket());
  ASSERT_EQ(first.wait_for(kEndedLongBeforeItsSleep), std::future_status::ready);
  EXPECT_EQ(first.get().status, CompileResult::Status::Cancelled);
  EXPECT_EQ(second.status, CompileResult::Status::Ok);
  EXPECT_TRUE(group_gone(engine_, 1));
  EXPECT_EQ(engine_.runs(), 2);
  EXPECT_FALSE(support_files_saved());
}

TEST_F(CompileCommands, CancelEndsTheEngineAtOnce) {
  engine_.set(1, "sleep", kEngineSleep);
  auto running = std::async(std::launch::async, [] {
    return compile_latex_command(kDoc, std::nullopt, std::nullopt, take_compile_ticket());
  });
  ASSERT_TRUE(engine_.wait_started(1));
  cancel_latex_compile_command();
  ASSERT_EQ(running.wait_for(kEndedLongBeforeItsSleep), std::future_status::ready);
  EXPECT_EQ(running.get().status, CompileResult::Status::Cancelled);
  EXPECT_TRUE(group_gone(engine_, 1));
  EXPECT_NE(app_log().find("[LaTeX] compile cancelled (ticket bumped)"), std::string::npos);
  EXPECT_FALSE(work_folders_left());
  EXPECT_FALSE(support_files_saved());

  // A cancel with nothing running does not affect the next compile.
  cancel_latex_compile_command();
  engine_.set(2, "pdf", "%PDF");
  EXPECT_EQ(compile_latex_command(kDoc, std::nullopt, std::nullopt, take_compile_ticket()).status,
            CompileResult::Status::Ok);
}

// The request takes its ticket on arrival, as the command layer does, while a compile holds the
// lock; the ticket moves on before the lock is free, so the request can pass the lock only stale.
TEST_F(CompileCommands, StaleRequestWaitingForTheLockDoesNothing) {
  std::unique_lock lock(COMPILE_LOCK);
  const std::uint64_t ticket = take_compile_ticket();
  auto waiting = std::async(std::launch::async, [ticket] {
    return compile_latex_command(kDoc, std::nullopt, std::nullopt, ticket);
  });
  ++COMPILE_TICKET;  // a later request or cancel
  lock.unlock();
  EXPECT_EQ(waiting.get().status, CompileResult::Status::Cancelled);
  EXPECT_EQ(engine_.runs(), 0);
  EXPECT_EQ(app_log().find("[LaTeX]"), std::string::npos);
  EXPECT_FALSE(work_folders_left());
}

// Every task worker is held while three compiles arrive, so none of their tasks can start: the
// tickets are taken all the same, in arrival order, and once the pool is free the newest compiles
// and the two older answer Cancelled, whichever task the pool starts first.
TEST_F(CompileCommands, NewestArrivalWinsWhileThePoolIsBusy) {
  kernel::CommandRegistry registry;
  register_latex_commands(registry);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // More blockers than the pool has workers at most: the rest, and the compiles, queue behind them.
  constexpr int kBlockers = 600;
  std::atomic<int> running{0};
  for (int i = 0; i < kBlockers; ++i)
    utils::spawn_task([gate, &running] {
      ++running;
      gate.wait();
    });
  engine_.set(1, "pdf", "%PDF newest");
  const std::uint64_t before = COMPILE_TICKET.load();
  std::vector<std::promise<Result<nlohmann::ordered_json>>> answers(3);
  for (int i = 0; i < 3; ++i) {
    kernel::Call call;
    call.name = "compile_latex";
    call.payload = {{"source", kDoc}};
    call.resolve = [&answers, i](Result<nlohmann::ordered_json> r) { answers[i].set_value(std::move(r)); };
    ASSERT_TRUE(registry.dispatch(std::move(call)));
  }
  EXPECT_EQ(COMPILE_TICKET.load(), before + 3);
  EXPECT_LT(running.load(), kBlockers);  // the pool is full: blockers still wait for a worker
  release.set_value();
  std::vector<std::string> statuses;
  for (auto& answer : answers) {
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(testing::kEventLimit), std::future_status::ready);
    const auto r = future.get();
    ASSERT_TRUE(r) << r.error();
    statuses.push_back((*r)["status"]);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"Cancelled", "Cancelled", "Ok"}));
  EXPECT_EQ(engine_.runs(), 1);
}

// A request the command layer rejects takes no ticket: it must not cancel a running compile.
TEST_F(CompileCommands, RejectedRequestTakesNoTicket) {
  kernel::CommandRegistry registry;
  register_latex_commands(registry);
  const std::uint64_t before = COMPILE_TICKET.load();
  for (const auto& payload : {nlohmann::json{{"source", 5}},
                              nlohmann::json{{"source", "x"}, {"background", "yes"}}, nlohmann::json::object()}) {
    std::optional<Result<nlohmann::ordered_json>> answer;
    kernel::Call call;
    call.name = "compile_latex";
    call.payload = payload;
    call.resolve = [&answer](Result<nlohmann::ordered_json> r) { answer = std::move(r); };
    ASSERT_TRUE(registry.dispatch_inline(std::move(call)));
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(*answer) << payload.dump();
  }
  EXPECT_EQ(COMPILE_TICKET.load(), before);
}

// An empty document id is an invalid id, not the absence of one: no engine runs.
TEST_F(CompileCommands, AnEmptyDocumentIdIsRefusedLikeAnyInvalidOne) {
  engine_.set(1, "pdf", "%PDF");
  for (const std::string id : {"", "../x", "a/b"}) {
    SCOPED_TRACE(id);
    const auto bad = compile_latex_command(kDoc, id, std::nullopt, take_compile_ticket());
    EXPECT_EQ(bad.status, CompileResult::Status::Err);
    EXPECT_EQ(bad.message, "Failed to copy document images: Invalid document id");
  }
  EXPECT_EQ(engine_.runs(), 0);
  EXPECT_FALSE(work_folders_left());
  EXPECT_EQ(compile_latex_command(kDoc, std::nullopt, std::nullopt, take_compile_ticket()).status,
            CompileResult::Status::Ok);
}

TEST(CompileResultJson, ShapesOfTheThreeVariants) {
  using json = nlohmann::ordered_json;
  EXPECT_EQ(json(CompileResult::cancelled()).dump(), R"({"status":"Cancelled"})");
  EXPECT_EQ(json(CompileResult::error("m")).dump(), R"({"status":"Err","message":"m"})");
  EXPECT_EQ(json(CompileResult::inline_pdf("QQ==")).dump(), R"({"status":"Ok","pdf_base64":"QQ=="})");
  EXPECT_EQ(json(CompileResult::cached_pdf("/p.pdf")).dump(), R"({"status":"Ok","pdf_path":"/p.pdf"})");
  auto warned = CompileResult::inline_pdf("QQ==");
  warned.message = "Bibliography file not found: refs.bib.";
  EXPECT_EQ(json(warned).dump(),
            R"({"status":"Ok","pdf_base64":"QQ==","message":"Bibliography file not found: refs.bib."})");
}

}  // namespace
}  // namespace papyrel::latex
