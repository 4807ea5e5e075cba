// The pure functions that map an OpenAlex work onto the paper metadata record for the info.json
// enrichment: the title score that decides whether a title search found the right paper, authors
// with given and family names, the page range, the journal name and the PubMed identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metadata/metadata.h"
#include "scholarly/openalex_records.h"
#include "utils/result.h"

namespace papyrel::scholarly {

using metadata::CitationAuthor;

// The works replies are the scholarly searches' records, read by the enrichment's own reader
// (`read_enrichment_works_response`).
using scholarly::OpenAlexAuthorship;
using scholarly::OpenAlexBiblio;
using scholarly::OpenAlexIds;
using scholarly::OpenAlexWork;
using scholarly::OpenAlexWorksResponse;
using scholarly::read_enrichment_works_response;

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
    const std::optional<OpenAlexIds>& ids);

}  // namespace papyrel::scholarly
