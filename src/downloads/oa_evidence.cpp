/*
 * Turns a few papers and search phrases into scored text passages. The queries are normalized once
 * and split into terms, then each item runs on its own: candidate links, download to a file, text
 * per page, chunks, scores, best passages. Normalization has to come first, since both the term
 * splitter and the scorer work on its output. An error with a single paper ends up in the error
 * field of its row, so one dead link does not cost the others their results.
 */
#include "downloads/oa_evidence.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include <unicode/uchar.h>

#include "chunking/chunker.h"
#include "downloads/pdf_download.h"
#include "downloads/download_item_decode.h"
#include "pdf/pdf_worker.h"
#include "pdf/text_cleanup.h"
#include "utils/temp_folder.h"
#include "utils/text.h"

namespace papyrel::downloads {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kItemsProcessed = 3;
constexpr std::size_t kQueriesUsed = 2;
constexpr std::size_t kQueryChars = 180;
constexpr std::size_t kTermMinChars = 3;
constexpr std::size_t kTermsKept = 80;
// A phrase found whole outweighs eleven scattered terms: for the query "graph neural networks", a
// passage with the phrase gets 3 + 12 = 15, one with just the three words apart gets 3.
constexpr double kWholeQueryWeight = 12;
constexpr std::size_t kWholeQueryMinChars = 5;
// Counted in bytes, not characters: 80 ASCII letters pass, and so do 27 characters of three bytes
// each (81).
constexpr std::size_t kPassageMinBytes = 80;
constexpr std::size_t kContextChars = 280;
constexpr std::size_t kPassagesPerPaper = 4;
constexpr auto kClientTimeout = std::chrono::seconds(35);
constexpr std::size_t kHopLimit = 8;
constexpr std::uint64_t kExtractTimeoutSeconds = 25;
constexpr const char* kNoPassage = "No query-relevant full-text passage was extracted";

// Decides what holds a term together. Beyond ASCII it accepts alphabetic characters and the number
// categories of Unicode, so a word such as "größe" stays in one piece.
bool is_term_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  return u_isUAlphabetic(static_cast<UChar32>(c)) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

// Control characters (U+0000..U+001F, U+007F..U+009F) become spaces.
std::string controls_to_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = utils::next_code_point(text, pos);
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) {
      out += ' ';
    } else {
      utils::append_utf8(out, c);
    }
  }
  return out;
}

std::string last_chars(std::string_view text, std::size_t count) {
  const std::size_t total = utils::count_code_points(text);
  if (total <= count) return std::string(text);
  std::size_t pos = 0;
  // Steps over whole code points, so the cut does not land inside a multi-byte character: with 300
  // characters and a count of 280, 20 are skipped.
  for (std::size_t skipped = 0; skipped < total - count; ++skipped) utils::next_code_point(text, pos);
  return std::string(text.substr(pos));
}

std::vector<std::string> item_candidates(const EvidencePdfExtractItem& item) {
  std::vector<std::string> candidates;
  std::string preferred = utils::trim(item.pdf_url);
  if (!preferred.empty()) candidates.push_back(std::move(preferred));
  for (const auto& url : item.pdf_urls) {
    std::string trimmed = utils::trim(url);
    if (!trimmed.empty()) candidates.push_back(std::move(trimmed));
  }
  // The item's own link was added first, and deduplication keeps first occurrences, so it stays
  // the first one tried.
  dedupe_candidate_urls(candidates);
  return candidates;
}

EvidenceRow evidence_for_item(const http::Client& client, const EvidencePdfExtractItem& item, const fs::path& target,
                              const std::vector<std::string>& queries, const std::vector<std::string>& terms) {
  EvidenceRow row{item.id, item.title, item.doi, item.pdf_url, {}, std::nullopt};
  // No cancel flag is passed, so a download started here runs until it succeeds or fails.
  if (auto downloaded = download_pdf_from_url(client, item_candidates(item), target, nullptr); !downloaded) {
    row.error = std::move(downloaded).error();
    return row;
  }
  auto pages = pdf::plain_text_pages_with_timeout(target.string(), kExtractTimeoutSeconds);
  if (!pages) {
    row.error = fmt::format("Extract PDF text: {}", pages.error().to_string());
    return row;
  }
  row.rows = best_evidence_passages(*pages, item.id, queries, terms);
  if (row.rows.empty()) row.error = kNoPassage;
  return row;
}

}  // namespace

