/*
 * Answers PubMed queries typed as a PMID, a DOI, a title or a ready-made search term. Both public
 * searches run `pubmed_request` as a stoppable call and differ only in their limits. A PMID goes
 * straight to efetch; other queries become a term for esearch, whose ids are then fetched. A
 * separate status call reports which NCBI settings are present.
 */
#include "scholarly/pubmed_search.h"

#include <algorithm>

#include "kernel/abort_registry.h"
#include "scholarly/pubmed_requests.h"
#include "scholarly/scholarly_common.h"
#include "utils/app_log.h"
#include "utils/text.h"

namespace papyrel::scholarly {

namespace {

constexpr std::string_view kNcbiAccountSettings = "https://account.ncbi.nlm.nih.gov/settings/";

// Backslashes doubled, then a backslash put before every double quote.
std::string escape_term(std::string_view text) {
  // One pass over the input, so the backslashes added before quotes are not doubled again.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PubmedDebugStatus& status) {
  j = nlohmann::ordered_json::object();
  j["apiKeyConfigured"] = status.api_key_configured;
  j["emailConfigured"] = status.email_configured;
  j["note"] = status.note;
}

// Accepts "PMID: 12345678" as well as the bare digits and returns only the digits.
std::optional<std::string> parse_pmid_query(std::string_view query) {
  const std::string trimmed = utils::trim(query);
  std::string_view rest = scholarly::strip_leading_repeats(trimmed, "PMID:");
  rest = scholarly::strip_leading_repeats(rest, "pmid:");
  std::string digits = utils::trim(rest);
  // From 4 to 12 digits count as a PMID, so "2020" is looked up as an article id while "123" is
  // searched as text.
  if (digits.size() < 4 || digits.size() > 12) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return digits;
}

// The forms are tried from the most specific down: PMID, DOI, title, then the query as it stands.
std::string build_pubmed_term(std::string_view query) {
  if (auto pmid = parse_pmid_query(query)) return *pmid;
  const std::string trimmed = utils::trim(query);
  std::string_view doi = scholarly::strip_doi_resolvers(trimmed);
  doi = scholarly::strip_leading_repeats(doi, "doi:");
  const std::string candidate = utils::trim(doi);
  // "doi:10.1000/xyz" becomes "10.1000/xyz[DOI]".
  if (candidate.starts_with("10.") && candidate.find('/') != std::string::npos)
    return escape_term(candidate) + "[DOI]";
  // The length is in bytes: "crispr screening" has 16 and becomes an exact title phrase, "gene
  // editing" has 12 and stays free text. A '[' suggests field tags such as "cancer[Title] AND
  // 2020", which quoting would break.
  if (trimmed.size() > 15 && trimmed.find('[') == std::string::npos)
    return "\"" + escape_term(trimmed) + "\"[Title]";
  return trimmed;
}

Result<std::vector<PubmedArticleMetadata>> pubmed_request(std::string_view query, std::uint32_t retmax,
                                                          const std::atomic<bool>* stop) {
  const std::string trimmed = utils::trim(query);
  if (trimmed.empty()) return std::vector<PubmedArticleMetadata>{};
  // Limits esearch only: 0 becomes 1 and 100 becomes 25. A PMID query skips that request.
  const std::uint32_t count = std::clamp<std::uint32_t>(retmax, 1, 25);
  std::vector<std::string> ids;
  if (auto pmid = parse_pmid_query(trimmed)) {
    ids.push_back(std::move(*pmid));
  } else {
    PAPYREL_TRY(ids, pubmed_esearch_ids(build_pubmed_term(trimmed), count, stop));
  }
  std::vector<PubmedArticleMetadata> records;
  // No hits is a normal result: efetch needs at least one id, so it is skipped and an empty list
  // is returned.
  if (!ids.empty()) {
    PAPYREL_TRY(records, pubmed_efetch_articles(ids, stop));
  }
  utils::log_stderr(fmt::format(
      "[PubMed] results={} first_title={}", records.size(),
      scholarly::first_title_for_log(records.empty() ? std::nullopt : std::optional(records.front().title))));
  return records;
}

Result<std::vector<PubmedArticleMetadata>> search_pubmed_articles(std::string query,
                                                                  std::optional<std::uint32_t> retmax,
                                                                  std::optional<std::string> request_id) {
  return kernel::run_stoppable_call(request_id, [&](const std::atomic<bool>* stop) {
    return pubmed_request(query, retmax.value_or(8), stop);
  });
}

// Asks for 5 records by default and 10 at most, against 8 and 25 in the search; 0 is raised to 1
// by `pubmed_request`.
Result<std::vector<PubmedArticleMetadata>> lookup_pubmed_metadata(std::string query,
                                                                  std::optional<std::uint32_t> retmax,
                                                                  std::optional<std::string> request_id) {
  return kernel::run_stoppable_call(request_id, [&](const std::atomic<bool>* stop) {
    return pubmed_request(query, retmax ? std::min<std::uint32_t>(*retmax, 10) : 5, stop);
  });
}

// Reports only whether the key and email are set, not their values.
PubmedDebugStatus get_pubmed_debug_status() {
  PubmedDebugStatus status;
  status.api_key_configured = ncbi_api_key().has_value();
  status.email_configured = ncbi_email().has_value();
  status.note = status.api_key_configured
                    ? "NCBI_API_KEY is set: PubMed E-utilities may use ~10 requests/second."
                    : fmt::format("NCBI_API_KEY is not set: PubMed stays free at ~3 requests/second. Get a key at {}",
                                  kNcbiAccountSettings);
  return status;
}

}  // namespace papyrel::scholarly
