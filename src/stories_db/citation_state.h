// A writing document's citation state in the store: its style (`story_citation_settings`), its
// references (`story_references`) and its citation occurrences (`story_citations`). The state is
// replaced whole on every save, never edited piece by piece. Both operations work on the caller's
// open, migrated connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stories_db/citation_records.h"
#include "utils/result.h"
#include "utils/sqlite.h"

namespace papyrel::stories_db {

// The six citation styles, compared byte for byte.
bool is_citation_style(std::string_view style);

// The stored state: style "numeric" when the document has none, references by `order_index` then
// `created_at`, occurrences by `created_at`, each filed under `document_id`. Rows whose values
// break the column rules are left out; unreadable stored author or term lists read as empty.
// Opens no transaction (the caller holds one when it needs a consistent state). Errors:
// "Prepare references: {}", "Query references: {}", "Prepare citations: {}", "Query citations: {}".
Result<StoryCitationState> load_citation_state(utils::Connection& db, const std::string& document_id);

// Writes the document's content (with its derived title, word count and reading time, and
// `updated_at` = now), its style, and replaces its references (the first of each id) and
// occurrences, all under `document_id`. The caller holds "BEGIN IMMEDIATE" and rolls back on
// failure. Errors, by step: "Update story with citations: {}", "Save citation settings: {}",
// "Clear citations: {}", "Clear references: {}", "Serialize authors: {}", "Serialize MeSH: {}",
// "Insert reference: {}", "Insert citation: {}".
Status save_citation_state(utils::Connection& db, const std::string& document_id, std::string_view content,
                           std::string_view style, const std::vector<StoryReference>& references,
                           const std::vector<StoryCitation>& occurrences, std::int64_t now);

}  // namespace papyrel::stories_db
