#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "utils/task_pool.h"

namespace papyrel::utils {
namespace {

// Bodies that wait (for a permit, another task or the blocking pool) must not stall the tasks
// queued behind them, however many there are.
TEST(TaskPool, WaitingTasksNeverStallTheQueue) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  const unsigned waiting = task_worker_count() * 2;
  std::atomic<unsigned> started{0};
  std::atomic<unsigned> finished{0};
  for (unsigned i = 0; i < waiting; ++i)
    spawn_task([&] {
      ++started;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
      }
      ++finished;
    });
  std::atomic<bool> ran{false};
  spawn_task([&] { ran = true; });
  EXPECT_TRUE(testing::eventually([&] { return ran.load(); }));
  EXPECT_EQ(started.load(), waiting);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  while (finished.load() < waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(TaskPool, RunBlockingReturnsTheValueFromATask) {
  std::promise<int> result;
  spawn_task([&] { result.set_value(run_blocking([] { return 41; }) + 1); });
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(testing::kEventLimit), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
}

// A job that throws hands its own exception to the waiting caller (whose command then answers with
// that message), not a broken promise.
TEST(TaskPool, RunBlockingPassesTheJobsExceptionOn) {
  std::promise<std::string> message;
  spawn_task([&] {
    try {
      run_blocking([]() -> int { throw std::runtime_error("cannot read the store"); });
      message.set_value("no exception");
    } catch (const std::exception& e) {
      message.set_value(e.what());
    }
  });
  auto f = message.get_future();
  ASSERT_EQ(f.wait_for(testing::kEventLimit), std::future_status::ready);
  EXPECT_EQ(f.get(), "cannot read the store");
}

}  // namespace
}  // namespace papyrel::utils
