// Word counts kept beside the documents (`story_word_counts`), so that a listing need not read and
// count every document's content on each call. A kept count is only a shortcut: it always equals
// count_words of the row's current content, or it is absent and the reader counts the content.
//
// The store itself keeps this true for every writer, including other processes and releases that
// know nothing of the table: triggers on `stories` delete a document's kept count whenever a row is
// inserted (also by INSERT OR REPLACE), its id or content is updated, or it is deleted. Our own
// content writes then store the fresh count after their UPDATE, in the same transaction. A count
// is kept together with the version of the counting rules that made it; a count made under other
// rules is treated as absent.
#pragma once

#include <cstdint>
#include <string>

#include "utils/result.h"
#include "utils/sqlite.h"

namespace papyrel::stories_db {

// The version of count_words' rules; raise it whenever a change to them alters any count.
inline constexpr std::int64_t kWordCountRules = 1;

// The table, its triggers and the listing's covering index (all additive), then a count for each
// text document that has none. Errors: "Failed to create story word counts: {}"; a failure while
// filling in counts is ignored (the readers count those documents themselves).
Status ensure_story_word_counts(utils::Connection& db);

// Inside the caller's transaction, right after it wrote `content` of this document: keeps its
// count. Nothing happens when no such document exists; a failure is ignored for the same reason as
// above, and leaves the caller's transaction usable.
void remember_word_count(utils::Connection& db, const std::string& document_id, std::uint32_t words);

}  // namespace papyrel::stories_db
