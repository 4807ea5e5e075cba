/*
 * Converts authors, references, citations and the state that gathers them between C++ records and
 * JSON, with helpers for writing and parsing the text itself. Reading is driven by the field
 * tables handed to `read_record`, while writing is spelled out key by key in the `to_json`
 * overloads, so a new field has to be added on both sides under the same key. Strings can also be
 * written straight into a buffer without building a JSON value; that path falls back to the JSON
 * library for text that is not valid UTF-8.
 */
#include "stories_db/citation_records.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "stories_db/record_reader.h"
#include "utils/json_strict.h"
#include "utils/text.h"

namespace papyrel::stories_db {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Each entry ties a JSON key to a member. The members marked Optional here and in the tables below
// are those that `to_json` may write as null, so changing a mark means changing the writer too.
const std::array<Field<StoryAuthor>, 3> kAuthorFields = {
    PAPYREL_STORY_FIELD(StoryAuthor, "displayName", display_name, Required),
    PAPYREL_STORY_FIELD(StoryAuthor, "familyName", family_name, Optional),
    PAPYREL_STORY_FIELD(StoryAuthor, "givenName", given_name, Optional),
};

// The array size is written by hand and has to follow the entries: one too many does not compile,
// but one too few can leave an empty entry at the end. `meshTerms` is the one field marked
// Defaulted; its writer puts out the list itself, never null.
const std::array<Field<StoryReference>, 22> kReferenceFields = {
    PAPYREL_STORY_FIELD(StoryReference, "id", id, Required),
    PAPYREL_STORY_FIELD(StoryReference, "documentId", document_id, Required),
    PAPYREL_STORY_FIELD(StoryReference, "libraryName", library_name, Optional),
    PAPYREL_STORY_FIELD(StoryReference, "sourceDocumentId", source_document_id, Required),
    PAPYREL_STORY_FIELD(StoryReference, "sourceFilePath", source_file_path, Optional),
    PAPYREL_STORY_FIELD(StoryReference, "sourceFingerprint", source_fingerprint, Optional),
    PAPYREL_STORY_FIELD(StoryReference, "title", title, Required),
    PAPYREL_STORY_FIELD(StoryReference, "authors", authors, Required),
    PAPYREL_STORY_FIELD(StoryReference, "year", year, Optional),
    PAPYREL_STORY_FIELD(StoryReference, "doi", doi, Optional),
    PAPYREL_STORY_FIELD(StoryReference, "journal", journal, Optional),
    PAPYREL_STORY_FIELD(StoryReference, "volume", volume, Optional),
    PAPYREL_STORY_FIELD(StoryReference, "pages", pages, Optional),
    PAPYREL_STORY_FIELD(StoryReference, "pmid", pmid, Optional),
    PAPYREL_STORY_FIELD(StoryReference, "pmcid", pmcid, Optional),
    PAPYREL_STORY_FIELD(StoryReference, "meshTerms", mesh_terms, Defaulted),
    PAPYREL_STORY_FIELD(StoryReference, "metadataSource", metadata_source, Optional),
    PAPYREL_STORY_FIELD(StoryReference, "matchConfidence", match_confidence, Optional),
    PAPYREL_STORY_FIELD(StoryReference, "metadataConfirmed", metadata_confirmed, Required),
    PAPYREL_STORY_FIELD(StoryReference, "orderIndex", order_index, Required),
    PAPYREL_STORY_FIELD(StoryReference, "createdAt", created_at, Required),
    PAPYREL_STORY_FIELD(StoryReference, "updatedAt", updated_at, Required),
};

// `byteStart` and `byteEnd` are marked separately, so the table does not tie the presence of one
// to the other.
const std::array<Field<StoryCitation>, 12> kCitationFields = {
    PAPYREL_STORY_FIELD(StoryCitation, "id", id, Required),
    PAPYREL_STORY_FIELD(StoryCitation, "documentId", document_id, Required),
    PAPYREL_STORY_FIELD(StoryCitation, "referenceId", reference_id, Required),
    PAPYREL_STORY_FIELD(StoryCitation, "chunkId", chunk_id, Optional),
    PAPYREL_STORY_FIELD(StoryCitation, "byteStart", byte_start, Optional),
    PAPYREL_STORY_FIELD(StoryCitation, "byteEnd", byte_end, Optional),
    PAPYREL_STORY_FIELD(StoryCitation, "pageNumber", page_number, Optional),
    PAPYREL_STORY_FIELD(StoryCitation, "quote", quote, Required),
    PAPYREL_STORY_FIELD(StoryCitation, "contextBefore", context_before, Optional),
    PAPYREL_STORY_FIELD(StoryCitation, "contextAfter", context_after, Optional),
    PAPYREL_STORY_FIELD(StoryCitation, "status", status, Optional),
    PAPYREL_STORY_FIELD(StoryCitation, "createdAt", created_at, Required),
};

// `to_json` writes these three keys whatever they hold, which is what lets them all be marked
// Required.
const std::array<Field<StoryCitationState>, 3> kStateFields = {
    PAPYREL_STORY_FIELD(StoryCitationState, "style", style, Required),
    PAPYREL_STORY_FIELD(StoryCitationState, "references", references, Required),
    PAPYREL_STORY_FIELD(StoryCitationState, "occurrences", occurrences, Required),
};

// An absent value becomes an explicit null rather than a missing key, so a record is written with
// the same set of keys whatever it holds.
template <class T>
ordered_json optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

void to_json(ordered_json& j, const StoryAuthor& a) {
  // Starting from a fresh object drops whatever `j` held before. The ordered JSON type keeps
  // insertion order, so the order of the assignments is the order of the keys in the output.
  j = ordered_json::object();
  j["displayName"] = a.display_name;
  j["familyName"] = optional_value(a.family_name);
  j["givenName"] = optional_value(a.given_name);
}

void to_json(ordered_json& j, const StoryReference& r) {
  j = ordered_json::object();
  j["id"] = r.id;
  j["documentId"] = r.document_id;
  j["libraryName"] = optional_value(r.library_name);
  j["sourceDocumentId"] = r.source_document_id;
  j["sourceFilePath"] = optional_value(r.source_file_path);
  j["sourceFingerprint"] = optional_value(r.source_fingerprint);
  j["title"] = r.title;
  // The list is converted element by element through the `StoryAuthor` overload above.
  j["authors"] = r.authors;
  j["year"] = optional_value(r.year);
  j["doi"] = optional_value(r.doi);
  j["journal"] = optional_value(r.journal);
  j["volume"] = optional_value(r.volume);
  j["pages"] = optional_value(r.pages);
  j["pmid"] = optional_value(r.pmid);
  j["pmcid"] = optional_value(r.pmcid);
  j["meshTerms"] = r.mesh_terms;
  j["metadataSource"] = optional_value(r.metadata_source);
  // Not-a-number and infinities have no JSON form; they are written as absent.
  j["matchConfidence"] =
      r.match_confidence && std::isfinite(*r.match_confidence) ? ordered_json(*r.match_confidence) : ordered_json();
  j["metadataConfirmed"] = r.metadata_confirmed;
  j["orderIndex"] = r.order_index;
  j["createdAt"] = r.created_at;
  j["updatedAt"] = r.updated_at;
}

void to_json(ordered_json& j, const StoryCitation& c) {
  j = ordered_json::object();
  j["id"] = c.id;
  j["documentId"] = c.document_id;
  j["referenceId"] = c.reference_id;
  j["chunkId"] = optional_value(c.chunk_id);
  j["byteStart"] = optional_value(c.byte_start);
  j["byteEnd"] = optional_value(c.byte_end);
  j["pageNumber"] = optional_value(c.page_number);
  j["quote"] = c.quote;
  j["contextBefore"] = optional_value(c.context_before);
  j["contextAfter"] = optional_value(c.context_after);
  j["status"] = optional_value(c.status);
  j["createdAt"] = c.created_at;
}

void to_json(ordered_json& j, const StoryCitationState& s) {
  j = ordered_json::object();
  j["style"] = s.style;
  j["references"] = s.references;
  j["occurrences"] = s.occurrences;
}

// The record names passed along are texts of their own, not taken from the C++ types: an author
// goes under "CitationAuthor".
Status decode_value(const json& j, StoryAuthor& out) { return read_record(j, out, kAuthorFields, "CitationAuthor"); }
Status decode_value(const json& j, StoryReference& out) {
  return read_record(j, out, kReferenceFields, "StoryReference");
}
Status decode_value(const json& j, StoryCitation& out) { return read_record(j, out, kCitationFields, "StoryCitation"); }
Status decode_value(const json& j, StoryCitationState& out) {
  return read_record(j, out, kStateFields, "StoryCitationState");
}

// The indent of -1 gives one line without spaces, and `false` leaves characters beyond ASCII as
// UTF-8 instead of escaping them, as `append_json_string` does too.
std::string to_compact_json(const ordered_json& value) {
  // Stored texts are UTF-8 already; a stray invalid byte becomes U+FFFD rather than failing a save.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

// The second letter of a two-letter escape, 'u' for "\u00XX", 0 for a byte copied as it is.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  return table;
}();

}  // namespace

