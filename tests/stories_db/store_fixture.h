// A document store in a temp app-data folder with a clock the test sets, plus raw access to the
// store file for arranging and inspecting rows with SQL.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stories_db/store.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"
#include "utils/sqlite.h"

namespace papyrel::stories_db {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::set_app_data_dir(dir_.path());
    set_clock_for_tests([this] { return now_; });
  }
  void TearDown() override {
    set_clock_for_tests({});
    utils::reset_app_data_dir_for_tests();
  }

  std::filesystem::path store_path() const { return dir_.path() / "stories.sqlite"; }

  // A connection to the store file without the migration (for arranging old shapes).
  utils::Connection raw() {
    auto db = utils::open_sqlite_with_pragmas(store_path());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }

  void exec(const std::string& sql) {
    auto db = raw();
    auto st = db.exec(sql);
    ASSERT_TRUE(st) << st.error() << "\n" << sql;
  }

  // The rows of a query, each as its columns' text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    auto db = raw();
    std::vector<std::vector<std::string>> out;
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error() << "\n" << sql;
    if (!stmt) return out;
    for (auto row = stmt->step(); row && *row; row = stmt->step()) {
      std::vector<std::string> values;
      for (int c = 0; c < stmt->column_count(); ++c)
        values.push_back(stmt->column_is_null(c) ? "NULL" : std::string(stmt->column_text(c)));
      out.push_back(std::move(values));
    }
    return out;
  }

  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "<no row>" : r[0][0];
  }

  testing::TempDir dir_;
  std::int64_t now_ = 1'700'000'000;
};

}  // namespace papyrel::stories_db
