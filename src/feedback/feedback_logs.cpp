/*
 * Collects the material for a feedback report: the tails of the log files and a text summary of
 * the LLM call statistics. get_feedback_logs lists the files, then takes each through reading,
 * masking, cutting and UTF-8 repair in that order, and masks the summary as well. A missing logs
 * folder or an unreadable file just leaves its part out, whereas a failed lookup of the data
 * folder or a failure to open the logs folder ends the call with an error.
 */
#include "feedback/feedback_logs.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "utils/app_data_dir.h"
#include "utils/files.h"
#include "utils/secret_mask.h"
#include "utils/text.h"

namespace papyrel::feedback {

namespace fs = std::filesystem;

void to_json(nlohmann::ordered_json& j, const FeedbackLogs& logs) {
  j = nlohmann::ordered_json::object();
  j["log_file"] = logs.log_file;
  j["log_files"] = logs.log_files;
  j["llm_call_info"] = logs.llm_call_info;
  j["llm_call_infos"] = logs.llm_call_infos;
  j["logs_dir"] = logs.logs_dir;
  j["llm_calls_dir"] = logs.llm_calls_dir;
}

namespace {

constexpr std::size_t kMaskMarginBytes = 64 * 1024;

// Log files of the folder in the byte order of their names; nothing when the folder is missing.
Result<std::vector<fs::path>> log_file_paths(const fs::path& logs_dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a missing target counts as present and ends
  // in the read error below, not in an empty list.
  if (!fs::exists(fs::symlink_status(logs_dir, ec))) return std::vector<fs::path>{};
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return Errf("Failed to read logs dir: {}", ec.message());
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the listing cannot step past an entry it failed to read; what it gave is kept
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && it->path().extension() == ".log") files.push_back(it->path());
  }
  // Names are compared byte by byte, so "10.log" comes before "9.log". The order matters to
  // get_feedback_logs, which fills log_file from the front of the list.
  std::stable_sort(files.begin(), files.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return files;
}

void append_buckets(std::vector<std::string>& lines, const std::map<std::string, llm::BucketStats>& buckets,
                    bool with_errors) {
  if (buckets.empty()) {
    lines.emplace_back("  (none)");
    return;
  }
  for (const auto& [key, b] : buckets) {
    lines.push_back(with_errors ? fmt::format("  {} — calls: {}, errors: {}, tokens: {}", key, b.calls, b.errors, b.tokens)
                                : fmt::format("  {} — calls: {}, tokens: {}", key, b.calls, b.tokens));
  }
}

}  // namespace

std::string llm_usage_summary(const llm::LlmCallStats& s) {
  // The parentheses matter: with braces the string would hold two characters, code 60 and '=',
  // instead of 60 signs.
  const std::string rule(60, '=');
  std::vector<std::string> lines = {
      rule,
      "LLM usage summary",
      rule,
      fmt::format("Session started: {}", s.session_started_at),
      fmt::format("Last updated:    {}", s.last_updated_at),
      fmt::format("Total HTTP calls: {} (success {}, error {})", s.total_calls, s.success_calls, s.error_calls),
      fmt::format("Tokens — prompt: {}, completion: {}, total: {}, papyrel-request header: {}", s.tokens.prompt,
                  s.tokens.completion, s.tokens.total, s.tokens.papyrel_request),
      "",
      "By feature:",
  };
  append_buckets(lines, s.by_feature, true);
  lines.emplace_back("");
  lines.emplace_back("By call site (logical):");
  append_buckets(lines, s.by_call_site, false);
  lines.emplace_back("");
  lines.push_back(fmt::format("Recent calls (last {}, compact):", s.recent.size()));
  for (std::size_t i = 0; i < s.recent.size(); ++i) {
    const llm::RecentCall& r = s.recent[i];
    std::string line = fmt::format("  [{:02}] {} status={} tokens={} site={} feature={} model={}", i + 1, r.ts, r.status,
                                   r.tokens, r.call_site.value_or("-"), r.feature.value_or("-"), r.model);
    if (r.meta) {
      try {
        // By default dump throws on a string that is not valid UTF-8.
        const std::string meta = r.meta->dump();
        if (!meta.empty()) line += " meta=" + meta;
      } catch (const std::exception&) {
        // A value that cannot be written is left out of the line.
      }
    }
    lines.push_back(std::move(line));
  }
  lines.emplace_back("");
  lines.emplace_back("Full JSON:");
  // A failure here costs only the JSON part; the readable lines above still reach the report.
  try {
    lines.push_back(llm::llm_call_stats_to_json(s));
  } catch (const std::exception&) {
    lines.emplace_back("{}");
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

Result<FeedbackLogs> get_feedback_logs() {
  PAPYREL_TRY(fs::path app_data, utils::get_app_data_dir());
  const fs::path logs_dir = app_data / "logs";
  PAPYREL_TRY(auto files, log_file_paths(logs_dir));

  FeedbackLogs out;
  for (const auto& file : files) {
    auto bytes = utils::read_file(file);
    if (!bytes) continue;  // an unreadable file is passed over
    // Credentials are masked before the tail is cut: a cut through a key would leave a part that
    // nothing matches any more. The margin before the tail lets a key across the cut be masked whole.
    std::string_view window = *bytes;
    if (window.size() > kFeedbackLogTailBytes + kMaskMarginBytes)
      window = window.substr(window.size() - kFeedbackLogTailBytes - kMaskMarginBytes);
    const std::string masked = utils::mask_secrets(window);
    std::string_view tail = masked;
    // The limit is measured on the masked text, not on the window, and this second cut also
    // removes what is left of the margin.
    if (tail.size() > kFeedbackLogTailBytes) tail = tail.substr(tail.size() - kFeedbackLogTailBytes);
    // The cut counts bytes and can fall inside a multi-byte character, so the repair has to come
    // after it.
    std::string text = utils::to_valid_utf8(tail);
    // log_file is the first text that is not empty, so it can differ from log_files[0]: with an
    // empty first file and "x" in the second, it is "x" while log_files keeps both.
    if (out.log_file.empty()) out.log_file = text;
    out.log_files.push_back(std::move(text));
  }
  // The summary is masked as one finished string, so the call metadata and the full JSON inside it
  // are covered too.
  out.llm_call_info = utils::mask_secrets(llm_usage_summary(llm::load_llm_call_stats()));
  if (!utils::is_blank(out.llm_call_info)) out.llm_call_infos.push_back(out.llm_call_info);
  out.logs_dir = utils::to_valid_utf8(logs_dir.string());
  out.llm_calls_dir = utils::to_valid_utf8((app_data / "llm_calls").string());
  return out;
}

}  // namespace papyrel::feedback
