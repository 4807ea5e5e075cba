/*
 * Turns the raw parts of a feedback submission into a cleaned payload and then into JSON text.
 * Blank optional parts are left unset and so vanish from the body, and call records that do not
 * parse are dropped without failing the submission. Only an empty description is an error.
 */
#include "kernel/feedback_payload.h"

#include <fmt/format.h>

#include "utils/app_log.h"
#include "utils/json_strict.h"
#include "utils/text.h"

namespace papyrel::kernel {

using nlohmann::ordered_json;

namespace {

// A value nested deeper than the JSON layer allows does not parse, like any other text that is no
// JSON: an attachment is never worth the host's stack.
std::optional<ordered_json> parse_value(std::string_view text) {
  auto parsed = utils::parse_ordered_json_bounded(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

Result<FeedbackPayload> build_feedback_payload(const FeedbackInputParts& in) {
  FeedbackPayload p;
  p.description = utils::trim(in.description);
  if (p.description.empty()) return Err("Feedback description is empty");
  if (in.email) {
    auto e = utils::trim(*in.email);
    if (!e.empty()) p.email = e;
  }
  if (!in.screenshots.empty()) p.screenshots = in.screenshots;
  // Blank text only decides whether the log is sent; a log that is sent keeps its original
  // whitespace.
  if (in.log_file && !utils::is_blank(*in.log_file)) p.log_file = in.log_file;
  if (in.llm_call_info_json && !utils::is_blank(*in.llm_call_info_json))
    p.llm_call_info = parse_value(utils::trim(*in.llm_call_info_json));
  std::vector<std::string> logs;
  for (const auto& l : in.log_files) {
    auto t = utils::trim(l);
    if (!t.empty()) logs.push_back(t);
  }
  if (!logs.empty()) p.log_files = std::move(logs);

  std::vector<ordered_json> infos;
  for (const auto& entry : in.llm_call_infos_json) {
    auto trimmed = utils::trim(entry);
    if (trimmed.empty()) continue;
    // The whole entry is tried first because a pretty-printed object spans several lines and none
    // of them would parse alone.
    if (auto whole = parse_value(trimmed)) {
      infos.push_back(std::move(*whole));
      continue;
    }
    // Not one value: read it as JSON Lines.
    std::size_t pos = 0;
    while (pos <= trimmed.size()) {
      auto nl = trimmed.find('\n', pos);
      std::string line = trimmed.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? trimmed.size() + 1 : nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      line = utils::trim(line);
      if (line.empty()) continue;
      // A broken line is skipped and the lines after it still count.
      if (auto v = parse_value(line)) infos.push_back(std::move(*v));
    }
  }
  if (infos.size() > kMaxLlmCallInfos) {
    utils::log_stderr(
        fmt::format("[feedback] llm_call_infos 超过 {} 份，已截断为最近 {} 份", infos.size(), kMaxLlmCallInfos));
    // Records are in input order, so the oldest are at the front: of 23, the first 3 go and the
    // last 20 stay.
    infos.erase(infos.begin(), infos.end() - kMaxLlmCallInfos);
  }
  if (!infos.empty()) p.llm_call_infos = std::move(infos);
  return p;
}

void to_json(ordered_json& j, const FeedbackPayload& p) {
  // Starts from an empty object so keys come out in the order assigned below.
  j = ordered_json::object();
  j["description"] = p.description;
  if (p.email) j["email"] = *p.email;
  if (p.screenshots) j["screenshots"] = *p.screenshots;
  if (p.log_file) j["logFile"] = *p.log_file;
  if (p.llm_call_info) j["llmCallInfo"] = *p.llm_call_info;
  if (p.log_files) j["logFiles"] = *p.log_files;
  if (p.llm_call_infos) j["llmCallInfos"] = *p.llm_call_infos;
}

std::string feedback_body_text(const FeedbackPayload& p) {
  ordered_json j;
  to_json(j, p);
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace papyrel::kernel
