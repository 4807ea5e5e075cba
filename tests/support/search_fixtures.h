// Small stores and chunks for the search tests, written through the library database itself.
#pragma once

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/app_data_dir.h"
#include "store/library_manager.h"
#include "store/storage.h"
#include "store/vector_chunk.h"

namespace papyrel::search_testing {

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline store::VectorChunk make_chunk(std::string id, std::string document_id, std::string content,
                                         std::uint32_t page = 1, std::uint32_t index = 0,
                                         std::vector<float> embedding = {}) {
  store::VectorChunk c;
  c.id = std::move(id);
  c.document_id = std::move(document_id);
  c.content = std::move(content);
  c.page_number = page;
  c.chunk_index = index;
  c.embedding = std::move(embedding);
  c.start_index = 0;
  c.end_index = c.content.size();
  return c;
}

// A unit vector of `dim` values pointing mostly along axis `axis`, tilted by `tilt` along axis+1.
inline std::vector<float> unit_vector(std::size_t axis, float tilt = 0.0f, std::size_t dim = 8) {
  std::vector<float> v(dim, 0.0f);
  v[axis % dim] = 1.0f;
  v[(axis + 1) % dim] = tilt;
  float norm = std::sqrt(1.0f + tilt * tilt);
  for (auto& x : v) x /= norm;
  return v;
}

// Writes the chunks into the store (creating it) in one transaction.
inline void write_chunks(const std::filesystem::path& db_path, std::vector<store::VectorChunk> chunks) {
  store::ChunkCache scratch;
  auto st = store::insert_chunks(db_path, scratch, std::move(chunks), false);
  ASSERT_TRUE(st) << st.error();
}

inline void exec_sql(const std::filesystem::path& db_path, const std::string& sql) {
  auto db = store::open_db(db_path);
  ASSERT_TRUE(db) << db.error();
  auto st = db->exec(sql);
  ASSERT_TRUE(st) << st.error();
}

inline std::vector<std::string> ids_of(const std::vector<store::VectorChunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.id);
  return out;
}

// A fresh app data folder with its library registry; libraries are created on demand.
class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store::reset_library_state_for_tests();
    utils::reset_app_data_dir_for_tests();
    auto st = store::init_vector_db(dir_ / "vector_db.sqlite");
    ASSERT_TRUE(st) << st.error();
  }
  void TearDown() override {
    store::reset_library_state_for_tests();
    utils::reset_app_data_dir_for_tests();
  }

  // Registers the library and stores the chunks in it; returns its store path.
  std::filesystem::path add_library(const std::string& name, std::vector<store::VectorChunk> chunks) {
    auto st = store::ensure_library(name);
    EXPECT_TRUE(st) << st.error();
    auto path = store::library_db_path(name);
    EXPECT_TRUE(path);
    if (!chunks.empty()) write_chunks(*path, std::move(chunks));
    return *path;
  }

  void add_full_text(const std::filesystem::path& db_path, const std::string& document_id, const std::string& text) {
    auto db = store::open_db(db_path);
    ASSERT_TRUE(db);
    auto stmt = db->prepare("INSERT OR REPLACE INTO document_full_text (document_id, full_text) VALUES (?1, ?2)");
    ASSERT_TRUE(stmt) << stmt.error();
    ASSERT_TRUE(stmt->bind_text(1, document_id));
    ASSERT_TRUE(stmt->bind_text(2, text));
    ASSERT_TRUE(stmt->run());
  }

  testing::TempDir dir_;
};

}  // namespace papyrel::search_testing