Status decode_value(const nlohmann::json& j, EvidencePdfExtractItem& out) {
  // The list order is also the position of each value in the array form, so reordering it changes
  // the accepted input. read_record rejects a missing required field before calling the lambda,
  // which is why the required keys can dereference value while the optional ones hand the pointer
  // on.
  return read_record(j, "struct EvidencePdfExtractItem",
                     {{"id", true}, {"title", true}, {"doi", false}, {"pdfUrl", true}, {"pdfUrls", false}},
                     [&](std::string_view key, const nlohmann::json* value) -> Status {
                       if (key == "id") return utils::decode_value(*value, out.id);
                       if (key == "title") return utils::decode_value(*value, out.title);
                       if (key == "doi") return read_optional_string(value, out.doi);
                       if (key == "pdfUrl") return utils::decode_value(*value, out.pdf_url);
                       // Only "pdfUrls" is left at this point; a field added to the list needs its
                       // own branch above.
                       return read_string_list(value, out.pdf_urls);
                     });
}

void to_json(ordered_json& j, const EvidenceSnippet& s) {
  j = ordered_json::object();
  j["pageNumber"] = s.page_number;
  j["snippet"] = s.snippet;
  j["contextBefore"] = s.context_before ? ordered_json(*s.context_before) : ordered_json(nullptr);
  j["contextAfter"] = s.context_after ? ordered_json(*s.context_after) : ordered_json(nullptr);
  j["score"] = s.score;
}

void to_json(ordered_json& j, const EvidenceRow& row) {
  j = ordered_json::object();
  j["id"] = row.id;
  j["title"] = row.title;
  j["doi"] = row.doi ? ordered_json(*row.doi) : ordered_json(nullptr);
  j["pdfUrl"] = row.pdf_url;
  j["rows"] = row.rows;
  j["error"] = row.error ? ordered_json(*row.error) : ordered_json(nullptr);
}

std::vector<std::string> normalize_evidence_queries(const std::vector<std::string>& queries) {
  std::vector<std::string> kept;
  for (const auto& query : queries) {
    std::string cut = utils::truncate_chars(utils::trim(query), kQueryChars);
    if (cut.empty()) continue;
    kept.push_back(std::move(cut));
    // Only kept queries count towards the limit: "", "a", "b", "c" gives "a" and "b".
    if (kept.size() == kQueriesUsed) break;
  }
  return kept;
}

std::vector<std::string> evidence_query_terms(const std::vector<std::string>& normalized_queries) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  // Ends the current token. The tests run left to right, so a token that is too short or over the
  // cap is not recorded in seen. The caller resets its own character count. "T5 and GPT-4" gives
  // "and" and "gpt-4", since "t5" has two characters.
  auto flush = [&](std::string& token, std::size_t chars) {
    if (chars >= kTermMinChars && terms.size() < kTermsKept && seen.insert(token).second) terms.push_back(token);
    token.clear();
  };
  for (const auto& query : normalized_queries) {
    const std::string lower = utils::to_lower(query);
    std::string token;
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < lower.size();) {
      const char32_t c = utils::next_code_point(lower, pos);
      if (is_term_char(c)) {
        utils::append_utf8(token, c);
        ++chars;
      } else {
        flush(token, chars);
        chars = 0;
      }
    }
    // A query that ends in a term character has no separator to trigger the flush, so its last
    // token is added here.
    flush(token, chars);
  }
  return terms;
}

double score_evidence_passage(std::string_view passage, const std::vector<std::string>& normalized_queries,
                              const std::vector<std::string>& terms) {
  const std::string lower = utils::to_lower(passage);
  double score = 0;
  for (const auto& term : terms)
    if (lower.find(term) != std::string::npos) score += 1;
  for (const auto& query : normalized_queries) {
    // The cut at 180 characters can leave a trailing blank that would spoil the whole-phrase
    // match, hence the second trim.
    const std::string whole = utils::to_lower(utils::trim(query));
    if (utils::count_code_points(whole) >= kWholeQueryMinChars && lower.find(whole) != std::string::npos)
      score += kWholeQueryWeight;
  }
  return score;
}

