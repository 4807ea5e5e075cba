// Writing documents: their life cycle in the `stories` table (create, list, read, search, change
// title or status, delete). Saving new content is in saves.h. The listing and reading operations
// never show the `word_count` and `reading_time_min` columns: they show both as counted from the
// content (a listing takes the count kept for the current content, see word_counts.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::stories_db {

// The content of every new document (525 bytes, no final line feed).
extern const std::string_view kNewDocumentTemplate;

// One item of a listing.
struct StorySummary {
  std::string id;
  std::string title;
  std::string status;
  std::uint32_t word_count = 0;
  std::uint32_t reading_time_min = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
void to_json(nlohmann::ordered_json& j, const StorySummary& s);

// One whole document.
struct StoryRecord {
  std::string id;
  std::string title;
  std::string content;
  std::string status;
  std::uint32_t word_count = 0;
  std::uint32_t reading_time_min = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
void to_json(nlohmann::ordered_json& j, const StoryRecord& r);

// A new "Untitled" "draft" holding the template. The id is the given one trimmed, or a random
// UUID when none or a blank one is given. "Failed to insert story: {}" (a duplicate id among
// others).
Result<std::string> create_document(std::optional<std::string> id);

// Every document, most recently updated first. Rows that cannot be read are left out.
Result<std::vector<StorySummary>> list_documents();

// The document with exactly this id, or nothing. "Query error: {}" when the row cannot be read.
Result<std::optional<StoryRecord>> get_document(const std::string& id);

// Documents whose title or content matches "%query%" under LIKE (the query trimmed, not escaped);
// a blank query lists every document.
Result<std::vector<StorySummary>> search_documents(const std::string& query);

// Sets the title (exactly as given) and/or the status, with `updated_at`, in one transaction: a
// failure leaves neither. Errors: "Failed to update story title: {}", "Failed to update story
// status: {}" (also a status outside the five), "Story not found: {}". With neither given it
// succeeds without further checks.
Status update_story_metadata(const std::string& id, const std::optional<std::string>& title,
                             const std::optional<std::string>& status);

// Removes the document's citations, references, citation setting and row (its versions and tags
// go with the row) in one transaction: a failure leaves the document whole. Errors:
// "Failed to delete story citations: {}", "Failed to delete story references: {}",
// "Failed to delete citation settings: {}", "Failed to delete story: {}", "Story not found: {}".
// The document's image assets stay on disk.
Status delete_document(const std::string& id);

}  // namespace papyrel::stories_db
