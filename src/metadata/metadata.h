// Paper metadata: the per-PDF record kept in a library's `info.json`, the reading and writing of
// that file, and the choice of a paper's title and abstract at import among sources of unequal
// quality (heuristics on the page text, the PDF Info title, a second text engine, cover OCR).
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

#include "metadata/title_block.h"
#include "utils/json_cursor.h"
#include "utils/result.h"

namespace papyrel::paper_extract {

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
  // version), in file order. Read by parse_info_json and written back after the record's fields,
  // so that no writer of the file drops them; not part of to_json.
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
// library root, the path as the import received it. Member order in the file carries no meaning.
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
// info.json text
// ---------------------------------------------------------------------------------------------

// The exact file form: two-space pretty layout, `abstract` as null when absent, other absent
// fields omitted, non-finite floats as null, no line break after the closing brace.
std::string serialize_info_json(const InfoJsonEntries& entries);

// Strict reading of a whole file; members an entry's record does not know go to its
// `other_members`. `record_name` only names the record in error texts
// ("DocumentSummary" for the import writer, "DocumentSummaryRead" for enrichment and ranking).
// Errors carry the reader's description of the first fault with its line and column.
Result<InfoJsonEntries> parse_info_json(std::string_view text, std::string_view record_name = "DocumentSummary");

// One entry read strictly at the cursor (the reader of parse_info_json); members the record does
// not know are handed to `unknown`, which must consume their value, or skipped when it is empty.
Status read_document_summary(utils::JsonCursor& cursor, DocumentSummary& out, std::string_view record_name,
                             const std::function<Status(std::string key)>& unknown = {});

// Lenient reading (the documents listing): `title` and `mesh_terms` may be missing or null.
Result<DocSummaryEntries> parse_info_json_lenient(std::string_view text);

// ---------------------------------------------------------------------------------------------
// info.json of a library
// ---------------------------------------------------------------------------------------------

// `libraries/<library>/info.json` below the app data folder (library_data_dir's errors unchanged).
Result<std::filesystem::path> library_info_json_path(std::string_view library);

// Stores `entry` under `key`, replacing the record's fields of any entry of that key as a whole
// (members the record does not know stay), and returns the path of the file. The read-modify-write runs under the library's info.json lock and the file is replaced
// atomically, so concurrent writers of one library never lose each other's entries and a crash
// never leaves a truncated file. An existing file that cannot be read or parsed is left untouched
// and reported ("Read info.json: {}" / "Parse info.json: {}").
Result<std::filesystem::path> write_library_info_json(std::string_view library, std::string key,
                                                      DocumentSummary entry);

// The general read-modify-write for every other writer of the file (enrichment, journal ranking,
// document removal, key migration): `change` receives the strict-read entries (empty when the
// file does not exist) under the library's lock and returns whether it changed them; the file is
// written atomically only when it did. Returns the path of the file.
Result<std::filesystem::path> update_library_info_json(
    std::string_view library, const std::function<Result<bool>(InfoJsonEntries&)>& change);

// Strict read of the library's file under its lock; a missing file gives no entries.
Result<InfoJsonEntries> read_library_info_json(std::string_view library);

// Keys of the entries that have a non-blank title and no integer `cited_by_count`, ascending.
Result<std::vector<std::string>> read_info_json_citation_counts(std::string_view library);

// ---------------------------------------------------------------------------------------------
// Title and abstract choice at import
// ---------------------------------------------------------------------------------------------

// Alphanumeric characters only, fully lower-cased: the comparison form of titles.
std::string normalize_for_match(std::string_view text);
bool is_plausible_title(std::string_view text);
bool is_plausible_abstract(std::string_view text);
// A title read from the OCR text of a whole page: plausible, none of the lines a title never is
// (an author, affiliation, e-mail or date line, a numbered heading, a clause with a verb), not a
// line broken at a hyphen, and not ending in a list of names (the author line run on).
bool is_plausible_ocr_title(std::string_view text);
// A title assembled from the first lines of one page (used on OCR output).
std::optional<std::string> title_from_leading_lines(std::string_view text);
std::string choose_document_title(const std::optional<std::string>& heuristic,
                                  const std::optional<std::string>& info,
                                  const std::optional<std::string>& second, std::string_view window,
                                  std::string_view fallback);

// A provider yields a text or nothing (failure, time-out, no engine). An empty std::function
// counts as a provider that yields nothing.
using TextProvider = std::function<std::optional<std::string>()>;

struct TitleAndAbstract {
  std::string title;
  std::optional<std::string> abstract;
};

struct TitleSources {
  std::vector<std::string> pages;          // page texts in page order
  std::optional<std::string> info_title;   // the PDF Info dictionary's Title
  std::string fallback_title;              // file stem, or "Document <n>"
  // The laid-out first page (its title block in the largest type, its lines with their type
  // sizes); absent when the text layer could not be laid out.
  std::optional<FirstPageLayout> first_page;
  TextProvider alternate_first_page;       // first page from the second text engine
  TextProvider cover_ocr_text;             // OCR of the cover's title band
};

// A plausible title block is the title. Otherwise the heuristic title, the Info title, the second
// engine's title and the cover OCR compete as choose_document_title rules; an Info title printed on
// the first pages as a line or block of its own wins whatever its length. Each provider is called
// at most once, and only when the earlier sources are not good enough.
TitleAndAbstract choose_title_and_abstract(const TitleSources& sources);

}  // namespace papyrel::paper_extract
