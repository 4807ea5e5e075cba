/*
 * Saves a document's content, with or without its citation state, and loads that state back. Each
 * save reads the clock before it leases the store, then runs one immediate transaction. Inside it
 * the automatic version comes before the write, which replaces the very state that version is
 * meant to keep.
 */
#include "stories_db/saves.h"

#include "stories_db/citation_state.h"
#include "stories_db/sql_params.h"
#include "stories_db/store.h"
#include "stories_db/text_rules.h"
#include "stories_db/versions.h"
#include "stories_db/word_counts.h"

namespace papyrel::stories_db {

Status update_document_content(const std::string& document_id, const std::string& content) {
  PAPYREL_TRY(std::int64_t now, now_seconds());
  // Counting and title extraction need only the new text, so they finish before the lease takes
  // the store's lock.
  const std::uint32_t words = count_words(content);
  const std::uint32_t minutes = reading_time_minutes(words);
  const std::string title = extract_latex_title(content);
  PAPYREL_TRY(StoreLease lease, open_migrated_stories_db());
  utils::Connection& db = lease.db();
  return run_immediate_transaction(db, [&]() -> Status {
    // An unknown id has to fail here: the UPDATE below would match no row and still succeed, since
    // run_sql does not look at how many rows changed.
    PAPYREL_CHECK(record_automatic_version(db, document_id, content));
    auto st = run_sql(db,
                      "UPDATE stories SET title = ?1, content = ?2, word_count = ?3, reading_time_min = ?4, "
                      "updated_at = ?5 WHERE id = ?6",
                      {title, content, static_cast<std::int64_t>(words), static_cast<std::int64_t>(minutes), now,
                       document_id});
    if (!st) return Errf("Failed to update story content: {}", st.error());
    // Done inside the transaction, so a failed commit takes back the kept count together with the
    // content.
    remember_word_count(db, document_id, words);
    return Ok();
  });
}

Status save_document_citation_state(const std::string& document_id, const std::string& content,
                                    const std::string& style, const std::vector<StoryReference>& references,
                                    const std::vector<StoryCitation>& occurrences) {
  if (!is_citation_style(style)) return Err("Unsupported citation style");
  // Read before the lease, so time spent waiting for the store is not part of the timestamp.
  PAPYREL_TRY(std::int64_t now, now_seconds());
  PAPYREL_TRY(StoreLease lease, open_migrated_stories_db());
  utils::Connection& db = lease.db();
  return run_immediate_transaction(
      db,
      [&]() -> Status {
        PAPYREL_CHECK(record_automatic_version(db, document_id, content));
        return save_citation_state(db, document_id, content, style, references, occurrences, now);
      },
      {"Begin citation transaction: ", "Commit citation transaction: "});
}

Result<StoryCitationState> get_document_citation_state(const std::string& document_id) {
  PAPYREL_TRY(StoreLease lease, open_migrated_stories_db());
  utils::Connection& db = lease.db();
  return load_citation_state(db, document_id);
}

}  // namespace papyrel::stories_db
