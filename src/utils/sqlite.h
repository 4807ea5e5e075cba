// A thin owner of SQLite connections and prepared statements. Errors are SQLite's own message
// texts ("database is locked", "UNIQUE constraint failed: vector_chunks.id"); callers put them
// into their own wording. A failure on a lock held elsewhere (SQLITE_BUSY, SQLITE_LOCKED) has code
// busy. Connections are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace papyrel::utils {

class Statement;
class StatementCache;

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* get() const { return db_; }

  // Runs one or more statements, ignoring any rows; the first failing statement stops the batch.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The connection's most recent error text.
  std::string last_error() const;
  // True while an explicit transaction is open on this connection.
  bool in_transaction() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // The rowid of the most recent successful INSERT.
  std::int64_t last_insert_rowid() const;
  // "ROLLBACK" when a transaction is open; its own failure is ignored.
  void rollback_quietly();
  void close();

 private:
  sqlite3* db_ = nullptr;
};

// Binding and reading; column and parameter indexes follow SQLite (parameters from 1, columns
// from 0).
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Status bind_text(int index, std::string_view value);
  Status bind_int64(int index, std::int64_t value);
  // A value above the largest signed 64-bit integer cannot be stored and fails the bind.
  Status bind_uint64(int index, std::uint64_t value);
  Status bind_double(int index, double value);
  Status bind_blob(int index, const void* data, std::size_t size);
  Status bind_null(int index);
  Status bind_optional_text(int index, const std::optional<std::string>& value);

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();
  Status reset();

  int column_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int column) const;
  const char* column_name(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string_view column_text(int column) const;
  // The blob's bytes (empty for a zero-length blob); valid until the next step.
  std::string_view column_blob(int column) const;
  bool column_is_null(int column) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  friend class StatementCache;
  Status check_bind(int rc);
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set for a statement lent by a cache: it goes back there instead of being finalised.
  StatementCache* cache_ = nullptr;
  std::string cache_key_;
};

// Prepared statements of one connection kept for reuse, so that a statement run on every
// operation is parsed once. take() lends a statement (prepared on first use); when the lent
// Statement is destroyed it is reset, its bindings cleared (so it holds no read lock), and it
// waits for the next take() of the same text. The cache is used by one thread at a time, like its
// connection, and is cleared (or destroyed) before the connection closes, after every lent
// statement came back.
class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  Result<Statement> take(Connection& db, std::string_view sql);
  // Finalises every kept statement.
  void clear();

 private:
  friend class Statement;
  void give_back(std::string key, sqlite3_stmt* stmt);
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle_;
};

// SQLite's name for a column type as the read errors quote it ("Null", "Integer", "Real", "Text",
// "Blob").
std::string_view sqlite_type_name(int type);

// The one opener of the application's own small stores (the document store and the chat store):
// creates the file when missing (never its folder), then write-ahead journal, a 5000 ms busy
// time-out and foreign keys on. Errors: "Failed to open database: {}" (the file cannot be opened
// or created) and "Failed to configure database: {}" (a pragma is refused, e.g. the file is not a
// database); {} is SQLite's own message.
Result<Connection> open_sqlite_with_pragmas(const std::filesystem::path& path);

}  // namespace papyrel::utils