std::vector<EvidenceSnippet> best_evidence_passages(const std::vector<std::string>& pages, std::string_view paper_id,
                                                    const std::vector<std::string>& normalized_queries,
                                                    const std::vector<std::string>& terms) {
  chunking::ChunkingOptions options;
  options.max_chunk_size = 900;
  options.chunk_overlap = 120;
  options.preserve_paragraphs = true;
  options.preserve_sections = false;

  std::vector<EvidenceSnippet> snippets;
  for (std::size_t index = 0; index < pages.size(); ++index) {
    // Page numbers follow the position in the input, so pages skipped below still count: text on
    // the third page is reported as 3 even if the first two are blank.
    const auto page_number = static_cast<std::uint32_t>(index + 1);
    const std::string cleaned = pdf::clean_extracted_pdf_text(pages[index]);
    if (utils::trim(cleaned).size() < kPassageMinBytes) continue;
    const auto chunks = chunking::chunk_page_text(cleaned, page_number, paper_id, 0, options);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      // Line breaks become blanks here, which lets a phrase broken by a single line feed match a
      // query typed with a blank.
      std::string passage = utils::trim(controls_to_spaces(chunks[c].content));
      if (passage.size() < kPassageMinBytes) continue;
      const double score = score_evidence_passage(passage, normalized_queries, terms);
      // Without usable queries every score is 0, so the result is empty and the row carries
      // kNoPassage.
      if (score <= 0) continue;
      EvidenceSnippet s;
      s.page_number = page_number;
      s.snippet = std::move(passage);
      // Neighbours are looked up among all chunks of the page, so a context may come from a chunk
      // that was itself too short or scored nothing.
      if (c > 0) s.context_before = last_chars(chunks[c - 1].content, kContextChars);
      if (c + 1 < chunks.size()) s.context_after = utils::truncate_chars(chunks[c + 1].content, kContextChars);
      s.score = score;
      snippets.push_back(std::move(s));
    }
  }
  // Snippets were collected in page and chunk order, and the stable sort keeps that order among
  // equal scores, so of ties at the limit the earlier passages survive.
  std::stable_sort(snippets.begin(), snippets.end(),
                   [](const EvidenceSnippet& a, const EvidenceSnippet& b) { return a.score > b.score; });
  if (snippets.size() > kPassagesPerPaper) snippets.resize(kPassagesPerPaper);
  return snippets;
}

Result<std::vector<EvidenceRow>> extract_open_access_evidence_rows(std::vector<EvidencePdfExtractItem> items,
                                                                   std::vector<std::string> queries,
                                                                   const PdfClientSeam& seam) {
  auto temp = utils::ScopedTempFolder::create(kEvidenceTempFolderPrefix);
  if (!temp) return Errf("Create evidence temp directory: {}", temp.error());
  auto client = make_pdf_client(kClientTimeout, kHopLimit, seam);
  if (!client) return Errf("HTTP client: {}", client.error());
  const auto normalized = normalize_evidence_queries(queries);
  const auto terms = evidence_query_terms(normalized);

  std::vector<EvidenceRow> rows;
  for (std::size_t i = 0; i < items.size() && i < kItemsProcessed; ++i) {
    // Named by position, not by id, so duplicate ids or ids with slashes have no effect on the
    // path.
    const fs::path target = temp->path() / fmt::format("paper-{}.pdf", i + 1);
    rows.push_back(evidence_for_item(**client, items[i], target, normalized, terms));
  }
  return rows;
}

Result<std::vector<EvidenceRow>> extract_open_access_evidence_rows_command(std::vector<EvidencePdfExtractItem> items,
                                                                           std::vector<std::string> queries) {
  return extract_open_access_evidence_rows(std::move(items), std::move(queries), PdfClientSeam{});
}

}  // namespace papyrel::downloads
