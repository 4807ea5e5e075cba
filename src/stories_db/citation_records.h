// The JSON records of a writing document's citations: its references, the places that cite them,
// their authors and the whole citation state. Written compact, keys in declared order, every key
// present and absent values as null. Read from parsed values (command arguments) or from stored
// text (version payloads, author lists) with the same rules: keys in any order, unknown keys
// skipped, missing optional keys absent, a missing `meshTerms` the empty list; a record may also
// come as an array of its field values in declared order. Messages are the reader's:
// "missing field `title`", "invalid type: null, expected a sequence", "invalid length 2, expected
// struct CitationAuthor with 3 elements"; text readers add " at line {} column {}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_decode.h"
#include "utils/result.h"

namespace papyrel::stories_db {

// The document store's author record (camelCase keys, absent names stored as null; the paper
// metadata record of info.json, metadata::CitationAuthor, holds the same names but is stored
// with snake_case keys and absent names omitted). The record's type selects its JSON form, so the
// two stay two types. Messages keep naming it "CitationAuthor", as stored payloads and callers
// have always seen.
struct StoryAuthor {
  std::string display_name;
  std::optional<std::string> family_name;
  std::optional<std::string> given_name;

  bool operator==(const StoryAuthor&) const = default;
};

struct StoryReference {
  std::string id;
  std::string document_id;
  std::optional<std::string> library_name;
  std::string source_document_id;
  std::optional<std::string> source_file_path;
  std::optional<std::string> source_fingerprint;
  std::string title;
  std::vector<StoryAuthor> authors;
  std::optional<std::int32_t> year;
  std::optional<std::string> doi;
  std::optional<std::string> journal;
  std::optional<std::string> volume;
  std::optional<std::string> pages;
  std::optional<std::string> pmid;
  std::optional<std::string> pmcid;
  std::vector<std::string> mesh_terms;
  std::optional<std::string> metadata_source;
  std::optional<double> match_confidence;
  bool metadata_confirmed = false;
  std::int32_t order_index = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const StoryReference&) const = default;
};

struct StoryCitation {
  std::string id;
  std::string document_id;
  std::string reference_id;
  std::optional<std::string> chunk_id;
  std::optional<std::uint64_t> byte_start;
  std::optional<std::uint64_t> byte_end;
  std::optional<std::uint32_t> page_number;
  std::string quote;
  std::optional<std::string> context_before;
  std::optional<std::string> context_after;
  std::optional<std::string> status;
  std::int64_t created_at = 0;

  bool operator==(const StoryCitation&) const = default;
};

struct StoryCitationState {
  std::string style;
  std::vector<StoryReference> references;
  std::vector<StoryCitation> occurrences;

  bool operator==(const StoryCitationState&) const = default;
};

// Writers.
void to_json(nlohmann::ordered_json& j, const StoryAuthor& author);
void to_json(nlohmann::ordered_json& j, const StoryReference& reference);
void to_json(nlohmann::ordered_json& j, const StoryCitation& citation);
void to_json(nlohmann::ordered_json& j, const StoryCitationState& state);

// Readers of parsed values.
Status decode_value(const nlohmann::json& j, StoryAuthor& out);
Status decode_value(const nlohmann::json& j, StoryReference& out);
Status decode_value(const nlohmann::json& j, StoryCitation& out);
Status decode_value(const nlohmann::json& j, StoryCitationState& out);
inline const char* json_type_name(const StoryAuthor*) { return "struct CitationAuthor"; }
inline const char* json_type_name(const StoryReference*) { return "struct StoryReference"; }
inline const char* json_type_name(const StoryCitation*) { return "struct StoryCitation"; }
inline const char* json_type_name(const StoryCitationState*) { return "struct StoryCitationState"; }

// Compact JSON text: no spaces, the minimal escapes, non-ASCII unchanged.
std::string to_compact_json(const nlohmann::ordered_json& value);

// Appends `text` as a JSON string with the same escapes as to_compact_json, without building a
// JSON value first (document texts are large).
void append_json_string(std::string& out, std::string_view text);

// Parses stored JSON text strictly (a repeated key is an error) into a parsed value; the error
// carries the reader's position.
Result<nlohmann::json> parse_stored_json(std::string_view text);

// " at line {} column {}" naming the end of the JSON value in `text` (where a record that the
// parser accepted turned out to be incomplete or mistyped).
std::string end_position_suffix(std::string_view text);

// Reads a record (or list of records) from stored JSON text.
template <class T>
Result<T> read_json_text(std::string_view text) {
  PAPYREL_TRY(nlohmann::json value, parse_stored_json(text));
  T out{};
  using utils::decode_value;
  if (auto st = decode_value(value, out); !st) return Err(st.error() + end_position_suffix(text));
  return out;
}

}  // namespace papyrel::stories_db
