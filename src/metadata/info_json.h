// info.json: a library's per-PDF metadata file, one JSON object from the PDF's key to its record.
// This module is the file's only reader and writer, so that every caller (the import, document
// removal, the documents listing, the OpenAlex enrichment, journal ranking, citation counts) reads
// and writes it loss-free and under one lock.
//
// In memory a file is an InfoJsonDocument: per key, the record's fields, the members the record
// does not know (file order), or, for an entry that does not read as a record (no title, a value of
// the wrong kind, a field given twice), its text byte for byte with the fault. Written back, a
// readable entry takes the exact layout below and an unreadable one stands as it was, so one bad
// entry never costs the others. A key given twice keeps the later entry.
//
// Two contracts sit on that form. The import's (write_library_info_json, update_library_info_json,
// read_library_info_json) works on plain records and refuses a file holding an unreadable entry,
// leaving it untouched ("Read info.json: {}" / "Parse info.json: {}", the fault's line and column
// counted in the whole file). The enrichment's (read_info_json_document, update_info_json_file)
// carries unreadable entries through and reports each with its fault ("Failed to read info.json:
// {}", "Failed to parse info.json: {}", "Failed to write info.json: {}").
//
// Every rewrite takes the update lock of the file (utils::lock_path_for_update, the same for every
// writer, seen by other processes on the app-data folder too), reads the file afresh inside it, and
// replaces it atomically, so concurrent writers, of this process or another window's, never lose
// each other's entries and a crash never leaves a truncated file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::metadata {

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

struct CitationAuthor {
  std::string display_name;
  std::optional<std::string> family_name;
  std::optional<std::string> given_name;

  bool operator==(const CitationAuthor&) const = default;
};

// One entry of `info.json`. The import fills only `title` and `abstract`; enrichment and journal
// ranking fill the rest.
struct DocumentSummary {
  std::string title;
  std::optional<std::string> abstract;
  std::optional<std::string> doi;
  std::optional<std::uint64_t> cited_by_count;
  std::optional<std::string> publication_date;
  std::optional<std::string> journal;
  std::optional<double> journal_field_percentile;
  std::optional<std::uint32_t> journal_rank_in_library;
  std::optional<std::vector<CitationAuthor>> authors;  // absent is distinct from empty
  std::optional<std::int32_t> publication_year;
  std::optional<std::string> volume;
  std::optional<std::string> pages;
  std::optional<std::string> metadata_source;  // "doi" or "openalex_title"
  std::optional<double> match_confidence;
  std::optional<std::string> pmid;
  std::optional<std::string> pmcid;
  std::vector<std::string> mesh_terms;  // written only when not empty
  // Members of the entry that the record does not know (written by another program or a newer
  // version), in file order, nested objects in their own order. Written back after the record's
  // fields, so that no writer of the file drops them; not part of to_json.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> other_members;
};

// The same fields as read by the documents listing: title and MeSH terms may be absent.
struct DocSummary {
  std::optional<std::string> title;
  std::optional<std::string> abstract;
  std::optional<std::string> doi;
  std::optional<std::uint64_t> cited_by_count;
  std::optional<std::string> publication_date;
  std::optional<std::string> journal;
  std::optional<double> journal_field_percentile;
  std::optional<std::uint32_t> journal_rank_in_library;
  std::optional<std::vector<CitationAuthor>> authors;
  std::optional<std::int32_t> publication_year;
  std::optional<std::string> volume;
  std::optional<std::string> pages;
  std::optional<std::string> metadata_source;
  std::optional<double> match_confidence;
  std::optional<std::string> pmid;
  std::optional<std::string> pmcid;
  std::optional<std::vector<std::string>> mesh_terms;
};

// Entries keyed by the PDF's library-relative path ("/"-separated) or, for a PDF outside the
// library root, its full path as the store keeps it (store::stored_document_path). Member order in
// the file carries no meaning.
using InfoJsonEntries = std::map<std::string, DocumentSummary>;
using DocSummaryEntries = std::map<std::string, DocSummary>;

// The snake_case JSON form of an author (used compactly inside listing records) and of an entry,
// with the same omitted/null rules as the file.
void to_json(nlohmann::ordered_json& j, const CitationAuthor& author);
void to_json(nlohmann::ordered_json& j, const DocumentSummary& entry);
// Strict decoding of an author (object or three-value array), for records that embed authors.
Status decode_value(const nlohmann::json& j, CitationAuthor& out);
inline const char* json_type_name(const CitationAuthor*) { return "struct CitationAuthor"; }

