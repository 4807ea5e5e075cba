/*
 * Stores chat sessions and their messages in SQLite and turns them into and out of JSON. Each
 * operation opens its own connection, which also runs the schema script, then prepares, binds and
 * runs its statements. Reads pass through one row loop and strictly typed column readers, so a
 * single bad row fails the whole call instead of giving a partial list. Writes carry a Status from
 * step to step and stop at the first failure; only appending a message needs a transaction,
 * because it touches both tables.
 */
#include "ask_context_db/ask_context_db.h"

#include <chrono>

#include <sqlite3.h>

#include "utils/app_data_dir.h"
#include "utils/json_decode.h"

namespace papyrel::ask_context_db {

namespace fs = std::filesystem;
using utils::Connection;
using utils::Statement;

namespace {

// This runs on every open, so each statement must be harmless when repeated. IF NOT EXISTS also
// means that a table already on disk keeps its old columns: editing a definition here does not
// change existing stores. The role CHECK rejects anything but the two listed values, so inserting
// a message with role 'system' fails.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS chat_sessions (
  id TEXT PRIMARY KEY,
  title TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('user','assistant')),
  content TEXT NOT NULL,
  mention_items_json TEXT,
  created_at INTEGER NOT NULL,
  FOREIGN KEY (session_id) REFERENCES chat_sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_session_id ON chat_messages(session_id);
CREATE INDEX IF NOT EXISTS idx_chat_sessions_updated_at ON chat_sessions(updated_at DESC);
)sql";

// Milliseconds since the Unix epoch, truncated.
Result<std::int64_t> now_ms() {
  // A clock set before 1970 gives a negative count and is reported as an error, so no negative
  // timestamp is stored. Otherwise 1,999,999 ns becomes 1 ms.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return Err("SystemTime error: second time provided was later than self");
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Names the stored type, the zero-based column index and the column name, so a mismatch can be
// traced to its place in the SELECT list.
Status column_type_error(const Statement& row, int column) {
  return Errf("Row error: Invalid column type {} at index: {}, name: {}", utils::sqlite_type_name(row.column_type(column)),
              column, row.column_name(column));
}

// Accepts only a value stored as text: NULL or a number is an error, not a conversion. The text is
// copied because SQLite's column memory does not outlive the next step.
Status read_text(const Statement& row, int column, std::string& out) {
  if (row.column_type(column) != SQLITE_TEXT) return column_type_error(row, column);
  out = std::string(row.column_text(column));
  return Ok();
}

// NULL leaves `out` as it was, so callers must pass an empty optional; the readers below do so by
// building a new row struct for each result. Any other non-text value is still an error.
Status read_optional_text(const Statement& row, int column, std::optional<std::string>& out) {
  if (row.column_is_null(column)) return Ok();
  std::string text;
  PAPYREL_CHECK(read_text(row, column, text));
  out = std::move(text);
  return Ok();
}

// Checking the type first matters because SQLite would otherwise convert silently, for example
// reading the text 'abc' as 0.
Status read_int(const Statement& row, int column, std::int64_t& out) {
  if (row.column_type(column) != SQLITE_INTEGER) return column_type_error(row, column);
  out = row.column_int64(column);
  return Ok();
}

// Runs `step` over every row of a prepared and bound statement.
template <class OnRow>
Status for_each_row(Statement& stmt, OnRow on_row) {
  // Ends with Ok when the statement has no more rows, which for an empty result is the first step.
  // A failed step gets the "Row error" prefix, while an error from the callback is passed on
  // unchanged because the readers have already added it.
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return Errf("Row error: {}", has_row.error());
    if (!*has_row) return Ok();
    PAPYREL_CHECK(on_row(stmt));
  }
}

// Runs before any field lookup, so a non-object argument is reported as the wrong type for the
// named record and not as a missing field.
Status expect_record(const json& j, const char* record) {
  if (!j.is_object()) return utils::invalid_type(j, record);
  return Ok();
}

}  // namespace

// A missing title is written as an explicit null, so the key is present in every session object.
void to_json(ordered_json& j, const ChatSessionRow& row) {
  j = ordered_json::object();
  j["id"] = row.id;
  j["title"] = row.title ? ordered_json(*row.title) : ordered_json(nullptr);
  j["created_at"] = row.created_at;
  j["updated_at"] = row.updated_at;
}

void to_json(ordered_json& j, const ChatMessageRow& row) {
  j = ordered_json::object();
  j["id"] = row.id;
  j["session_id"] = row.session_id;
  j["role"] = row.role;
  j["content"] = row.content;
  if (row.mention_items_json) j["mention_items_json"] = *row.mention_items_json;
  j["created_at"] = row.created_at;
}

