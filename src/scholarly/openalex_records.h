// The OpenAlex works replies, one record per concept for every reader: a works list (the works
// API queried by DOI filter or title search, and every reply of the hosted search), and a single
// work (the works API queried by work id). The scholarly searches and the info.json enrichment
// read the same records, each with its own reader that lists only the members it uses (the
// others stay absent); everything else in a reply is skipped unread.
//
// Reading is strict: every member is optional (missing and null are both absent), but a listed
// member given twice, a value of the wrong kind or a fault anywhere fails the whole reply with the
// reader's description and its line and column. The biblio members are the exception: they take
// any value and keep a text or a number as text (`deserialize_text_or_number`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_cursor.h"
#include "utils/result.h"

namespace papyrel::scholarly {

struct OpenAlexSource {
  std::optional<std::string> display_name;
};

struct OpenAlexLocation {
  std::optional<std::string> pdf_url;
  std::optional<std::string> landing_page_url;
  std::optional<OpenAlexSource> source;
  std::optional<std::string> raw_source_name;  // read by the enrichment only
};

struct OpenAlexOpenAccess {
  std::optional<std::string> oa_url;
};

struct OpenAlexIds {
  std::optional<std::string> openalex;  // read by the searches only
  std::optional<std::string> doi;       // read by the searches only
  std::optional<std::string> pmid;
  std::optional<std::string> pmcid;
};

struct OpenAlexBiblio {
  std::optional<std::string> volume;
  std::optional<std::string> first_page;
  std::optional<std::string> last_page;
};

struct OpenAlexAuthor {
  std::optional<std::string> display_name;
};

struct OpenAlexAuthorship {
  std::optional<OpenAlexAuthor> author;
};

// Word -> its positions in the abstract; a word given twice keeps its later positions.
using InvertedIndex = std::map<std::string, std::vector<std::uint64_t>>;

// Members marked "searches" are read by the scholarly searches only, "enrichment" by the info.json
// enrichment only; the rest by both.
struct OpenAlexWork {
  std::optional<std::string> id;            // searches
  std::optional<std::string> doi;
  std::optional<std::string> title;
  std::optional<std::string> display_name;  // searches
  std::optional<std::uint64_t> cited_by_count;
  std::optional<std::string> publication_date;  // enrichment
  std::optional<std::int32_t> publication_year;
  std::optional<InvertedIndex> abstract_inverted_index;  // searches
  std::optional<OpenAlexLocation> primary_location;
  std::optional<OpenAlexLocation> best_oa_location;          // searches
  std::optional<OpenAlexOpenAccess> open_access;              // searches
  std::optional<std::vector<OpenAlexLocation>> locations;     // searches
  std::optional<OpenAlexIds> ids;
  std::optional<std::vector<OpenAlexAuthorship>> authorships;
  std::optional<OpenAlexBiblio> biblio;
};

struct OpenAlexWorksResponse {
  std::optional<std::vector<OpenAlexWork>> results;
};

// A whole reply body as the searches read it; the error is the reader's description with line and
// column.
Result<OpenAlexWorksResponse> read_openalex_works_response(std::string_view body);
Result<OpenAlexWork> read_openalex_work(std::string_view body);
// A whole works list as the info.json enrichment reads it (its own members and record names in
// the messages).
Result<OpenAlexWorksResponse> read_enrichment_works_response(std::string_view body);

// A member that may be text or a number: null, true, false, an array or an object is absent; a
// text is trimmed of Unicode white space and absent when nothing is left; a number becomes its
// JSON text (integers as digits, other numbers as the shortest round-trip decimal in positional
// form from 1e-5 to below 1e16 with ".0" after an integral value, otherwise as 1e+16 or 2.5e-7).
Status deserialize_text_or_number(utils::JsonCursor& cursor, std::optional<std::string>& out);
// The JSON text of one number value, by the rules above.
std::string json_number_text(const nlohmann::json& number);

}  // namespace papyrel::scholarly