// ---------------------------------------------------------------------------------------------
// The file in memory
// ---------------------------------------------------------------------------------------------

struct InfoJsonEntry {
  // The record with its unknown members in `other_members`; empty when the value does not read
  // as one.
  std::optional<DocumentSummary> record;
  // For an entry without a record: the value as it stands in the file, and why it does not read
  // (line and column counted in `text`).
  std::string text;
  std::string fault;
};

// Entries by key (written in key order).
using InfoJsonDocument = std::map<std::string, InfoJsonEntry>;

// The whole file, loss-free: it must be one JSON object; its entries are read one by one.
// `record_name` only names the record in error texts ("DocumentSummaryRead" for the enrichment
// and the ranking, "DocumentSummary" for the import).
Result<InfoJsonDocument> parse_info_json_document(std::string_view text,
                                                  std::string_view record_name = "DocumentSummaryRead");
// Two-space layout, entries in key order; readable entries as serialize_info_json writes them,
// the others unchanged.
std::string serialize_info_json_document(const InfoJsonDocument& document);

// ---------------------------------------------------------------------------------------------
// Plain records (every entry readable)
// ---------------------------------------------------------------------------------------------

// The exact file form: two-space pretty layout, `abstract` as null when absent, other absent
// fields omitted, non-finite floats as null, unknown members after the record's fields, no line
// break after the closing brace.
std::string serialize_info_json(const InfoJsonEntries& entries);

// Strict reading of a whole file: the first entry that does not read as a record fails the read
// with its fault, line and column counted in the whole text. Members an entry's record does not
// know go to its `other_members`.
Result<InfoJsonEntries> parse_info_json(std::string_view text, std::string_view record_name = "DocumentSummary");

// Lenient reading (the documents listing): `title` and `mesh_terms` may be missing or null.
Result<DocSummaryEntries> parse_info_json_lenient(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The file on disk
// ---------------------------------------------------------------------------------------------

// Reads the whole file (a missing or unreadable file, or text that is not UTF-8 — "stream did not
// contain valid UTF-8" — is an error naming the cause).
Result<std::string> read_info_json_text(const std::filesystem::path& path);

// Under the file's path lock: reads and parses the file loss-free ("Failed to read info.json: {}",
// "Failed to parse info.json: {}").
Result<InfoJsonDocument> read_info_json_document(const std::filesystem::path& path);

// Under the file's path lock: reads and parses the file loss-free, lets `change` edit the document
// and, when it answers true, replaces the file atomically. Errors: "Failed to read info.json: {}",
// "Failed to parse info.json: {}", the change's own error, "Failed to write info.json: {}".
Status update_info_json_file(const std::filesystem::path& path,
                             const std::function<Result<bool>(InfoJsonDocument&)>& change);

// `libraries/<library>/info.json` below the app data folder (library_data_dir's errors unchanged).
Result<std::filesystem::path> library_info_json_path(std::string_view library);

// Stores `entry` under `key`, replacing the record's fields of any entry of that key as a whole
// (members the record does not know stay), and returns the path of the file. An existing file
// that cannot be read, or holds an entry that does not read as a record, is left untouched and
// reported ("Read info.json: {}" / "Parse info.json: {}").
Result<std::filesystem::path> write_library_info_json(std::string_view library, std::string key,
                                                      DocumentSummary entry);

// The import side's general read-modify-write (document removal): `change` receives the records
// (empty when the file does not exist) under the file's lock and returns whether it changed them;
// the file is written atomically ("Write info.json: {}") only when it did. Same refusals as
// write_library_info_json. Returns the path of the file.
Result<std::filesystem::path> update_library_info_json(
    std::string_view library, const std::function<Result<bool>(InfoJsonEntries&)>& change);

// Strict read of the library's file under its lock; a missing file gives no entries.
Result<InfoJsonEntries> read_library_info_json(std::string_view library);

// Keys of the entries that have a non-blank title and no integer `cited_by_count`, ascending
// ("info.json not found: {path}", "Read info.json: {}", "Parse info.json: {}"). An entry that
// does not read as a record is judged on its title and count alone.
Result<std::vector<std::string>> read_info_json_citation_counts(std::string_view library);

}  // namespace papyrel::metadata
