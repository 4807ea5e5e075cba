// The OpenAlex works-API replies the info.json enrichment reads (one small work per entry), and the
// pure functions that map a work onto the paper metadata record: the title score that decides
// whether a title search found the right paper, authors with given and family names, the page
// range, the journal name and the PubMed identifiers. These records are the enrichment's own; the
// scholarly search services read their replies into records of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metadata/metadata.h"
#include "utils/result.h"

namespace papyrel::commands::enrichment {

using paper_extract::CitationAuthor;

struct OpenAlexSource {
  std::optional<std::string> display_name;
};

struct OpenAlexPrimaryLocation {
  std::optional<OpenAlexSource> source;
  std::optional<std::string> raw_source_name;
};

struct OpenAlexAuthor {
  std::optional<std::string> display_name;
};

struct OpenAlexAuthorship {
  std::optional<OpenAlexAuthor> author;
};

struct OpenAlexBiblio {
  std::optional<std::string> volume;
  std::optional<std::string> first_page;
  std::optional<std::string> last_page;
};

struct OpenAlexWorkIds {
  std::optional<std::string> pmid;
  std::optional<std::string> pmcid;
};

struct OpenAlexWork {
  std::optional<std::string> title;
  std::optional<std::string> doi;
  std::optional<std::uint64_t> cited_by_count;
  std::optional<std::string> publication_date;
  std::optional<OpenAlexPrimaryLocation> primary_location;
  std::optional<std::int32_t> publication_year;
  std::optional<OpenAlexBiblio> biblio;
  std::optional<std::vector<OpenAlexAuthorship>> authorships;
  std::optional<OpenAlexWorkIds> ids;
};

struct OpenAlexWorksResponse {
  std::optional<std::vector<OpenAlexWork>> results;
};

// A whole reply; the error is the reader's description with line and column.
Result<OpenAlexWorksResponse> read_enrichment_works_response(std::string_view body);

// 0.3 × common prefix ÷ shorter + 0.7 × shorter ÷ longer over the match forms of the titles
// (1.0 when equal, 0.0 when either is empty).
double title_match_score(std::string_view entry_title, std::string_view work_title);
std::vector<CitationAuthor> convert_openalex_authors(const std::vector<OpenAlexAuthorship>& authorships);
std::optional<std::string> openalex_family_name(std::string_view display_name);
std::optional<std::string> openalex_given_name(std::string_view display_name, const std::optional<std::string>& family);
std::optional<std::string> format_biblio_pages(const OpenAlexBiblio& biblio);
// The source's display name, else the raw source name (each when not blank), untrimmed.
std::optional<std::string> openalex_journal_name(const OpenAlexWork& work);
std::pair<std::optional<std::string>, std::optional<std::string>> openalex_ids_to_pubmed(
    const std::optional<OpenAlexWorkIds>& ids);

}  // namespace papyrel::commands::enrichment
