// Template bodies of common.h.
#pragma once

#include <exception>
#include <string>

#include <fmt/format.h>

#include "utils/task_pool.h"

namespace papyrel::library {

// Forwards the job to the task pool's blocking runner, adding one fixed panic text to the caller's
// prefix.
template <class F>
auto run_blocking_joined(std::string_view join_prefix, F&& job) -> decltype(job()) {
  return utils::run_blocking_or_err(join_prefix, std::forward<F>(job), "task panicked");
}

}  // namespace papyrel::library
