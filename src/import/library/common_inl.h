// Template bodies of common.h.
#pragma once

#include <exception>
#include <string>

#include <fmt/format.h>

#include "utils/task_pool.h"

namespace papyrel::commands::library {

// The closure owns the job and a copy of the prefix, so it does not depend on the caller's view.
// Exceptions become an Err, so the job's return type must be constructible from one, like Result
// or Status.
template <class F>
auto run_blocking_joined(std::string_view join_prefix, F&& job) -> decltype(job()) {
  using R = decltype(job());
  std::string prefix(join_prefix);
  return utils::run_blocking([job = std::forward<F>(job), prefix]() mutable -> R {
    try {
      return job();
    } catch (const std::exception& e) {
      return Err(fmt::format("{}: {}", prefix, e.what()));
    } catch (...) {
      return Err(fmt::format("{}: task panicked", prefix));
    }
  });
}

}  // namespace papyrel::commands::library
