// `search_openalex_oa_works`: open-access works for a free-text query, through the hosted search,
// each with its fields, its abstract and its candidate PDF links ordered best first (arXiv, then
// PubMed Central and Europe PMC, then other PDF-looking links). A work without any candidate link
// is left out.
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

// One result row: the shared fields (`id` falling back to the first PDF link) and these.
struct OpenAlexOaWork : WorkRowFields {
  std::optional<std::string> abstract;
  std::optional<std::uint64_t> cited_by_count;
  std::string pdf_url;
  std::vector<std::string> pdf_urls;
};
void to_json(nlohmann::ordered_json& j, const OpenAlexOaWork& row);

// The arXiv PDF URL of an arXiv abstract or PDF page URL, or none.
std::optional<std::string> arxiv_pdf_url(std::string_view url);
bool looks_like_pdf_url(std::string_view url);
// 0 arXiv, 1 NCBI / Europe PMC / "pmc", 2 PDF-looking, 3 anything else.
int pdf_url_priority(std::string_view url);
// Appends the trimmed URL (as its arXiv PDF URL when it is an arXiv page); nothing when blank.
void push_pdf_url_candidate(std::vector<std::string>& candidates, const std::optional<std::string>& url);
// Keeps the links that can be PDFs, each (compared lower-cased) once, in list order.
std::vector<std::string> dedupe_pdf_urls(const std::vector<std::string>& sorted);
// The abstract rebuilt from the word positions; none when it holds nothing but white space.
std::optional<std::string> rebuild_abstract(const InvertedIndex& index);
std::optional<OpenAlexOaWork> oa_work_to_search_result(const OpenAlexWork& work);

// The command body.
// A stoppable call under `request_id` (kernel/abort_registry.h).
Result<std::vector<OpenAlexOaWork>> search_openalex_oa_works(std::string query, std::optional<std::uint32_t> per_page,
                                                             std::optional<std::string> request_id = {});

}  // namespace papyrel::scholarly
