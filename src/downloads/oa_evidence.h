// Evidence passages from open-access papers: `extract_open_access_evidence_rows` downloads the PDF
// of each of the first three papers the user interface names into a private temporary folder
// ("papyrel-evidence-oa-" plus six random characters, created exclusively and removed on every way
// out), reads its text page by page, cuts the pages into chunks, scores every chunk against the
// first two queries and answers the four best passages of each paper with their page numbers and
// the neighbouring text. A paper that gives nothing gets a row saying why; only a failure to set up
// (temporary folder, HTTP client) fails the command. Nothing is stored in a library.
//
// Scoring is plain substring matching on lower-cased text: one point per query term (3 or more
// characters, at most 80 terms) found anywhere in the passage, and 12 per query (5 or more
// characters) found whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloads/pdf_url_guard.h"
#include "utils/result.h"

namespace papyrel::downloads {

// The private temporary folder of one evidence run, "<prefix>XXXXXX" (utils/temp_folder.h).
inline constexpr const char* kEvidenceTempFolderPrefix = "papyrel-evidence-oa-";

// One paper of the input: an object with the keys below (others ignored), or an array of the
// five values in this order.
struct EvidencePdfExtractItem {
  std::string id;                  // "id", required
  std::string title;               // "title", required
  std::optional<std::string> doi;  // "doi"
  std::string pdf_url;             // "pdfUrl", required, may be empty
  std::vector<std::string> pdf_urls;  // "pdfUrls", absent: empty
};
Status decode_value(const nlohmann::json& j, EvidencePdfExtractItem& out);
inline const char* json_type_name(const EvidencePdfExtractItem*) { return "struct EvidencePdfExtractItem"; }

struct EvidenceSnippet {
  std::uint32_t page_number = 0;  // 1-based position in the extracted page list
  std::string snippet;
  std::optional<std::string> context_before;  // last 280 characters of the previous chunk of the page
  std::optional<std::string> context_after;   // first 280 characters of the next chunk of the page
  double score = 0;
};
void to_json(nlohmann::ordered_json& j, const EvidenceSnippet& snippet);

struct EvidenceRow {
  std::string id;
  std::string title;
  std::optional<std::string> doi;
  std::string pdf_url;  // the item's own, not the link that worked
  std::vector<EvidenceSnippet> rows;
  std::optional<std::string> error;
};
void to_json(nlohmann::ordered_json& j, const EvidenceRow& row);

// Up to two queries: trimmed, cut to 180 characters, empty ones skipped.
std::vector<std::string> normalize_evidence_queries(const std::vector<std::string>& queries);

// The distinct lower-cased tokens (runs of letters, digits, "_" and "-") of 3 or more characters,
// at most 80.
std::vector<std::string> evidence_query_terms(const std::vector<std::string>& normalized_queries);

// Term hits plus 12 for each whole query of 5 or more characters found in the passage.
double score_evidence_passage(std::string_view passage, const std::vector<std::string>& normalized_queries,
                              const std::vector<std::string>& terms);

// The best passages of one paper's page texts (as extracted): each page cleaned once more and
// chunked, every passage of 80 bytes or more scored, the four best kept (stable on equal scores).
std::vector<EvidenceSnippet> best_evidence_passages(const std::vector<std::string>& pages, std::string_view paper_id,
                                                    const std::vector<std::string>& normalized_queries,
                                                    const std::vector<std::string>& terms);

// The command; tests pass a seam to reach their servers on 127.0.0.1.
Result<std::vector<EvidenceRow>> extract_open_access_evidence_rows(std::vector<EvidencePdfExtractItem> items,
                                                                   std::vector<std::string> queries,
                                                                   const PdfClientSeam& seam);
Result<std::vector<EvidenceRow>> extract_open_access_evidence_rows_command(std::vector<EvidencePdfExtractItem> items,
                                                                           std::vector<std::string> queries);

}  // namespace papyrel::downloads
