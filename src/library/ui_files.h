// The per-library files that the user interface keeps for its own features: the domain labels
// (`domain_labels.json`) and the keyword history (`history_keywords.json`). The core stores and
// hands them back without interpreting their fields; the history's only rule is the merge by
// member key. Both files are replaced whole (write_file_atomic): a write that fails keeps the
// earlier file. Every write holds the file's update lock (utils::lock_path_for_update), which the
// other windows on the app-data folder and the first-run seed of a template library take too, so
// two windows appending to one history keep every member of both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::library {

struct DomainLabelsEntry {
  std::vector<std::string> labels;
  std::uint64_t ts = 0;
  std::optional<std::string> titlesHash;
  std::optional<std::vector<std::string>> titleKeys;
};

void to_json(nlohmann::ordered_json& j, const DomainLabelsEntry& e);
Status decode_value(const nlohmann::json& j, DomainLabelsEntry& out);
inline const char* json_type_name(const DomainLabelsEntry*) { return "struct DomainLabelsEntry"; }

struct HistoryKeywordEntry {
  std::string term;
  std::vector<std::string> similarTerms;
  std::optional<std::string> explanation;
  std::optional<bool> permanentReject;
  std::optional<std::uint64_t> judgedDomainTs;
};

void to_json(nlohmann::ordered_json& j, const HistoryKeywordEntry& e);
Status decode_value(const nlohmann::json& j, HistoryKeywordEntry& out);
inline const char* json_type_name(const HistoryKeywordEntry*) { return "struct HistoryKeywordEntry"; }

// Member key -> entry. The member order of a written map carries no meaning.
using HistoryKeywordMap = std::map<std::string, HistoryKeywordEntry>;

inline constexpr std::string_view kDomainLabelsFile = "domain_labels.json";
inline constexpr std::string_view kHistoryKeywordsFile = "history_keywords.json";

// Parsing of the files' text: one record followed only by white space, no byte-order mark, no
// repeated field inside a record (a repeated key of the history map keeps the later member).
Result<DomainLabelsEntry> parse_domain_labels(std::string_view text);
Result<HistoryKeywordMap> parse_history_keywords(std::string_view text);

// Commands. A key holding NUL or blank makes get answer null and set do nothing.
Result<std::optional<DomainLabelsEntry>> get_domain_labels(const std::string& library_key);
Status set_domain_labels(const std::string& library_key, std::vector<std::string> labels, std::uint64_t ts,
                         std::optional<std::string> titles_hash, std::optional<std::vector<std::string>> title_keys);

Result<HistoryKeywordMap> get_history_keywords(const std::string& library_name);
Status set_history_keywords(const std::string& library_name, const HistoryKeywordMap& entries);
// A history file that does not parse is not merged into: "Parse history_keywords: {}".
Status append_history_keywords(const std::string& library_name, const HistoryKeywordMap& new_entries);

}  // namespace papyrel::library
