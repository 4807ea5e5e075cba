// `lookup_openalex_work_metadata`: the bibliographic record of a work from a DOI, an OpenAlex work
// id or a title. The OpenAlex works API is asked directly (with OPENALEX_API_KEY when set); when
// that fails or finds nothing, the hosted search answers instead. At most two requests per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "scholarly/openalex_records.h"
#include "scholarly/work_fields.h"
#include "scholarly/scholarly_common.h"
#include "utils/result.h"

namespace papyrel::scholarly {

// One result row of the lookup: the shared fields, `id` falling back to the DOI, else the title.
struct OpenAlexWorkMetadata : WorkRowFields {};
void to_json(nlohmann::ordered_json& j, const OpenAlexWorkMetadata& row);

// The query with the DOI resolver prefixes and "doi:" removed (each as often as it repeats, in
// that order, case-sensitive), trimmed before and after.
std::string lookup_doi_candidate(std::string_view query);
// The candidate begins with "10." and contains "/".
bool looks_like_doi(std::string_view query);
// "W" and the digits of the last path segment when that is W or w and at least six digits.
std::optional<std::string> parse_openalex_work_id(std::string_view query);
// None when the work has no title.
std::optional<OpenAlexWorkMetadata> work_to_lookup_result(const OpenAlexWork& work);

// The command body: a stoppable call under `request_id` (kernel/abort_registry.h).
Result<std::vector<OpenAlexWorkMetadata>> lookup_openalex_work_metadata(std::string query,
                                                                        std::optional<std::uint32_t> per_page,
                                                                        std::optional<std::string> request_id = {});

}  // namespace papyrel::scholarly
