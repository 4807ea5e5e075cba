// The language-model client: every call the core makes to an OpenAI-compatible endpoint goes
// through here. The request body is composed by the caller and passed through unchanged; a
// successful answer is returned as unparsed text.
//
// Two kinds of client: one shared by the whole process for the feature "autocomplete" (pooled,
// short time-outs, built once on first use), and one built per call for everything else (no
// idle connection, HTTP/1.1 only, long time-outs). The maker's hosted endpoint, recognised by
// "/api/llm/" in the base URL, gets locale and feature headers. A send that fails on the way out
// with a transient network error is tried once more after 900 ms; an HTTP error status is never
// retried and becomes an error text, with the "PAPYREL_QUOTA_EXCEEDED: " prefix for quota-like
// answers. A send is tried again only when no byte of the request reached the connection (it
// failed while connecting or in the TLS handshake): a request the server may have received, and
// may bill, is never sent twice.
//
// A call that registered an abort flag stops at every stage once the flag is set (connecting,
// sending, waiting for the response head, the retry pause, reading the body) and answers within a
// moment; every reply is read within the limit of its kind.
//
// Diagnostics go to the application log under "[llm-http]".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/abort_registry.h"
#include "utils/http_client.h"
#include "utils/result.h"
#include "utils/clock.h"

