/*
 * Finds works for a DOI, a work id or a title and turns them into result rows. The public entry
 * point obtains a stop flag and calls lookup_works, which tries direct_lookup first and turns to
 * the hosted search when that fails or returns nothing. The query helpers decide the form of the
 * direct request, while the hosted search gets the trimmed query as it is. Both sources give
 * OpenAlexWork records, so work_to_lookup_result builds the rows the same way for either.
 */
#include "scholarly/openalex_lookup.h"

#include <algorithm>
#include <chrono>

#include "kernel/abort_registry.h"
#include "scholarly/openalex_proxy.h"
#include "scholarly/work_fields.h"
#include "utils/app_log.h"
#include "utils/http_text.h"
#include "utils/text.h"

namespace papyrel::scholarly {

namespace http = utils::http;

namespace {

// Fields requested from the works API; a row field read from anything outside this list would be
// missing on the direct path.
constexpr std::string_view kLookupSelect =
    "id,doi,title,display_name,publication_year,primary_location,best_oa_location,authorships,biblio,ids";
constexpr std::string_view kUserAgent = "papyrel (https://openalex.org/works)";

// The works of the direct request, or the failure text of the step that failed.
Result<std::vector<OpenAlexWork>> direct_lookup(const std::string& query, std::uint32_t per_page,
                                                const std::atomic<bool>* stop) {
  http::ClientOptions options;
  // Kept short because the hosted search may still have to run afterwards within the same call.
  options.total_timeout = std::chrono::seconds(8);
  options.connect_timeout = std::chrono::seconds(5);
  options.user_agent = std::string(kUserAgent);
  auto client = http::make_client(options);
  if (!client) return Errf("HTTP client: {}", client.error());

  // The id test goes first and wins over the DOI and title forms. An id addresses a single work,
  // so neither per_page nor a filter is sent with it.
  const auto work_id = parse_openalex_work_id(query);
  std::vector<http::QueryParam> params{{"select", std::string(kLookupSelect)}};
  if (!work_id) {
    params.push_back({"per_page", std::to_string(per_page)});
    if (looks_like_doi(query))
      params.push_back({"filter", "doi:" + lookup_doi_candidate(query)});
    else
      params.push_back({"search", "\"" + query + "\""});
  }
  const std::string key = scholarly::env_trimmed("OPENALEX_API_KEY").value_or("");
  // The key is optional here: without one the request goes out without the parameter.
  if (!key.empty()) params.push_back({"api_key", key});

  http::Request request;
  request.url = http::url_with_query(scholarly::openalex_api_base() + (work_id ? "/works/" + *work_id : "/works"),
                                     params);
  auto response = http::exchange_text(**client, request, scholarly::kScholarlyReplyLimits, stop);
  if (!response) {
    return Errf("{}: {}", response.error().reading ? "OpenAlex API read body" : "OpenAlex API request failed",
                scholarly::redact(response.error().message));
  }
  if (response->status < 200 || response->status > 299) {
    return Errf("OpenAlex API HTTP {}: {}", response->status,
                utils::truncate_chars(scholarly::redact(response->text), 200));
  }
  // A request by id returns one bare work instead of a list, so it has its own reader and is
  // wrapped in a vector of one.
  if (work_id) {
    auto work = read_openalex_work(response->text);
    if (!work) return Errf("OpenAlex API work parse: {}", work.error());
    return std::vector<OpenAlexWork>{std::move(*work)};
  }
  auto list = read_openalex_works_response(response->text);
  if (!list) return Errf("OpenAlex API parse: {}", list.error());
  // A missing results list becomes an empty vector, which makes the caller try the hosted search.
  return std::move(list->results).value_or(std::vector<OpenAlexWork>{});
}

// The look-up itself: the works API, then the hosted search; once `stop` is set the exchanges end.
Result<std::vector<OpenAlexWorkMetadata>> lookup_works(const std::string& query, std::optional<std::uint32_t> per_page_arg,
                                                       const std::atomic<bool>* stop) {
  const std::string trimmed = utils::trim(query);
  if (trimmed.empty()) return std::vector<OpenAlexWorkMetadata>{};
  // Absent gives 5, 0 becomes 1 and 50 becomes 10.
  const std::uint32_t per_page = std::clamp<std::uint32_t>(per_page_arg.value_or(5), 1, 10);
  utils::log_stderr(
      fmt::format("[OpenAlexLookup] query={} per_page={}", scholarly::quoted_prefix(trimmed, 120), per_page));

  std::vector<OpenAlexWork> works;
  auto direct = direct_lookup(trimmed, per_page, stop);
  // The two fallbacks end differently. After a failed direct request, a failure of the hosted
  // search is returned as the error. After an empty direct result it is only logged, and the
  // caller gets an empty list, since the works API did answer.
  if (!direct) {
    utils::log_stderr(fmt::format("[OpenAlexLookup] API failed: {}; trying proxy", direct.error()));
    PAPYREL_TRY(works, search_openalex_via_proxy(trimmed, per_page, stop));
  } else if (direct->empty()) {
    auto proxied = search_openalex_via_proxy(trimmed, per_page, stop);
    if (proxied)
      works = std::move(*proxied);
    else
      utils::log_stderr(fmt::format("[OpenAlexLookup] proxy fallback failed: {}", proxied.error()));
  } else {
    works = std::move(*direct);
  }

  std::vector<OpenAlexWorkMetadata> rows;
  // Works without a title give no row, so there can be fewer rows than works, or none.
  for (const auto& work : works)
    if (auto row = work_to_lookup_result(work)) rows.push_back(std::move(*row));
  utils::log_stderr(fmt::format("[OpenAlexLookup] matches={} first_title={}", rows.size(),
                                scholarly::first_title_for_log(rows.empty() ? std::nullopt
                                                                            : std::optional(rows.front().title))));
  return rows;
}

}  // namespace

// The journal is placed between the shared head and tail fields to fix its position in the output,
// and is written as null when absent.
void to_json(nlohmann::ordered_json& j, const OpenAlexWorkMetadata& row) {
  j = nlohmann::ordered_json::object();
  put_row_head(j, row);
  j["journal"] = scholarly::json_or_null(row.journal);
  put_row_tail(j, row);
}

std::string lookup_doi_candidate(std::string_view query) {
  std::string trimmed = utils::trim(query);
  // rest is a view into trimmed, which must stay alive until the final trim has made its own
  // string.
  std::string_view rest = scholarly::strip_doi_resolvers(trimmed);
  rest = scholarly::strip_leading_repeats(rest, "doi:");
  return utils::trim(rest);
}

bool looks_like_doi(std::string_view query) {
  const std::string doi = lookup_doi_candidate(query);
  // "doi:10.1000/xyz" passes as "10.1000/xyz", while a title such as "10.5 rules" fails for lack
  // of a slash.
  return doi.starts_with("10.") && doi.find('/') != std::string::npos;
}

// "works/w1234567/" loses its trailing slash, keeps the last segment "w1234567" and returns
// "W1234567". A bare id has no slash and is taken whole.
std::optional<std::string> parse_openalex_work_id(std::string_view query) {
  std::string text = utils::trim(query);
  while (!text.empty() && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  const std::string last = utils::trim(slash == std::string::npos ? std::string_view(text)
                                                                  : std::string_view(text).substr(slash + 1));
  // The length is tested first, so last[0] is not read from an empty string. Seven characters are
  // the letter and six digits.
  if (last.size() < 7 || (last[0] != 'W' && last[0] != 'w')) return std::nullopt;
  const std::string_view digits = std::string_view(last).substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return "W" + std::string(digits);
}

std::optional<OpenAlexWorkMetadata> work_to_lookup_result(const OpenAlexWork& work) {
  auto fields = work_row_fields(work);
  if (!fields) return std::nullopt;
  OpenAlexWorkMetadata row{std::move(*fields)};
  // The id falls back to row fields, so it must be set after the shared fields have been moved
  // into the row.
  row.id = work_id_or(work, row.doi ? *row.doi : row.title);
  return row;
}

Result<std::vector<OpenAlexWorkMetadata>> lookup_openalex_work_metadata(std::string query,
                                                                        std::optional<std::uint32_t> per_page_arg,
                                                                        std::optional<std::string> request_id) {
  // The same flag reaches both requests, so a stop during the direct one also ends the hosted
  // search that would follow it.
  return kernel::run_stoppable_call(request_id, [&](const std::atomic<bool>* stop) {
    return lookup_works(query, per_page_arg, stop);
  });
}

}  // namespace papyrel::scholarly
