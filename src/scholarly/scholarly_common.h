// What the scholarly services (OpenAlex lookup and search, PubMed) and the OpenAlex enrichment of
// info.json share: the environment reads, the identifier prefixes of DOI resolvers and PubMed
// pages with the rules that strip them, the splitting of an author's display name, page ranges,
// the camelCase author form the services answer, and the "first_title" form of their log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "metadata/metadata.h"
#include "utils/http_text.h"

namespace papyrel::scholarly {

using metadata::CitationAuthor;

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);
// The value trimmed of white space, when that is not empty.
std::optional<std::string> env_trimmed(const char* name);

// Every reply of OpenAlex, the hosted search and E-utilities is read within these limits.
inline constexpr utils::http::ReplyLimits kScholarlyReplyLimits{
    {std::uint64_t{32} << 20, "a scholarly reply"}, utils::http::kErrorBodyLimit};

// Sane lengths for what a service's record hands on to the front end or to info.json: a text is
// cut at a character boundary, a list ends after its limit, and a link too long to be one is left
// out rather than cut into another address.
inline constexpr std::size_t kMaxTitleChars = 2000;
inline constexpr std::size_t kMaxNameChars = 500;  // journals, author names
inline constexpr std::size_t kMaxAbstractChars = 50000;
inline constexpr std::size_t kMaxShortFieldChars = 500;  // identifiers, DOIs, volumes, pages, dates
inline constexpr std::size_t kMaxLinkChars = 4096;
inline constexpr std::size_t kMaxAuthors = 5000;
inline constexpr std::size_t kMaxListEntries = 500;  // links, MeSH terms

// The first `max_chars` characters of the text.
std::string capped(std::string text, std::size_t max_chars);
std::optional<std::string> capped(std::optional<std::string> text, std::size_t max_chars);
// The first kMaxAuthors authors, each name within kMaxNameChars.
std::vector<CitationAuthor> capped_authors(std::vector<CitationAuthor> authors);

// The origin of the maker's hosted services (the OpenAlex search, the journal-ranking chat).
std::string hosted_service_origin();

// The OpenAlex works API: `PAPYREL_OPENALEX_API_URL` (trimmed, trailing "/" removed) when set,
// else the public service; "/works" follows.
std::string openalex_api_base();

inline constexpr std::string_view kDoiResolverHttps = "https://doi.org/";
inline constexpr std::string_view kDoiResolverHttp = "http://doi.org/";
inline constexpr std::string_view kDoiResolverDx = "https://dx.doi.org/";
inline constexpr std::string_view kPubmedArticlePrefix = "https://pubmed.ncbi.nlm.nih.gov/";
inline constexpr std::string_view kPmcArticlePrefix = "https://www.ncbi.nlm.nih.gov/pmc/articles/";

// Removes `prefix` from the start of `text` as often as it repeats there (case-sensitive).
std::string_view strip_leading_repeats(std::string_view text, std::string_view prefix);
// The https, http and dx resolver prefixes removed in that order, each as often as it repeats.
std::string_view strip_doi_resolvers(std::string_view text);

// `text` with its credentials masked (utils/secret_mask.h, the service keys by value) and every URL's
// query cut off. Callers that cut the result do so afterwards: a cut made first could leave part of
// a key that nothing matches any more.
std::string redact(std::string_view text);

// "PMC" put in front unless the value, ASCII upper-cased, already begins with it.
std::string pmc_prefixed(std::string value);
// The bare PMID of an OpenAlex `ids.pmid` (PubMed page URL or "PMID:" prefix removed), if any.
std::optional<std::string> bare_pmid(const std::optional<std::string>& pmid);
// The PMCID of an OpenAlex `ids.pmcid` (PubMed Central page URL removed, "PMC" ensured), if any.
std::optional<std::string> bare_pmcid(const std::optional<std::string>& pmcid);

// The family name of a display name: its last word, extended back over name particles ("van",
// "de la", "St."), without the non-alphanumeric characters at its ends; none when empty.
std::optional<std::string> family_name_of(std::string_view display_name);
// The part before the family name (trailing commas removed) when the name ends with it, else all
// words but the last; none for a one-word name.
std::optional<std::string> given_name_of(std::string_view display_name, const std::optional<std::string>& family);

// "first–last" with an en dash when both are given and differ, else whichever is given.
std::optional<std::string> page_range(std::string_view first_page, std::string_view last_page);

// The value, or JSON null when absent.
template <class T>
nlohmann::ordered_json json_or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// {displayName, familyName?, givenName?}.
nlohmann::ordered_json camel_author_json(const CitationAuthor& author);
nlohmann::ordered_json camel_authors_json(const std::vector<CitationAuthor>& authors);

// Some("<first 80 characters>") or None, as the result lines show the first title.
std::string first_title_for_log(const std::optional<std::string>& title);
// The first `max_chars` characters in double quotes with backslash escapes.
std::string quoted_prefix(std::string_view text, std::size_t max_chars);

}  // namespace papyrel::scholarly
