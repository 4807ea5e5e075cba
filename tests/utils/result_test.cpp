/*
 * Checks that an error carries both a code and a text through the result types, and that it can
 * still be used like a plain string. Two small helpers send errors through the propagation macros,
 * so the tests can compare an error passed on, which keeps its code, with one formatted into a new
 * message, which does not. The last test gets its errors from SQLite, with two connections to one
 * database file where the first holds the write lock while the second tries to insert.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "utils/result.h"
#include "utils/sqlite.h"

namespace papyrel {
namespace {

Result<int> fails_with(Error error) { return Err(std::move(error)); }

Result<int> passes_on(Result<int> inner) {
  // On an error the macro returns from this function with that error, code included; the next line
  // is reached only with a value.
  PAPYREL_TRY(int value, std::move(inner));
  return value;
}

Status checks(Status inner) {
  PAPYREL_CHECK(std::move(inner));
  return Ok();
}

TEST(ErrorCodes, PlainErrorsAreUnknownAndCodedOnesKeepTheirCode) {
  struct Case {
    Result<int> made;
    ErrorCode code;
    std::string text;
  };
  // A named string, so that Err is also exercised with an lvalue and not just with literals and
  // temporaries.
  const std::string owned = "owned text";
  const Case cases[] = {
      {Err("plain literal"), ErrorCode::unknown, "plain literal"},
      {Err(owned), ErrorCode::unknown, "owned text"},
      {Errf("formatted {} of {}", 2, "three"), ErrorCode::unknown, "formatted 2 of three"},
      {Err(ErrorCode::busy, "database is locked"), ErrorCode::busy, "database is locked"},
      {Err(ErrorCode::not_ready, fmt::format("PDF is incomplete: {}", "x")), ErrorCode::not_ready, "PDF is incomplete: x"},
      {Err(ErrorCode::cancelled, ""), ErrorCode::cancelled, ""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.made);
    EXPECT_EQ(c.made.error().code, c.code) << c.text;
    EXPECT_EQ(c.made.error(), c.text);
    EXPECT_EQ(c.made.error().message(), c.text);
  }
}

TEST(ErrorCodes, PassingAnErrorOnKeepsItsCodeAndWrappingItStartsAgain) {
  auto tried = passes_on(fails_with(Error(ErrorCode::not_found, "Query returned no rows")));
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().code, ErrorCode::not_found);
  EXPECT_EQ(tried.error(), "Query returned no rows");

  auto checked = checks(Err(ErrorCode::cancelled, "GEC check cancelled"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, ErrorCode::cancelled);

  // Err receives the Error object here, not its text, so the code is copied along with the
  // message.
  Status copied = Err(checked.error());
  EXPECT_EQ(copied.error().code, ErrorCode::cancelled);

  // Formatting takes only the text of the error, so the new one starts as unknown although its
  // cause was cancelled.
  Status wrapped = Errf("context: {}", checked.error());
  EXPECT_EQ(wrapped.error().code, ErrorCode::unknown);
  EXPECT_EQ(wrapped.error(), "context: GEC check cancelled");
}

TEST(ErrorCodes, TheTextReadsAsBeforeEverywhere) {
  Status st = Err(ErrorCode::busy, "database is locked");
  // This refers into st, which has to outlive every use of e below.
  const Error& e = st.error();
  const std::string as_string = e;
  EXPECT_EQ(as_string, "database is locked");
  EXPECT_EQ(e + "!", "database is locked!");
  EXPECT_EQ("x: " + e, "x: database is locked");
  EXPECT_EQ(fmt::format("[{}]", e), "[database is locked]");
  std::ostringstream out;
  out << e;
  EXPECT_EQ(out.str(), "database is locked");
  EXPECT_EQ(nlohmann::json(e).dump(), "\"database is locked\"");
  EXPECT_EQ(::testing::PrintToString(e), "database is locked");
  EXPECT_TRUE(e == "database is locked");
  EXPECT_FALSE(e != std::string("database is locked"));
}

TEST(ErrorCodes, SqliteLockHeldElsewhereIsBusyAndOtherFailuresAreNot) {
  testing::TempDir dir;
  const auto path = dir.path() / "locks.sqlite";
  auto holder = utils::open_sqlite_with_pragmas(path);
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(holder->exec("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  auto other = utils::open_sqlite_with_pragmas(path);
  ASSERT_TRUE(other) << other.error();
  // Without a wait, the inserts below fail at once while the lock is held.
  ASSERT_TRUE(other->exec("PRAGMA busy_timeout = 0"));
  // IMMEDIATE takes the write lock right away; a plain BEGIN would take none until the first
  // statement, and the other connection's insert would go through.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));

  auto by_exec = other->exec("INSERT INTO t (id) VALUES (1)");
  ASSERT_FALSE(by_exec);
  EXPECT_EQ(by_exec.error().code, ErrorCode::busy) << by_exec.error();

  // Preparing needs no write lock, so it succeeds; the lock is met only when the statement runs.
  auto stmt = other->prepare("INSERT INTO t (id) VALUES (?1)");
  ASSERT_TRUE(stmt) << stmt.error();
  ASSERT_TRUE(stmt->bind_int64(1, 2));
  auto by_step = stmt->run();
  ASSERT_FALSE(by_step);
  EXPECT_EQ(by_step.error().code, ErrorCode::busy) << by_step.error();
  EXPECT_EQ(by_step.error(), "database is locked");

  // With the lock released, the failures that follow can't come from contention, so their unknown
  // code belongs to the bad statements themselves.
  ASSERT_TRUE(holder->exec("COMMIT"));
  auto syntax = other->exec("INSERT INTO");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().code, ErrorCode::unknown);
  auto missing = other->prepare("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::unknown);
}

}  // namespace
}  // namespace papyrel
