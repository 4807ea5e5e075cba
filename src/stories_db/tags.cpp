/*
 * Replaces and lists the tags of documents. A new list is first cleaned entirely in memory, so bad
 * input is turned away before the database is touched. What survives is then swapped in for the
 * old rows inside one transaction, and the same cleaned list is handed back to the caller. Listing
 * reads the whole table in one query and groups the rows by document.
 */
#include "stories_db/tags.h"

#include <unordered_set>

#include "stories_db/sql_params.h"
#include "stories_db/store.h"
#include "utils/text.h"

namespace papyrel::stories_db {

namespace {

constexpr std::size_t kMaxTagChars = 32;
constexpr std::size_t kMaxTags = 20;

// Decodes code points instead of testing bytes, because UTF-8 continuation bytes overlap the range
// 0x7F to 0x9F: "É" is stored as C3 89, and a byte test would reject it for the 89.
bool has_control_character(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = utils::next_code_point(text, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> set_story_tags(const std::string& document_id, const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> lowered;
  for (const std::string& raw : tags) {
    std::string tag = utils::trim(raw);
    // Blank entries are dropped without an error and do not count towards the limit.
    if (tag.empty()) continue;
    if (utils::count_code_points(tag) > kMaxTagChars || has_control_character(tag))
      return Err("Invalid tag (max 32 characters)");
    if (!lowered.insert(utils::to_lower(tag)).second) continue;
    kept.push_back(std::move(tag));
  }
  // Counted after blanks and repeats are gone: 25 entries of which 5 are repeats leave 20 and
  // pass.
  if (kept.size() > kMaxTags) return Err("Maximum 20 tags per document");

  PAPYREL_TRY(StoreLease lease, open_migrated_stories_db());
  utils::Connection& db = lease.db();
  // The existence check, the delete and the inserts share one transaction, so an insert that fails
  // cannot leave the document with its old tags gone. An empty list is valid and simply clears the
  // tags.
  PAPYREL_CHECK(run_immediate_transaction(db, [&]() -> Status {
    PAPYREL_TRY(utils::Statement exists, query_sql(db, "SELECT 1 FROM stories WHERE id = ?1", {document_id}));
    PAPYREL_TRY(bool found, exists.step());
    if (!found) return Err("Document not found");
    PAPYREL_CHECK(run_sql(db, "DELETE FROM story_tags WHERE story_id = ?1", {document_id}));
    PAPYREL_TRY(utils::Statement insert, db.prepare("INSERT INTO story_tags (story_id, tag) VALUES (?1, ?2)"));
    for (const std::string& tag : kept) {
      // One prepared statement serves every tag; SQLite refuses new bindings on a statement that
      // has been stepped and not reset.
      PAPYREL_CHECK(insert.reset());
      PAPYREL_CHECK(bind_params(insert, {document_id, tag}));
      PAPYREL_CHECK(insert.run());
    }
    return Ok();
  }));
  return kept;
}

Result<std::map<std::string, std::vector<std::string>>> list_document_tags() {
  PAPYREL_TRY(StoreLease lease, open_migrated_stories_db());
  utils::Connection& db = lease.db();
  PAPYREL_TRY(utils::Statement stmt, db.prepare("SELECT story_id, tag FROM story_tags ORDER BY tag COLLATE NOCASE"));
  std::map<std::string, std::vector<std::string>> out;
  while (true) {
    PAPYREL_TRY(bool row, stmt.step());
    if (!row) break;
    // Rows arrive sorted by tag across all documents, so appending keeps each document's list in
    // that order.
    out[std::string(stmt.column_text(0))].emplace_back(stmt.column_text(1));
  }
  return out;
}

}  // namespace papyrel::stories_db
