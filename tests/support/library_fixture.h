// A temporary app-data folder with the library database pointed at it, plus helpers that build
// library stores with SQL, fake PDF files and fixed modification times.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/app_data_dir.h"
#include "store/library_manager.h"
#include "store/storage.h"

namespace papyrel::testing {

namespace fs = std::filesystem;

class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store::reset_library_state_for_tests();
    utils::reset_app_data_dir_for_tests();
    app_ = tmp_.path() / "app";
    fs::create_directories(app_);
    utils::set_app_data_dir(app_);
  }
  void TearDown() override {
    store::reset_library_state_for_tests();
    utils::reset_app_data_dir_for_tests();
  }

  const fs::path& app() const { return app_; }
  fs::path data_dir(const std::string& library) const { return app_ / "libraries" / library; }
  fs::path store_of(const std::string& library) const { return app_ / ("vector_db_" + library + ".sqlite"); }

  // Registers a library with an empty store; with `root`, records it as the library folder.
  fs::path make_library(const std::string& name, const std::optional<fs::path>& root = std::nullopt) {
    EXPECT_TRUE(store::ensure_library(name));
    auto store = store_of(name);
    EXPECT_TRUE(store::set_library_kv(store, store::kPathsRelativeKey, "1"));
    if (root) {
      EXPECT_TRUE(store::set_library_root(store, root->string(), name));
    }
    return store;
  }

  static void exec(const fs::path& store, const std::string& sql) {
    auto db = store::open_db(store);
    ASSERT_TRUE(db) << db.error();
    auto done = db->exec(sql);
    ASSERT_TRUE(done) << done.error() << " in " << sql;
  }

  static std::string sql_text(const std::optional<std::string>& v) {
    if (!v) return "NULL";
    std::string out = "'";
    for (char c : *v) {
      if (c == '\'') out += "'";
      out += c;
    }
    return out + "'";
  }
  static std::string sql_int(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "NULL"; }

  static void add_document(const fs::path& store, const std::string& id, const std::optional<std::string>& path,
                           const std::optional<std::string>& title = std::nullopt,
                           std::optional<std::int64_t> pages = std::nullopt,
                           std::optional<std::string> fingerprint = std::nullopt,
                           std::optional<std::int64_t> size = std::nullopt,
                           std::optional<std::int64_t> mtime = std::nullopt) {
    exec(store, "INSERT INTO document_metadata (document_id, file_path, title, total_pages, file_fingerprint, "
                "file_size, file_mtime_ms) VALUES (" +
                    sql_text(id) + ", " + sql_text(path.value_or("")) + ", " + sql_text(title) + ", " + sql_int(pages) +
                    ", " + sql_text(fingerprint) + ", " + sql_int(size) + ", " + sql_int(mtime) + ")");
  }

  static void add_chunk(const fs::path& store, const std::string& document_id, int page, int index = 0) {
    exec(store, "INSERT INTO vector_chunks (id, document_id, content, page_number, chunk_index, embedding) VALUES (" +
                    sql_text(document_id + "-" + std::to_string(page) + "-" + std::to_string(index)) + ", " +
                    sql_text(document_id) + ", 'text', " + std::to_string(page) + ", " + std::to_string(index) +
                    ", x'')");
  }

  // A small file that begins like a PDF.
  static fs::path write_pdf(const fs::path& path, const std::string& body = "%PDF-1.4\n%fake\n") {
    fs::create_directories(path.parent_path());
    write_text(path, body);
    return path;
  }

  // Sets the modification time to whole seconds since the epoch (like `touch -d`).
  static void set_mtime(const fs::path& path, std::int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  TempDir tmp_;
  fs::path app_;
};

// One library "lib" whose folder is papers/ in the temporary folder.
class OneLibraryFixture : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    root_ = tmp_.path() / "papers";
    fs::create_directories(root_);
    store_ = make_library("lib", root_);
  }
  // The first column of the first row of `sql` on the library's store (a COUNT).
  std::int64_t count(const std::string& sql) {
    auto db = store::open_db(store_);
    EXPECT_TRUE(db) << db.error();
    if (!db) return -1;
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    if (!stmt) return -1;
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? stmt->column_int64(0) : -1;
  }
  fs::path root_;
  fs::path store_;
};

}  // namespace papyrel::testing
