// The fields that both OpenAlex result rows (the lookup's and the open-access search's) take from
// one work record: title, DOI, identifier, journal, volume and pages, PubMed identifiers and the
// author list with given and family names. Pure functions; none fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "scholarly/openalex_records.h"
#include "scholarly/scholarly_common.h"

namespace papyrel::scholarly {

using scholarly::CitationAuthor;

// `title`, else `display_name`, trimmed; "" when both are absent.
std::string work_title(const OpenAlexWork& work);
// `doi` (else `ids.doi`) trimmed and without the DOI resolver prefixes; none when empty.
std::optional<std::string> normalize_work_doi(const OpenAlexWork& work);
// `id`, else `ids.openalex` (within kMaxShortFieldChars), else `fallback`.
std::string work_id_or(const OpenAlexWork& work, std::string fallback);
// The primary location's source name, else the best open-access location's; trimmed, none when
// blank (a blank primary name does not fall back).
std::optional<std::string> work_journal_name(const OpenAlexWork& work);
// (volume, pages) from `biblio`.
std::pair<std::optional<std::string>, std::optional<std::string>> format_page_range(const OpenAlexWork& work);
// (PMID, PMCID) from `ids`.
std::pair<std::optional<std::string>, std::optional<std::string>> work_pubmed_ids(const OpenAlexWork& work);
// The authorships' names in order; blank or missing names are skipped.
std::vector<CitationAuthor> work_citation_authors(const OpenAlexWork& work);
// One display name split into given and family name; none when blank.
std::optional<CitationAuthor> split_author_name(std::string_view display_name);

// The fields both result rows take from a work; each row sets `id` with its own fallback.
struct WorkRowFields {
  std::string id;
  std::optional<std::string> doi;
  std::string title;
  std::optional<std::string> journal;
  std::optional<std::int32_t> publication_year;
  std::vector<CitationAuthor> authors;
  std::optional<std::string> volume;
  std::optional<std::string> pages;
  std::optional<std::string> pmid;   // key omitted when absent
  std::optional<std::string> pmcid;  // key omitted when absent
};
// Every field but `id`, each within its length (scholarly_common.h); none when the work has no
// title.
std::optional<WorkRowFields> work_row_fields(const OpenAlexWork& work);
// The rows' leading keys (id, doi, title) and trailing keys (publicationYear, authors, volume,
// pages, pmid, pmcid), each row writing its own keys between them.
void put_row_head(nlohmann::ordered_json& j, const WorkRowFields& row);
void put_row_tail(nlohmann::ordered_json& j, const WorkRowFields& row);

}  // namespace papyrel::scholarly
