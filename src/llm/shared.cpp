/*
 * Carries a language-model call from its decoded arguments to a reply text or an error message.
 * prepare_chat_call registers the abort flag, derives the URL, serializes the body and picks a
 * client; send_llm_request sends it with at most one retry; llm_http_post reads the whole reply,
 * checks it, counts it and maps a failure status to a message. The streamed chat and embeddings
 * calls reuse these parts but read their bodies themselves. Calls share the pooled client and the
 * retry pause. The base URL has to be registered for masking before anything about the call is
 * logged.
 */
#include "llm/shared.h"

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "llm/llm_call_stats.h"
#include "llm/abort_registry.h"
#include "utils/app_log.h"
#include "utils/secret_mask.h"
#include "utils/json_decode.h"
#include "utils/json_strict.h"
#include "utils/substring.h"
#include "utils/text.h"

namespace papyrel::llm {

using Clock = std::chrono::steady_clock;

namespace {

// A base URL ending in one of these is already a full endpoint, so chat_completions_url appends
// nothing to it.
constexpr std::array<std::string_view, 4> kHostedChatPaths = {"/api/llm/kimi", "/api/llm/deepseek", "/api/llm/openai",
                                                              "/api/llm/autocomplete"};

// Matched exactly, case included: a new feature sends no X-Papyrel-Feature header until its
// spelling is listed here.
constexpr std::array<std::string_view, 12> kKnownFeatures = {
    "polishing",         "autocomplete",        "askWithContext",      "continue_writing",
    "ask_with_context",  "keywordsSearching",   "keywords_searching",  "paragraph_polishing",
    "realtime_completion", "evidenceVerification", "evidence_verification", "evidence-verification"};

// Kept in lower case, because the text they are searched in is lowered first.
constexpr std::array<std::string_view, 10> kTransientPhrases = {
    "error sending request", "connection reset", "broken pipe",     "connection refused", "timed out",
    "operation timed out",   "unexpected eof",   "connection closed", "stream closed",    "tls handshake eof"};

constexpr std::size_t kErrorChainMaxCauses = 11;
constexpr std::size_t kErrorDetailChars = 800;
constexpr std::size_t kLogBodyChars = 65536;

// Milliseconds between the two send attempts. It is atomic because calls on several threads may
// read it while it is being set.
std::atomic<long long> g_retry_pause_ms{900};

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

using utils::contains;

// Optional string members of the argument records: absent or null is none.
Status optional_string(const json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return Ok();
  }
  std::string s;
  PAPYREL_CHECK(utils::decode_value(value, s));
  out = std::move(s);
  return Ok();
}

// Reads a record given as an object (keys by name) or an array (elements in table order).
// `fields` lists the keys in table order (the first `positional` of them also form the array);
// the first two are required.
template <class Assign>
Status read_llm_record(const json& j, const char* record, std::initializer_list<const char*> fields,
                       std::size_t positional, Assign assign) {
  // In array form the position decides the key. For chat arguments `positional` is 5, so the sixth
  // table entry, the alternative spelling "papyrel_feature", can only be given by name.
  if (j.is_array()) {
    if (j.size() < 2) return Errf("invalid length {}, expected {} with {} elements", j.size(), record, positional);
    if (j.size() > positional) return Errf("invalid length {}, expected fewer elements in array", j.size());
    std::size_t i = 0;
    for (const char* key : fields) {
      if (i >= j.size()) break;
      PAPYREL_CHECK(assign(key, j[i]));
      ++i;
    }
    return Ok();
  }
  if (!j.is_object()) return utils::invalid_type(j, record);
  // Walks the table and not the object, so unknown keys are ignored and errors come in table
  // order.
  for (const char* key : fields) {
    auto it = j.find(key);
    if (it != j.end()) PAPYREL_CHECK(assign(key, *it));
  }
  // Checked after the assignments: a present field of the wrong type is reported before a missing
  // one.
  for (const char* key : {fields.begin()[0], fields.begin()[1]})
    if (!j.contains(key)) return Errf("missing field `{}`", key);
  return Ok();
}

}  // namespace

