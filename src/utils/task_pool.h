// The async runtime: task workers for asynchronous commands and background tasks (at least
// max(4, cores), more while bodies wait), and a separate, growing blocking pool for work that
// blocks (file scans, stores, PDF parsing, model inference). Both pools add a thread whenever a
// job arrives and none is idle, so a body that waits never starves the queue behind it.
#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace papyrel::utils {

// Runs `task` on a task worker.
void spawn_task(std::function<void()> task);

// Runs `job` on the blocking pool, without waiting.
void spawn_blocking(std::function<void()> job);

// Runs `job` on the blocking pool and waits for its value.
template <class F>
auto run_blocking(F&& job) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  spawn_blocking([promise, job = std::forward<F>(job)]() mutable {
    // A throwing job hands its exception to the waiting caller, which would otherwise never wake.
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        promise->set_value();
      } else {
        promise->set_value(job());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future.get();
}

// The task workers kept when idle (at least 4).
unsigned task_worker_count();

}  // namespace papyrel::utils
