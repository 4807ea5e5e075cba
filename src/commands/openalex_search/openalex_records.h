// The OpenAlex replies the scholarly search services read: a works list (the works API queried by
// DOI filter or title search, and every reply of the hosted search), and a single work (the works
// API queried by work id). The records keep only the members the lookup and the open-access
// search use; everything else in a reply is skipped unread.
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

namespace papyrel::commands::openalex {

struct OpenAlexSource {
  std::optional<std::string> display_name;
};

struct OpenAlexLocation {
  std::optional<std::string> pdf_url;
  std::optional<std::string> landing_page_url;
  std::optional<OpenAlexSource> source;
};

struct OpenAlexOpenAccess {
  std::optional<std::string> oa_url;
};

struct OpenAlexIds {
  std::optional<std::string> openalex;
  std::optional<std::string> doi;
  std::optional<std::string> pmid;
  std::optional<std::string> pmcid;
};

struct OpenAlexBiblioRaw {
  std::optional<std::string> volume;
  std::optional<std::string> first_page;
  std::optional<std::string> last_page;
};

struct OpenAlexAuthorRaw {
  std::optional<std::string> display_name;
};

struct OpenAlexAuthorshipRaw {
  std::optional<OpenAlexAuthorRaw> author;
};

// Word -> its positions in the abstract; a word given twice keeps its later positions.
using InvertedIndex = std::map<std::string, std::vector<std::uint64_t>>;

struct OpenAlexWorkRaw {
  std::optional<std::string> id;
  std::optional<std::string> doi;
  std::optional<std::string> title;
  std::optional<std::string> display_name;
  std::optional<std::uint64_t> cited_by_count;
  std::optional<std::int32_t> publication_year;
  std::optional<InvertedIndex> abstract_inverted_index;
  std::optional<OpenAlexLocation> primary_location;
  std::optional<OpenAlexLocation> best_oa_location;
  std::optional<OpenAlexOpenAccess> open_access;
  std::optional<std::vector<OpenAlexLocation>> locations;
  std::optional<OpenAlexIds> ids;
  std::optional<std::vector<OpenAlexAuthorshipRaw>> authorships;
  std::optional<OpenAlexBiblioRaw> biblio;
};

struct OpenAlexWorksResponse {
  std::optional<std::vector<OpenAlexWorkRaw>> results;
};

// A whole reply body; the error is the reader's description with line and column.
Result<OpenAlexWorksResponse> read_openalex_works_response(std::string_view body);
Result<OpenAlexWorkRaw> read_openalex_work(std::string_view body);

// A member that may be text or a number: null, true, false, an array or an object is absent; a
// text is trimmed of Unicode white space and absent when nothing is left; a number becomes its
// JSON text (integers as digits, other numbers as the shortest round-trip decimal in positional
// form from 1e-5 to below 1e16 with ".0" after an integral value, otherwise as 1e+16 or 2.5e-7).
Status deserialize_text_or_number(utils::JsonCursor& cursor, std::optional<std::string>& out);
// The JSON text of one number value, by the rules above.
std::string json_number_text(const nlohmann::json& number);

// Record shapes that the enrichment's own records share: one `display_name` (a source, an
// author), one `author` read by `read_author` (an authorship).
template <class T>
Status read_display_name_record(utils::JsonCursor& c, std::string_view record, T& out) {
  static const utils::JsonFields fields{"display_name"};
  return c.read_record(record, fields, [&](int) { return c.read_optional(out.display_name); });
}
template <class T, class ReadAuthor>
Status read_authorship_record(utils::JsonCursor& c, std::string_view record, T& out, ReadAuthor read_author) {
  static const utils::JsonFields fields{"author"};
  return c.read_record(record, fields, [&](int) { return utils::read_optional_record(c, out.author, read_author); });
}

// A biblio record (volume, first_page, last_page, each text or number) named `record`; shared by
// the enrichment's own biblio record.
template <class Biblio>
Status read_biblio_record(utils::JsonCursor& c, std::string_view record, Biblio& out) {
  static const utils::JsonFields fields{"volume", "first_page", "last_page"};
  return c.read_record(record, fields, [&](int field) -> Status {
    switch (field) {
      case 0: return deserialize_text_or_number(c, out.volume);
      case 1: return deserialize_text_or_number(c, out.first_page);
      default: return deserialize_text_or_number(c, out.last_page);
    }
  });
}

}  // namespace papyrel::commands::openalex
