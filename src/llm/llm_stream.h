// Streaming chat: the request goes out as a server-sent-event stream, and every piece of answer
// text, and every piece of the model's reasoning, is forwarded on the call's `onChunk` channel
// as it arrives. The command answers null on "[DONE]", when the stream ends after a choice has
// finished, or after an abort through the abort registry, which stops the call at every stage
// (also before the response head has come); once the abort command has answered, no further
// message is sent. A stream that breaks off (in the middle of an event, or before "[DONE]" and
// before any choice finished) fails the call: a cut answer is never passed off as a whole one.
// Lines end at CR, LF or CRLF, as the event-stream format has it. A line of the stream is held to
// kMaxSseLineBytes, an error body to the error-body limit.
//
// A reasoning piece travels as one string: U+001E, "PAPYREL_REASONING", U+001E, then the text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kernel/app_handle.h"
#include "llm/abort_registry.h"
#include "utils/http_client.h"
#include "utils/result.h"

namespace papyrel::llm {

inline constexpr std::string_view kReasoningMarker = "\x1EPAPYREL_REASONING\x1E";

// Decodes a body that arrives in blocks as one continuous UTF-8 text: a character split between
// two blocks is joined, and each invalid sequence becomes U+FFFD.
class Utf8StreamDecoder {
 public:
  std::string decode(std::string_view block);
  // Bytes left over at the end of the body (an unfinished character) as U+FFFD.
  std::string finish();

 private:
  std::string carry_;
};

enum class SseLineKind { kIgnored, kDone, kPayload };

// The errors of a stream that broke off.
inline constexpr std::string_view kStreamCutInEvent = "Stream read error: the stream closed in the middle of an event";
inline constexpr std::string_view kStreamCutBeforeDone =
    "Stream read error: the stream closed before [DONE] and before any choice finished";

// One event line without its line end: trailing CRs and surrounding white space are stripped;
// a line starting "data: " yields its payload, "[DONE]" ends the stream, anything else is ignored.
SseLineKind read_sse_line(std::string_view line, std::string& payload);

struct SsePieces {
  std::optional<std::string> content;    // choices[0].delta.content when a string
  std::optional<std::string> reasoning;  // delta.reasoning_content when a string, else delta.reasoning
  bool finished = false;                 // a choice holds a finish_reason
};
// Nullopt when the payload is not JSON. A lone surrogate escape ("\ud800") is read as U+FFFD.
std::optional<SsePieces> parse_sse_payload(std::string_view payload);

// Where the stream reader gets its blocks and sends its pieces.
struct SseStreamIo {
  // The next block of the body, nullopt at its end.
  std::function<utils::http::HttpResult<std::optional<std::string>>()> next_block;
  // Hands one channel message (a JSON string) to the user interface; an error when the channel
  // cannot take it (the interface is gone).
  std::function<Status(const std::string& message)> deliver;
  // Called once, for the first payload that parsed and for the first non-empty answer piece.
  std::function<void(const SsePieces&)> on_first_event;
  std::function<void(const std::string&)> on_first_content;
};

// Reads the event stream until its end, "[DONE]" or the abort flag. Errors: "Stream read error: {}"
// (a line longer than kMaxSseLineBytes and a stream that broke off among them) and "Channel send
// failed: {}".
Status read_event_stream(const SseStreamIo& io, LlmAbortFlag& flag);

// The command.
Status llm_openai_chat_stream(std::string base_url, nlohmann::json body, std::shared_ptr<kernel::Channel> on_chunk,
                              std::optional<std::string> request_id, std::optional<std::string> client_locale,
                              std::optional<std::string> papyrel_feature);

}  // namespace papyrel::llm
