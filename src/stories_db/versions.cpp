/*
 * Keeps and restores snapshots of documents. A snapshot is read from the story row and the
 * citation state, turned into JSON text and stored as a row whose reason decides whether it may
 * later be pruned. The functions that take a connection do the reading and storing and leave
 * transactions to their caller, while the commands open the store themselves and wrap their writes
 * in an immediate transaction. Restoring runs the path backwards: it decodes a stored payload and
 * writes it over the document, after saving the state it replaces.
 */
#include "stories_db/versions.h"

#include <array>
#include <optional>

#include <sqlite3.h>

#include "stories_db/citation_state.h"
#include "stories_db/record_reader.h"
#include "stories_db/sql_params.h"
#include "stories_db/store.h"
#include "utils/text.h"

namespace papyrel::stories_db {

namespace {

constexpr std::size_t kMaxVersionNameChars = 80;

// The keys and their meaning must stay in step with to_json and payload_text below. All four are
// required, so adding a field here as Required affects payloads already stored without it.
const std::array<Field<VersionPayload>, 4> kPayloadFields = {
    PAPYREL_STORY_FIELD(VersionPayload, "content", content, Required),
    PAPYREL_STORY_FIELD(VersionPayload, "title", title, Required),
    PAPYREL_STORY_FIELD(VersionPayload, "status", status, Required),
    PAPYREL_STORY_FIELD(VersionPayload, "citations", citations, Required),
};

// The reasons a caller may pass in. "automatic" and "before-restore" are refused because this code
// writes them itself, and rows marked "automatic" are subject to pruning.
bool is_requested_reason(std::string_view reason) {
  return reason == "manual" || reason == "before-ai" || reason == "mode-switch";
}

Status no_rows() { return Err(ErrorCode::not_found, std::string(kNoRowsError)); }

// The one text column of the first row of a query, or "Query returned no rows".
Result<std::string> query_single_text(utils::Connection& db, std::string_view sql,
                                      std::initializer_list<SqlParam> params) {
  PAPYREL_TRY(utils::Statement stmt, query_sql(db, sql, params));
  PAPYREL_TRY(bool row, stmt.step());
  if (!row) return Err(ErrorCode::not_found, std::string(kNoRowsError));
  PAPYREL_CHECK(expect_column_types(stmt, {0}, SQLITE_TEXT));
  return std::string(stmt.column_text(0));
}

// The payload's compact JSON (the same text as its to_json written compact), with the large texts
// escaped directly.
std::string payload_text(const VersionPayload& payload) {
  // The key order and the compact form matter beyond storage: create_story_version compares this
  // text with a stored payload to detect an unchanged document. A change in layout would make
  // equal snapshots look different.
  std::string out = "{\"content\":";
  append_json_string(out, payload.content);
  out += ",\"title\":";
  append_json_string(out, payload.title);
  out += ",\"status\":";
  append_json_string(out, payload.status);
  out += ",\"citations\":";
  out += to_compact_json(nlohmann::ordered_json(payload.citations));
  out += '}';
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const VersionPayload& p) {
  j = nlohmann::ordered_json::object();
  j["content"] = p.content;
  j["title"] = p.title;
  j["status"] = p.status;
  j["citations"] = p.citations;
}

Status decode_value(const nlohmann::json& j, VersionPayload& out) {
  return read_record(j, out, kPayloadFields, "VersionPayload");
}

void to_json(nlohmann::ordered_json& j, const StoryVersionInfo& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["reason"] = v.reason;
  j["createdAt"] = v.created_at;
}

// Takes two reads, the story row and then the citation state. They describe the same moment only
// when the caller holds a transaction around both, as the commands below do.
Result<VersionPayload> snapshot_story_payload(utils::Connection& db, const std::string& document_id) {
  PAPYREL_TRY(utils::Statement stmt, query_sql(db, "SELECT content, title, status FROM stories WHERE id = ?1",
                                               {document_id}));
  PAPYREL_TRY(bool row, stmt.step());
  if (!row) return Err(ErrorCode::not_found, std::string(kNoRowsError));
  VersionPayload payload;
  PAPYREL_CHECK(expect_column_types(stmt, {0, 1, 2}, SQLITE_TEXT));
  payload.content = stmt.column_text(0);
  payload.title = stmt.column_text(1);
  payload.status = stmt.column_text(2);
  PAPYREL_TRY(payload.citations, load_citation_state(db, document_id));
  return payload;
}

Result<VersionPayload> load_version_payload(utils::Connection& db, const std::string& document_id,
                                            std::int64_t version_id) {
  // Matching on both ids keeps a version id from one document from being read or restored through
  // another.
  PAPYREL_TRY(std::string text, query_single_text(db, "SELECT payload FROM story_versions WHERE id = ?1 AND story_id = ?2",
                                                  {version_id, document_id}));
  return read_json_text<VersionPayload>(text);
}

Result<std::int64_t> insert_story_version(utils::Connection& db, const std::string& document_id,
                                          const VersionPayload& payload, std::string_view name,
                                          std::string_view reason, std::int64_t created_at) {
  const std::string text = payload_text(payload);
  PAPYREL_CHECK(run_sql(db,
                        "INSERT INTO story_versions (story_id, name, reason, created_at, payload) "
                        "VALUES (?1, ?2, ?3, ?4, ?5)",
                        {document_id, name, reason, created_at, text}));
  // Read straight after the insert, since SQLite keeps only the latest inserted row id per
  // connection.
  const std::int64_t id = db.last_insert_rowid();
  // Runs after each insert, whatever its reason, but removes only automatic rows. Age is judged by
  // id and not by created_at, so a clock set back does not change which rows go: with 201
  // automatic versions, the one with the lowest id is deleted.
  PAPYREL_CHECK(run_sql(db,
                        "DELETE FROM story_versions WHERE story_id = ?1 AND reason = 'automatic' AND id NOT IN ("
                        "SELECT id FROM story_versions WHERE story_id = ?1 AND reason = 'automatic' "
                        "ORDER BY id DESC LIMIT ?2)",
                        {document_id, kMaxAutomaticVersions}));
  return id;
}

Status record_automatic_version(utils::Connection& db, const std::string& document_id, std::string_view new_content) {
  // One read of the row serves both the comparison and the snapshot (the content is the large
  // part); the title and status are checked only when a snapshot is taken.
  PAPYREL_TRY(utils::Statement stored,
              query_sql(db, "SELECT content, title, status FROM stories WHERE id = ?1", {document_id}));
  PAPYREL_TRY(bool found, stored.step());
  if (!found) return no_rows();
  PAPYREL_CHECK(expect_column_types(stored, {0}, SQLITE_TEXT));
  // Only the content is compared, so a save that changes just the title or status records nothing.
  if (stored.column_text(0) == new_content) return Ok();
  PAPYREL_TRY(utils::Statement latest,
              query_sql(db,
                        "SELECT MAX(created_at) FROM story_versions WHERE story_id = ?1 AND reason = 'automatic'",
                        {document_id}));
  PAPYREL_TRY(bool row, latest.step());
  std::optional<std::int64_t> last;
  // MAX over no rows still yields one row, holding NULL. The type test turns that into an empty
  // `last`, which means a first automatic version is stored without an interval check.
  if (row && latest.column_type(0) == SQLITE_INTEGER) last = latest.column_int64(0);
  PAPYREL_TRY(std::int64_t now, now_seconds());
  // With the last version at 1000, a save at 1299 is skipped and one at 1300 is recorded. At 990
  // the difference is -10, so the first test fails and a version is recorded; otherwise a clock
  // set back would suppress versions until it caught up.
  if (last && now - *last >= 0 && now - *last < kAutomaticVersionInterval) return Ok();
  // `stored` still stands on its row from the first step. It must not be stepped or reset before
  // these columns are copied.
  PAPYREL_CHECK(expect_column_types(stored, {0, 1, 2}, SQLITE_TEXT));
  VersionPayload before;
  before.content = stored.column_text(0);
  before.title = stored.column_text(1);
  before.status = stored.column_text(2);
  PAPYREL_TRY(before.citations, load_citation_state(db, document_id));
  PAPYREL_TRY(std::int64_t id, insert_story_version(db, document_id, before, "", "automatic", now));
  (void)id;
  return Ok();
}

Result<std::int64_t> create_story_version(const std::string& document_id, const std::string& content,
                                          const std::string& name, const std::string& reason) {
  if (!is_requested_reason(reason)) return Err("Invalid version reason");
  const std::string trimmed = utils::trim(name);
  if (utils::count_code_points(trimmed) > kMaxVersionNameChars) return Err("Version name exceeds 80 characters");
  PAPYREL_TRY(StoreLease lease, open_migrated_stories_db());
  utils::Connection& db = lease.db();
  std::int64_t id = 0;
  PAPYREL_CHECK(run_immediate_transaction(db, [&]() -> Status {
    PAPYREL_TRY(VersionPayload payload, snapshot_story_payload(db, document_id));
    // Title, status and citations come from the stored document, while the content is the
    // caller's, which may not have been saved yet. The story row itself is not changed.
    payload.content = content;
    // A manual request skips this comparison and stores a version even when nothing has changed.
    if (reason != "manual") {
      auto newest = query_single_text(
          db, "SELECT payload FROM story_versions WHERE story_id = ?1 ORDER BY id DESC LIMIT 1", {document_id});
      // Not found just means that the document has no versions yet, so the code goes on to insert
      // the first one. Other errors end the transaction.
      if (!newest && newest.error().code != ErrorCode::not_found) return Err(newest.error());
      // The whole payload is compared as text, so a changed title, status or citation is enough
      // for a new version. The name is not part of it: a name given with an equal snapshot is not
      // stored.
      if (newest && *newest == payload_text(payload)) {
        // Finds the id of the row just compared, as the highest id is also what the query above
        // picked. The immediate transaction keeps other writers from adding a version in between.
        PAPYREL_TRY(utils::Statement highest,
                    query_sql(db, "SELECT MAX(id) FROM story_versions WHERE story_id = ?1", {document_id}));
        PAPYREL_TRY(bool row, highest.step());
        if (!row || highest.column_type(0) != SQLITE_INTEGER) return no_rows();
        id = highest.column_int64(0);
        return Ok();
      }
    }
    PAPYREL_TRY(std::int64_t now, now_seconds());
    PAPYREL_TRY(id, insert_story_version(db, document_id, payload, trimmed, reason, now));
    return Ok();
  }));
  return id;
}

Result<std::vector<StoryVersionInfo>> list_document_versions(const std::string& document_id) {
  PAPYREL_TRY(StoreLease lease, open_migrated_stories_db());
  utils::Connection& db = lease.db();
  // Leaves the payload column out, so listing a long history does not load the text of every
  // version.
  PAPYREL_TRY(utils::Statement stmt,
              query_sql(db,
                        "SELECT id, name, reason, created_at FROM story_versions WHERE story_id = ?1 ORDER BY id DESC",
                        {document_id}));
  std::vector<StoryVersionInfo> out;
  while (true) {
    PAPYREL_TRY(bool row, stmt.step());
    if (!row) break;
    StoryVersionInfo info;
    info.id = stmt.column_int64(0);
    info.name = stmt.column_text(1);
    info.reason = stmt.column_text(2);
    info.created_at = stmt.column_int64(3);
    out.push_back(std::move(info));
  }
  return out;
}

Result<VersionPayload> get_document_version(const std::string& document_id, std::int64_t version_id) {
  PAPYREL_TRY(StoreLease lease, open_migrated_stories_db());
  utils::Connection& db = lease.db();
  return load_version_payload(db, document_id, version_id);
}

Result<VersionPayload> restore_document_version(const std::string& document_id, std::int64_t version_id,
                                                const std::string& expected_content) {
  PAPYREL_TRY(StoreLease lease, open_migrated_stories_db());
  utils::Connection& db = lease.db();
  // Filled inside the transaction but returned only once that has succeeded, so a failed restore
  // never hands out a payload.
  VersionPayload restored;
  PAPYREL_CHECK(run_immediate_transaction(db, [&]() -> Status {
    PAPYREL_TRY(VersionPayload current, snapshot_story_payload(db, document_id));
    // Guards against overwriting edits made since the caller last saw the document. The comparison
    // is exact, so a single differing byte refuses the restore.
    if (current.content != expected_content) return Err("Document changed; reopen history before restoring");
    PAPYREL_TRY(restored, load_version_payload(db, document_id, version_id));
    // Tested before the first write, while the document and its history are still untouched.
    if (!is_citation_style(restored.citations.style)) return Err("Invalid citation style in version");
    PAPYREL_TRY(std::int64_t now, now_seconds());
    // `current` was read before any change, so this row allows the restore itself to be undone.
    // Its reason keeps it out of the pruning of automatic versions.
    PAPYREL_TRY(std::int64_t before_restore_id,
                insert_story_version(db, document_id, current, "", "before-restore", now));
    (void)before_restore_id;
    PAPYREL_CHECK(save_citation_state(db, document_id, restored.content, restored.citations.style,
                                      restored.citations.references, restored.citations.occurrences, now));
    // The content and citations go through the call above, leaving only the title to be set here.
    PAPYREL_CHECK(run_sql(db, "UPDATE stories SET title = ?1 WHERE id = ?2", {restored.title, document_id}));
    // The status saved in the version is replaced in the returned payload, so that the result
    // matches the row, whose status was not written.
    restored.status = current.status;
    return Ok();
  }));
  return restored;
}

}  // namespace papyrel::stories_db
