/*
 * Turns a works reply into typed records, then derives paper metadata from them without changing
 * them. Reading nests from the reply through each work to its parts, and a failed status from an
 * inner reader goes back through the outer ones. The mapping functions are independent of each
 * other, except that an author's family name has to be found before the given name. Absent or
 * blank input gives an empty result there, not an error.
 */
#include "commands/pdf/enrichment/openalex_enrich_records.h"

#include <algorithm>

#include "commands/openalex_search/openalex_records.h"
#include "commands/scholarly_common.h"
#include "utils/json_cursor.h"
#include "utils/text.h"

namespace papyrel::commands::enrichment {

using utils::JsonCursor;
using utils::JsonFields;

namespace {

Status read_source(JsonCursor& c, OpenAlexSource& out) {
  return openalex::read_display_name_record(c, "struct OpenAlexSource", out);
}

Status read_primary_location(JsonCursor& c, OpenAlexPrimaryLocation& out) {
  static const JsonFields fields{"source", "raw_source_name"};
  return c.read_record("struct OpenAlexPrimaryLocation", fields, [&](int field) -> Status {
    if (field == 0) return utils::read_optional_record(c, out.source, read_source);
    return c.read_optional(out.raw_source_name);
  });
}

Status read_author(JsonCursor& c, OpenAlexAuthor& out) {
  return openalex::read_display_name_record(c, "struct OpenAlexAuthor", out);
}

Status read_authorship(JsonCursor& c, OpenAlexAuthorship& out) {
  return openalex::read_authorship_record(c, "struct OpenAlexAuthorship", out, read_author);
}

// Volume and pages sent as JSON numbers arrive here as text, so later steps handle only strings.
Status read_biblio(JsonCursor& c, OpenAlexBiblio& out) {
  return openalex::read_biblio_record(c, "struct OpenAlexBiblio", out);
}

Status read_ids(JsonCursor& c, OpenAlexWorkIds& out) {
  static const JsonFields fields{"pmid", "pmcid"};
  return c.read_record("struct OpenAlexWorkIds", fields, [&](int field) -> Status {
    return c.read_optional(field == 0 ? out.pmid : out.pmcid);
  });
}

Status read_work(JsonCursor& c, OpenAlexWork& out) {
  // A field's position in this list is the number the switch below receives: "publication_year" is
  // 5, and "ids", at 8, reaches the default. Reordering or inserting a name means renumbering the
  // cases.
  static const JsonFields fields{"title",    "doi",    "cited_by_count", "publication_date", "primary_location",
                                 "publication_year", "biblio", "authorships", "ids"};
  return c.read_record("struct OpenAlexWork", fields, [&](int field) -> Status {
    switch (field) {
      case 0: return c.read_optional(out.title);
      case 1: return c.read_optional(out.doi);
      case 2: return c.read_optional(out.cited_by_count);
      case 3: return c.read_optional(out.publication_date);
      case 4: return utils::read_optional_record(c, out.primary_location, read_primary_location);
      case 5: return c.read_optional(out.publication_year);
      case 6: return utils::read_optional_record(c, out.biblio, read_biblio);
      case 7: return utils::read_optional_list(c, out.authorships, read_authorship);
      default: return utils::read_optional_record(c, out.ids, read_ids);
    }
  });
}

Status read_works_response(JsonCursor& c, OpenAlexWorksResponse& out) {
  static const JsonFields fields{"results"};
  return c.read_record("struct OpenAlexWorksResponse", fields,
                       [&](int) { return utils::read_optional_list(c, out.results, read_work); });
}

// `next_code_point` moves `pos` forward, which ends the loop. Comparing code points makes an
// accented or CJK letter count once in the title score, however many bytes it takes.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(utils::next_code_point(text, pos));
  return out;
}

}  // namespace

Result<OpenAlexWorksResponse> read_enrichment_works_response(std::string_view body) {
  return utils::read_json_document<OpenAlexWorksResponse>(body, read_works_response);
}

double title_match_score(std::string_view entry_title, std::string_view work_title) {
  const std::u32string a = code_points(paper_extract::normalize_for_match(entry_title));
  const std::u32string b = code_points(paper_extract::normalize_for_match(work_title));
  // Must come before the equality test, or two empty titles would score 1.0. It also keeps both
  // divisors below above zero.
  if (a.empty() || b.empty()) return 0.0;
  if (a == b) return 1.0;
  const std::size_t shorter = std::min(a.size(), b.size());
  const std::size_t longer = std::max(a.size(), b.size());
  std::size_t prefix = 0;
  while (prefix < shorter && a[prefix] == b[prefix]) ++prefix;
  // If a 10-character title is the start of a 20-character one, the score is 0.3 × 10/10 + 0.7 ×
  // 10/20 = 0.65.
  const double score = 0.3 * static_cast<double>(prefix) / static_cast<double>(shorter) +
                       0.7 * static_cast<double>(shorter) / static_cast<double>(longer);
  // Both ratios are at most 1 and the weights add up to 1, so the clamp only absorbs rounding.
  return std::clamp(score, 0.0, 1.0);
}

std::optional<std::string> openalex_family_name(std::string_view display_name) {
  return scholarly::family_name_of(display_name);
}

std::optional<std::string> openalex_given_name(std::string_view display_name,
                                               const std::optional<std::string>& family) {
  return scholarly::given_name_of(display_name, family);
}

// Skipped authorships leave no gap, so positions in the result may not match those in the input.
std::vector<CitationAuthor> convert_openalex_authors(const std::vector<OpenAlexAuthorship>& authorships) {
  std::vector<CitationAuthor> authors;
  for (const auto& authorship : authorships) {
    if (!authorship.author || !authorship.author->display_name) continue;
    const std::string& name = *authorship.author->display_name;
    if (utils::is_blank(name)) continue;
    CitationAuthor author;
    author.display_name = name;
    author.family_name = openalex_family_name(name);
    // Needs the family name set just above, because the given name is worked out relative to it.
    author.given_name = openalex_given_name(name, author.family_name);
    authors.push_back(std::move(author));
  }
  return authors;
}

std::optional<std::string> format_biblio_pages(const OpenAlexBiblio& biblio) {
  // Absent and blank pages both become an empty string, so `page_range` sees one form of "no
  // page".
  const std::string first = biblio.first_page ? utils::trim(*biblio.first_page) : std::string();
  const std::string last = biblio.last_page ? utils::trim(*biblio.last_page) : std::string();
  return scholarly::page_range(first, last);
}

std::optional<std::string> openalex_journal_name(const OpenAlexWork& work) {
  if (!work.primary_location) return std::nullopt;
  const auto& location = *work.primary_location;
  // A blank source name counts as missing and falls through to the raw name, unlike the search's
  // `work_journal_name`, where a blank primary name ends the lookup.
  if (location.source && location.source->display_name && !utils::is_blank(*location.source->display_name))
    return location.source->display_name;
  if (location.raw_source_name && !utils::is_blank(*location.raw_source_name)) return location.raw_source_name;
  return std::nullopt;
}

std::pair<std::optional<std::string>, std::optional<std::string>> openalex_ids_to_pubmed(
    const std::optional<OpenAlexWorkIds>& ids) {
  // Without an ids record both halves of the pair are absent; otherwise each identifier is
  // converted on its own.
  if (!ids) return {};
  return {scholarly::bare_pmid(ids->pmid), scholarly::bare_pmcid(ids->pmcid)};
}

}  // namespace papyrel::commands::enrichment