// Appends the text as a complete JSON string, quotes included, and leaves what `out` already holds
// in place.
void append_json_string(std::string& out, std::string_view text) {
  // The loop below copies bytes from 0x80 up unchecked, so invalid UTF-8 has to be caught before
  // it. The library's dump adds its own quotes, hence the return before any are written here.
  if (!utils::is_valid_utf8(text)) {
    out += to_compact_json(ordered_json(std::string(text)));  // invalid bytes become U+FFFD
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the text with one escape in eight bytes (LaTeX is dense in backslashes and line
  // ends), so that a long text is rarely copied again while it grows.
  out.reserve(out.size() + text.size() + text.size() / 8 + 2);
  out.push_back('"');
  // `run` is the start of the bytes not yet copied; everything before it is already in `out`. For
  // the text a"b the quote at 1 first copies "a", then its escape is written and `run` becomes 2,
  // leaving "b" for the append after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A plain char may be signed, and a byte such as 0xC3 would then index before the table.
    const auto c = static_cast<unsigned char>(text[i]);
    const char escape = kEscape[c];
    if (escape == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (escape == 'u') {
      const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(code, 6);
    } else {
      const char pair[2] = {'\\', escape};
      out.append(pair, 2);
    }
  }
  // Copies what follows the last escape: the whole text when nothing was escaped, nothing when it
  // ended in an escape.
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

Result<json> parse_stored_json(std::string_view text) { return utils::parse_json_strict(text); }

std::string end_position_suffix(std::string_view text) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  // From here `end` is one past the last byte that counts, or 0 when there is none.
  end = end == std::string_view::npos ? 0 : end + 1;
  std::size_t line = 1;
  std::size_t column = 0;
  // UTF-8 continuation bytes (binary 10xxxxxx) are not counted, so the column is in characters,
  // not bytes: an "é" of two bytes moves it by one. A line end sets it back to 0.
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

}  // namespace papyrel::stories_db
