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

}  // namespace
}  // namespace papyrel::utils
