#include "llm/llm_stream.h"

#include <fmt/format.h>

#include "llm/shared.h"
#include "utils/app_log.h"
#include "utils/secret_mask.h"
#include "utils/json_strict.h"
#include "utils/text.h"

namespace papyrel::llm {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kLogBodyChars = 65536;

// Length of the UTF-8 sequence that `lead` starts, 0 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `tail` (a lead byte and fewer continuation bytes than it needs) can still become a
// valid character once the rest arrives.
bool is_unfinished_character(std::string_view tail) {
  const auto lead = static_cast<unsigned char>(tail[0]);
  const std::size_t need = sequence_length(lead);
  if (need <= tail.size()) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    const auto b = static_cast<unsigned char>(tail[i]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (i == 1) {
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) return false;
  }
  return true;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The data of the event being read: its data lines joined with a line feed, and a scan of their
// JSON structure (brackets open, inside a string) kept line by line, so that whether the data is
// a whole value is known without parsing it again at every line.
class EventData {
 public:
  bool empty() const { return !has_lines_; }
  std::size_t size() const { return data_.size(); }

  void add(std::string_view value) {
    if (has_lines_) scan("\n");
    has_lines_ = true;
    scan(value);
  }

  // Nothing a further line could add would make the data read otherwise: its brackets and strings
  // are closed (or it closed more brackets than it opened), and it holds more than white space.
  bool settled() const { return started_ && !in_string_ && depth_ <= 0; }

  std::string take() {
    std::string out = std::move(data_);
    *this = EventData{};
    return out;
  }

 private:
  void scan(std::string_view text) {
    data_.append(text);
    for (char c : text) {
      if (in_string_) {
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') in_string_ = false;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      started_ = true;
      if (depth_ < 0) continue;  // closed more than it opened: never a value
      if (c == '"') in_string_ = true;
      else if (c == '{' || c == '[') ++depth_;
      else if (c == '}' || c == ']') --depth_;
    }
  }

  std::string data_;
  bool has_lines_ = false;
  bool started_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  long depth_ = 0;
};

}  // namespace

std::string Utf8StreamDecoder::decode(std::string_view block) {
  std::string bytes = std::move(carry_);
  carry_.clear();
  bytes.append(block);
  // Keep back an unfinished character at the end: at most 3 bytes after a lead byte.
  std::size_t keep_from = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    if (is_unfinished_character(std::string_view(bytes).substr(bytes.size() - back))) keep_from = bytes.size() - back;
    break;
  }
  carry_ = bytes.substr(keep_from);
  bytes.resize(keep_from);
  if (utils::is_valid_utf8(bytes)) return bytes;
  return utils::to_valid_utf8(bytes);
}

std::string Utf8StreamDecoder::finish() {
  if (carry_.empty()) return {};
  carry_.clear();
  return "\xEF\xBF\xBD";
}

SseLineKind read_sse_line(std::string_view line, std::string& value) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return SseLineKind::kBlank;
  const std::string trimmed = utils::trim(line);
  const std::size_t colon = trimmed.find(':');
  if (std::string_view(trimmed).substr(0, colon) != "data") return SseLineKind::kOther;  // comments too
  std::string_view rest = colon == std::string::npos ? std::string_view() : std::string_view(trimmed).substr(colon + 1);
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  value = rest;
  return SseLineKind::kData;
}

std::optional<SsePieces> parse_sse_payload(std::string_view payload) {
  // Models cut text between the two halves of a character now and then: the event keeps its text.
  utils::BoundedJsonOptions options;
  options.replace_lone_surrogates = true;
  auto parsed = utils::parse_json_bounded(payload, options);
  if (!parsed) return std::nullopt;
  const nlohmann::json& j = *parsed;
  SsePieces pieces;
  if (!j.is_object()) return pieces;
  auto choices = j.find("choices");
  if (choices == j.end() || !choices->is_array() || choices->empty()) {
    // A service that fails in the middle of an answer (overload, a context too long) says so here.
    if (auto error = j.find("error"); error != j.end() && (error->is_object() || error->is_string()))
      pieces.error = service_error_text("", &j, payload);
    return pieces;
  }
  for (const auto& choice : *choices) {
    if (!choice.is_object()) continue;
    auto reason = choice.find("finish_reason");
    if (reason != choice.end() && reason->is_string() && !reason->get_ref<const std::string&>().empty())
      pieces.finished = true;
  }
  const auto& first = (*choices)[0];
  if (!first.is_object()) return pieces;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return pieces;
  if (auto c = delta->find("content"); c != delta->end() && c->is_string()) pieces.content = c->get<std::string>();
  if (auto r = delta->find("reasoning_content"); r != delta->end() && r->is_string()) {
    pieces.reasoning = r->get<std::string>();
  } else if (auto r2 = delta->find("reasoning"); r2 != delta->end() && r2->is_string()) {
    pieces.reasoning = r2->get<std::string>();
  }
  return pieces;
}

