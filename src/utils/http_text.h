// Text around HTTP exchanges: URLs with form-encoded query parameters, URLs and messages with their
// queries cut off before they reach a log line or the UI (a query may carry an API key), response
// bodies decoded by the charset their Content-Type names, status lines with reason phrases, and
// one whole text exchange (send, read, decode) with the send and read failures told apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/http_client.h"

namespace papyrel::utils::http {

struct QueryParam {
  std::string name;
  std::string value;
};

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay, a blank becomes "+",
// every other byte is written as %XX.
std::string form_urlencode(std::string_view text);
// `url` followed by "?" and the parameters in their order ("&" after an existing query).
std::string url_with_query(std::string_view url, const std::vector<QueryParam>& params);

// The URL without its query and fragment.
std::string url_without_query(std::string_view url);
// Every http:// or https:// URL inside `text` with its query and fragment cut off.
std::string strip_url_queries(std::string_view text);

// The body as UTF-8 text, decoded by the charset of the Content-Type header (UTF-8 when none or
// unknown); undecodable bytes become U+FFFD.
std::string response_text(const Headers& headers, std::string_view body);

// "502 Bad Gateway" (the phrase of `status_reason`); "599 <unknown status code>" for a status
// without a phrase.
std::string status_line(long status);

struct TextResponse {
  long status = 0;
  Headers headers;
  std::string text;  // decoded as by response_text
};
struct TextExchangeError {
  bool reading = false;  // the head had arrived and the body broke off
  // "error sending request for url (<url without query>): <client text>", or
  // "error reading response body: <client text>"; never carries a query.
  std::string message;
};
// Sends `request`, reads the whole body within the limit its status calls for, and decodes it,
// whatever the status. A body past its limit is a reading failure whose message names the limit,
// and so is a JSON reply of a status from 200 to 299 that the connection cut short
// (check_close_delimited_json). Once `stop` is set the exchange ends at whatever stage it is.
tl::expected<TextResponse, TextExchangeError> exchange_text(const Client& client, const Request& request,
                                                            const ReplyLimits& limits,
                                                            const std::atomic<bool>* stop = nullptr);

}  // namespace papyrel::utils::http
