/*
 * Turns the fields of one OpenAlex work into the values a paper record stores and scores how
 * closely two titles agree. The functions keep no state and do no I/O, so they can be called in
 * any order. Author conversion runs each display name through the family and then the given name
 * helper. Missing or blank source fields are dropped or come back as an empty optional, which lets
 * the caller tell "nothing known" from a value.
 */
#include "scholarly/openalex_enrich_records.h"

#include <algorithm>

#include "scholarly/scholarly_common.h"
#include "utils/text.h"

namespace papyrel::scholarly {

namespace {

// Decodes to whole code points so that the lengths and the prefix in the score count an accented
// letter once, not once per UTF-8 byte.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(utils::next_code_point(text, pos));
  return out;
}

}  // namespace

double title_match_score(std::string_view entry_title, std::string_view work_title) {
  const std::u32string a = code_points(metadata::normalize_for_match(entry_title));
  const std::u32string b = code_points(metadata::normalize_for_match(work_title));
  // Also keeps the divisions below from dividing by zero, and stops two titles that both normalize
  // to nothing from counting as equal.
  if (a.empty() || b.empty()) return 0.0;
  if (a == b) return 1.0;
  const std::size_t shorter = std::min(a.size(), b.size());
  const std::size_t longer = std::max(a.size(), b.size());
  std::size_t prefix = 0;
  while (prefix < shorter && a[prefix] == b[prefix]) ++prefix;
  // Titles of 40 and 50 code points where the shorter begins the longer give 0.3 × 1 + 0.7 × 0.8 =
  // 0.86. Two of equal length that differ from the first character still get 0.7.
  const double score = 0.3 * static_cast<double>(prefix) / static_cast<double>(shorter) +
                       0.7 * static_cast<double>(shorter) / static_cast<double>(longer);
  return std::clamp(score, 0.0, 1.0);
}

std::optional<std::string> openalex_family_name(std::string_view display_name) {
  return scholarly::family_name_of(display_name);
}

std::optional<std::string> openalex_given_name(std::string_view display_name,
                                               const std::optional<std::string>& family) {
  return scholarly::given_name_of(display_name, family);
}

std::vector<CitationAuthor> convert_openalex_authors(const std::vector<OpenAlexAuthorship>& authorships) {
  std::vector<CitationAuthor> authors;
  for (const auto& authorship : authorships) {
    // Authorships without a usable name are passed over, so the result can be shorter than the
    // input but keeps its order.
    if (!authorship.author || !authorship.author->display_name) continue;
    const std::string& name = *authorship.author->display_name;
    if (utils::is_blank(name)) continue;
    CitationAuthor author;
    author.display_name = name;
    author.family_name = openalex_family_name(name);
    // The family name has to be worked out first, because the given name is derived relative to
    // it.
    author.given_name = openalex_given_name(name, author.family_name);
    authors.push_back(std::move(author));
  }
  return authors;
}

std::optional<std::string> format_biblio_pages(const OpenAlexBiblio& biblio) {
  const std::string first = biblio.first_page ? utils::trim(*biblio.first_page) : std::string();
  const std::string last = biblio.last_page ? utils::trim(*biblio.last_page) : std::string();
  return scholarly::page_range(first, last);
}

std::optional<std::string> openalex_journal_name(const OpenAlexWork& work) {
  if (!work.primary_location) return std::nullopt;
  const auto& location = *work.primary_location;
  if (location.source && location.source->display_name && !utils::is_blank(*location.source->display_name))
    return location.source->display_name;
  if (location.raw_source_name && !utils::is_blank(*location.raw_source_name)) return location.raw_source_name;
  return std::nullopt;
}

std::pair<std::optional<std::string>, std::optional<std::string>> openalex_ids_to_pubmed(
    const std::optional<OpenAlexIds>& ids) {
  if (!ids) return {};
  return {scholarly::bare_pmid(ids->pmid), scholarly::bare_pmcid(ids->pmcid)};
}

}  // namespace papyrel::scholarly
