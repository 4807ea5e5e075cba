/*
 * Searches open-access works and keeps those for which a usable PDF link can be found. The search
 * function obtains the works through a stoppable call and passes each to oa_work_to_search_result,
 * which gathers links from several parts of the record, ranks them, removes duplicates and builds
 * the row around the best one. Gathering order matters, because the ranking is stable and keeps it
 * among links of equal rank.
 */
#include "scholarly/oa_works_search.h"

#include <algorithm>
#include <set>

#include "kernel/abort_registry.h"
#include "scholarly/openalex_proxy.h"
#include "scholarly/work_fields.h"
#include "utils/app_log.h"
#include "utils/substring.h"
#include "utils/text.h"

namespace papyrel::scholarly {

namespace {

constexpr std::string_view kArxivHost = "arxiv.org";
constexpr std::string_view kNcbiHost = "ncbi.nlm.nih.gov";
// Narrower than the host above: is_pdf_source asks for the PMC path, while pdf_url_priority ranks
// any link on the host.
constexpr std::string_view kNcbiPmc = "ncbi.nlm.nih.gov/pmc";
constexpr std::string_view kEuropePmcHost = "europepmc.org";

using utils::contains;

// A link that can lead to a PDF: PDF-looking, or on arXiv, PubMed Central or Europe PMC.
bool is_pdf_source(std::string_view url) {
  const std::string lower = utils::ascii_lower(url);
  return looks_like_pdf_url(url) || contains(lower, kArxivHost) || contains(lower, kNcbiPmc) ||
         contains(lower, kEuropePmcHost);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const OpenAlexOaWork& row) {
  j = nlohmann::ordered_json::object();
  put_row_head(j, row);
  j["abstract"] = scholarly::json_or_null(row.abstract);
  j["citedByCount"] = scholarly::json_or_null(row.cited_by_count);
  j["journal"] = scholarly::json_or_null(row.journal);
  j["pdfUrl"] = row.pdf_url;
  j["pdfUrls"] = row.pdf_urls;
  put_row_tail(j, row);
}

// Reduces an abstract or PDF address to its identifier and builds one uniform PDF address from it,
// so both forms of the same paper later count as duplicates.
std::optional<std::string> arxiv_pdf_url(std::string_view url) {
  const std::string lower = utils::ascii_lower(url);
  if (!contains(lower, kArxivHost)) return std::nullopt;
  std::size_t marker = lower.find("/abs/");
  if (marker == std::string::npos) marker = lower.find("/pdf/");
  if (marker == std::string::npos) return std::nullopt;
  // Both markers are five characters long. The position was found in the lower-cased copy but cuts
  // the original, which keeps the identifier's case.
  std::string_view rest = url.substr(marker + 5);
  // Query and fragment go first, so that the suffix checks see the end of the path:
  // "/pdf/1234.5678.pdf?x=1" gives "1234.5678".
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string id = utils::trim(rest);
  while (id.ends_with(".pdf")) id.resize(id.size() - 4);
  while (!id.empty() && id.back() == '/') id.pop_back();
  if (id.empty()) return std::nullopt;
  return fmt::format("https://{}/pdf/{}.pdf", kArxivHost, id);
}

bool looks_like_pdf_url(std::string_view url) {
  const std::string lower = utils::ascii_lower(url);
  return contains(lower, ".pdf") || contains(lower, "/pdf/") || contains(lower, "format=pdf");
}

// A lower number is better. The host tests come before the PDF test, so an arXiv link ranks 0
// whether or not it looks like a PDF.
int pdf_url_priority(std::string_view url) {
  const std::string lower = utils::ascii_lower(url);
  if (contains(lower, kArxivHost)) return 0;
  if (contains(lower, kNcbiHost) || contains(lower, kEuropePmcHost) || contains(lower, "pmc")) return 1;
  if (looks_like_pdf_url(url)) return 2;
  return 3;
}

void push_pdf_url_candidate(std::vector<std::string>& candidates, const std::optional<std::string>& url) {
  if (!url) return;
  std::string trimmed = utils::trim(*url);
  if (trimmed.empty()) return;
  if (auto arxiv = arxiv_pdf_url(trimmed))
    candidates.push_back(std::move(*arxiv));
  else
    candidates.push_back(std::move(trimmed));
}

std::vector<std::string> dedupe_pdf_urls(const std::vector<std::string>& sorted) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& url : sorted) {
    if (!is_pdf_source(url)) continue;
    // The first spelling of a link survives, so on a ranked list the best-placed copy is kept.
    if (seen.insert(utils::ascii_lower(url)).second) out.push_back(url);
  }
  return out;
}

