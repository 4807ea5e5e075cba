// Language-model call statistics: every non-streamed language-model call the program makes is
// counted in `llm_call_stats.json` in the app data folder (calls by outcome, token sums, buckets
// per feature and per logical call site, the 50 most recent calls).
//
// The file is the only store: each update loads it, changes it and writes it back whole under
// one process-wide lock, so no update is lost between concurrent calls. A file that cannot be
// read is treated as absent and replaced by new statistics at the next update. Saves go through
// write_file_atomic, so an interrupted save leaves the previous statistics intact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/http_client.h"
#include "utils/result.h"

namespace papyrel::llm {

struct TokenTotals {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  std::uint64_t total = 0;
  std::uint64_t papyrel_request = 0;  // "papyrelRequest"
};

struct BucketStats {
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::uint64_t tokens = 0;
};

struct RecentCall {
  std::string ts;
  std::optional<std::string> call_site;  // "callSite"
  std::optional<std::string> feature;
  std::string model;
  std::uint16_t status = 0;
  std::uint64_t tokens = 0;
  // Present means written, even when it holds JSON null (as record_llm_call_meta may store).
  std::optional<nlohmann::json> meta;
};

struct LlmCallStats {
  std::uint32_t schema_version = 1;
  std::string session_started_at;
  std::string last_updated_at;
  std::uint64_t total_calls = 0;
  std::uint64_t success_calls = 0;
  std::uint64_t error_calls = 0;
  TokenTotals tokens;
  std::map<std::string, BucketStats> by_feature;
  std::map<std::string, BucketStats> by_call_site;
  std::vector<RecentCall> recent;  // oldest first
};

inline constexpr std::size_t kMaxRecentLlmCalls = 50;

// The current time as RFC 3339 in UTC with "+00:00" and a 3, 6 or 9 digit fraction (none when
// the sub-second part is zero).
std::string rfc3339_utc_now();

Result<std::filesystem::path> llm_call_stats_path();
LlmCallStats new_llm_call_stats();
// The file's statistics, or new ones when there is no folder, no file or an unreadable file.
LlmCallStats load_llm_call_stats();
// Strict reading of the file's text by the reading rules; the error is the reader's message.
Result<LlmCallStats> parse_llm_call_stats(std::string_view text);
std::string llm_call_stats_to_json(const LlmCallStats& stats);
Status save_llm_call_stats(const LlmCallStats& stats);

// Request tokens of the hosted endpoint's "x-papyrel-request-tokens" header: an optional "+" and
// decimal digits that fit 64 bits, all bytes printable ASCII or tab; anything else counts 0.
std::uint64_t request_tokens_from_header(const utils::http::Headers& headers);

// Records one finished call; never fails its caller.
void record_llm_call_usage(const utils::http::Headers& headers, std::uint16_t status, std::string_view model,
                           const std::optional<std::string>& feature, std::string_view body,
                           std::uint64_t request_body_bytes);

// The command: attributes the newest unattributed call to `call_site` (trimmed) and optionally
// replaces its metadata with the parsed `meta_json`.
Status record_llm_call_meta(std::string call_site, std::optional<std::string> meta_json);

}  // namespace papyrel::llm