Status decode_value(const json& j, GetChatSessionMessagesArgs& out) {
  PAPYREL_CHECK(expect_record(j, "struct GetChatSessionMessagesArgs"));
  return utils::required_field(j, "sessionId", out.session_id);
}

Status decode_value(const json& j, DeleteChatSessionArgs& out) {
  PAPYREL_CHECK(expect_record(j, "struct DeleteChatSessionArgs"));
  return utils::required_field(j, "sessionId", out.session_id);
}

Status decode_value(const json& j, UpdateChatSessionTitleArgs& out) {
  PAPYREL_CHECK(expect_record(j, "struct UpdateChatSessionTitleArgs"));
  PAPYREL_CHECK(utils::required_field(j, "sessionId", out.session_id));
  return utils::required_field(j, "title", out.title);
}

// Fields are decoded in this order and the first failure returns, leaving `out` partly filled; use
// it only after Ok.
Status decode_value(const json& j, AppendChatMessageArgs& out) {
  PAPYREL_CHECK(expect_record(j, "struct AppendChatMessageArgs"));
  PAPYREL_CHECK(utils::required_field(j, "id", out.id));
  PAPYREL_CHECK(utils::required_field(j, "sessionId", out.session_id));
  PAPYREL_CHECK(utils::required_field(j, "role", out.role));
  PAPYREL_CHECK(utils::required_field(j, "content", out.content));
  return utils::optional_field(j, "mentionItemsJson", out.mention_items_json);
}

Result<Connection> open_ask_context_db() {
  PAPYREL_TRY(fs::path dir, utils::get_app_data_dir());
  std::error_code ec;
  // The result of is_directory decides, not `ec`, which may already be set for a missing folder.
  // On success create_directories clears it, so the check that follows sees only a creation
  // failure.
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Errf("Failed to create app data dir: {}", ec.message());
  }
  PAPYREL_TRY(Connection db, utils::open_sqlite_with_pragmas(dir / kAskContextDbFile));
  if (auto st = db.exec(kSchema); !st) return Errf("Failed to create ask_with_context schema: {}", st.error());
  return db;
}

Result<std::vector<ChatSessionRow>> list_chat_sessions() {
  PAPYREL_TRY(Connection db, open_ask_context_db());
  auto stmt = db.prepare("SELECT id, title, created_at, updated_at FROM chat_sessions ORDER BY updated_at DESC");
  if (!stmt) return Errf("Failed to prepare list_chat_sessions: {}", stmt.error());
  std::vector<ChatSessionRow> rows;
  // The column numbers follow the order of the SELECT list; change both together.
  PAPYREL_CHECK(for_each_row(*stmt, [&](const Statement& row) -> Status {
    ChatSessionRow r;
    PAPYREL_CHECK(read_text(row, 0, r.id));
    PAPYREL_CHECK(read_optional_text(row, 1, r.title));
    PAPYREL_CHECK(read_int(row, 2, r.created_at));
    PAPYREL_CHECK(read_int(row, 3, r.updated_at));
    rows.push_back(std::move(r));
    return Ok();
  }));
  return rows;
}

// A session id without messages, known or not, gives an empty list and no error.
Result<std::vector<ChatMessageRow>> get_chat_session_messages(const GetChatSessionMessagesArgs& args) {
  PAPYREL_TRY(Connection db, open_ask_context_db());
  auto stmt = db.prepare(
      "SELECT id, session_id, role, content, mention_items_json, created_at FROM chat_messages "
      "WHERE session_id = ?1 ORDER BY created_at ASC");
  if (!stmt) return Errf("Failed to prepare get_chat_session_messages: {}", stmt.error());
  if (auto st = stmt->bind_text(1, args.session_id); !st)
    return Errf("Failed to query get_chat_session_messages: {}", st.error());
  std::vector<ChatMessageRow> rows;
  PAPYREL_CHECK(for_each_row(*stmt, [&](const Statement& row) -> Status {
    ChatMessageRow r;
    PAPYREL_CHECK(read_text(row, 0, r.id));
    PAPYREL_CHECK(read_text(row, 1, r.session_id));
    PAPYREL_CHECK(read_text(row, 2, r.role));
    PAPYREL_CHECK(read_text(row, 3, r.content));
    PAPYREL_CHECK(read_optional_text(row, 4, r.mention_items_json));
    PAPYREL_CHECK(read_int(row, 5, r.created_at));
    rows.push_back(std::move(r));
    return Ok();
  }));
  return rows;
}