namespace papyrel::llm {

using json = nlohmann::json;
namespace http = utils::http;

// ---- argument records ------------------------------------------------------------------------

struct LlmOpenaiChatArgs {
  std::string base_url;  // "baseUrl"
  json body;
  std::optional<std::string> request_id;       // "requestId"
  std::optional<std::string> client_locale;    // "clientLocale"
  std::optional<std::string> papyrel_feature;  // "papyrelFeature", also "papyrel_feature"
};
Status decode_value(const json& j, LlmOpenaiChatArgs& out);
inline const char* json_type_name(const LlmOpenaiChatArgs*) { return "struct LlmOpenaiChatArgs"; }

struct LlmOpenaiEmbeddingsArgs {
  std::string base_url;
  json body;
  std::optional<std::string> client_locale;
};
Status decode_value(const json& j, LlmOpenaiEmbeddingsArgs& out);
inline const char* json_type_name(const LlmOpenaiEmbeddingsArgs*) { return "struct LlmOpenaiEmbeddingsArgs"; }

// `body` (the second element when the record comes as an array) is passed through as it came.
inline bool json_value_member(const LlmOpenaiChatArgs*, std::string_view name) { return name == "body" || name == "1"; }
inline bool json_value_member(const LlmOpenaiEmbeddingsArgs*, std::string_view name) {
  return name == "body" || name == "1";
}

// ---- reply limits ----------------------------------------------------------------------------

inline constexpr http::BodyLimit kChatAnswerLimit{std::uint64_t{16} << 20, "a chat answer"};
inline constexpr http::BodyLimit kEmbeddingsReplyLimit{std::uint64_t{256} << 20, "an embeddings reply"};
// The longest line of an event stream (one event's data, usually a few hundred bytes).
inline constexpr std::size_t kMaxSseLineBytes = std::size_t{4} << 20;
// The error text of an aborted call (ErrorCode::cancelled).
inline constexpr std::string_view kRequestAborted = "LLM_REQUEST_ABORTED";

// ---- URLs, clients, requests -----------------------------------------------------------------

// Trailing "/" removed; the hosted chat paths are complete, anything else gets "/chat/completions".
std::string chat_completions_url(std::string_view base_url);

// The process's client for "autocomplete" calls, or the kept build error.
Result<http::ClientPtr> shared_http_client();
// A new client for one call.
Result<http::ClientPtr> build_llm_stream_client();

// Whether the call uses the shared client: the feature is exactly "autocomplete", untrimmed.
bool is_pooled_feature(const std::optional<std::string>& feature);

Result<http::Request> build_llm_request(std::string_view method, std::string_view url, std::string_view base_url,
                                        const std::optional<std::string>& locale,
                                        const std::optional<std::string>& feature, bool streaming);
void apply_locale_headers(http::Request& request, const std::optional<std::string>& locale,
                          std::string_view base_url);
void apply_feature_header(http::Request& request, const std::optional<std::string>& feature);

// ---- sending ---------------------------------------------------------------------------------

// A failure with its causes, outermost first.
struct ErrorChain {
  std::string message;
  std::vector<std::string> causes;
};
// The chain of a failed send ("error sending request for url (...)", the transport's text, its
// cause) or of a body that broke off.
ErrorChain send_failure_chain(const http::HttpError& error, std::string_view url);
ErrorChain read_failure_chain(const http::HttpError& error);
// The message and its causes joined with " | "; after the eleventh cause "...(truncated)".
std::string format_error_chain(const ErrorChain& chain);
// A send is tried again after a failure to reach the server (refused or timed-out connect, a TLS
// handshake cut short) before any byte of the request was written; never after a request that
// may have arrived (a time-out while the head is awaited, a connection closed after the request
// went out), nor one that could not be formed or was stopped.
bool is_transient_send_error(const http::HttpError& error);
// The same judgement read from a failure's text: true when it names a network failure ("error
// sending request", "connection reset", "timed out", ...).
bool is_transient_send_error(std::string_view error_text);

// The pause before the second attempt (900 ms; tests set another).
std::chrono::milliseconds retry_pause();
void set_retry_pause_for_tests(std::chrono::milliseconds pause);

// POSTs `body` and waits for the response head (any status); the body is left unread, to be read
// within `limits`. Once `abort` is set (at any point, the pause before a retry included) it fails
// with kRequestAborted (ErrorCode::cancelled).
Result<std::unique_ptr<http::Transfer>> send_llm_request(const http::Client& client, std::string_view url,
                                                         std::string_view base_url, const std::string& body,
                                                         bool streaming, const std::optional<std::string>& locale,
                                                         const std::optional<std::string>& feature,
                                                         const http::ReplyLimits& limits,
                                                         const std::atomic<bool>* abort = nullptr);

// What a chat call, whole or streamed, settles before it sends, in this order: its abort
// registration (kept until the call ends), the URL, the serialised body, the client, and the
// model and thinking fields its log lines show.
struct ChatCallSetup {
  LlmAbortRegistration registration;
  std::string url;
  std::string body_text;
  bool pooled = false;
  http::ClientPtr client;
  std::string model;
  std::string thinking;
};
Result<ChatCallSetup> prepare_chat_call(std::string_view base_url, const json& body,
                                        const std::optional<std::string>& request_id,
                                        const std::optional<std::string>& feature);

// The whole non-streamed chat call: the body text for a 2xx status, else the mapped error text.
Result<std::string> llm_http_post(std::string_view base_url, const json& body,
                                  const std::optional<std::string>& request_id,
                                  const std::optional<std::string>& locale,
                                  const std::optional<std::string>& feature);

// ---- errors and diagnostics ------------------------------------------------------------------

// "HTTP {status}: {detail}", the service's code appended as " [code]", the quota prefix for
// quota-like answers other than 429.
std::string map_llm_http_error(std::uint16_t status, std::string_view body);
// `prefix` and the service's message in an error reply: `error` when a string, else
// `error.message`, else `message`, else the first 800 characters of `body` (the reply's text, of
// which `parsed` is the JSON value when it is one); then its `code` (or `error.code`) as " [code]"
// unless the text holds it already.
std::string service_error_text(std::string_view prefix, const json* parsed, std::string_view body);

// The first `max_chars` characters, a " … [truncated total_chars=N]" marker when cut, and CR/LF
// written as \r and \n so that the result is one line.
std::string truncate_for_log(std::string_view text, std::size_t max_chars);

// Serialises a request body compactly: "Serialize request body: {}" when it cannot be.
Result<std::string> serialize_request_body(const json& body);

// The body's `model` when it is a string, else ""; `thinking.type` when a string, else "(none)".
std::string body_model(const json& body);
std::string body_thinking(const json& body);

// None, or Some("value") with the value quoted and escaped, as the log lines show options.
std::string debug_option(const std::optional<std::string>& value);
// A header's first value when it is printable ASCII or tabs, else "-".
std::string header_for_log(const http::Headers& headers, std::string_view name);

using utils::elapsed_ms;

// Validates UTF-8: empty on success, else the decoder's message.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace papyrel::llm
