#include "utils/sqlite.h"

#include <limits>
#include <utility>

#include <sqlite3.h>

namespace papyrel::utils {

namespace {

// A lock held by another connection, or by another statement of a shared cache, is the failure
// callers may wait out and try again.
Error sqlite_error(int rc, std::string message) {
  const int primary = rc & 0xff;
  const bool locked = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
  return Error(locked ? ErrorCode::busy : ErrorCode::unknown, std::move(message));
}

}  // namespace

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::close() {
  if (db_ != nullptr) {
    // Statements are owned by their scope and finalised before the connection closes.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Status Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return Err(sqlite_error(rc, std::move(error)));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Err(sqlite_error(rc, last_error()));
  }
  return Statement(db_, stmt);
}

std::string Connection::last_error() const {
  if (db_ == nullptr) return "not an open connection";
  return sqlite3_errmsg(db_);
}

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::changes() const { return db_ == nullptr ? 0 : sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return db_ == nullptr ? 0 : sqlite3_last_insert_rowid(db_); }

void Connection::rollback_quietly() {
  if (in_transaction()) (void)exec("ROLLBACK");
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    cache_->give_back(std::move(cache_key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_ = nullptr;
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      cache_key_(std::move(other.cache_key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
    cache_key_ = std::move(other.cache_key_);
  }
  return *this;
}

StatementCache::~StatementCache() { clear(); }

Result<Statement> StatementCache::take(Connection& db, std::string_view sql) {
  std::string key(sql);
  sqlite3_stmt* stmt = nullptr;
  if (auto it = idle_.find(key); it != idle_.end() && !it->second.empty()) {
    stmt = it->second.back();
    it->second.pop_back();
  } else {
    PAPYREL_TRY(Statement fresh, db.prepare(sql));
    stmt = std::exchange(fresh.stmt_, nullptr);
  }
  Statement lent(db.get(), stmt);
  lent.cache_ = this;
  lent.cache_key_ = std::move(key);
  return lent;
}

void StatementCache::give_back(std::string key, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  idle_[std::move(key)].push_back(stmt);
}

void StatementCache::clear() {
  for (auto& [key, stmts] : idle_)
    for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
  idle_.clear();
}

Status Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return Err(sqlite3_errmsg(db_));
  return {};
}

Status Statement::bind_text(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_uint64(int index, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Errf("integer {} is too large to be stored (above 9223372036854775807)", value);
  }
  return bind_int64(index, static_cast<std::int64_t>(value));
}

Status Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_blob(int index, const void* data, std::size_t size) {
  // A zero-length blob stays a blob, not NULL.
  static const char kEmpty = 0;
  return check_bind(sqlite3_bind_blob64(stmt_, index, size == 0 ? &kEmpty : data, size, SQLITE_TRANSIENT));
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(sqlite_error(rc, sqlite3_errmsg(db_)));
}

Status Statement::run() {
  while (true) {
    PAPYREL_TRY(bool row, step());
    if (!row) return {};
  }
}

Status Statement::reset() {
  sqlite3_clear_bindings(stmt_);
  if (int rc = sqlite3_reset(stmt_); rc != SQLITE_OK) return Err(sqlite_error(rc, sqlite3_errmsg(db_)));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }
const char* Statement::column_name(int column) const { return sqlite3_column_name(stmt_, column); }
std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::string_view Statement::column_blob(int column) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

bool Statement::column_is_null(int column) const { return column_type(column) == SQLITE_NULL; }

std::string_view sqlite_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

Result<Connection> open_sqlite_with_pragmas(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (native.empty()) return Err("Failed to open database: empty path");
  if (native.find('\0') != std::string::npos) return Err("Failed to open database: path contains a NUL character");
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(native.c_str(), &raw, flags, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return Errf("Failed to open database: {}", sqlite3_errstr(rc));
    return Errf("Failed to open database: {}", db.last_error());
  }
  // The busy handler goes in before the journal-mode pragma, which needs the file's lock: without
  // it, a second connection opening while another writes fails at once instead of waiting.
  sqlite3_busy_timeout(db.get(), 5000);
  for (const char* pragma : {"PRAGMA journal_mode = WAL;", "PRAGMA busy_timeout = 5000;", "PRAGMA foreign_keys = ON;"}) {
    if (auto st = db.exec(pragma); !st) return Errf("Failed to configure database: {}", st.error());
  }
  return db;
}

}  // namespace papyrel::utils
