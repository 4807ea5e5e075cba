/*
 * Sends a query to the hosted search as a JSON POST and reads the reply with the same works reader
 * as the direct API. search_openalex_via_proxy picks the URL, serializes the body, makes the
 * exchange and turns each failing step into an error text that names the step. For a status
 * outside 200 to 299, openalex_proxy_http_error builds that text from the reply body.
 */
#include "scholarly/openalex_proxy.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "scholarly/scholarly_common.h"
#include "utils/app_log.h"
#include "utils/http_text.h"
#include "utils/json_strict.h"
#include "utils/text.h"
#include "utils/secret_mask.h"

namespace papyrel::scholarly {

namespace http = utils::http;

std::string openalex_search_proxy_url() {
  // A non-blank environment value replaces the whole URL, path included, and not just the host.
  if (auto url = scholarly::env_trimmed("PAPYREL_OPENALEX_SEARCH_URL")) return *url;
  return scholarly::hosted_service_origin() + "/api/openalex/search";
}

std::string openalex_proxy_http_error(std::uint16_t status, std::string_view body) {
  // A body that is not JSON is itself the message.
  if (auto parsed = utils::parse_json_bounded(body); parsed && parsed->is_object()) {
    // Only a string "error" is used as the message. An object without one, or with another type
    // there, falls through to the raw body below.
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string())
      return fmt::format("OpenAlex proxy HTTP {}: {}", status, it->get<std::string>());
  }
  // Masking precedes the cut, so a secret is matched whole and not after being split at the 500
  // character limit.
  return fmt::format("OpenAlex proxy HTTP {}: {}", status, utils::mask_then_truncate(body, 500));
}

Result<std::vector<OpenAlexWork>> search_openalex_via_proxy(std::string_view query, std::uint32_t per_page,
                                                            const std::atomic<bool>* stop) {
  const std::string url = openalex_search_proxy_url();
  nlohmann::ordered_json request_body;
  request_body["query"] = std::string(query);
  request_body["perPage"] = per_page;
  std::string body;
  try {
    // dump throws when the query is not valid UTF-8; the catch turns that into an ordinary error
    // result.
    body = request_body.dump();
  } catch (const nlohmann::json::exception& e) {
    return Errf("OpenAlex proxy request serialize: {}", e.what());
  }

  http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(30);
  options.connect_timeout = std::chrono::seconds(10);
  auto client = http::make_client(options);
  if (!client) return Errf("HTTP client: {}", client.error());

  utils::log_stderr(fmt::format("[OpenAlexSearch] proxy query={} per_page={}", scholarly::quoted_prefix(query, 120),
                                per_page));
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  auto response = http::exchange_text(**client, request, scholarly::kScholarlyReplyLimits, stop);
  if (!response) {
    return Errf("{}: {}", response.error().reading ? "OpenAlex proxy read body" : "OpenAlex proxy request failed",
                response.error().message);
  }
  const std::string& text = response->text;
  const long status = response->status;
  if (status < 200 || status > 299) {
    utils::log_stderr(fmt::format("[OpenAlexSearch] proxy HTTP {} body={}", http::status_line(status),
                                  utils::mask_then_truncate(text, 200)));
    // The log line above keeps 200 characters of the body, while the returned error can carry up
    // to 500 or the service's own message.
    return Err(openalex_proxy_http_error(static_cast<std::uint16_t>(status), text));
  }
  auto parsed = read_openalex_works_response(text);
  if (!parsed) return Errf("OpenAlex proxy parse: {}", parsed.error());
  // A reply without a results list counts as no matches, not as a failure.
  return std::move(parsed->results).value_or(std::vector<OpenAlexWork>{});
}

}  // namespace papyrel::scholarly