// Inverts the index from word to positions back into running text: "a" at 0 and 2 with "b" at 1
// gives "a b a". Gaps between positions leave no trace, since only their order is used.
std::optional<std::string> rebuild_abstract(const InvertedIndex& index) {
  // A word of a megabyte placed at a million positions would be a terabyte of text: only the
  // positions an abstract within its length can have are placed, and the text stops at that length.
  constexpr std::uint64_t kMaxPositions = scholarly::kMaxAbstractChars / 2;
  std::vector<std::pair<std::uint64_t, const std::string*>> placed;
  for (const auto& [word, positions] : index)
    for (auto position : positions)
      if (position < kMaxPositions) placed.emplace_back(position, &word);
  // Words that claim the same position stay in the order in which the index lists them.
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  // The size is in bytes and a UTF-8 character takes up to four, so the loop gathers enough for
  // the character limit before the exact cut below.
  for (std::size_t i = 0; i < placed.size() && text.size() <= 4 * scholarly::kMaxAbstractChars; ++i) {
    if (i) text.push_back(' ');
    text.append(*placed[i].second, 0, 4 * scholarly::kMaxAbstractChars);
  }
  text = scholarly::capped(std::move(text), scholarly::kMaxAbstractChars);
  if (utils::is_blank(text)) return std::nullopt;
  return text;
}

std::optional<OpenAlexOaWork> oa_work_to_search_result(const OpenAlexWork& work) {
  std::vector<std::string> candidates;
  if (const auto& best = work.best_oa_location) {
    push_pdf_url_candidate(candidates, best->pdf_url);
    if (const auto& landing = best->landing_page_url;
        landing && (looks_like_pdf_url(*landing) || contains(utils::ascii_lower(*landing), "arxiv")))
      push_pdf_url_candidate(candidates, landing);
  }
  // Unlike the pdf_url fields, this address may be an ordinary web page, so it is checked before
  // it is added.
  if (work.open_access && work.open_access->oa_url && is_pdf_source(*work.open_access->oa_url))
    push_pdf_url_candidate(candidates, work.open_access->oa_url);
  if (work.primary_location) push_pdf_url_candidate(candidates, work.primary_location->pdf_url);
  if (work.locations) {
    for (const auto& location : *work.locations) {
      push_pdf_url_candidate(candidates, location.pdf_url);
      // A landing page counts here only when an arXiv PDF address can be derived from it.
      if (location.landing_page_url)
        if (auto arxiv = arxiv_pdf_url(*location.landing_page_url)) candidates.push_back(std::move(*arxiv));
    }
  }
  if (auto pmcid = work_pubmed_ids(work).second)
    candidates.push_back(std::string(scholarly::kPmcArticlePrefix) + *pmcid + "/pdf/");

  std::erase_if(candidates, [](const std::string& url) { return url.size() > scholarly::kMaxLinkChars; });
  // An arXiv link found late in the locations moves ahead of a publisher's PDF from the best
  // location, as 0 sorts before 2.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const std::string& a, const std::string& b) { return pdf_url_priority(a) < pdf_url_priority(b); });
  // Runs before the list is shortened, so duplicates and links that are no PDF source take up no
  // places.
  candidates = dedupe_pdf_urls(candidates);
  if (candidates.size() > scholarly::kMaxListEntries) candidates.resize(scholarly::kMaxListEntries);
  if (candidates.empty()) return std::nullopt;

  auto fields = work_row_fields(work);
  if (!fields) return std::nullopt;
  OpenAlexOaWork row{std::move(*fields)};
  // The first link serves as the fallback id and is copied into pdf_url before the list is moved
  // into the row.
  row.id = work_id_or(work, candidates.front());
  if (work.abstract_inverted_index) row.abstract = rebuild_abstract(*work.abstract_inverted_index);
  row.cited_by_count = work.cited_by_count;
  row.pdf_url = candidates.front();
  row.pdf_urls = std::move(candidates);
  return row;
}

Result<std::vector<OpenAlexOaWork>> search_openalex_oa_works(std::string query,
                                                             std::optional<std::uint32_t> per_page_arg,
                                                             std::optional<std::string> request_id) {
  const std::string trimmed = utils::trim(query);
  // A blank query gives an empty list without calling the search service.
  if (trimmed.empty()) return std::vector<OpenAlexOaWork>{};
  // The default is 25, and out-of-range requests are adjusted, not refused: 0 becomes 1 and 200
  // becomes 50.
  const std::uint32_t per_page = std::clamp<std::uint32_t>(per_page_arg.value_or(25), 1, 50);
  PAPYREL_TRY(auto works, kernel::run_stoppable_call(request_id, [&](const std::atomic<bool>* stop) {
                return search_openalex_via_proxy(trimmed, per_page, stop);
              }));
  // There may be fewer rows than per_page, since works without a link or without the shared row
  // fields are dropped after the search.
  std::vector<OpenAlexOaWork> rows;
  for (const auto& work : works)
    if (auto row = oa_work_to_search_result(work)) rows.push_back(std::move(*row));
  utils::log_stderr(fmt::format("[OpenAlexSearch] raw_results={} with_pdf_url={} first_title={}", works.size(),
                                rows.size(),
                                scholarly::first_title_for_log(rows.empty() ? std::nullopt
                                                                            : std::optional(rows.front().title))));
  return rows;
}

}  // namespace papyrel::scholarly
