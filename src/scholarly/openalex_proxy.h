// The one client of the maker's hosted OpenAlex search: a POST of {query, perPage} whose reply has
// the shape of an OpenAlex works list. The open-access search uses it as its only source, the work
// lookup as its fallback. One exchange per call, no retry; the endpoint is read from
// PAPYREL_OPENALEX_SEARCH_URL on every call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scholarly/openalex_records.h"
#include "utils/http_client.h"
#include "utils/result.h"

namespace papyrel::scholarly {

// PAPYREL_OPENALEX_SEARCH_URL trimmed, or the hosted default when unset or blank.
std::string openalex_search_proxy_url();

// The works of the reply ("OpenAlex proxy ..." errors). Once `stop` is set the exchange ends.
Result<std::vector<OpenAlexWork>> search_openalex_via_proxy(std::string_view query, std::uint32_t per_page,
                                                            const std::atomic<bool>* stop = nullptr);

// "OpenAlex proxy HTTP {status}: {error}" with the reply's string member `error`, or the first
// 500 characters of the body.
std::string openalex_proxy_http_error(std::uint16_t status, std::string_view body);

}  // namespace papyrel::scholarly
