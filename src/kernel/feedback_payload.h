// The JSON body that a feedback submission posts to the feedback endpoint.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::kernel {

struct FeedbackPayload {
  std::string description;
  std::optional<std::string> email;
  std::optional<std::vector<std::string>> screenshots;
  std::optional<std::string> log_file;
  std::optional<nlohmann::ordered_json> llm_call_info;
  std::optional<std::vector<std::string>> log_files;
  std::optional<std::vector<nlohmann::ordered_json>> llm_call_infos;
};

// What the user interface passes with a submission, as far as the body depends on it.
struct FeedbackInputParts {
  std::string description;
  std::optional<std::string> email;
  std::vector<std::string> screenshots;
  std::optional<std::string> log_file;
  std::optional<std::string> llm_call_info_json;
  std::vector<std::string> log_files;
  std::vector<std::string> llm_call_infos_json;
};

// The last 20 call records are kept; dropping older ones writes a line to standard error.
inline constexpr std::size_t kMaxLlmCallInfos = 20;

// Fails with "Feedback description is empty" when the trimmed description is empty.
Result<FeedbackPayload> build_feedback_payload(const FeedbackInputParts& input);
void to_json(nlohmann::ordered_json& j, const FeedbackPayload& payload);
// The compact UTF-8 body text.
std::string feedback_body_text(const FeedbackPayload& payload);

}  // namespace papyrel::kernel