Status read_event_stream(const SseStreamIo& io, LlmAbortFlag& flag) {
  Utf8StreamDecoder decoder;
  // Nothing of the body has been decoded yet: a byte-order mark may still open it.
  bool at_start = true;
  // The start of the line being read, when an earlier block brought it.
  std::string pending;
  // The last line ended with a CR at the end of a block: a LF that opens the next one belongs to it.
  bool lf_may_follow = false;
  EventData event;
  bool first_event_seen = false;
  bool first_content_seen = false;
  bool done = false;             // "[DONE]" was read
  bool choice_finished = false;  // a choice came with its finish reason
  // Why the stream ended early: a channel that could take no more, an event too long, or the
  // service's own error.
  std::optional<std::string> failure;

  // Handles the data of one event; false when the stream is over ("[DONE]", abort, an error event,
  // or a channel that can take no more). Data that is not JSON is ignored.
  auto handle_event = [&](std::string_view data) -> bool {
    if (flag.is_set()) return false;
    const std::string payload = utils::trim(data);
    if (payload == "[DONE]") {
      done = true;
      return false;
    }
    auto pieces = parse_sse_payload(payload);
    if (!pieces) return true;
    if (pieces->error) {
      failure = std::move(*pieces->error);
      return false;
    }
    if (pieces->finished) choice_finished = true;
    if (!first_event_seen) {
      first_event_seen = true;
      if (io.on_first_event) io.on_first_event(*pieces);
    }
    const bool has_reasoning = pieces->reasoning && !pieces->reasoning->empty();
    const bool has_content = pieces->content && !pieces->content->empty();
    if (!has_reasoning && !has_content) return true;
    if (has_content && !first_content_seen) {
      first_content_seen = true;
      if (io.on_first_content) io.on_first_content(*pieces->content);
    }
    // Delivery and abort exclude each other: a piece is either out before the abort answers, or
    // never sent.
    std::lock_guard delivery(flag.delivery);
    if (flag.is_set()) return false;
    for (bool reasoning : {true, false}) {
      if (reasoning ? !has_reasoning : !has_content) continue;
      auto sent = io.deliver(reasoning ? std::string(kReasoningMarker) + *pieces->reasoning : *pieces->content);
      if (!sent) {
        failure = fmt::format("Channel send failed: {}", sent.error());
        return false;
      }
    }
    return true;
  };
  // Adds a data line's value to the event; false when the event grows past its limit.
  auto add_data = [&](std::string_view value) -> bool {
    if (event.size() + value.size() + 1 > kMaxSseLineBytes) {
      failure = fmt::format("Stream read error: an event exceeds the {} limit", utils::http::size_text(kMaxSseLineBytes));
      return false;
    }
    event.add(value);
    return true;
  };
  // Handles one complete line; false when the stream is over.
  auto handle_line = [&](std::string_view line) -> bool {
    if (flag.is_set()) return false;
    std::string value;
    switch (read_sse_line(line, value)) {
      case SseLineKind::kOther:
        return true;
      case SseLineKind::kBlank:
        // The event ends; data that never became a whole value is read as it stands.
        return event.empty() || handle_event(event.take());
      case SseLineKind::kData:
        if (!add_data(value)) return false;
        return !event.settled() || handle_event(event.take());
    }
    return true;
  };
  auto line_too_long = [] {
    return Errf("Stream read error: an event line exceeds the {} limit", utils::http::size_text(kMaxSseLineBytes));
  };
  auto ended = [&]() -> Status {
    if (failure) return Err(*failure);
    return Ok();
  };
  // The body ended. A last line that no line end closed counts only when it completes its event's
  // data ("[DONE]" or a payload that parses); a stream that stops without "[DONE]" ended well only
  // when a choice finished.
  auto body_ended = [&]() -> Status {
    pending += decoder.finish();
    if (!utils::is_blank(pending)) {
      std::string value;
      if (read_sse_line(pending, value) != SseLineKind::kData) return Err(std::string(kStreamCutInEvent));
      if (!add_data(value)) return ended();
      if (!event.settled()) return Err(std::string(kStreamCutInEvent));
      const std::string data = event.take();
      const std::string payload = utils::trim(data);
      if (payload != "[DONE]" && !parse_sse_payload(payload)) return Err(std::string(kStreamCutInEvent));
      // An abort, an error event or a channel that can take no more ends it here.
      if (!handle_event(data) && !done) return ended();
    } else if (!event.empty()) {
      return Err(std::string(kStreamCutInEvent));
    }
    if (!done && !choice_finished) return Err(std::string(kStreamCutBeforeDone));
    return ended();
  };

  for (;;) {
    auto block = io.next_block();
    if (flag.is_set()) return Ok();
    if (!block) {
      // Not the call's own abort: the host ended every outward request, and the answer is cut.
      if (block.error().kind == utils::http::HttpError::Kind::kAborted)
        return Err(ErrorCode::cancelled, std::string(kRequestAborted));
      return Errf("Stream read error: {}", format_error_chain(read_failure_chain(block.error())));
    }
    if (!*block) return body_ended();
    std::string text = decoder.decode(**block);
    if (at_start && !text.empty()) {
      at_start = false;
      if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
    }
    // One pass over the new text: a line ends at a CR, a LF, or a CR and a LF together.
    std::size_t pos = 0;
    if (lf_may_follow && !text.empty()) {
      if (text[0] == '\n') pos = 1;
      lf_may_follow = false;
    }
    for (;;) {
      if (flag.is_set()) return Ok();
      const std::size_t end = text.find_first_of("\r\n", pos);
      const std::size_t stop = end == std::string::npos ? text.size() : end;
      if (pending.size() + (stop - pos) > kMaxSseLineBytes) return line_too_long();
      if (end == std::string::npos) {
        pending.append(text, pos, std::string::npos);
        break;
      }
      std::string_view line = std::string_view(text).substr(pos, end - pos);
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      if (!handle_line(line)) return ended();
      pending.clear();
      pos = end + 1;
      if (text[end] == '\r') {
        if (pos == text.size()) lf_may_follow = true;
        else if (text[pos] == '\n') ++pos;
      }
    }
  }
}

