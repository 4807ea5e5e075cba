// Saving a writing document: new content alone, or new content with the whole citation state.
// Before either save overwrites changed content, an automatic version of the old state may be
// stored in the same "BEGIN IMMEDIATE" transaction; a failed save leaves the document, its
// citation state and its versions exactly as they were.
#pragma once

#include <string>
#include <vector>

#include "stories_db/citation_records.h"
#include "utils/result.h"

namespace papyrel::stories_db {

// Content, derived title, word count, reading time and `updated_at`. Errors: "Time error: {}",
// the store's open and migration errors, the engine's text for begin and commit,
// "Query returned no rows" for an unknown id, "Failed to update story content: {}".
Status update_document_content(const std::string& document_id, const std::string& content);

// The content save with the citation state (style, references, occurrences). Errors:
// "Unsupported citation style" (store not opened), "Begin citation transaction: {}",
// "Commit citation transaction: {}", and those of the automatic version and of
// save_citation_state.
Status save_document_citation_state(const std::string& document_id, const std::string& content,
                                    const std::string& style, const std::vector<StoryReference>& references,
                                    const std::vector<StoryCitation>& occurrences);

// The stored state ("numeric" and two empty lists for an unknown id).
Result<StoryCitationState> get_document_citation_state(const std::string& document_id);

}  // namespace papyrel::stories_db
