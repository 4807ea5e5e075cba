// Helpers for the library database tests: raw SQL on a store and small chunk records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store/storage.h"
#include "utils/sqlite.h"

namespace papyrel::store::test {

// Runs SQL on the store (a plain connection that creates the file when missing, so that tests can
// lay out stores of earlier versions), failing the test on error.
inline void sql(const std::filesystem::path& db, std::string_view statements) {
  auto conn = utils::open_sqlite_with_pragmas(db);
  ASSERT_TRUE(conn) << conn.error();
  auto st = conn->exec(statements);
  ASSERT_TRUE(st) << st.error() << " in " << statements;
}

// The first column of the first row as text; nullopt for no row or NULL.
inline std::optional<std::string> query_text(const std::filesystem::path& db, std::string_view query) {
  auto conn = open_db(db);
  if (!conn) return std::nullopt;
  auto stmt = conn->prepare(query);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_is_null(0)) return std::nullopt;
  return std::string(stmt->column_text(0));
}

inline std::int64_t query_int(const std::filesystem::path& db, std::string_view query) {
  auto text = query_text(db, query);
  return text ? std::stoll(*text) : -1;
}

inline std::optional<std::string> kv(const std::filesystem::path& db, std::string_view key) {
  return query_text(db, "SELECT value FROM library_kv WHERE key = '" + std::string(key) + "'");
}

inline VectorChunk make_chunk(std::string id, std::string document_id, std::vector<float> embedding = {0.5f, -1.0f}) {
  VectorChunk chunk;
  chunk.id = std::move(id);
  chunk.document_id = std::move(document_id);
  chunk.content = "content of " + chunk.id;
  chunk.page_number = 1;
  chunk.chunk_index = 0;
  chunk.embedding = std::move(embedding);
  chunk.start_index = 10;
  chunk.end_index = 20;
  return chunk;
}

}  // namespace papyrel::store::test
