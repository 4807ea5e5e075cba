// Material for a feedback report: the texts of the application's log files and a plain-text
// summary of the language-model usage statistics, with the two folders they come from. Reads only.
//
// Log files are the regular files directly in <app data>/logs whose extension is exactly "log",
// in the byte order of their names; each contributes at most its last 512 KiB, decoded as UTF-8
// with invalid sequences replaced.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/llm_call_stats.h"
#include "utils/result.h"

namespace papyrel::feedback {

inline constexpr std::size_t kFeedbackLogTailBytes = 524288;

struct FeedbackLogs {
  std::string log_file;                      // the first non-empty log text, else ""
  std::vector<std::string> log_files;        // every log text read, empty ones included
  std::string llm_call_info;                 // the usage summary
  std::vector<std::string> llm_call_infos;   // the summary once, when it is not blank
  std::string logs_dir;
  std::string llm_calls_dir;
};
void to_json(nlohmann::ordered_json& j, const FeedbackLogs& logs);

// The summary's lines joined by "\n": headings, totals, buckets, the recent calls and the whole
// statistics as llm_call_stats.json holds them.
std::string llm_usage_summary(const llm::LlmCallStats& stats);

// "App data directory not set", "Failed to read logs dir: {}".
Result<FeedbackLogs> get_feedback_logs();

}  // namespace papyrel::feedback
