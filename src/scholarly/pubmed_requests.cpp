/*
 * Sends the two E-utilities requests and turns their replies into PMIDs or article records. Both
 * public calls build their own parameters and log line and go through `eutils_get`, which waits
 * for the process-wide pacer, builds a client, puts the common NCBI parameters first and checks
 * the status. The bodies are then parsed by the caller, JSON for esearch and XML for efetch.
 * Settings come from the environment at the time of each call, so no configuration is kept here.
 */
#include "scholarly/pubmed_requests.h"

#include <chrono>

#include "scholarly/pubmed_pacing.h"
#include "scholarly/scholarly_common.h"
#include "utils/app_log.h"
#include "utils/json_cursor.h"
#include "utils/text.h"

namespace papyrel::scholarly {

namespace http = utils::http;

namespace {

// Kept without a trailing slash, because the endpoints passed to `eutils_get` begin with one.
constexpr std::string_view kEutilsBase = "https://eutils.ncbi.nlm.nih.gov/entrez/eutils";
constexpr std::string_view kUserAgent = "Papyrel/0.1 (https://papyrel.example; support@papyrel.example)";
constexpr std::string_view kDefaultContact = "support@papyrel.example";

// Both levels are optional so that a reply lacking either can be told from a malformed one: the
// first means no ids, the second is an error.
struct ESearchResult {
  std::optional<std::vector<std::string>> idlist;
};
struct ESearchResponse {
  std::optional<ESearchResult> esearchresult;
};

Status read_esearch_result(utils::JsonCursor& c, ESearchResult& out) {
  static const utils::JsonFields fields{"idlist"};
  return c.read_record("struct ESearchResult", fields, [&](int) { return c.read_optional(out.idlist); });
}

Status read_esearch_response(utils::JsonCursor& c, ESearchResponse& out) {
  static const utils::JsonFields fields{"esearchresult"};
  return c.read_record("struct ESearchResponse", fields,
                       [&](int) { return utils::read_optional_record(c, out.esearchresult, read_esearch_result); });
}

// One paced GET of `endpoint` with the NCBI parameters and then `params`; the status is checked.
// `what` names the exchange in its errors ("esearch", "efetch").
Result<std::string> eutils_get(std::string_view what, std::string_view endpoint, std::vector<http::QueryParam> params,
                               const std::string& log_line, const std::atomic<bool>* stop) {
  // Comes before any other work, so the turn is spent even if the client cannot be built. A
  // stopped call returns from the pacer without an error; `stop` is therefore passed on to the
  // exchange, which ends the call.
  pace_pubmed_request(stop);
  PAPYREL_TRY(auto client, build_pubmed_client());
  http::Request request;
  std::vector<http::QueryParam> all;
  with_ncbi_params(request, all);
  for (auto& p : params) all.push_back(std::move(p));
  request.url = http::url_with_query(eutils_base_url() + std::string(endpoint), all);
  // The URL carries `api_key` and the email, so the caller's own line, made from the term or the
  // ids, is logged instead.
  utils::log_stderr(log_line);
  auto response = http::exchange_text(*client, request, scholarly::kScholarlyReplyLimits, stop);
  if (!response) {
    // `reading` separates a fault while the reply was being read from one before it, giving
    // "PubMed efetch read: ..." or "PubMed efetch failed: ...".
    return Errf("PubMed {} {}: {}", what, response.error().reading ? "read" : "failed",
                scholarly::redact(response.error().message));
  }
  if (response->status < 200 || response->status > 299) {
    // Redaction sees the full text before it is cut to 240 characters; cut first, a secret could
    // be split and no longer be recognised.
    return Errf("PubMed {} HTTP {}: {}", what, response->status,
                utils::truncate_chars(scholarly::redact(response->text), 240));
  }
  return std::move(response->text);
}

}  // namespace

std::optional<std::string> ncbi_api_key() { return scholarly::env_trimmed("NCBI_API_KEY"); }

std::optional<std::string> ncbi_email() { return scholarly::env_trimmed("NCBI_EMAIL"); }

std::string eutils_base_url() {
  std::string base = scholarly::env_trimmed("PAPYREL_EUTILS_URL").value_or(std::string(kEutilsBase));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A setting made only of slashes is empty after the loop and falls back to the default.
  return base.empty() ? std::string(kEutilsBase) : base;
}

// Appends to both arguments, so the parameters come first only if `params` is still empty, as in
// `eutils_get`. An email is always sent, the default contact if none is set; without a key
// `api_key` is left out.
void with_ncbi_params(http::Request& request, std::vector<http::QueryParam>& params) {
  request.headers.push_back({"User-Agent", std::string(kUserAgent)});
  params.push_back({"tool", "papyrel"});
  params.push_back({"email", ncbi_email().value_or(std::string(kDefaultContact))});
  if (auto key = ncbi_api_key()) params.push_back({"api_key", *key});
}

Result<http::ClientPtr> build_pubmed_client() {
  http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(20);
  options.connect_timeout = std::chrono::seconds(8);
  auto client = http::make_client(options);
  if (!client) return Errf("HTTP client: {}", client.error());
  return *client;
}

// A reply of `{}` and one with an empty `idlist` both give an empty list, so callers cannot tell
// them apart.
Result<std::vector<std::string>> read_esearch_ids(std::string_view body) {
  PAPYREL_TRY(auto response, utils::read_json_document<ESearchResponse>(body, read_esearch_response));
  if (!response.esearchresult || !response.esearchresult->idlist) return std::vector<std::string>{};
  return std::move(*response.esearchresult->idlist);
}

Result<std::vector<std::string>> pubmed_esearch_ids(std::string_view term, std::uint32_t retmax,
                                                    const std::atomic<bool>* stop) {
  PAPYREL_TRY(std::string body,
              eutils_get("esearch", "/esearch.fcgi",
                         {{"db", "pubmed"},
                          {"term", std::string(term)},
                          {"retmode", "json"},
                          {"retmax", std::to_string(retmax)},
                          {"sort", "relevance"}},
                         fmt::format("[PubMed] esearch term={} retmax={}", scholarly::quoted_prefix(term, 120), retmax),
                         stop));
  auto ids = read_esearch_ids(body);
  // `read_esearch_ids` reports the bare reader message; the prefix is added here.
  if (!ids) return Errf("PubMed esearch parse: {}", ids.error());
  return ids;
}

Result<std::vector<PubmedArticleMetadata>> pubmed_efetch_articles(const std::vector<std::string>& pmids,
                                                                  const std::atomic<bool>* stop) {
  // Ids are joined by commas without escaping, "111" and "222" giving "111,222". An empty list
  // would still be sent, with an empty `id`, so callers check first.
  std::string joined;
  for (const auto& id : pmids) {
    if (!joined.empty()) joined.push_back(',');
    joined += id;
  }
  PAPYREL_TRY(std::string body,
              eutils_get("efetch", "/efetch.fcgi",
                         {{"db", "pubmed"}, {"id", joined}, {"retmode", "xml"}, {"rettype", "abstract"}},
                         fmt::format("[PubMed] efetch ids={}", joined), stop));
  return parse_pubmed_efetch_xml(body);
}

}  // namespace papyrel::scholarly
