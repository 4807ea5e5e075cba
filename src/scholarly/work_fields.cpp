/*
 * Turns one decoded work record into the values of a result row and then into JSON.
 * work_row_fields runs the single-field helpers, cuts their results to length and gives up early
 * when no title is left. The row's `id` stays empty there, so a caller fills it, for which
 * work_id_or takes the fallback, before put_row_head and put_row_tail write the row. The functions
 * share no state and leave the record unchanged.
 */
#include "scholarly/work_fields.h"

#include "utils/text.h"

namespace papyrel::scholarly {

std::string work_title(const OpenAlexWork& work) {
  // Presence decides, not content: a blank `title` gives "" even when `display_name` holds text,
  // and work_row_fields then yields no row.
  if (work.title) return utils::trim(*work.title);
  if (work.display_name) return utils::trim(*work.display_name);
  return {};
}

std::optional<std::string> normalize_work_doi(const OpenAlexWork& work) {
  const std::optional<std::string>* doi = &work.doi;
  // `ids.doi` is consulted only when `doi` is absent; a `doi` that is present but blank ends in
  // none.
  if (!*doi && work.ids) doi = &work.ids->doi;
  if (!*doi) return std::nullopt;
  // The trimmed text is a named local because `rest` is a view that may point into it; the view is
  // copied into a string before returning.
  const std::string trimmed = utils::trim(**doi);
  std::string_view rest = scholarly::strip_doi_resolvers(trimmed);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::string work_id_or(const OpenAlexWork& work, std::string fallback) {
  // Both identifiers from the record are capped, while `fallback` is returned as the caller gave
  // it.
  if (work.id) return scholarly::capped(*work.id, scholarly::kMaxShortFieldChars);
  if (work.ids && work.ids->openalex) return scholarly::capped(*work.ids->openalex, scholarly::kMaxShortFieldChars);
  return fallback;
}

std::optional<std::string> work_journal_name(const OpenAlexWork& work) {
  // Yields a pointer into `work` instead of a copy, with null meaning that some link of location,
  // source or name is missing.
  auto source_name = [](const std::optional<OpenAlexLocation>& location) -> const std::optional<std::string>* {
    if (location && location->source && location->source->display_name) return &location->source->display_name;
    return nullptr;
  };
  const std::optional<std::string>* name = source_name(work.primary_location);
  if (!name) name = source_name(work.best_oa_location);
  if (!name) return std::nullopt;
  std::string trimmed = utils::trim(**name);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::pair<std::optional<std::string>, std::optional<std::string>> format_page_range(const OpenAlexWork& work) {
  if (!work.biblio) return {};
  const auto& b = *work.biblio;
  std::optional<std::string> volume;
  if (b.volume) {
    std::string v = utils::trim(*b.volume);
    if (!v.empty()) volume = std::move(v);
  }
  // A missing page becomes "", so page_range sees absent and blank pages alike.
  const std::string first = b.first_page ? utils::trim(*b.first_page) : std::string();
  const std::string last = b.last_page ? utils::trim(*b.last_page) : std::string();
  return {std::move(volume), scholarly::page_range(first, last)};
}

std::pair<std::optional<std::string>, std::optional<std::string>> work_pubmed_ids(const OpenAlexWork& work) {
  if (!work.ids) return {};
  return {scholarly::bare_pmid(work.ids->pmid), scholarly::bare_pmcid(work.ids->pmcid)};
}

std::vector<CitationAuthor> work_citation_authors(const OpenAlexWork& work) {
  std::vector<CitationAuthor> authors;
  if (!work.authorships) return authors;
  for (const auto& authorship : *work.authorships) {
    if (!authorship.author || !authorship.author->display_name) continue;
    if (auto author = split_author_name(*authorship.author->display_name)) authors.push_back(std::move(*author));
  }
  return authors;
}

std::optional<CitationAuthor> split_author_name(std::string_view display_name) {
  std::string name = utils::trim(display_name);
  if (name.empty()) return std::nullopt;
  CitationAuthor author;
  // The given name is worked out from the family name, so this order matters, and `name` is moved
  // only after both calls have read it.
  author.family_name = scholarly::family_name_of(name);
  author.given_name = scholarly::given_name_of(name, author.family_name);
  author.display_name = std::move(name);
  return author;
}

std::optional<WorkRowFields> work_row_fields(const OpenAlexWork& work) {
  using scholarly::capped;
  WorkRowFields row;
  row.title = capped(work_title(work), scholarly::kMaxTitleChars);
  // Tested after trimming and capping, before any other field is computed.
  if (row.title.empty()) return std::nullopt;
  row.doi = capped(normalize_work_doi(work), scholarly::kMaxShortFieldChars);
  row.journal = capped(work_journal_name(work), scholarly::kMaxNameChars);
  row.publication_year = work.publication_year;
  row.authors = scholarly::capped_authors(work_citation_authors(work));
  std::tie(row.volume, row.pages) = format_page_range(work);
  row.volume = capped(std::move(row.volume), scholarly::kMaxShortFieldChars);
  row.pages = capped(std::move(row.pages), scholarly::kMaxShortFieldChars);
  std::tie(row.pmid, row.pmcid) = work_pubmed_ids(work);
  row.pmid = capped(std::move(row.pmid), scholarly::kMaxShortFieldChars);
  row.pmcid = capped(std::move(row.pmcid), scholarly::kMaxShortFieldChars);
  return row;
}

// The JSON object keeps insertion order, so the order of these statements is the order of the
// keys. Neither this function nor put_row_tail writes `journal`.
void put_row_head(nlohmann::ordered_json& j, const WorkRowFields& row) {
  j["id"] = row.id;
  j["doi"] = scholarly::json_or_null(row.doi);
  j["title"] = row.title;
}

void put_row_tail(nlohmann::ordered_json& j, const WorkRowFields& row) {
  j["publicationYear"] = scholarly::json_or_null(row.publication_year);
  j["authors"] = scholarly::camel_authors_json(row.authors);
  j["volume"] = scholarly::json_or_null(row.volume);
  j["pages"] = scholarly::json_or_null(row.pages);
  // An absent PubMed identifier leaves its key out, whereas an absent DOI, year, volume or page
  // range goes through json_or_null under a key that is still written.
  if (row.pmid) j["pmid"] = *row.pmid;
  if (row.pmcid) j["pmcid"] = *row.pmcid;
}

}  // namespace papyrel::scholarly
