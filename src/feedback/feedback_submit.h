// Feedback submission: the report the user wrote (description, contact, screenshots) with the logs
// and language-model call records the interface attaches, checked, tidied and posted as one JSON
// document to the feedback endpoint named by the call. Each call builds its own HTTP client with a
// 60-second limit; nothing is kept or retried. Attachments that do not parse are left out silently.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/feedback_payload.h"
#include "utils/result.h"

namespace papyrel::feedback {

struct SubmitFeedbackInput {
  std::string url;
  std::string description;
  std::optional<std::string> email;
  std::vector<std::string> screenshots;  // absent means empty; null is refused
  std::optional<std::string> log_file;
  std::optional<std::string> llm_call_info_json;
  std::optional<std::vector<std::string>> log_files;
  std::optional<std::vector<std::string>> llm_call_infos_json;  // each: one JSON value, or one per line
};
Status decode_value(const nlohmann::json& j, SubmitFeedbackInput& out);
inline const char* json_type_name(const SubmitFeedbackInput*) { return "struct SubmitFeedbackInput"; }

struct FeedbackSubmitResult {
  std::string id;
  std::string created_at;
};
void to_json(nlohmann::ordered_json& j, const FeedbackSubmitResult& result);

struct PreparedFeedback {
  std::string url;  // trimmed
  kernel::FeedbackPayload payload;
};

// The trimmed address and the request body (kernel/feedback_payload.h). "Feedback API URL is empty",
// "Description is required". Writes the input-size line (never the texts) to standard error.
Result<PreparedFeedback> prepare_feedback(const SubmitFeedbackInput& input);

// The endpoint's reply is read within this limit (a failure status within the error-body limit).
inline constexpr std::uint64_t kFeedbackReplyLimitBytes = std::uint64_t{1} << 20;

// The exchange with the endpoint: "HTTP client: {}", "Request failed: {}", "Read response: {}" (a
// reply past its limit, or cut short, among them), "Invalid JSON response: {}", the reply's own
// `error` text, or "HTTP {status} {first 200 chars}". Once `stop` is set the exchange ends.
Result<FeedbackSubmitResult> submit_feedback(const std::string& url, const kernel::FeedbackPayload& payload,
                                             const std::atomic<bool>* stop = nullptr);

// The command: prepare_feedback, then submit_feedback ("feedback task: {}" when it fails by an
// exception), as a stoppable call under `request_id` (kernel/abort_registry.h). The command runs on
// a network thread (utils::spawn_network), which waits for the endpoint in place of a worker of the
// blocking pool.
Result<FeedbackSubmitResult> submit_feedback_via_backend(SubmitFeedbackInput input,
                                                         std::optional<std::string> request_id = {});

}  // namespace papyrel::feedback
