// info.json as the enrichment and the journal ranking rewrite it. Unlike the import's writer,
// which keeps only the record's own fields, this form loses nothing: members of an entry that the
// record does not know are written back after the record's fields, and an entry that does not
// read as a record (no title, a value of the wrong kind, a field given twice) is kept byte for
// byte and reported, so one bad entry never stops a pass.
//
// Every rewrite goes through update_info_json_file: it takes the path lock that the import and
// every other writer of the file take, re-reads the file inside it, applies the change and
// replaces the file atomically, so concurrent writers never lose each other's entries.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "metadata/metadata.h"
#include "utils/result.h"

namespace papyrel::commands::enrichment {

struct InfoJsonEntry {
  // The value as it stands in the file (used when it does not read as a record).
  std::string text;
  std::optional<paper_extract::DocumentSummary> record;
  // Members the record does not know, in file order.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> unknown_members;
  // Why the value does not read as a record (empty when it does).
  std::string fault;
};

// Entries by key; a key given twice keeps the later value.
using InfoJsonDocument = std::map<std::string, InfoJsonEntry>;

// The file must be one JSON object; its entries are read one by one.
Result<InfoJsonDocument> parse_info_json_document(std::string_view text);
// Two-space layout, entries in key order; readable entries in the record's form followed by their
// unknown members, the others unchanged.
std::string serialize_info_json_document(const InfoJsonDocument& document);

// Reads the whole file (a missing or unreadable file, or text that is not UTF-8, is an error
// naming the cause).
Result<std::string> read_info_json_text(const std::filesystem::path& path);

// Under the file's path lock: reads and parses the file ("Failed to read info.json: {}",
// "Failed to parse info.json: {}").
Result<InfoJsonDocument> read_info_json_document(const std::filesystem::path& path);

// Under the file's path lock: reads and parses the file, lets `change` edit the document and,
// when it answers true, replaces the file atomically. Errors: "Failed to read info.json: {}",
// "Failed to parse info.json: {}", the change's own error, "Failed to write info.json: {}".
Status update_info_json_file(const std::filesystem::path& path,
                             const std::function<Result<bool>(InfoJsonDocument&)>& change);

}  // namespace papyrel::commands::enrichment
