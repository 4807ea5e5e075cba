// The language-model client's pure rules: URLs, request headers, argument records, error texts,
// log previews and error chains.
#include <gtest/gtest.h>

#include "llm/llm_embeddings.h"
#include "llm/shared.h"

namespace papyrel::llm {
namespace {

using nlohmann::json;

// Slashes at the end of the base are dropped first. A base ending in one of the hosted paths
// (openai, kimi, deepseek or autocomplete under api/llm) is itself the chat address, so nothing is
// added to it; other bases get /chat/completions. The embeddings address adds its path in both
// situations.
TEST(LlmUrls, ChatCompletionsAndEmbeddingsPaths) {
  struct Case {
    std::string base, chat, embeddings;
  };
  // The hosted names are matched by case, so Kimi is treated as an ordinary base. An empty base
  // gives a bare path and no error; the failure surfaces later, when the request is built.
  const std::vector<Case> cases = {
      {"http://h/v1", "http://h/v1/chat/completions", "http://h/v1/embeddings"},
      {"http://h/v1//", "http://h/v1/chat/completions", "http://h/v1/embeddings"},
      {"https://p.example/api/llm/openai/", "https://p.example/api/llm/openai", "https://p.example/api/llm/openai/embeddings"},
      {"https://p.example/api/llm/kimi", "https://p.example/api/llm/kimi", "https://p.example/api/llm/kimi/embeddings"},
      {"https://p.example/api/llm/deepseek", "https://p.example/api/llm/deepseek", "https://p.example/api/llm/deepseek/embeddings"},
      {"https://p.example/api/llm/autocomplete///", "https://p.example/api/llm/autocomplete",
       "https://p.example/api/llm/autocomplete/embeddings"},
      {"https://p.example/api/llm/Kimi", "https://p.example/api/llm/Kimi/chat/completions",
       "https://p.example/api/llm/Kimi/embeddings"},
      {"", "/chat/completions", "/embeddings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_completions_url(c.base), c.chat) << c.base;
    EXPECT_EQ(embeddings_url(c.base), c.embeddings) << c.base;
  }
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Keeps the order and any repeats, so comparing two lists checks more than which headers are
// present.
HeaderList headers_of(const http::Request& r) {
  HeaderList out;
  for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

// The hosted headers depend on the base, not on the address requested, which is the same in each
// case. The expected lists are put together in the order in which the headers must be added.
TEST(LlmRequests, HeaderSetsForHostedAndOtherEndpoints) {
  const std::string hosted = "https://p.example/api/llm/openai";
  const HeaderList post = {{"Content-Type", "application/json"}};
  const HeaderList stream = {{"Content-Type", "application/json"},
                             {"Accept", "text/event-stream"},
                             {"Accept-Encoding", "identity"}};
  // One locale is sent under three header names with the same value.
  auto locale = [](const std::string& v) {
    return HeaderList{{"X-Papyrel-Locale", v}, {"X-App-Locale", v}, {"X-Client-Locale", v}};
  };
  // Takes the first list by value, so the shared lists post and stream stay unchanged.
  auto join = [](HeaderList a, const HeaderList& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::string base;
    std::optional<std::string> locale, feature;
    bool streaming;
    HeaderList expected;
  };
  // On a hosted base the locale and feature are trimmed, and a blank locale or a feature in the
  // wrong case is left out without an error. For kimi the locale is en whatever the caller passes,
  // even nothing.
  const std::vector<Case> cases = {
      {"plain endpoint gets no hosted headers", "http://127.0.0.1:1/v1", "de", "polishing", false, post},
      {"streaming request", "http://127.0.0.1:1/v1", std::nullopt, std::nullopt, true, stream},
      {"hosted, trimmed locale and feature", hosted, " zh-CN ", " polishing ", false,
       join(join(post, locale("zh-CN")), {{"X-Papyrel-Feature", "polishing"}})},
      {"hosted kimi is always en", "https://p.example/api/llm/kimi/", "de", std::nullopt, false, join(post, locale("en"))},
      {"hosted kimi without locale", "https://p.example/api/llm/kimi", std::nullopt, std::nullopt, true,
       join(stream, locale("en"))},
      {"blank locale adds nothing", hosted, "   ", std::nullopt, false, post},
      {"unknown feature case adds nothing", hosted, std::nullopt, "Polishing", false, post},
      {"autocomplete with a leading space still named", hosted, std::nullopt, " autocomplete", false,
       join(post, {{"X-Papyrel-Feature", "autocomplete"}})},
      {"hyphenated known feature", hosted, std::nullopt, "evidence-verification", false,
       join(post, {{"X-Papyrel-Feature", "evidence-verification"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The method is trimmed and put in upper case before use, so " post " has to come out as POST.
    auto r = build_llm_request(" post ", "http://u", c.base, c.locale, c.feature, c.streaming);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(headers_of(*r), c.expected);
  }
  // A GET carries no content type, even on a hosted base.
  EXPECT_TRUE(headers_of(*build_llm_request("get", "http://u", hosted, std::nullopt, std::nullopt, false)).empty());
  EXPECT_EQ(build_llm_request("delete", "http://u", "http://x", std::nullopt, std::nullopt, false)->method, "DELETE");
  // The message quotes the method as it was passed, which explains the two spaces before Patch.
  EXPECT_EQ(build_llm_request(" Patch", "http://u", "http://x", std::nullopt, std::nullopt, false).error(),
            "Unsupported HTTP method for Papyrel LLM:  Patch");
}

// Stricter than the feature header: " autocomplete" is trimmed and named in the header, yet it
// does not count as pooled.
TEST(LlmRequests, OnlyTheExactAutocompleteFeatureIsPooled) {
  EXPECT_TRUE(is_pooled_feature("autocomplete"));
  EXPECT_FALSE(is_pooled_feature(" autocomplete"));
  EXPECT_FALSE(is_pooled_feature("Autocomplete"));
  EXPECT_FALSE(is_pooled_feature(std::nullopt));
}

TEST(LlmErrors, MapHttpErrorForEveryStatusAndBodyShape) {
  const std::string long_text(1000, 'x');
  // Each é takes two bytes, so these are 900 characters in 1800 bytes. The limit is 800
  // characters, hence the 1600 bytes expected below; a limit in bytes would keep half of that.
  std::string long_chars;
  for (int i = 0; i < 900; ++i) long_chars += "é";
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string expected;
  };
  // The text comes from error.message, from error itself when it is a string, or from message;
  // otherwise the raw body is used. A code follows in brackets unless it is empty or already
  // visible, as E42 is in its message and 502 in the status. An empty outer code hides the inner
  // one. Text after the JSON makes the body count as plain text, while white space does not.
  const std::vector<Case> cases = {
      {500, R"({"error":{"message":"boom","code":"server_error"}})", "HTTP 500: boom [server_error]"},
      {400, R"({"error":"Your QUOTA is gone"})", "PAPYREL_QUOTA_EXCEEDED: HTTP 400: Your QUOTA is gone"},
      {429, R"({"error":{"message":"Rate limit reached","code":"rate_limit_exceeded"}})",
       "HTTP 429: Rate limit reached [rate_limit_exceeded]"},
      {503, long_text, "HTTP 503: " + long_text.substr(0, 800)},
      {503, long_chars, "HTTP 503: " + long_chars.substr(0, 1600)},
      {500, R"({"error":{"code":123}})", R"(HTTP 500: {"error":{"code":123}})"},
      {500, R"({"code":"","error":{"message":"m","code":"inner"}})", "HTTP 500: m"},
      {500, R"({"message":"failed: E42","code":"E42"})", "HTTP 500: failed: E42"},
      {502, R"({"message":"bad gateway","code":"502"})", "HTTP 502: bad gateway"},
      {500, R"({"error":"x"} trailing)", R"(HTTP 500: {"error":"x"} trailing)"},
      {500, "{\"error\":\"x\"}  \n", "HTTP 500: x"},
      {403, R"({"error":"PAPYREL_QUOTA_EXCEEDED"})", "PAPYREL_QUOTA_EXCEEDED: HTTP 403: PAPYREL_QUOTA_EXCEEDED"},
      {403, R"({"error":"今日次数已用完"})", "PAPYREL_QUOTA_EXCEEDED: HTTP 403: 今日次数已用完"},
      {500, R"({"message":"Rate Limit hit"})", "PAPYREL_QUOTA_EXCEEDED: HTTP 500: Rate Limit hit"},
      {401, R"({"error":{"message":"bad key","code":"invalid_api_key"},"note":"quota"})",
       "PAPYREL_QUOTA_EXCEEDED: HTTP 401: bad key [invalid_api_key]"},
      {404, "", "HTTP 404: "},
  };
  // The failure text shows at most 80 bytes of the body, as two of the bodies are very long.
  for (const auto& c : cases) EXPECT_EQ(map_llm_http_error(c.status, c.body), c.expected) << c.body.substr(0, 80);
}

TEST(LlmErrors, TruncateForLogKeepsOneLine) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The limit counts characters: äöü€ cut to 2 keeps two letters and reports a total of 4, though
  // it takes 9 bytes. A text of exactly the limit is unchanged. Line breaks become visible
  // escapes, so a preview cannot spread over several log lines.
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc … [truncated total_chars=4]"},
      {"a\r\nb", 10, "a\\r\\nb"},
      {"äöü€", 2, "äö … [truncated total_chars=4]"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_for_log(c.text, c.max), c.expected);
}

TEST(LlmErrors, ErrorChainsAndTransientPhrases) {
  EXPECT_EQ(format_error_chain({"top", {}}), "top");
  EXPECT_EQ(format_error_chain({"top", {"a", "b"}}), "top | a | b");
  // One top text and twelve causes make thirteen parts. Twelve are shown, so c12 gives way to the
  // marker.
  ErrorChain deep{"top", {}};
  for (int i = 1; i <= 12; ++i) deep.causes.push_back("c" + std::to_string(i));
  EXPECT_EQ(format_error_chain(deep), "top | c1 | c2 | c3 | c4 | c5 | c6 | c7 | c8 | c9 | c10 | c11 | ...(truncated)");
  // Exactly twelve parts now, all of them shown, and the marker still follows. It tells that the
  // limit was reached, not that something was left out.
  deep.causes.resize(11);
  EXPECT_EQ(format_error_chain(deep), "top | c1 | c2 | c3 | c4 | c5 | c6 | c7 | c8 | c9 | c10 | c11 | ...(truncated)");

  struct Case {
    std::string text;
    bool transient;
  };
  // The phrases are matched without regard to case and anywhere in the text. Failures that a new
  // attempt would not cure, such as a malformed address or a bad certificate, must not match.
  const std::vector<Case> cases = {
      {"Network error: error sending request for url (http://x)", true},
      {"Recv failure: Connection RESET by peer", true},
      {"Send failure: Broken pipe", true},
      {"Operation Timed Out after 20000 milliseconds", true},
      {"unexpected EOF while reading", true},
      {"TLS handshake eof", true},
      {"connection closed before message completed", true},
      {"Network error: builder error | URL using bad/illegal format or missing URL", false},
      {"certificate verify failed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient_send_error(c.text), c.transient) << c.text;

  // The chains the client builds from transport failures.
  http::HttpError refused;
  // A failed send becomes three parts: the address that was tried, then summary and detail joined
  // by a colon, then the cause.
  refused.kind = http::HttpError::Kind::kSend;
  refused.summary = "Couldn't connect to server";
  refused.detail = "Failed to connect to 127.0.0.1 port 9";
  refused.cause = "connection refused";
  EXPECT_EQ(format_error_chain(send_failure_chain(refused, "http://127.0.0.1:9/chat/completions")),
            "error sending request for url (http://127.0.0.1:9/chat/completions) | Couldn't connect to server: Failed "
            "to connect to 127.0.0.1 port 9 | connection refused");
  http::HttpError bad_url;
  // What an empty base leads to: the address is a bare path, so the request cannot be built and
  // sending it again would not help.
  bad_url.kind = http::HttpError::Kind::kBuild;
  bad_url.summary = "URL using bad/illegal format or missing URL";
  EXPECT_FALSE(is_transient_send_error(format_error_chain(send_failure_chain(bad_url, "/chat/completions"))));
  // The form that takes the error itself must agree with the one that searches the formatted
  // chain.
  EXPECT_TRUE(is_transient_send_error(refused));
  EXPECT_FALSE(is_transient_send_error(bad_url));
}

TEST(LlmDiagnostics, LogFieldsOfBodiesOptionsAndHeaders) {
  // These helpers feed log lines, so a body of an unexpected shape gives a placeholder or an empty
  // text and no error.
  EXPECT_EQ(body_model(json::parse(R"({"model":"gpt"})")), "gpt");
  EXPECT_EQ(body_model(json::parse(R"({"model":5})")), "");
  EXPECT_EQ(body_model(json::parse("[1]")), "");
  EXPECT_EQ(body_thinking(json::parse(R"({"thinking":{"type":"enabled"}})")), "enabled");
  // The type is read from an object; a bare string in its place counts as none.
  EXPECT_EQ(body_thinking(json::parse(R"({"thinking":"on"})")), "(none)");
  EXPECT_EQ(debug_option(std::nullopt), "None");
  EXPECT_EQ(debug_option(std::string("zh-CN")), "Some(\"zh-CN\")");
  // Quotes, backslashes and line breaks are escaped, so the value stays on one line and its end
  // can be seen.
  EXPECT_EQ(debug_option(std::string("a\"b\\c\n")), "Some(\"a\\\"b\\\\c\\n\")");
  http::Headers h;
  h.add("Server", "nginx");
  // The control character makes the value unfit for a log line, so it is shown as a dash, the same
  // as a missing header.
  h.add("CF-Ray", "r\x01y");
  h.add("X-Empty", "");
  EXPECT_EQ(header_for_log(h, "server"), "nginx");
  EXPECT_EQ(header_for_log(h, "cf-ray"), "-");
  // A header that is present but empty stays empty and can be told apart from a missing one.
  EXPECT_EQ(header_for_log(h, "x-empty"), "");
  EXPECT_EQ(header_for_log(h, "x-missing"), "-");
  EXPECT_EQ(utf8_error("ok é"), std::nullopt);
  // The index is a byte offset: two letters come before the bad byte, so it is 2.
  EXPECT_EQ(utf8_error("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  // These two bytes begin a three-byte character that is cut off, which is reported as incomplete
  // and not as invalid.
  EXPECT_EQ(utf8_error("ab\xe2\x82"), "incomplete utf-8 byte sequence from index 2");
}

// Parses the text and decodes it into a default-made T, returning the decoder's message on
// failure. Text that is not JSON makes the parse throw instead, so the cases below are all
// well-formed.
template <class T>
Result<T> decode_args(const std::string& text) {
  T out;
  auto st = decode_value(json::parse(text), out);
  if (!st) return Err(st.error());
  return out;
}

TEST(LlmArgs, ChatArgumentRecordReadsObjectsAndArrays) {
  // An empty request id stays an empty text, while a null locale becomes no value. The feature is
  // accepted under its underscore spelling too, and the unknown member x is ignored.
  auto full = decode_args<LlmOpenaiChatArgs>(
      R"({"baseUrl":"http://h","body":{"m":1},"requestId":"","clientLocale":null,"papyrel_feature":"polishing","x":1})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->base_url, "http://h");
  EXPECT_EQ(full->body, json::parse(R"({"m":1})"));
  EXPECT_EQ(full->request_id, std::optional<std::string>(""));
  EXPECT_EQ(full->client_locale, std::nullopt);
  EXPECT_EQ(full->papyrel_feature, std::optional<std::string>("polishing"));

  // An array fills the fields by position: base address, body, request id. Optional fields at the
  // end may be left out, and a null body counts as given.
  auto positional = decode_args<LlmOpenaiChatArgs>(R"(["http://h", null, "r1"])");
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_TRUE(positional->body.is_null());
  EXPECT_EQ(positional->request_id, std::optional<std::string>("r1"));

  struct Case {
    std::string text, error;
  };
  // When both required fields are missing, baseUrl is the one reported. The two spellings of the
  // feature are one field, so giving both is a duplicate. An array must reach at least the body
  // and hold no more than five elements.
  const std::vector<Case> cases = {
      {R"({"body":{}})", "missing field `baseUrl`"},
      {R"({"baseUrl":"x"})", "missing field `body`"},
      {R"({})", "missing field `baseUrl`"},
      {R"({"baseUrl":"x","body":1,"papyrelFeature":"a","papyrel_feature":"b"})", "duplicate field `papyrelFeature`"},
      {R"({"baseUrl":5,"body":1})", "invalid type: integer `5`, expected a string"},
      {R"({"baseUrl":"x","body":1,"requestId":7})", "invalid type: integer `7`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct LlmOpenaiChatArgs"},
      {R"(["x"])", "invalid length 1, expected struct LlmOpenaiChatArgs with 5 elements"},
      {R"(["x",1,null,null,null,null])", "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = decode_args<LlmOpenaiChatArgs>(c.text);
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The same decoding rules with a record of three fields, so the expected count in the message
  // follows the type.
  auto embeddings_short = decode_args<LlmOpenaiEmbeddingsArgs>(R"([])");
  EXPECT_EQ(embeddings_short.error(), "invalid length 0, expected struct LlmOpenaiEmbeddingsArgs with 3 elements");
  auto embeddings = decode_args<LlmOpenaiEmbeddingsArgs>(R"({"baseUrl":"u","body":[1],"clientLocale":"de"})");
  ASSERT_TRUE(embeddings.has_value());
  EXPECT_EQ(embeddings->client_locale, std::optional<std::string>("de"));
}

}  // namespace
}  // namespace papyrel::llm
