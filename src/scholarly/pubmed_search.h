// PubMed searches behind the commands `search_pubmed_articles` and `lookup_pubmed_metadata` (a
// PMID is fetched directly; a DOI or a long title becomes a qualified search term; anything else
// is searched as typed) and `get_pubmed_debug_status`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "scholarly/efetch_xml.h"
#include "utils/result.h"

namespace papyrel::scholarly {

struct PubmedDebugStatus {
  bool api_key_configured = false;
  bool email_configured = false;
  std::string note;
};
void to_json(nlohmann::ordered_json& j, const PubmedDebugStatus& status);

// The digits of "PMID:"/"pmid:" (repeated) followed by 4 to 12 ASCII digits, or none.
std::optional<std::string> parse_pmid_query(std::string_view query);
// The esearch term: the PMID, "<doi>[DOI]", "\"<title>\"[Title]" (longer than 15 bytes and no
// "["), or the query as typed.
std::string build_pubmed_term(std::string_view query);

// The records for a query with the hit count clamped to 1..25; an empty query gives none. Once
// `stop` is set its exchanges end.
Result<std::vector<PubmedArticleMetadata>> pubmed_request(std::string_view query, std::uint32_t retmax,
                                                          const std::atomic<bool>* stop = nullptr);

// The commands: stoppable calls under `request_id` (kernel/abort_registry.h).
Result<std::vector<PubmedArticleMetadata>> search_pubmed_articles(std::string query,
                                                                  std::optional<std::uint32_t> retmax,
                                                                  std::optional<std::string> request_id = {});
Result<std::vector<PubmedArticleMetadata>> lookup_pubmed_metadata(std::string query,
                                                                  std::optional<std::uint32_t> retmax,
                                                                  std::optional<std::string> request_id = {});
PubmedDebugStatus get_pubmed_debug_status();

}  // namespace papyrel::scholarly
