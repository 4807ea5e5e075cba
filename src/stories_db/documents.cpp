/*
 * Creates, lists, searches, reads, updates and deletes documents in the store. Each operation
 * leases the migrated store for its own duration, and updates and deletes run inside an immediate
 * transaction. Listing and searching share one SELECT and one row converter, which prefers a kept
 * word count and counts the content only when there is none. Reading a single document counts its
 * content afresh. The listings leave out rows with mistyped values, while a single read reports
 * them as an error.
 */
#include "stories_db/documents.h"

#include <sqlite3.h>

#include "stories_db/sql_params.h"
#include "stories_db/store.h"
#include "stories_db/text_rules.h"
#include "stories_db/word_counts.h"
#include "utils/encoding.h"
#include "utils/text.h"

namespace papyrel::stories_db {

// The nested font tests pick the first installed of the three families. If none is found the
// innermost branch is empty and fontspec's default font stays, so the document still compiles.
// Lemmas share the theorem counter, so Theorem 1 is followed by Lemma 2.
const std::string_view kNewDocumentTemplate =
    "\\documentclass{article}\n"
    "\\usepackage{fontspec}\n"
    "\\IfFontExistsTF{Times New Roman}{\\setmainfont{Times New Roman}}{%\n"
    "  \\IfFontExistsTF{Liberation Serif}{\\setmainfont{Liberation Serif}}{%\n"
    "    \\IfFontExistsTF{DejaVu Serif}{\\setmainfont{DejaVu Serif}}{%\n"
    "    }%\n"
    "  }%\n"
    "}\n"
    "\\usepackage{polyglossia}\n"
    "\\setdefaultlanguage{english}\n"
    "\\setotherlanguages{spanish,german,latin}\n"
    "\\usepackage[scheme=plain]{ctex}\n"
    "\\usepackage{amsmath}\n"
    "\\usepackage{amsthm}\n"
    "\\newtheorem{theorem}{Theorem}\n"
    "\\newtheorem{lemma}[theorem]{Lemma}\n"
    "\\begin{document}\n"
    "\n"
    "\\end{document}";

namespace {

// A listing reads the kept word count (word_counts.h) and the content only where none is kept.
// Ties in `updated_at` keep the order of the rows in the table.
constexpr std::string_view kSummarySelect =
    "SELECT s.id, s.title, s.status, c.word_count, CASE WHEN c.word_count IS NULL THEN s.content END, "
    "s.created_at, s.updated_at FROM stories AS s "
    "LEFT JOIN story_word_counts AS c ON c.story_id = s.id AND c.rules = ?1";
// Separate from the SELECT because search_documents puts its WHERE clause between the two.
constexpr std::string_view kSummaryOrder = "ORDER BY s.updated_at DESC, s.rowid";

// A listing row, or nothing when one of its values has the wrong type.
std::optional<StorySummary> summary_from_row(const utils::Statement& row) {
  if (!expect_column_types(row, {0, 1, 2}, SQLITE_TEXT) || !expect_column_types(row, {5, 6}, SQLITE_INTEGER))
    return std::nullopt;
  // No count is kept when the join finds no row for the document under the current rules. The
  // query then supplies the content in column 4.
  const bool kept = row.column_type(3) == SQLITE_INTEGER;
  // Also catches a kept count that is neither null nor an integer: the query sends no content for
  // it, so there is nothing to count and the row is left out.
  if (!kept && row.column_type(4) != SQLITE_TEXT) return std::nullopt;
  StorySummary s;
  s.id = row.column_text(0);
  s.title = row.column_text(1);
  s.status = row.column_text(2);
  s.word_count = kept ? static_cast<std::uint32_t>(row.column_int64(3)) : count_words(row.column_text(4));
  // Derived from the count just chosen, not from the stored `reading_time_min`, so the two always
  // agree.
  s.reading_time_min = reading_time_minutes(s.word_count);
  s.created_at = row.column_int64(5);
  s.updated_at = row.column_int64(6);
  return s;
}

// Gathers the rows of a listing query; a failing step ends the list without an error.
std::vector<StorySummary> collect_summaries(utils::Statement& stmt) {
  std::vector<StorySummary> out;
  // The caller must have bound every parameter; the statement is used up here.
  for (auto row = stmt.step(); row && *row; row = stmt.step()) {
    if (auto summary = summary_from_row(stmt)) out.push_back(std::move(*summary));
  }
  return out;
}

}  // namespace

// ordered_json keeps insertion order, so the assignments fix the order of the keys.
void to_json(nlohmann::ordered_json& j, const StorySummary& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["status"] = s.status;
  j["word_count"] = s.word_count;
  j["reading_time_min"] = s.reading_time_min;
  j["created_at"] = s.created_at;
  j["updated_at"] = s.updated_at;
}

void to_json(nlohmann::ordered_json& j, const StoryRecord& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["title"] = r.title;
  j["content"] = r.content;
  j["status"] = r.status;
  j["word_count"] = r.word_count;
  j["reading_time_min"] = r.reading_time_min;
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
}

// Returns the id actually stored, which may differ from the one given: " ab " is stored as "ab",
// while an absent or blank id becomes a new UUID.
Result<std::string> create_document(std::optional<std::string> id) {
  std::string chosen = id ? utils::trim(*id) : std::string();
  if (chosen.empty()) chosen = utils::new_uuid_v4();
  PAPYREL_TRY(std::int64_t now, now_seconds());
  PAPYREL_TRY(StoreLease lease, open_migrated_stories_db());
  utils::Connection& db = lease.db();
  // ?3 fills both timestamps, so a new document has equal creation and update times.
  auto st = run_sql(db,
                    "INSERT INTO stories (id, title, content, status, word_count, reading_time_min, created_at, "
                    "updated_at) VALUES (?1, 'Untitled', ?2, 'draft', 0, 0, ?3, ?3)",
                    {chosen, kNewDocumentTemplate, now});
  if (!st) return Errf("Failed to insert story: {}", st.error());
  return chosen;
}

Result<std::vector<StorySummary>> list_documents() {
  PAPYREL_TRY(StoreLease lease, open_migrated_stories_db());
  utils::Connection& db = lease.db();
  auto stmt = db.prepare(fmt::format("{} {}", kSummarySelect, kSummaryOrder));
  if (!stmt) return Errf("Failed to prepare list_stories: {}", stmt.error());
  // Counts kept under other rules do not join, so their documents are counted again from the
  // content.
  if (auto st = stmt->bind_int64(1, kWordCountRules); !st) return Errf("Query error: {}", st.error());
  return collect_summaries(*stmt);
}

Result<std::optional<StoryRecord>> get_document(const std::string& id) {
  PAPYREL_TRY(StoreLease lease, open_migrated_stories_db());
  utils::Connection& db = lease.db();
  auto stmt = query_sql(db,
                        "SELECT id, title, content, status, word_count, reading_time_min, created_at, updated_at "
                        "FROM stories WHERE id = ?1",
                        {id});
  if (!stmt) return Errf("Query error: {}", stmt.error());
  auto row = stmt->step();
  if (!row) return Errf("Query error: {}", row.error());
  // No such document is a success with an empty optional, kept apart from the failed step above.
  if (!*row) return std::optional<StoryRecord>();
  // Columns 4 and 5, the stored count and reading time, are not checked because they are not used;
  // both values are worked out from the content.
  Status types = expect_column_types(*stmt, {0, 1, 2, 3}, SQLITE_TEXT);
  if (types) types = expect_column_types(*stmt, {6, 7}, SQLITE_INTEGER);
  if (!types) return Errf("Query error: {}", types.error());
  StoryRecord r;
  r.id = stmt->column_text(0);
  r.title = stmt->column_text(1);
  r.content = stmt->column_text(2);
  r.status = stmt->column_text(3);
  r.word_count = count_words(r.content);
  r.reading_time_min = reading_time_minutes(r.word_count);
  r.created_at = stmt->column_int64(6);
  r.updated_at = stmt->column_int64(7);
  return std::optional<StoryRecord>(std::move(r));
}

Result<std::vector<StorySummary>> search_documents(const std::string& query) {
  const std::string trimmed = utils::trim(query);
  // A blank query lists everything. It returns before taking a lease, since list_documents takes
  // its own.
  if (trimmed.empty()) return list_documents();
  PAPYREL_TRY(StoreLease lease, open_migrated_stories_db());
  utils::Connection& db = lease.db();
  auto stmt = db.prepare(
      fmt::format("{} WHERE s.title LIKE ?2 OR s.content LIKE ?2 {}", kSummarySelect, kSummaryOrder));
  if (!stmt) return Errf("Failed to prepare search_documents: {}", stmt.error());
  // Matches the text anywhere in the title or content. SQLite's LIKE ignores case for ASCII
  // letters, so "tex" also finds "LaTeX".
  const std::string pattern = "%" + trimmed + "%";
  Status bound = stmt->bind_int64(1, kWordCountRules);
  if (bound) bound = stmt->bind_text(2, pattern);
  if (!bound) return Errf("Query error: {}", bound.error());
  return collect_summaries(*stmt);
}

Status update_story_metadata(const std::string& id, const std::optional<std::string>& title,
                             const std::optional<std::string>& status) {
  PAPYREL_TRY(StoreLease lease, open_migrated_stories_db());
  utils::Connection& db = lease.db();
  PAPYREL_TRY(std::int64_t now, now_seconds());
  // With nothing to change the call succeeds without looking for the document, so an unknown id is
  // not reported.
  if (!title && !status) return Ok();
  return run_immediate_transaction(db, [&]() -> Status {
    // Sums the rows touched by both updates: 2 when both fields are given for an existing id, 1
    // for a single field, 0 when no document has the id.
    std::int64_t changed = 0;
    if (title) {
      auto st = run_sql(db, "UPDATE stories SET title = ?1, updated_at = ?2 WHERE id = ?3", {*title, now, id});
      if (!st) return Errf("Failed to update story title: {}", st.error());
      changed += db.changes();
    }
    if (status) {
      auto st = run_sql(db, "UPDATE stories SET status = ?1, updated_at = ?2 WHERE id = ?3", {*status, now, id});
      if (!st) return Errf("Failed to update story status: {}", st.error());
      changed += db.changes();
    }
    if (changed == 0) return Errf("Story not found: {}", id);
    return Ok();
  });
}

Status delete_document(const std::string& id) {
  PAPYREL_TRY(StoreLease lease, open_migrated_stories_db());
  utils::Connection& db = lease.db();
  return run_immediate_transaction(db, [&]() -> Status {
    // The rows that refer to the document go first and its own row last, all in one transaction.
    if (auto st = run_sql(db, "DELETE FROM story_citations WHERE story_id = ?1", {id}); !st)
      return Errf("Failed to delete story citations: {}", st.error());
    if (auto st = run_sql(db, "DELETE FROM story_references WHERE story_id = ?1", {id}); !st)
      return Errf("Failed to delete story references: {}", st.error());
    if (auto st = run_sql(db, "DELETE FROM story_citation_settings WHERE story_id = ?1", {id}); !st)
      return Errf("Failed to delete citation settings: {}", st.error());
    if (auto st = run_sql(db, "DELETE FROM stories WHERE id = ?1", {id}); !st)
      return Errf("Failed to delete story: {}", st.error());
    // changes() reports only the latest statement, so it must directly follow the delete from
    // `stories`; the counts of the earlier deletes say nothing about whether the document existed.
    if (db.changes() == 0) return Errf("Story not found: {}", id);
    return Ok();
  });
}

}  // namespace papyrel::stories_db
