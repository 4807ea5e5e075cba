// The version history of writing documents (`story_versions`): snapshots of content, title,
// status and citation state, stored as compact JSON with a name, a reason and a time. Versions are
// never edited; automatic ones are pruned to the newest 200 per document, the others stay until
// their document is deleted.
//
// Reasons: "manual", "before-ai", "mode-switch" (asked for by the UI; the last two are skipped
// when the snapshot equals the newest version), "automatic" (before a save overwrites changed
// content, at most once every 300 s) and "before-restore" (the state a restore replaced).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stories_db/citation_records.h"
#include "utils/result.h"
#include "utils/sqlite.h"

namespace papyrel::stories_db {

struct VersionPayload {
  std::string content;
  std::string title;
  std::string status;
  StoryCitationState citations;

  bool operator==(const VersionPayload&) const = default;
};
void to_json(nlohmann::ordered_json& j, const VersionPayload& p);
Status decode_value(const nlohmann::json& j, VersionPayload& out);
inline const char* json_type_name(const VersionPayload*) { return "struct VersionPayload"; }

struct StoryVersionInfo {
  std::int64_t id = 0;
  std::string name;
  std::string reason;
  std::int64_t created_at = 0;
};
void to_json(nlohmann::ordered_json& j, const StoryVersionInfo& v);

// Automatic versions kept per document, and the least time between two of them.
inline constexpr std::int64_t kMaxAutomaticVersions = 200;
inline constexpr std::int64_t kAutomaticVersionInterval = 300;

// ---- operations on the caller's connection ------------------------------------------------

// The stored document with its citation state; "Query returned no rows" when it does not exist.
Result<VersionPayload> snapshot_story_payload(utils::Connection& db, const std::string& document_id);

// The version with that id belonging to that document; a version of another document counts as
// missing ("Query returned no rows"). An unreadable payload gives the JSON reader's message.
Result<VersionPayload> load_version_payload(utils::Connection& db, const std::string& document_id,
                                            std::int64_t version_id);

// Stores a version and prunes the document's automatic versions beyond the newest 200; returns
// the new id.
Result<std::int64_t> insert_story_version(utils::Connection& db, const std::string& document_id,
                                          const VersionPayload& payload, std::string_view name,
                                          std::string_view reason, std::int64_t created_at);

// Inside the caller's "BEGIN IMMEDIATE", before the caller writes `new_content`: stores the state
// before the save as an automatic version when the content changes and the newest automatic
// version is not under 300 s old (a clock before it records one).
Status record_automatic_version(utils::Connection& db, const std::string& document_id, std::string_view new_content);

// ---- commands -----------------------------------------------------------------------------

// A version of the stored document with `content` in place of its content. "Invalid version
// reason", "Version name exceeds 80 characters" (both before the store is opened). Returns the new
// id, or the newest version's id when a before-ai or mode-switch snapshot equals it.
Result<std::int64_t> create_story_version(const std::string& document_id, const std::string& content,
                                          const std::string& name, const std::string& reason);

// Highest id first; empty for an unknown document.
Result<std::vector<StoryVersionInfo>> list_document_versions(const std::string& document_id);

Result<VersionPayload> get_document_version(const std::string& document_id, std::int64_t version_id);

// Writes the version back (content, title, citation state) after storing the current state as a
// "before-restore" version, all in one transaction. Refuses with "Document changed; reopen
// history before restoring" when the stored content is not `expected_content`, and with
// "Invalid citation style in version". Returns the version's payload with the document's current
// status (a restore never changes the status).
Result<VersionPayload> restore_document_version(const std::string& document_id, std::int64_t version_id,
                                                const std::string& expected_content);

}  // namespace papyrel::stories_db
