// Journal ranking: once per library, a chat model judges the distinct journal names of the
// library's info.json entries: a field percentile (0.0 to 1.0, strength of the venue within its
// field) and a rank among the library's own journals (1 = most prestigious). Both are written into
// every entry whose journal matches (names compared trimmed and lower-cased).
//
// The import runs it once at the end of a run and ignores the outcome; the manual command answers
// from it. For the template library a stored reply, journal_rankings.json, stands in for the model
// when it covers every journal. Diagnostics go to standard error under "[JournalRanking]". The
// model call runs without any lock; the rankings are written through update_info_json_file into a
// fresh read of the file, under its path lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "metadata/info_json.h"
#include "utils/result.h"

namespace papyrel::import {

struct JournalRankingLlmRow {
  std::string name;
  double field_percentile = 0;
  std::uint32_t library_rank = 0;
};
struct JournalRankingLlmResponse {
  std::vector<JournalRankingLlmRow> journals;
};
// Strict reading (all three row keys required, other keys ignored; a row may also be a
// three-value array and the reply a one-element array holding the list).
Result<JournalRankingLlmResponse> read_journal_ranking_response(std::string_view text);
// Two-space layout, each row as name, field_percentile, library_rank, values as given.
std::string serialize_journal_ranking_response(const JournalRankingLlmResponse& response);

struct JournalRanking {
  double percentile = 0;  // clamped into 0..1
  std::uint32_t rank = 0;
};
// Match key of a journal name -> its ranking.
using JournalRankingMap = std::map<std::string, JournalRanking>;

// A name trimmed of white space and fully lower-cased.
std::string journal_match_key(std::string_view name);
// The chat base URL: VITE_KIMI_BASE_URL, KIMI_BASE_URL, VITE_PAPYREL_LLM_BASE + "/kimi",
// PAPYREL_LLM_BASE + "/kimi", else the hosted default.
std::string resolve_kimi_base_url();
// JOURNAL_RANKING_MODEL trimmed, else the default model.
std::string journal_ranking_model();
// SKIP_JOURNAL_RANKING_LLM is "1" or "true" in any letter case.
bool journal_ranking_skipped();
// <app data>/libraries/template-chemistry/journal_rankings.json for the template library whose
// sample paper is present; none otherwise.
std::optional<std::filesystem::path> journal_rankings_cache_path(std::string_view library);

// The distinct trimmed journal names of the readable entries, in byte order.
std::vector<std::string> collect_distinct_journals(const metadata::InfoJsonDocument& document);
// The rankings of a cached reply when it covers every name, ranks renumbered 1.. in cached order.
std::optional<JournalRankingMap> apply_cached_journal_rankings(const JournalRankingLlmResponse& cached,
                                                               const std::vector<std::string>& journals);
// Every reply row under its match key (later rows win), percentiles clamped.
JournalRankingMap ranking_map_from_reply(const JournalRankingLlmResponse& reply);
// Sets both fields on the entries whose journal matches; returns how many.
std::size_t apply_journal_rankings(metadata::InfoJsonDocument& document, const JournalRankingMap& rankings);

std::string journal_ranking_prompt(const std::vector<std::string>& journals);
nlohmann::json journal_ranking_request_body(const std::string& model, const std::string& prompt);
// choices[0].message.content of a chat-completions body.
Result<std::string> parse_llm_message_content(std::string_view body);
// From the first "{" through the last "}".
std::optional<std::string> extract_json_object(std::string_view text);

struct RankingOutcome {
  enum class Kind { kDone, kSkipped, kFailed };
  Kind kind = Kind::kDone;
  std::string message;          // why it was skipped or failed
  std::size_t journals = 0;     // distinct names
  std::size_t updated = 0;      // entries written
  bool from_cache = false;
};
RankingOutcome rank_library_journals(const std::string& library_name, const std::filesystem::path& info_json_path);

}  // namespace papyrel::import
