// Errors as values: every fallible operation returns its value or the human-readable message that
// reaches the user ("Failed to open database: disk I/O error").
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <fmt/format.h>

namespace papyrel {

template <class T>
using Result = tl::expected<T, std::string>;

using Status = Result<void>;

inline tl::unexpected<std::string> Err(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

template <class... Args>
tl::unexpected<std::string> Errf(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected<std::string>(fmt::format(format, std::forward<Args>(args)...));
}

inline Status Ok() { return {}; }

}  // namespace papyrel

// Propagates the error of a Result-returning expression, else binds its value.
//   PAPYREL_TRY(auto rows, load_rows(db));
#define PAPYREL_CONCAT_INNER(a, b) a##b
#define PAPYREL_CONCAT(a, b) PAPYREL_CONCAT_INNER(a, b)
#define PAPYREL_TRY_IMPL(tmp, decl, expr)               \
  auto tmp = (expr);                                    \
  if (!tmp) return ::papyrel::Err(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define PAPYREL_TRY(decl, expr) PAPYREL_TRY_IMPL(PAPYREL_CONCAT(papyrel_try_, __LINE__), decl, expr)

// Propagates the error of a Status-returning expression.
#define PAPYREL_CHECK(expr)                                       \
  do {                                                            \
    auto papyrel_check_status = (expr);                           \
    if (!papyrel_check_status)                                    \
      return ::papyrel::Err(std::move(papyrel_check_status).error()); \
  } while (0)
