// Errors as values: every fallible operation returns its value or an `Error`: the human-readable
// message that reaches the user ("Failed to open database: disk I/O error") and, beside it, an
// `ErrorCode` for the callers that must tell one kind of failure from another. Callers decide on
// the code, never on the words, so a message can be reworded without changing behaviour.
//
// `Error` is the message itself (a std::string), so everything that reads, compares, prints or
// concatenates an error's text keeps working. `Err("...")` and `Errf(...)` make an error of code
// `unknown`; `Err(ErrorCode::busy, "...")` sets one. An error passed on whole (`Err(r.error())`,
// `PAPYREL_TRY`, `PAPYREL_CHECK`) keeps its code; a message built around it (`Errf("x: {}", ...)`)
// starts again at `unknown` unless the code is passed on with it.
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include <tl/expected.hpp>
#include <fmt/format.h>

namespace papyrel {

// Only the kinds some caller decides on.
enum class ErrorCode {
  unknown,      // no caller needs to tell this failure apart
  not_found,    // the row or record asked for is not there
  busy,         // a lock is held elsewhere (SQLite's SQLITE_BUSY or SQLITE_LOCKED); trying again may work
  cancelled,    // the work was stopped or superseded before it finished
  not_ready,    // the input is still being written; it may be read later
  unsupported,  // valid input outside what this build handles
  invalid_argument,  // the caller passed a value the operation cannot take
};

struct Error : std::string {
  ErrorCode code = ErrorCode::unknown;

  Error() = default;
  Error(std::string message) : std::string(std::move(message)) {}
  Error(const char* message) : std::string(message) {}
  Error(ErrorCode c, std::string message) : std::string(std::move(message)), code(c) {}

  const std::string& message() const& { return *this; }
};

// Test frameworks print a failed expectation's error as its text.
inline void PrintTo(const Error& error, std::ostream* os) { *os << error.message(); }

template <class T>
using Result = tl::expected<T, Error>;

using Status = Result<void>;

inline tl::unexpected<Error> Err(Error error) { return tl::unexpected<Error>(std::move(error)); }

inline tl::unexpected<Error> Err(ErrorCode code, std::string message) {
  return tl::unexpected<Error>(Error(code, std::move(message)));
}

template <class... Args>
tl::unexpected<Error> Errf(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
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
