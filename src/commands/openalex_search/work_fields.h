// The fields that both OpenAlex result rows (the lookup's and the open-access search's) take from
// one work record: title, DOI, identifier, journal, volume and pages, PubMed identifiers and the
// author list with given and family names. Pure functions; none fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/openalex_search/openalex_records.h"
#include "commands/scholarly_common.h"

namespace papyrel::commands::openalex {

using scholarly::CitationAuthor;

// `title`, else `display_name`, trimmed; "" when both are absent.
std::string work_title(const OpenAlexWorkRaw& work);
// `doi` (else `ids.doi`) trimmed and without the DOI resolver prefixes; none when empty.
std::optional<std::string> normalize_work_doi(const OpenAlexWorkRaw& work);
// `id`, else `ids.openalex`, else `fallback`, as stored.
std::string work_id_or(const OpenAlexWorkRaw& work, std::string fallback);
// The primary location's source name, else the best open-access location's; trimmed, none when
// blank (a blank primary name does not fall back).
std::optional<std::string> work_journal_name(const OpenAlexWorkRaw& work);
// (volume, pages) from `biblio`.
std::pair<std::optional<std::string>, std::optional<std::string>> format_page_range(const OpenAlexWorkRaw& work);
// (PMID, PMCID) from `ids`.
std::pair<std::optional<std::string>, std::optional<std::string>> work_pubmed_ids(const OpenAlexWorkRaw& work);
// The authorships' names in order; blank or missing names are skipped.
std::vector<CitationAuthor> work_citation_authors(const OpenAlexWorkRaw& work);
// One display name split into given and family name; none when blank.
std::optional<CitationAuthor> split_author_name(std::string_view display_name);

}  // namespace papyrel::commands::openalex
