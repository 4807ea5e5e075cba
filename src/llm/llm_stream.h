// Streaming chat: the request goes out as a server-sent-event stream, and every piece of answer
// text, and every piece of the model's reasoning, is forwarded on the call's `onChunk` channel
// as it arrives. The command answers null on "[DONE]", when the stream ends after a choice has
// finished, or after an abort through the abort registry, which stops the call at every stage
// (also before the response head has come); once the abort command has answered, no further
// message is sent. A stream that breaks off (in the middle of an event, or before "[DONE]" and
// before any choice finished) fails the call: a cut answer is never passed off as a whole one.
// An error object the service sends in place of a choice ends the call with its message.
//
// The stream is read as the event-stream format has it: one leading byte-order mark is dropped,
// lines end at CR, LF or CRLF, a field's value follows its colon with or without one space, and
// the data lines of one event are joined with a line feed. An event is read as soon as its data
// holds a whole JSON value (or "[DONE]"), without waiting for the blank line that closes it, so
// a service that separates its events by single line ends streams as before; `event:`, `id:`,
// `retry:` and comments are ignored. A line of the stream, and the data of one event, are held to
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

// The errors of a stream that broke off.
inline constexpr std::string_view kStreamCutInEvent = "Stream read error: the stream closed in the middle of an event";
inline constexpr std::string_view kStreamCutBeforeDone =
    "Stream read error: the stream closed before [DONE] and before any choice finished";

enum class SseLineKind {
  kBlank,  // ends an event
  kData,   // a data field
  kOther,  // a comment or any other field
};
// One line without its line end: surrounding white space is stripped, then a line holding only
// a field name is that field with an empty value, and a value loses one space after the colon.
SseLineKind read_sse_line(std::string_view line, std::string& value);

struct SsePieces {
  std::optional<std::string> content;    // choices[0].delta.content when a string
  std::optional<std::string> reasoning;  // delta.reasoning_content when a string, else delta.reasoning
  bool finished = false;                 // a choice holds a finish_reason
  // An `error` object or text in place of any choice: the service's message, code appended.
  std::optional<std::string> error;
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

// Reads the event stream until its end, "[DONE]", an error event or the abort flag. Errors:
// "Stream read error: {}" (a line or an event longer than kMaxSseLineBytes and a stream that broke
// off among them), "Channel send failed: {}", and the message of an error event.
Status read_event_stream(const SseStreamIo& io, LlmAbortFlag& flag);

// The command.
Status llm_openai_chat_stream(std::string base_url, nlohmann::json body, std::shared_ptr<kernel::Channel> on_chunk,
                              std::optional<std::string> request_id, std::optional<std::string> client_locale,
                              std::optional<std::string> papyrel_feature);

}  // namespace papyrel::llm
