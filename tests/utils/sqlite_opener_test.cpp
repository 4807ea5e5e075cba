#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "utils/sqlite.h"

namespace papyrel::utils {
namespace {

namespace fs = std::filesystem;

std::int64_t pragma_value(Connection& db, const char* sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error();
  auto row = stmt->step();
  EXPECT_TRUE(row && *row);
  return stmt->column_int64(0);
}

TEST(SqliteOpener, CreatesTheFileWithTheThreeSettings) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "stories.sqlite";
  auto db = open_sqlite_with_pragmas(path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(pragma_value(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(pragma_value(*db, "PRAGMA busy_timeout"), 5000);
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST(SqliteOpener, MissingFolderIsNotCreated) {
  testing::TempDir dir;
  auto db = open_sqlite_with_pragmas(dir.path() / "missing" / "x.sqlite");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().rfind("Failed to open database: ", 0), 0u) << db.error();
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(SqliteOpener, AFileThatIsNotADatabaseFailsInConfigurationAndStaysUnchanged) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "notes.sqlite";
  const std::string text(4096, 'x');
  std::ofstream(path, std::ios::binary) << text;
  auto db = open_sqlite_with_pragmas(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().rfind("Failed to configure database: ", 0), 0u) << db.error();
  EXPECT_EQ(fs::file_size(path), text.size());
}

// A statement lent by the cache comes back reset and without bindings: the next borrower of the
// same text gets the same prepared statement, and a statement left in the middle of its rows holds
// no read lock once returned (a checkpoint by another connection is not kept waiting).
TEST(StatementCache, LentStatementsComeBackResetAndUnbound) {
  testing::TempDir dir;
  auto db = open_sqlite_with_pragmas(dir.path() / "cache.sqlite");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);"));
  StatementCache cache;
  const char* sql = "SELECT x, ?1 FROM t ORDER BY x";
  sqlite3_stmt* first = nullptr;
  {
    auto stmt = cache.take(*db, sql);
    ASSERT_TRUE(stmt) << stmt.error();
    first = stmt->get();
    ASSERT_TRUE(stmt->bind_text(1, "bound"));
    ASSERT_TRUE(*stmt->step());  // left after the first of three rows
    EXPECT_EQ(stmt->column_text(1), "bound");
  }
  auto other = open_sqlite_with_pragmas(dir.path() / "cache.sqlite");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("INSERT INTO t VALUES (4)"));
  EXPECT_EQ(pragma_value(*other, "PRAGMA wal_checkpoint(TRUNCATE)"), 0) << "a returned statement kept its read lock";
  {
    auto again = cache.take(*db, sql);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), first);
    ASSERT_TRUE(*again->step());
    EXPECT_EQ(again->column_int64(0), 1) << "not reset";
    EXPECT_TRUE(again->column_is_null(1)) << "bindings kept";
    // Two lent at once are two statements.
    auto second = cache.take(*db, sql);
    ASSERT_TRUE(second);
    EXPECT_NE(second->get(), first);
  }
  // A schema change between two uses is followed, and a bad text fails like prepare().
  ASSERT_TRUE(other->exec("ALTER TABLE t ADD COLUMN y DEFAULT 7"));
  auto changed = cache.take(*db, "SELECT * FROM t");
  ASSERT_TRUE(changed && *changed->step());
  EXPECT_EQ(changed->column_count(), 2);
  auto bad = cache.take(*db, "SELECT missing FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no such column: missing");
}

}  // namespace
}  // namespace papyrel::utils