// A missing title is stored as an empty string, not NULL, and both timestamps get the same value.
// An id already in use breaks the primary key and is returned as an error.
Status create_chat_session(const std::string& id, const std::optional<std::string>& title) {
  PAPYREL_TRY(Connection db, open_ask_context_db());
  PAPYREL_TRY(std::int64_t now, now_ms());
  auto stmt = db.prepare("INSERT INTO chat_sessions (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)");
  // `stmt` may be dereferenced only when prepare succeeded. Starting `st` from that outcome makes
  // each later `if (st)` skip the rest and keep the first error.
  Status st = stmt ? Ok() : Status(Err(stmt.error()));
  if (st) st = stmt->bind_text(1, id);
  if (st) st = stmt->bind_text(2, title.value_or(""));
  if (st) st = stmt->bind_int64(3, now);
  if (st) st = stmt->bind_int64(4, now);
  if (st) st = stmt->run();
  if (!st) return Errf("Failed to create_chat_session: {}", st.error());
  return Ok();
}

Status append_chat_message(const AppendChatMessageArgs& args) {
  PAPYREL_TRY(Connection db, open_ask_context_db());
  // Read once and used for both writes, so the message's created_at equals the session's new
  // updated_at.
  PAPYREL_TRY(std::int64_t now, now_ms());
  if (auto st = db.exec("BEGIN DEFERRED"); !st) return Errf("Failed to begin append_chat_message transaction: {}", st.error());

  // Every failure after BEGIN must go through this, so that a message is never kept without its
  // session's new time. The rollback's own outcome is not reported; the caller gets the original
  // error.
  auto fail = [&](std::string message) -> Status {
    db.rollback_quietly();
    return Err(std::move(message));
  };
  {
    auto stmt = db.prepare(
        "INSERT INTO chat_messages (id, session_id, role, content, mention_items_json, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    Status st = stmt ? Ok() : Status(Err(stmt.error()));
    if (st) st = stmt->bind_text(1, args.id);
    if (st) st = stmt->bind_text(2, args.session_id);
    if (st) st = stmt->bind_text(3, args.role);
    if (st) st = stmt->bind_text(4, args.content);
    if (st) st = stmt->bind_optional_text(5, args.mention_items_json);
    if (st) st = stmt->bind_int64(6, now);
    if (st) st = stmt->run();
    if (!st) return fail("Failed to append_chat_message: " + st.error());
  }
  {
    // This moves the session to the front of the list, which is sorted by updated_at.
    auto stmt = db.prepare("UPDATE chat_sessions SET updated_at = ?1 WHERE id = ?2");
    Status st = stmt ? Ok() : Status(Err(stmt.error()));
    if (st) st = stmt->bind_int64(1, now);
    if (st) st = stmt->bind_text(2, args.session_id);
    if (st) st = stmt->run();
    if (!st) return fail("Failed to update session updated_at: " + st.error());
  }
  if (auto st = db.exec("COMMIT"); !st) return fail("Failed to commit append_chat_message: " + st.error());
  return Ok();
}

// Leaves updated_at alone, so renaming does not reorder the list. The number of changed rows is
// not checked, so an id that matches nothing is no error here.
Status update_chat_session_title(const UpdateChatSessionTitleArgs& args) {
  PAPYREL_TRY(Connection db, open_ask_context_db());
  auto stmt = db.prepare("UPDATE chat_sessions SET title = ?1 WHERE id = ?2");
  Status st = stmt ? Ok() : Status(Err(stmt.error()));
  if (st) st = stmt->bind_text(1, args.title);
  if (st) st = stmt->bind_text(2, args.session_id);
  if (st) st = stmt->run();
  if (!st) return Errf("Failed to update_chat_session_title: {}", st.error());
  return Ok();
}

// Only the session row is named here. Its messages go through ON DELETE CASCADE, which SQLite
// applies only on connections with foreign keys enabled.
Status delete_chat_session(const DeleteChatSessionArgs& args) {
  PAPYREL_TRY(Connection db, open_ask_context_db());
  auto stmt = db.prepare("DELETE FROM chat_sessions WHERE id = ?1");
  Status st = stmt ? Ok() : Status(Err(stmt.error()));
  if (st) st = stmt->bind_text(1, args.session_id);
  if (st) st = stmt->run();
  if (!st) return Errf("Failed to delete_chat_session: {}", st.error());
  return Ok();
}

}  // namespace papyrel::ask_context_db