Status llm_openai_chat_stream(std::string base_url, nlohmann::json body, std::shared_ptr<kernel::Channel> on_chunk,
                              std::optional<std::string> request_id, std::optional<std::string> client_locale,
                              std::optional<std::string> papyrel_feature) {
  if (body.is_object()) body["stream"] = true;
  PAPYREL_TRY(ChatCallSetup call, prepare_chat_call(base_url, body, request_id, papyrel_feature));
  const auto& [registration, url, body_text, pooled, client, model, thinking] = call;

  const auto start = Clock::now();
  utils::append_app_log(fmt::format(
      "[llm-http] SSE start url={} model={} thinking={} pooled={} body_bytes={} locale={} feature={}", url, model,
      thinking, pooled, body_text.size(), debug_option(client_locale), debug_option(papyrel_feature)));
  LlmAbortFlag& flag = *registration.flag;
  // An event stream has no size of its own (its lines are held to theirs); an error body has.
  auto sent = send_llm_request(*client, url, base_url, body_text, true, client_locale, papyrel_feature,
                               {{}, http::kErrorBodyLimit}, &flag.aborted);
  if (!sent && sent.error().code == ErrorCode::cancelled && flag.is_set()) return Ok();  // aborted before the head
  PAPYREL_TRY(auto transfer, std::move(sent));
  const http::Headers& headers = transfer->headers();
  const auto status = static_cast<std::uint16_t>(transfer->status());
  utils::append_app_log(fmt::format(
      "[llm-http] SSE headers elapsed_ms={} status={} transfer_encoding={} content_encoding={} content_length={} "
      "cache_control={} server={}",
      elapsed_ms(start), status, header_for_log(headers, "transfer-encoding"), header_for_log(headers, "content-encoding"),
      header_for_log(headers, "content-length"), header_for_log(headers, "cache-control"),
      header_for_log(headers, "server")));

  if (status < 200 || status > 299) {
    auto read = transfer->read_to_end(&flag.aborted);
    if (flag.is_set()) return Ok();
    if (!read && read.error().kind == http::HttpError::Kind::kTooLarge)
      return Errf("HTTP {}: {}", status, read.error().text());
    const std::string error_body = read ? utils::to_valid_utf8(*read) : std::string();
    utils::append_app_log(fmt::format("[llm-http] SSE http_error url={} model={} status={} elapsed_ms={} body={}", url,
                                      model, status, elapsed_ms(start), truncate_for_log(error_body, kLogBodyChars)));
    return Err(map_llm_http_error(status, error_body));
  }

  SseStreamIo io;
  io.next_block = [&] { return transfer->next_block(&flag.aborted); };
  io.deliver = [&](const std::string& message) { return on_chunk->send(kernel::ordered_json(message)); };
  // Named captures: clang before 16 cannot capture structured bindings.
  io.on_first_event = [&, &call_model = model](const SsePieces& p) {
    utils::append_app_log(fmt::format("[llm-http] SSE first_event elapsed_ms={} has_content={} has_reasoning={} model={}",
                                      elapsed_ms(start), p.content && !p.content->empty(),
                                      p.reasoning && !p.reasoning->empty(), call_model));
  };
  io.on_first_content = [&, &call_model = model](const std::string& content) {
    utils::append_app_log(fmt::format("[llm-http] SSE first_content elapsed_ms={} chars={} model={}", elapsed_ms(start),
                                      content.size(), call_model));
  };
  return read_event_stream(io, flag);
}

}  // namespace papyrel::llm