Status decode_value(const json& j, LlmOpenaiChatArgs& out) {
  // Both spellings fill the same member, so with both present the later one in the table would
  // silently win.
  if (j.is_object() && j.contains("papyrelFeature") && j.contains("papyrel_feature"))
    return Err("duplicate field `papyrelFeature`");
  return read_llm_record(j, "struct LlmOpenaiChatArgs",
                         {"baseUrl", "body", "requestId", "clientLocale", "papyrelFeature", "papyrel_feature"}, 5,
                         [&](std::string_view key, const json& v) -> Status {
                           if (key == "baseUrl") return utils::decode_value(v, out.base_url);
                           if (key == "body") {
                             out.body = v;
                             return Ok();
                           }
                           if (key == "requestId") return optional_string(v, out.request_id);
                           if (key == "clientLocale") return optional_string(v, out.client_locale);
                           // Reached for both spellings of the feature key, the only keys left at
                           // this point.
                           return optional_string(v, out.papyrel_feature);
                         });
}

Status decode_value(const json& j, LlmOpenaiEmbeddingsArgs& out) {
  return read_llm_record(j, "struct LlmOpenaiEmbeddingsArgs", {"baseUrl", "body", "clientLocale"}, 3,
                         [&](std::string_view key, const json& v) -> Status {
                           if (key == "baseUrl") return utils::decode_value(v, out.base_url);
                           if (key == "body") {
                             out.body = v;
                             return Ok();
                           }
                           return optional_string(v, out.client_locale);
                         });
}

// Trailing slashes go first, so that the suffix test works: "host/api/llm/kimi/" becomes
// "host/api/llm/kimi", while "host/v1/" becomes "host/v1/chat/completions".
std::string chat_completions_url(std::string_view base_url) {
  std::string_view base = strip_trailing_slashes(base_url);
  for (auto path : kHostedChatPaths)
    if (base.ends_with(path)) return std::string(base);
  return std::string(base) + "/chat/completions";
}

Result<http::ClientPtr> shared_http_client() {
  // The client is built by the first caller, and concurrent callers wait for it. The result is
  // kept for the life of the process, a failure included, so a failed build is not tried again. It
  // is never deleted, which also keeps it usable by threads still running while the process exits.
  static std::once_flag once;
  static Result<http::ClientPtr>* built = nullptr;
  std::call_once(once, [] {
    http::ClientOptions o;
    o.total_timeout = std::chrono::seconds(20);
    o.connect_timeout = std::chrono::seconds(10);
    // curl bounds the connections its pool keeps, not per host; with one endpoint per process
    // (the usual case) that is the per-host limit.
    o.max_idle_connections = 2;
    o.idle_timeout = std::chrono::seconds(90);
    o.tcp_keepalive = std::chrono::seconds(30);
    built = new Result<http::ClientPtr>(http::make_client(std::move(o)));
  });
  return *built;
}

// Makes a new client at each call. It keeps no idle connections, and its 600 second total gives
// long answers far more time than the 20 seconds of the shared client.
Result<http::ClientPtr> build_llm_stream_client() {
  http::ClientOptions o;
  o.total_timeout = std::chrono::seconds(600);
  o.connect_timeout = std::chrono::seconds(45);
  o.max_idle_connections = 0;
  o.tcp_keepalive = std::chrono::seconds(30);
  o.http1_only = true;
  return http::make_client(std::move(o));
}

// Compares the raw value without trimming, so the name must match exactly to get the shared client
// and its short timeout.
bool is_pooled_feature(const std::optional<std::string>& feature) { return feature && *feature == "autocomplete"; }

void apply_locale_headers(http::Request& request, const std::optional<std::string>& locale, std::string_view base_url) {
  std::string value;
  // This endpoint gets "en" whatever locale the caller passed. For other bases a missing or blank
  // locale adds no header at all.
  if (strip_trailing_slashes(base_url).ends_with("/api/llm/kimi")) {
    value = "en";
  } else if (locale && !utils::trim(*locale).empty()) {
    value = utils::trim(*locale);
  } else {
    return;
  }
  for (const char* name : {"X-Papyrel-Locale", "X-App-Locale", "X-Client-Locale"})
    request.headers.push_back({name, value});
}

void apply_feature_header(http::Request& request, const std::optional<std::string>& feature) {
  if (!feature) return;
  std::string name = utils::trim(*feature);
  for (auto known : kKnownFeatures) {
    if (name == known) {
      request.headers.push_back({"X-Papyrel-Feature", name});
      return;
    }
  }
}

