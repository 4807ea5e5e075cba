#include "stories_db/word_counts.h"

#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "stories_db/sql_params.h"
#include "stories_db/text_rules.h"

namespace papyrel::stories_db {

namespace {

// The index holds every column a listing shows, so that a listing never reads a row's content:
// in the row, status and the times are stored after the content, in its overflow pages.
constexpr std::string_view kCreateWordCounts = R"sql(
CREATE TABLE IF NOT EXISTS story_word_counts (
  story_id TEXT PRIMARY KEY,
  rules INTEGER NOT NULL,
  word_count INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS story_word_counts_insert AFTER INSERT ON stories
BEGIN
  DELETE FROM story_word_counts WHERE story_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS story_word_counts_update AFTER UPDATE OF id, content ON stories
BEGIN
  DELETE FROM story_word_counts WHERE story_id IN (OLD.id, NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS story_word_counts_delete AFTER DELETE ON stories
BEGIN
  DELETE FROM story_word_counts WHERE story_id = OLD.id;
END;
CREATE INDEX IF NOT EXISTS idx_stories_listing ON stories(updated_at, id, title, status, created_at);
)sql";

// The documents of text content without a count under the current rules, counted.
Result<std::vector<std::pair<std::string, std::uint32_t>>> count_missing(utils::Connection& db) {
  PAPYREL_TRY(utils::Statement missing,
              query_sql(db,
                        "SELECT s.id, s.content FROM stories AS s WHERE typeof(s.id) = 'text' AND "
                        "typeof(s.content) = 'text' AND NOT EXISTS (SELECT 1 FROM story_word_counts AS c "
                        "WHERE c.story_id = s.id AND c.rules = ?1)",
                        {kWordCountRules}));
  std::vector<std::pair<std::string, std::uint32_t>> counts;
  while (true) {
    PAPYREL_TRY(bool row, missing.step());
    if (!row) return counts;
    counts.emplace_back(std::string(missing.column_text(0)), count_words(missing.column_text(1)));
  }
}

// Looks without the write lock first, so that a store with every count in place is not locked.
void fill_missing_counts(utils::Connection& db) {
  auto first = count_missing(db);
  if (!first || first->empty() || !db.exec("BEGIN IMMEDIATE")) return;
  // Counted again under the lock: a writer may have changed a document since.
  auto counts = count_missing(db);
  if (counts) {
    for (const auto& [id, words] : *counts) remember_word_count(db, id, words);
  }
  if (!counts || !db.exec("COMMIT")) db.rollback_quietly();
}

}  // namespace

Status ensure_story_word_counts(utils::Connection& db) {
  if (auto st = db.exec(kCreateWordCounts); !st) return Errf("Failed to create story word counts: {}", st.error());
  fill_missing_counts(db);
  return Ok();
}

void remember_word_count(utils::Connection& db, const std::string& document_id, std::uint32_t words) {
  (void)run_sql(db,
                "INSERT OR REPLACE INTO story_word_counts (story_id, rules, word_count) "
                "SELECT id, ?2, ?3 FROM stories WHERE id = ?1",
                {document_id, kWordCountRules, static_cast<std::int64_t>(words)});
}

}  // namespace papyrel::stories_db
