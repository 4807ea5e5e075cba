// The async runtime: task workers for asynchronous commands and background tasks (at least
// max(4, cores), more while bodies wait), a separate, growing blocking pool for work that blocks
// (file scans, stores, PDF parsing, model inference), and the network threads that run the
// commands which spend their time waiting on outside services. Every pool adds a thread whenever
// a job arrives and none is idle, so a body that waits never starves the queue behind it; and
// since calls that hang on a silent server wait on network threads only, however many of them
// there are, they never take the task workers that every other command needs.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "utils/result.h"

namespace papyrel::utils {

// Runs `task` on a task worker.
void spawn_task(std::function<void()> task);

// Runs `job` on the blocking pool, without waiting.
void spawn_blocking(std::function<void()> job);

// Runs `call` on a network thread: up to kMaxNetworkThreads at once, later ones wait in line.
inline constexpr unsigned kMaxNetworkThreads = 1024;
void spawn_network(std::function<void()> call);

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

// run_blocking for a command body: an exception escaping `job` becomes `failed(cause)`, the cause
// being its what(). A throw of any other type becomes `failed(unknown_cause)`, or is rethrown
// when `unknown_cause` is empty.
template <class F, class OnFault>
auto run_blocking_caught(F&& job, OnFault&& failed, std::string_view unknown_cause = {}) -> std::invoke_result_t<F> {
  try {
    return run_blocking(std::forward<F>(job));
  } catch (const std::exception& e) {
    return failed(std::string_view(e.what()));
  } catch (...) {
    if (unknown_cause.empty()) throw;
    return failed(unknown_cause);
  }
}

// run_blocking_caught for a job giving a Result or Status: the fault is the error "<prefix>: <cause>".
template <class F>
auto run_blocking_or_err(std::string_view prefix, F&& job, std::string_view unknown_cause = {})
    -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  return run_blocking_caught(
      std::forward<F>(job), [prefix](std::string_view cause) -> R { return Err(fmt::format("{}: {}", prefix, cause)); },
      unknown_cause);
}

// The task workers kept when idle (at least 4).
unsigned task_worker_count();

}  // namespace papyrel::utils