Result<http::Request> build_llm_request(std::string_view method, std::string_view url, std::string_view base_url,
                                        const std::optional<std::string>& locale,
                                        const std::optional<std::string>& feature, bool streaming) {
  std::string verb = utils::trim(method);
  // Only ASCII letters are raised, independent of the system locale: " post " ends up as "POST".
  for (auto& c : verb)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  http::Request request;
  request.url = std::string(url);
  if (verb == "GET" || verb == "DELETE") {
    request.method = verb;
  } else if (verb == "POST") {
    request.method = verb;
    request.headers.push_back({"Content-Type", "application/json"});
    if (streaming) {
      request.headers.push_back({"Accept", "text/event-stream"});
      // Asks for an uncompressed body, so events can be read as they arrive without a decoding
      // step.
      request.headers.push_back({"Accept-Encoding", "identity"});
    }
  } else {
    return Errf("Unsupported HTTP method for Papyrel LLM: {}", method);
  }
  // The base URL decides, not the final URL: an endpoint without this path segment receives
  // neither the locale nor the feature headers.
  if (contains(base_url, "/api/llm/")) {
    apply_locale_headers(request, locale, base_url);
    apply_feature_header(request, feature);
  }
  return request;
}

ErrorChain send_failure_chain(const http::HttpError& error, std::string_view url) {
  ErrorChain chain;
  // A request that could not be built never went to an address, so its message names no URL.
  if (error.kind == http::HttpError::Kind::kBuild) {
    chain.message = "builder error";
  } else {
    chain.message = fmt::format("error sending request for url ({})", url);
  }
  chain.causes.push_back(error.text());
  if (!error.cause.empty()) chain.causes.push_back(error.cause);
  return chain;
}

ErrorChain read_failure_chain(const http::HttpError& error) {
  ErrorChain chain;
  chain.message = "error reading response body";
  chain.causes.push_back(error.text());
  if (!error.cause.empty()) chain.causes.push_back(error.cause);
  return chain;
}

// Joins the message and its causes on one line: message "A" with causes "b" and "c" gives "A | b |
// c". At most kErrorChainMaxCauses causes are written.
std::string format_error_chain(const ErrorChain& chain) {
  std::string out = chain.message;
  std::size_t appended = 0;
  for (const auto& cause : chain.causes) {
    out += " | ";
    out += cause;
    if (++appended == kErrorChainMaxCauses) {
      out += " | ...(truncated)";
      break;
    }
  }
  return out;
}

// A retry is allowed only while the request had not gone out. Once it has, the service may already
// be working on it, and sending it again could run the same call twice.
bool is_transient_send_error(const http::HttpError& error) {
  return error.kind == http::HttpError::Kind::kSend && !error.request_sent;
}

bool is_transient_send_error(std::string_view error_text) {
  const std::string lower = utils::to_lower(error_text);
  for (auto phrase : kTransientPhrases)
    if (contains(lower, phrase)) return true;
  return false;
}

std::chrono::milliseconds retry_pause() { return std::chrono::milliseconds(g_retry_pause_ms.load()); }
void set_retry_pause_for_tests(std::chrono::milliseconds pause) { g_retry_pause_ms = pause.count(); }

namespace {

// A null flag means the caller offers no way to abort, and reads as not set.
bool is_set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(std::memory_order_acquire); }

// Sleeps `pause`, or less when the flag is set or the host stops every transfer.
void pause_unless_stopped(std::chrono::milliseconds pause, const std::atomic<bool>* abort) {
  // Sleeping in slices bounds how late a stop is noticed: the default 900 ms pause is cut into
  // about 36 slices, and an abort ends it after roughly one of them. The last slice is shortened
  // to what remains.
  constexpr auto kSlice = std::chrono::milliseconds(25);
  const auto until = Clock::now() + pause;
  while (!is_set(abort) && !http::all_transfers_stopped()) {
    const auto now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, until - now));
  }
}

}  // namespace

