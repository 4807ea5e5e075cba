/*
 * Decodes a feedback report from the interface, checks it, builds its payload, posts that as JSON
 * and turns the answer into an id and a creation time. submit_feedback_via_backend joins the
 * halves: prepare_feedback refuses a blank address or description first, then submit_feedback runs
 * inside a stoppable call whose flag reaches both the send and the read. Failures travel back as
 * texts in the Result. Preparation registers the secrets in the address before logging it, so that
 * order must stay.
 */
#include "feedback/feedback_submit.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "kernel/abort_registry.h"
#include "llm/llm_call_stats.h"
#include "utils/app_log.h"
#include "utils/http_client.h"
#include "utils/json_decode.h"
#include "utils/json_strict.h"
#include "utils/text.h"
#include "utils/url.h"
#include "utils/secret_mask.h"

namespace papyrel::feedback {

namespace http = utils::http;
using ordered_json = nlohmann::ordered_json;

// Fields land in `out` one by one, so a failure midway leaves the earlier ones filled; use `out`
// only when the status is good.
Status decode_value(const nlohmann::json& j, SubmitFeedbackInput& out) {
  PAPYREL_CHECK(utils::expect_object(j, "struct SubmitFeedbackInput"));
  PAPYREL_CHECK(utils::required_field(j, "url", out.url));
  PAPYREL_CHECK(utils::required_field(j, "description", out.description));
  PAPYREL_CHECK(utils::optional_field(j, "email", out.email));
  // Absent means none; null is a type error, as for any list.
  if (auto it = j.find("screenshots"); it != j.end()) PAPYREL_CHECK(utils::decode_value(*it, out.screenshots));
  PAPYREL_CHECK(utils::optional_field(j, "logFile", out.log_file));
  PAPYREL_CHECK(utils::optional_field(j, "llmCallInfoJson", out.llm_call_info_json));
  PAPYREL_CHECK(utils::optional_field(j, "logFiles", out.log_files));
  return utils::optional_field(j, "llmCallInfosJson", out.llm_call_infos_json);
}

// The key is created_at here, while the endpoint's reply is read under createdAt.
void to_json(ordered_json& j, const FeedbackSubmitResult& result) {
  j = ordered_json::object();
  j["id"] = result.id;
  j["created_at"] = result.created_at;
}

namespace {

// An absent text and an empty one both log as 0.
std::size_t size_or_zero(const std::optional<std::string>& text) { return text ? text->size() : 0; }
template <class T>
std::size_t count_or_zero(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

}  // namespace

Result<PreparedFeedback> prepare_feedback(const SubmitFeedbackInput& in) {
  // Logged ahead of the checks, so a report refused below still leaves its line. Texts are
  // measured in bytes, lists in items.
  utils::log_stderr(fmt::format(
      "[feedback] 入参: description_len={}, email={}, log_file={}, log_files={}, llm_call_info_json={}, "
      "llm_call_infos_json={}",
      in.description.size(), size_or_zero(in.email), size_or_zero(in.log_file), count_or_zero(in.log_files),
      size_or_zero(in.llm_call_info_json), count_or_zero(in.llm_call_infos_json)));

  PreparedFeedback out;
  out.url = utils::trim(in.url);
  // The trimmed copy is tested, so an address of spaces alone is refused like an empty one.
  if (out.url.empty()) return Err("Feedback API URL is empty");
  if (utils::is_blank(in.description)) return Err("Description is required");

  kernel::FeedbackInputParts parts;
  parts.description = in.description;
  parts.email = in.email;
  parts.screenshots = in.screenshots;
  parts.log_file = in.log_file;
  parts.llm_call_info_json = in.llm_call_info_json;
  // An absent list becomes an empty one, so the payload builder cannot tell the two apart.
  parts.log_files = in.log_files.value_or(std::vector<std::string>{});
  parts.llm_call_infos_json = in.llm_call_infos_json.value_or(std::vector<std::string>{});
  PAPYREL_TRY(out.payload, kernel::build_feedback_payload(parts));
  // A token or user info in the endpoint's URL is masked by value from here on, also where an
  // answer echoes it.
  utils::remember_url_secrets(out.url);
  utils::log_stderr(
      fmt::format("[feedback] POST {} (description len={})", out.url, out.payload.description.size()));
  return out;
}

Result<FeedbackSubmitResult> submit_feedback(const std::string& url, const kernel::FeedbackPayload& payload,
                                             const std::atomic<bool>* stop) {
  http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(60);
  auto client = http::make_client(std::move(options));
  if (!client) return Errf("HTTP client: {}", client.error());

  // Only an absolute address is sent; anything else fails before any traffic.
  auto parsed = utils::parse_url(url);
  if (!parsed) return Errf("Request failed: builder error: {}", parsed.error());

  http::Request request;
  request.method = "POST";
  request.url = parsed->href();
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = kernel::feedback_body_text(payload);
  request.limits = {{kFeedbackReplyLimitBytes, "a feedback reply"}, http::kErrorBodyLimit};
  auto transfer = http::send(**client, request, stop);
  if (!transfer) return Errf("Request failed: {}", transfer.error().text());
  // The status is only noted here; the body is read either way, since a failure's text is needed
  // for the message.
  const long status = (*transfer)->status();
  const bool success = status >= 200 && status < 300;
  auto read = (*transfer)->read_to_end(stop);
  if (!read) return Errf("Read response: {}", read.error().text());
  if (success)
    if (auto whole = http::check_close_delimited_json(**transfer, *read); !whole)
      return Errf("Read response: {}", whole.error());
  const std::string body = utils::to_valid_utf8(*read);

  if (success) {
    utils::log_stderr("[feedback] API success");
    auto parsed = utils::parse_json_bounded(body);
    if (!parsed) return Errf("Invalid JSON response: {}", parsed.error());
    const nlohmann::json& reply = *parsed;
    FeedbackSubmitResult result;
    // A 2xx status with valid JSON is enough for success. A missing or non-text id stays empty:
    // {"id": 7} gives "".
    if (reply.is_object() && reply.contains("id") && reply["id"].is_string()) result.id = reply["id"].get<std::string>();
    if (reply.is_object() && reply.contains("createdAt") && reply["createdAt"].is_string()) {
      result.created_at = reply["createdAt"].get<std::string>();
    } else {
      // Without a createdAt text in the reply, this machine's current UTC time stands in.
      result.created_at = llm::rfc3339_utc_now();
    }
    return result;
  }

  // Masking comes before cutting: a secret split by the cut would no longer match as a whole and
  // its first part would be logged.
  utils::log_stderr(fmt::format("[feedback] API error HTTP {} body: {}", status, utils::mask_then_truncate(body, 500)));
  // A 413 with {"error":"Too large"} returns just "Too large"; a body that is no such object
  // returns the "HTTP 413 ..." form.
  auto reply = utils::parse_json_bounded(body);
  if (reply && reply->is_object() && reply->contains("error") && (*reply)["error"].is_string())
    return Err((*reply)["error"].get<std::string>());
  return Errf("HTTP {} {}", status, utils::mask_then_truncate(body, 200));
}

Result<FeedbackSubmitResult> submit_feedback_via_backend(SubmitFeedbackInput input,
                                                         std::optional<std::string> request_id) {
  // Runs outside the stoppable call, so bad input returns before run_stoppable_call is reached.
  PAPYREL_TRY(PreparedFeedback prepared, prepare_feedback(input));
  // The lambda borrows `prepared`, so it must have finished before this function returns.
  return kernel::run_stoppable_call(request_id, [&](const std::atomic<bool>* stop) -> Result<FeedbackSubmitResult> {
    try {
      return submit_feedback(prepared.url, prepared.payload, stop);
    } catch (const std::exception& e) {
      return Errf("feedback task: {}", e.what());
    }
  });
}

}  // namespace papyrel::feedback