Result<std::unique_ptr<http::Transfer>> send_llm_request(const http::Client& client, std::string_view url,
                                                         std::string_view base_url, const std::string& body,
                                                         bool streaming, const std::optional<std::string>& locale,
                                                         const std::optional<std::string>& feature,
                                                         const http::ReplyLimits& limits,
                                                         const std::atomic<bool>* abort) {
  // Embeddings calls do not pass through prepare_chat_call, so this is where their URLs get
  // registered, before the first error text or log line that could contain them.
  utils::remember_url_secrets(base_url);
  utils::remember_url_secrets(url);
  const bool autocomplete = is_pooled_feature(feature);
  const auto start = Clock::now();
  std::string last_error;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Each attempt gets a newly built request. An unsupported method or other build error leaves
    // the function at once and is not retried.
    PAPYREL_TRY(http::Request request, build_llm_request("POST", url, base_url, locale, feature, streaming));
    request.body = body;
    request.limits = limits;
    const auto send_instant = Clock::now();
    auto transfer = http::send(client, request, abort);
    // Looked at before the transfer itself, so a stop wins even over a reply head that has just
    // arrived. The cancelled code matters: the streamed call ends quietly when it sees that code
    // together with its own flag.
    if (is_set(abort) || http::all_transfers_stopped()) return Err(ErrorCode::cancelled, std::string(kRequestAborted));
    if (!transfer) {
      last_error = "Network error: " + format_error_chain(send_failure_chain(transfer.error(), url));
      // The second failure is final, and so is a first one that is not transient. Only the error
      // of the latest attempt reaches the caller.
      if (attempt == 2 || !is_transient_send_error(transfer.error())) return Err(last_error);
      utils::append_app_log(
          fmt::format("[llm-http] send_attempt_{} {} failed (will retry once): {}", attempt, "POST", last_error));
      pause_unless_stopped(retry_pause(), abort);
      // The pause ends early on a stop without saying so, hence the second check; without it one
      // more request would be sent after an abort.
      if (is_set(abort) || http::all_transfers_stopped()) return Err(ErrorCode::cancelled, std::string(kRequestAborted));
      continue;
    }
    if (autocomplete)
      utils::append_app_log(fmt::format("[llm-http] autocomplete first_headers attempt={} status={} send_ms={} elapsed_ms={}",
                                        attempt, (*transfer)->status(), elapsed_ms(send_instant), elapsed_ms(start)));
    // Having a transfer only means that a response head came. An HTTP error status is also
    // returned here, never retried, and left for the caller to judge.
    return std::move(*transfer);
  }
  return Err(last_error);
}

Result<std::string> serialize_request_body(const json& body) {
  try {
    // dump() throws when a string in the body is not valid UTF-8; the exception is turned into an
    // error result here and does not reach the command.
    return body.dump();
  } catch (const json::exception& e) {
    return Errf("Serialize request body: {}", e.what());
  }
}

std::string body_model(const json& body) {
  if (body.is_object())
    if (auto it = body.find("model"); it != body.end() && it->is_string()) return it->get<std::string>();
  return "";
}

// Used for the log only. {"thinking":{"type":"enabled"}} gives "enabled"; a missing member or
// another shape gives "(none)".
std::string body_thinking(const json& body) {
  if (body.is_object()) {
    if (auto it = body.find("thinking"); it != body.end() && it->is_object()) {
      if (auto type = it->find("type"); type != it->end() && type->is_string()) return type->get<std::string>();
    }
  }
  return "(none)";
}

std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + utils::debug_quote(*value) + ")" : "None";
}

// A header that is absent and one with a byte outside printable ASCII and tab both read "-", so a
// header value cannot break up a log line.
std::string header_for_log(const http::Headers& headers, std::string_view name) {
  auto value = headers.first(name);
  if (!value) return "-";
  for (char c : *value) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return "-";
  }
  return std::string(*value);
}

// Returns nothing for valid text, so a value means failure.
std::optional<std::string> utf8_error(std::string_view bytes) {
  if (utils::is_valid_utf8(bytes)) return std::nullopt;
  // Find where the first bad sequence starts, for the message.
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // The high bits of the lead byte give the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A
    // continuation byte such as 0x82 cannot lead and gives 0.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || !utils::is_valid_utf8(bytes.substr(i, len))) {
      // A sequence that would run past the end counts as incomplete: for "ab" followed by E2 82, i
      // is 2 and len is 3, which passes the size of 4, so index 2 is reported. substr shortens
      // itself at the end, so the check above reads nothing beyond it.
      if (len != 0 && i + len > bytes.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    i += len;
  }
  return fmt::format("invalid utf-8 sequence from index {}", i);
}

// Takes the first text it finds: a string `error`, then `error.message`, then a top-level
// `message`, and otherwise the body. With the prefix "HTTP 503: ",
// {"error":{"message":"Busy","code":"E7"}} gives "HTTP 503: Busy [E7]". `parsed` may be null when
// the body is not JSON.
std::string service_error_text(std::string_view prefix, const json* parsed, std::string_view body) {
  auto string_member = [](const json& obj, const char* key) -> std::optional<std::string> {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  std::optional<std::string> detail;
  if (parsed) {
    detail = string_member(*parsed, "error");
    if (!detail && parsed->is_object() && parsed->contains("error")) detail = string_member((*parsed)["error"], "message");
    if (!detail) detail = string_member(*parsed, "message");
  }
  // Only the raw body is masked and shortened here; a message found in the JSON is used whole.
  std::string text = fmt::format("{}{}", prefix, detail ? *detail : utils::mask_then_truncate(body, kErrorDetailChars));

  if (parsed && parsed->is_object()) {
    std::optional<std::string> code = string_member(*parsed, "code");
    if (!code && parsed->contains("error")) code = string_member((*parsed)["error"], "code");
    // A code the text already contains is not repeated.
    if (code && !code->empty() && !contains(text, *code)) text = fmt::format("{} [{}]", text, *code);
  }
  return text;
}

std::string map_llm_http_error(std::uint16_t status, std::string_view body) {
  std::optional<json> parsed;
  if (auto value = utils::parse_json_bounded(body)) parsed = std::move(*value);
  const std::string text = service_error_text(fmt::format("HTTP {}: ", status), parsed ? &*parsed : nullptr, body);
  // Returned before the quota test, so a 429 never carries the PAPYREL_QUOTA_EXCEEDED prefix, even
  // when its body speaks of a quota.
  if (status == 429) return text;
  // The whole body is searched, not just the extracted message. A 403 with {"message":"Monthly
  // quota used up"} becomes "PAPYREL_QUOTA_EXCEEDED: HTTP 403: Monthly quota used up".
  const std::string lower = utils::to_lower(body);
  const bool quota_like = contains(body, "PAPYREL_QUOTA_EXCEEDED") || contains(lower, "quota") ||
                          contains(lower, "rate limit") || contains(body, "超出") || contains(body, "次数");
  return quota_like ? "PAPYREL_QUOTA_EXCEEDED: " + text : text;
}

std::string truncate_for_log(std::string_view text, std::size_t max_chars) {
  // Masked whole before the cut, which could otherwise leave the first characters of a key.
  const std::string masked = utils::mask_secrets(text);
  // Both the total and the limit count code points of the masked text, not bytes of the original.
  const std::size_t total = utils::count_code_points(masked);
  std::string out = utils::truncate_chars(masked, max_chars);
  if (total > max_chars) out += fmt::format(" … [truncated total_chars={}]", total);
  std::string one_line;
  one_line.reserve(out.size());
  // Line ends are escaped so that an entry stays on one log line. This comes after the cut, so the
  // result may be longer than max_chars.
  for (char c : out) {
    if (c == '\n')
      one_line += "\\n";
    else if (c == '\r')
      one_line += "\\r";
    else
      one_line.push_back(c);
  }
  return one_line;
}

Result<ChatCallSetup> prepare_chat_call(std::string_view base_url, const json& body,
                                        const std::optional<std::string>& request_id,
                                        const std::optional<std::string>& feature) {
  // Credentials in the base URL are masked by value in every line and error from here on.
  utils::remember_url_secrets(base_url);
  // The registration is created first and travels inside the returned setup. Callers must keep the
  // setup until the transfer is finished, because the transfer polls the flag it holds.
  ChatCallSetup call{register_llm_abort_flag(request_id)};
  call.url = chat_completions_url(base_url);
  PAPYREL_TRY(call.body_text, serialize_request_body(body));
  call.pooled = is_pooled_feature(feature);
  // The shared client is only for the pooled feature. Other chat calls, streamed or not, get a
  // client of their own with the long timeout.
  PAPYREL_TRY(call.client, call.pooled ? shared_http_client() : build_llm_stream_client());
  call.model = body_model(body);
  call.thinking = body_thinking(body);
  return call;
}

// Every failure after the setup is logged before it is returned. The reply is collected block by
// block, which lets an abort take effect between blocks as well as inside the transfer.
Result<std::string> llm_http_post(std::string_view base_url, const json& body,
                                  const std::optional<std::string>& request_id,
                                  const std::optional<std::string>& locale,
                                  const std::optional<std::string>& feature) {
  PAPYREL_TRY(ChatCallSetup call, prepare_chat_call(base_url, body, request_id, feature));
  const auto& [registration, url, body_text, pooled, client, model, thinking] = call;
  bool stream = false;
  // Read for the log line only: the body goes out as given, and the request is built as a
  // non-streamed one.
  if (body.is_object())
    if (auto it = body.find("stream"); it != body.end() && it->is_boolean()) stream = it->get<bool>();

  const auto start = Clock::now();
  utils::append_app_log(fmt::format(
      "[llm-http] POST start url={} model={} thinking={} stream={} pooled={} body_bytes={} locale={} feature={}", url,
      model, thinking, stream, pooled, body_text.size(), debug_option(locale), debug_option(feature)));

  auto transfer =
      send_llm_request(*client, url, base_url, body_text, false, locale, feature, {kChatAnswerLimit, http::kErrorBodyLimit},
                       &registration.flag->aborted);
  if (!transfer) {
    utils::append_app_log(fmt::format("[llm-http] POST send_failed url={} model={} elapsed_ms={} err={}", url, model,
                                      elapsed_ms(start), transfer.error()));
    return Err(transfer.error());
  }
  http::Transfer& t = **transfer;
  // Kept so that the time for the body can be told apart later: 300 ms to the headers and 1200 ms
  // in all are logged as body_ms=900.
  const long long headers_ms = elapsed_ms(start);
  const auto status = static_cast<std::uint16_t>(t.status());
  utils::append_app_log(fmt::format("[llm-http] POST headers url={} model={} status={} elapsed_ms={} server={} cf_ray={}",
                                    url, model, status, elapsed_ms(start), header_for_log(t.headers(), "server"),
                                    header_for_log(t.headers(), "cf-ray")));

  // Named captures: clang before 16 cannot capture structured bindings.
  auto fail_read = [&, &call_url = url, &call_model = model](std::string err) -> Result<std::string> {
    utils::append_app_log(fmt::format("[llm-http] POST body_read_failed url={} model={} status={} elapsed_ms={} err={}",
                                      call_url, call_model, status, elapsed_ms(start), err));
    return Err(std::move(err));
  };
  // The body is held to the limit of its kind (a failure status brings an error body, read for its
  // message only), which the transfer names when it is passed.
  std::string text;
  for (;;) {
    auto block = t.next_block(&registration.flag->aborted);
    // Stopped by the abort command, or by the host ending every outward request.
    if (registration.flag->is_set() || (!block && block.error().kind == http::HttpError::Kind::kAborted)) {
      // fail_read writes the log line, then its message is wrapped again with the cancelled code,
      // by which callers tell a stop from a real failure.
      auto failed = fail_read(std::string(kRequestAborted));
      return Err(ErrorCode::cancelled, std::move(failed).error());
    }
    if (!block && block.error().kind == http::HttpError::Kind::kTooLarge)
      return fail_read("Response read error: " + block.error().text());
    if (!block) return fail_read("Response read error: " + format_error_chain(read_failure_chain(block.error())));
    // An absent block marks the end of the body; an empty one would merely add nothing.
    if (!*block) break;
    text += **block;
  }
  // A chat answer the connection cut short is no answer, though it may read as one.
  if (status >= 200 && status <= 299)
    if (auto whole = http::check_close_delimited_json(t, text); !whole) return fail_read("Response read error: " + whole.error());
  // Checked on the joined text, since a character may be split between two blocks. Invalid bytes
  // fail the call here, whereas the embeddings call replaces them.
  if (auto bad = utf8_error(text)) return fail_read("Invalid UTF-8 in response: " + *bad);

  const long long elapsed = elapsed_ms(start);
  utils::append_app_log(fmt::format(
      "[llm-http] POST response url={} model={} status={} headers_ms={} body_ms={} elapsed_ms={} len={} body={}", url,
      model, status, headers_ms, std::max<long long>(0, elapsed - headers_ms), elapsed, text.size(),
      truncate_for_log(text, kLogBodyChars)));
  // Calls with an error status are counted as well. Those that failed while sending or reading
  // returned earlier and are not.
  record_llm_call_usage(t.headers(), status, model, feature, text, body_text.size());
  if (status >= 200 && status <= 299) return text;
  return Err(map_llm_http_error(status, text));
}

}  // namespace papyrel::llm
