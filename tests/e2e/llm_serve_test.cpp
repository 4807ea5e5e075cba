// Language-model calls and chat sessions through `papyrel serve`, against the fake endpoint on
// 127.0.0.1.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/fake_openai_server.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "utils/http_client.h"

namespace papyrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Stands in front of each reasoning piece among the channel messages, so expected lists put it
// before such a piece and leave plain content bare. The escape `\x1E` takes every hex digit that
// follows it, and `P` is none, so the text after it is not swallowed. A marker beginning with A to
// F would have to be split into two literals.
const std::string kReasoning = "\x1EPAPYREL_REASONING\x1E";


// GoogleTest builds a new fixture for each test, so every test has its own fake endpoint, data
// directory and host process, and the call counts start from zero. Tests send commands through
// `session_`, then check three things: the answer, the host's output lines, and the files it
// leaves under `app_data_`.
class LlmServeTest : public ::testing::Test {
 protected:
  // Reads the host's statistics file afresh on each use, so a result is a snapshot of that moment.
  // With no file it returns just the three totals at zero; keys such as `tokens` or `recent` exist
  // only once a call has been recorded.
  json stats() const {
    const fs::path file = app_data_.path() / "llm_call_stats.json";
    if (!fs::exists(file)) return json{{"totalCalls", 0}, {"successCalls", 0}, {"errorCalls", 0}};
    return json::parse(read_text(file));
  }

  // The channel messages of call `id` and the position of its answer among all output lines.
  struct Output {
    std::vector<std::string> messages;
    std::vector<std::size_t> message_positions;
    // Stays 0 until the answer has been read, so wait for the answer before comparing with it.
    std::size_t answer_position = 0;
  };
  // Scans a copy of all output lines so far, not only those of this call. The positions are
  // therefore indexes into one shared sequence, and a message of one call can be compared with the
  // answer of another, which the abort tests rely on.
  Output output_of(int id) {
    Output out;
    auto all = session_.lines();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& line = all[i];
      // Lines without an id belong to no call, and streams running side by side interleave their
      // lines, so both kinds are skipped here.
      if (!line.contains("id") || line["id"] != id) continue;
      // A line with `channel` is a message; any other line with this id is taken as the answer.
      if (line.contains("channel")) {
        EXPECT_EQ(line["channel"], "onChunk");
        out.messages.push_back(line["msg"].get<std::string>());
        out.message_positions.push_back(i);
      } else {
        out.answer_position = i;
      }
    }
    return out;
  }

  // Meaningful only after `wait_answer` for the same id, since an unanswered call gives 0.
  std::size_t position_of_answer(int id) { return output_of(id).answer_position; }

  // Waits until call `id` has sent at least `count` channel messages.
  void wait_for_messages(int id, std::size_t count) {
    // The output is scanned again on every poll. A failed ASSERT leaves this helper only; the
    // calling test runs on with the failure recorded.
    ASSERT_TRUE(eventually([&] { return output_of(id).messages.size() >= count; }))
        << output_of(id).messages.size() << " of " << count << " messages";
  }

  // The order of these members matters: `session_` is built from the path of `app_data_`, so the
  // directory must be declared first. Destruction runs in reverse, so the session goes before the
  // directory and the server it uses.
  FakeOpenAiServer server_;
  TempDir app_data_;
  ServeSession session_{app_data_.path()};
};

// All steps run against one host and its counters add up, so a step inserted, removed or moved
// changes the expected totals of every step after it.
TEST_F(LlmServeTest, ChatEmbeddingsAndErrorStatusesAreAnsweredAndCounted) {
  struct Step {
    const char* what;
    std::string cmd;
    json args;
    bool ok;
    std::string text;  // the body text of a success, the error text of a failure
    // The running totals after this step, not its own share. `total` is the sum of the other two:
    // after the 503 step, 5 = 2 + 3.
    int total, success, errors;
  };
  // Compared character for character with the body the fake endpoint sends, spaces included. Its
  // `total_tokens` of 17 comes back in the token sums below.
  const std::string chat_answer =
      R"({"id": "c1", "object": "chat.completion", "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello"}}], "usage": {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17}})";
  // An empty 200 body counts as a success, while the call without `baseUrl` is refused for its
  // arguments and leaves the totals at 6, 3 and 3. The embeddings step adds two slashes to its
  // base URL, which must still reach the same endpoint. The 503 step sends a number as the model
  // to see what gets recorded for it.
  const std::vector<Step> steps = {
      {"chat", "llm_openai_chat",
       {{"args", {{"baseUrl", server_.base("ok")}, {"body", {{"model", "m1"}, {"messages", json::array()}}},
                  {"papyrelFeature", "polishing"}}}},
       true, chat_answer, 1, 1, 0},
      {"embeddings", "llm_openai_embeddings",
       {{"args", {{"baseUrl", server_.base("ok") + "//"}, {"body", {{"model", "e1"}, {"input", "x"}}}}}},
       true,
       R"({"object": "list", "data": [{"embedding": [0.5, -0.25], "index": 0}], "model": "embed-1", "usage": {"prompt_tokens": 4, "total_tokens": 4}})",
       2, 2, 0},
      {"429", "llm_openai_chat",
       {{"args", {{"baseUrl", server_.base("status-429")}, {"body", {{"model", "m1"}}}, {"papyrelFeature", "polishing"}}}},
       false, "HTTP 429: Rate limit reached for requests [rate_limit_exceeded]", 3, 2, 1},
      {"500", "llm_openai_chat",
       {{"args", {{"baseUrl", server_.base("status-500")}, {"body", {{"model", "m1"}}}}}},
       false, "HTTP 500: The server had an error while processing your request. [server_error]", 4, 2, 2},
      {"503 plain text on embeddings", "llm_openai_embeddings",
       {{"args", {{"baseUrl", server_.base("status-503")}, {"body", {{"model", 7}}}}}},
       false, "HTTP 503: upstream unavailable", 5, 2, 3},
      {"empty 200 body", "llm_openai_chat", {{"args", {{"baseUrl", server_.base("empty")}, {"body", json::object()}}}},
       true, "", 6, 3, 3},
      {"missing baseUrl", "llm_openai_chat", {{"args", {{"body", json::object()}}}}, false,
       "invalid args `args` for command `llm_openai_chat`: missing field `baseUrl`", 6, 3, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto answer = session_.call(s.cmd, s.args);
    // Fatal, because the totals of the later steps only hold when this one went as planned.
    ASSERT_EQ(answer.ok, s.ok) << answer.error;
    // The answer is the body as one JSON string, not a parsed object, so the expected text is
    // wrapped in a string value before comparing.
    if (s.ok)
      EXPECT_EQ(answer.value, ordered_json(s.text));
    else
      EXPECT_EQ(answer.error, s.text);
    // Read straight after the answer without polling, so the host has to write its record before
    // it answers.
    json st = stats();
    EXPECT_EQ(st["totalCalls"], s.total);
    EXPECT_EQ(st["successCalls"], s.success);
    EXPECT_EQ(st["errorCalls"], s.errors);
  }
  json st = stats();
  // Chat brought 17 tokens and embeddings 4. The error replies and the empty body add nothing.
  EXPECT_EQ(st["tokens"]["total"], 17 + 4);
  EXPECT_EQ(st["tokens"]["papyrelRequest"], 40);
  // Two steps carry this feature, the first chat and the 429: two calls, one of them an error, and
  // tokens from the chat alone.
  EXPECT_EQ(st["byFeature"]["polishing"], json::parse(R"({"calls":2,"errors":1,"tokens":17})"));
  // `recent` runs from oldest to newest, so index 1 is the embeddings step and index 4 the 503
  // step, whose numeric model is recorded as an empty string. The embeddings step named no
  // feature, so its record has no such key at all.
  EXPECT_EQ(st["recent"][1]["model"], "e1");
  EXPECT_EQ(st["recent"][4]["model"], "");
  EXPECT_FALSE(st["recent"][1].contains("feature"));

  // The UI names the call site of the newest call and logs the exchange.
  ASSERT_TRUE(session_.call("record_llm_call_meta", {{"callSite", "askWithContext"}, {"metaJson", "{\"turn\":2}"}}).ok);
  // Index 5 is the empty-body step. The refused call after it left no record, so this one is still
  // the newest.
  EXPECT_EQ(stats()["recent"][5]["callSite"], "askWithContext");
  auto logged = session_.call("write_llm_call_log", {{"callSite", "ask/with-context"}, {"payload", "{\"q\":1}\n"}});
  ASSERT_TRUE(logged.ok) << logged.error;
  // Both the slash and the hyphen of the call site become underscores, so the name forms a single
  // directory level instead of a nested path.
  EXPECT_EQ(fs::path(logged.value.get<std::string>()).parent_path(), app_data_.path() / "llm_calls" / "ask_with_context");
  EXPECT_EQ(read_text(logged.value.get<std::string>()), "{\"q\":1}\n");

  // "autocomplete" goes through the shared, pooled client.
  auto autocomplete = session_.call("llm_openai_chat", {{"args", {{"baseUrl", server_.base("ok")}, {"body", {{"model", "m2"}}},
                                                                  {"papyrelFeature", "autocomplete"}}}});
  ASSERT_TRUE(autocomplete.ok) << autocomplete.error;
  EXPECT_EQ(stats()["byFeature"]["autocomplete"]["calls"], 1);

  // The log lines of a call: start, headers and response.
  const std::string err = session_.stderr_text();
  // Only the autocomplete call uses model `m2`, so this line can come from no other call. The `m1`
  // line below shows `pooled=false` for an ordinary chat.
  EXPECT_NE(err.find("model=m2 thinking=(none) stream=false pooled=true"), std::string::npos);
  EXPECT_NE(err.find("[llm-http] autocomplete first_headers attempt=1 status=200 send_ms="), std::string::npos);
  EXPECT_NE(err.find("[llm-http] POST start url=" + server_.base("ok") + "/chat/completions model=m1 thinking=(none) "
                     "stream=false pooled=false body_bytes="),
            std::string::npos);
  EXPECT_NE(err.find("feature=Some(\"polishing\")"), std::string::npos);
  EXPECT_NE(err.find("[llm-http] POST headers url=" + server_.base("ok") + "/chat/completions model=m1 status=200"),
            std::string::npos);
  EXPECT_NE(err.find("server=fake-openai cf_ray=abc123"), std::string::npos);
}

TEST_F(LlmServeTest, LoggedLinesNeverHoldCredentials) {
  // The endpoint echoes the request, so the key travels back in the response body that is logged.
  auto echoed = session_.call("llm_openai_chat", {{"args", {{"baseUrl", server_.base("echo")},
                                                            {"body", {{"model", "m1"}, {"api_key", "SECRET-ONE"}}}}}});
  ASSERT_TRUE(echoed.ok) << echoed.error;
  EXPECT_NE(echoed.value.get<std::string>().find("SECRET-ONE"), std::string::npos);  // the answer itself is untouched
  auto failed = session_.call("llm_openai_chat_stream", {{"baseUrl", server_.base("status-503")},
                                                         {"body", {{"token", "SECRET-TWO"}}}, {"onChunk", 1}});
  ASSERT_FALSE(failed.ok);
  // The host is ended first, so that stderr and the log file are complete when they are searched
  // for text that must be absent.
  session_.close_and_wait();
  const std::string app_log = read_text(app_data_.path() / "logs" / "app.log");
  for (const std::string& text : {session_.stderr_text(), app_log}) {
    EXPECT_EQ(text.find("SECRET-ONE"), std::string::npos);
    EXPECT_EQ(text.find("SECRET-TWO"), std::string::npos);
  }
  // Shows that the echoed reply was logged at all; without this, the absence checks above would
  // also pass on an empty log.
  EXPECT_NE(app_log.find("[llm-http] POST response url=" + server_.base("echo") + "/chat/completions"), std::string::npos);
}

// The body asks for `stream: false` on purpose, to show that the host overrides it.
TEST_F(LlmServeTest, StreamSendsEveryPieceOnTheChannelBeforeItsAnswer) {
  const int id = session_.send("llm_openai_chat_stream", {{"baseUrl", server_.base("stream")},
                                                          {"body", {{"model", "m1"}, {"stream", false}}},
                                                          {"onChunk", 7},
                                                          {"requestId", "s1"}});
  auto answer = session_.wait_answer(id);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.value.is_null());
  auto out = output_of(id);
  // The marker is repeated on each reasoning piece, not sent once at the start: `done` arrives
  // after ordinary content and carries it again. The pieces with multi-byte characters must come
  // through whole.
  EXPECT_EQ(out.messages,
            (std::vector<std::string>{kReasoning + "Let me think", "Grüße, ", "€ and 字", "no space", kReasoning + "done", "!"}));
  for (auto pos : out.message_positions) EXPECT_LT(pos, out.answer_position);
  EXPECT_EQ(stats()["totalCalls"], 0);  // streamed calls are not counted

  // The request went out as a stream whatever the body said.
  auto client = utils::http::make_client({});
  auto requests = utils::http::fetch(**client, {"GET", server_.url() + "/_requests", {}, ""});
  ASSERT_TRUE(requests.has_value());
  // The stream call must be the last entry in the server's list of requests, so nothing else may
  // be sent to the server between the stream and this fetch.
  const json sent = json::parse(requests->body).back();
  // Compared as parsed JSON, so key order does not matter, but any extra field would fail.
  // `onChunk` and `requestId` therefore stay with the host and never reach the endpoint.
  EXPECT_EQ(json::parse(sent["body"].get<std::string>()), json::parse(R"({"model":"m1","stream":true})"));
  // Holds whole `Name: value` lines, so each search below checks the name, its letter case and the
  // value together.
  std::vector<std::string> header_names;
  for (const auto& h : sent["headers"]) header_names.push_back(h[0].get<std::string>() + ": " + h[1].get<std::string>());
  EXPECT_NE(std::find(header_names.begin(), header_names.end(), "Accept: text/event-stream"), header_names.end());
  EXPECT_NE(std::find(header_names.begin(), header_names.end(), "Accept-Encoding: identity"), header_names.end());
  const std::string err = session_.stderr_text();
  EXPECT_NE(err.find("[llm-http] SSE start url=" + server_.base("stream") + "/chat/completions model=m1"), std::string::npos);
  EXPECT_NE(err.find("[llm-http] SSE headers elapsed_ms="), std::string::npos);
  // A dash is logged where the reply has no such header; a chunked reply carries no content
  // length.
  EXPECT_NE(err.find("transfer_encoding=chunked content_encoding=- content_length=- cache_control=no-cache server=fake-openai"),
            std::string::npos);
  EXPECT_NE(err.find("[llm-http] SSE first_event"), std::string::npos);
  EXPECT_NE(err.find("[llm-http] SSE first_content"), std::string::npos);
}

TEST_F(LlmServeTest, StreamErrorStatusAndUnfinishedLastLine) {
  auto failed = session_.call("llm_openai_chat_stream",
                              {{"baseUrl", server_.base("status-429")}, {"body", json::object()}, {"onChunk", 1}});
  ASSERT_FALSE(failed.ok);
  // The same text as the 429 step of the plain chat call, so a front end can treat both kinds of
  // call alike.
  EXPECT_EQ(failed.error, "HTTP 429: Rate limit reached for requests [rate_limit_exceeded]");

  // A last line without its line feed is read when it is whole; a stream that then ends without
  // "[DONE]" and without a finished choice was cut, and says so after the pieces it brought.
  const int id = session_.send("llm_openai_chat_stream", {{"baseUrl", server_.base("nolf")}, {"body", json::object()}, {"onChunk", 1}});
  auto cut = session_.wait_answer(id);
  ASSERT_FALSE(cut.ok);
  EXPECT_EQ(cut.error, "Stream read error: the stream closed before [DONE] and before any choice finished");
  EXPECT_EQ(output_of(id).messages, (std::vector<std::string>{"first", "last"}));
}

TEST_F(LlmServeTest, AbortMidStreamStopsItsMessagesAndAnswersNull) {
  const int id = session_.send("llm_openai_chat_stream",
                               {{"baseUrl", server_.base("slow")}, {"body", {{"model", "m1"}}}, {"onChunk", 1}, {"requestId", "r1"}});
  // A second stream from the same endpoint under its own id, there to show that an abort by id
  // leaves it running.
  const int other = session_.send("llm_openai_chat_stream",
                                  {{"baseUrl", server_.base("slow")}, {"body", {{"model", "m1"}}}, {"onChunk", 1}, {"requestId", "r2"}});
  // Makes sure the stream is under way, so the abort lands between pieces and not before the call
  // has registered.
  wait_for_messages(id, 3);
  // Sent with `send` instead of `call` because the id is needed to find where the abort's own
  // answer stands in the output.
  const int abort_id = session_.send("llm_openai_chat_stream_abort", {{"requestId", "r1"}});
  auto abort = session_.wait_answer(abort_id);
  ASSERT_TRUE(abort.ok);
  EXPECT_TRUE(abort.value.is_null());
  const std::size_t abort_at = position_of_answer(abort_id);
  auto answer = session_.wait_answer(id);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.value.is_null());
  // Taken after the stream has answered, so a message that slipped out after the abort would be in
  // the list and fail the check below.
  auto out = output_of(id);
  for (auto pos : out.message_positions) EXPECT_LT(pos, abort_at);

  // The other stream was not touched; an abort without id reaches it.
  const std::size_t before = output_of(other).messages.size();
  wait_for_messages(other, before + 2);
  ASSERT_TRUE(session_.call("llm_openai_chat_stream_abort").ok);
  ASSERT_TRUE(session_.wait_answer(other).ok);

  // A stream without request id is reached by an abort without id too.
  const int unnamed = session_.send("llm_openai_chat_stream", {{"baseUrl", server_.base("slow")}, {"body", json::object()}, {"onChunk", 1}});
  wait_for_messages(unnamed, 1);
  // A null request id means the same as none: every stream is stopped, also one that never had an
  // id.
  ASSERT_TRUE(session_.call("llm_openai_chat_stream_abort", {{"requestId", nullptr}}).ok);
  auto unnamed_answer = session_.wait_answer(unnamed);
  ASSERT_TRUE(unnamed_answer.ok);
  EXPECT_TRUE(unnamed_answer.value.is_null());
}

// A front end that starts a second stream under the id of one still running: an abort by that id,
// or one without id, stops both; nothing of either reaches the channel after the abort answered.
// (The server's streams go on for ten minutes: a stream that answers was ended by the abort.)
TEST_F(LlmServeTest, StreamsSharingAnIdAreAllStopped) {
  struct Case {
    const char* what;
    json abort_args;
    // Whether this abort also reaches the stream with the id `other`. If not, the loop checks that
    // it is still sending and then stops it by its own id.
    bool other_stopped;
  };
  const std::vector<Case> cases = {
      {"abort without id", json::object(), true},
      {"abort by the shared id", {{"requestId", "dup"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json dup = {{"baseUrl", server_.base("slow")}, {"body", {{"model", "m1"}}}, {"onChunk", 1}, {"requestId", "dup"}};
    json other_args = dup;
    other_args["requestId"] = "other";
    const int older = session_.send("llm_openai_chat_stream", dup);
    // The first stream has to be running before the second one takes the same id; otherwise it
    // would not be settled which of them is the older.
    wait_for_messages(older, 2);
    const int newer = session_.send("llm_openai_chat_stream", dup);
    const int other = session_.send("llm_openai_chat_stream", other_args);
    wait_for_messages(newer, 2);
    wait_for_messages(other, 2);

    const int abort_id = session_.send("llm_openai_chat_stream_abort", c.abort_args);
    ASSERT_TRUE(session_.wait_answer(abort_id).ok);
    const std::size_t abort_at = position_of_answer(abort_id);
    // Both holders of the shared id are checked: a host that kept only the newest stream per id
    // would leave `older` running, and the wait for its answer would fail.
    for (const int id : {older, newer}) {
      auto answer = session_.wait_answer(id);
      ASSERT_TRUE(answer.ok) << answer.error;
      EXPECT_TRUE(answer.value.is_null());
      for (auto pos : output_of(id).message_positions) EXPECT_LT(pos, abort_at);
    }

    if (!c.other_stopped) {
      const std::size_t before = output_of(other).messages.size();
      wait_for_messages(other, before + 2);  // still streaming
      ASSERT_TRUE(session_.call("llm_openai_chat_stream_abort", {{"requestId", "other"}}).ok);
    }
    // No stream may outlive its round, because the next case reuses both ids on the same host.
    ASSERT_TRUE(session_.wait_answer(other).ok);
  }
}

TEST_F(LlmServeTest, AbortOfAWholeChatCallFailsItWithTheAbortMarker) {
  const int id = session_.send("llm_openai_chat", {{"args", {{"baseUrl", server_.base("slow")}, {"body", json::object()},
                                                             {"requestId", "c1"}}}});
  // An abort that arrives before the call has registered does not reach it: repeat until it ends.
  auto answered = [&] {
    // A call is over once a line with its id holds `ok` or `err`. This only looks and does not
    // wait, so the loop below can send another abort between two looks.
    for (const auto& line : session_.lines())
      if (line.contains("id") && line["id"] == id && (line.contains("ok") || line.contains("err"))) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] {
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot stand in a
    // lambda that returns bool.
    EXPECT_TRUE(session_.call("llm_openai_chat_stream_abort", {{"requestId", "c1"}}).ok);
    return answered();
  }));
  auto answer = session_.wait_answer(id);
  ASSERT_FALSE(answer.ok);
  // A whole call reports the abort as an error, while an aborted stream answers successfully with
  // null.
  EXPECT_EQ(answer.error, "LLM_REQUEST_ABORTED");
  EXPECT_EQ(stats()["totalCalls"], 0);  // an aborted call's body was never read: no record
}

TEST_F(LlmServeTest, ClosedPortIsTriedTwice900MsApart) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/v1";
  const auto started = Clock::now();
  auto answer = session_.call("llm_openai_chat", {{"args", {{"baseUrl", base}, {"body", {{"model", "m1"}}}}}});
  const auto took = Clock::now() - started;
  ASSERT_FALSE(answer.ok);
  // `rfind(prefix, 0)` matches at position 0 only, so this is a starts-with check. What follows
  // the bar is left open except for the words looked for next.
  EXPECT_EQ(answer.error.rfind("Network error: error sending request for url (" + base + "/chat/completions) | ", 0), 0u)
      << answer.error;
  EXPECT_NE(answer.error.find("connection refused"), std::string::npos);
  EXPECT_GE(took, std::chrono::milliseconds(900));  // the pause between the two attempts
  const std::string err = session_.stderr_text();
  // Only the first failure is logged as an attempt. The second is final and appears as
  // `send_failed`, so `send_attempt_2` must not occur.
  EXPECT_NE(err.find("[llm-http] send_attempt_1 POST failed (will retry once): Network error: "), std::string::npos);
  EXPECT_EQ(err.find("send_attempt_2"), std::string::npos);
  EXPECT_NE(err.find("[llm-http] POST send_failed url=" + base + "/chat/completions model=m1 elapsed_ms="), std::string::npos);
  // No reply ever arrived, so neither attempt is recorded as a call.
  EXPECT_EQ(stats()["totalCalls"], 0);

  // A base URL that cannot form a request is not retried.
  auto bad = session_.call("llm_openai_embeddings", {{"args", {{"baseUrl", ""}, {"body", json::object()}}}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error.rfind("Network error: builder error | ", 0), 0u) << bad.error;
}

TEST_F(LlmServeTest, ChatSessionLifecycle) {
  ASSERT_TRUE(session_.call("create_chat_session", {{"id", "s1"}}).ok);
  // The pauses keep the time stamps of the two sessions and the first message apart. With equal
  // stamps, the order of the list checked below would not be determined.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_TRUE(session_.call("create_chat_session", {{"id", "s2"}, {"title", "Second"}}).ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto appended = session_.call("append_chat_message",
                                {{"appendChatMessageArgs",
                                  {{"id", "m1"}, {"sessionId", "s1"}, {"role", "user"}, {"content", "Hi"}, {"mentionItemsJson", "[]"}}}});
  ASSERT_TRUE(appended.ok) << appended.error;
  ASSERT_TRUE(session_.call("append_chat_message",
                            {{"appendChatMessageArgs", {{"id", "m2"}, {"sessionId", "s1"}, {"role", "assistant"}, {"content", "Hello"}}}})
                  .ok);
  ASSERT_TRUE(session_.call("update_chat_session_title", {{"updateChatSessionTitleArgs", {{"sessionId", "s2"}, {"title", "Renamed"}}}}).ok);

  auto listed = session_.call("list_chat_sessions");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 2u);
  // `s1` is the older session but comes first, because the messages appended to it made it the
  // most recently updated. Renaming `s2` afterwards does not move it to the front.
  EXPECT_EQ(listed.value[0]["id"], "s1");
  // `s1` was created without a title, which is stored as an empty string.
  EXPECT_EQ(listed.value[0]["title"], "");
  EXPECT_EQ(listed.value[1]["title"], "Renamed");
  EXPECT_EQ(listed.value[0].begin().key(), "id");

  auto messages = session_.call("get_chat_session_messages", {{"getChatSessionMessagesArgs", {{"sessionId", "s1"}}}});
  ASSERT_TRUE(messages.ok);
  ASSERT_EQ(messages.value.size(), 2u);
  EXPECT_EQ(messages.value[0]["mention_items_json"], "[]");
  // The second message was sent without mention items, and the key is then left out instead of
  // being null.
  EXPECT_FALSE(messages.value[1].contains("mention_items_json"));
  // Appending a message sets the session's update time to that message's creation time, so the
  // newest message and its session agree exactly.
  EXPECT_EQ(listed.value[0]["updated_at"], messages.value[1]["created_at"]);

  // `system` is a well-formed argument, so it gets past argument checking and is refused by the
  // database's constraint. The numeric session id below fails earlier, while the arguments are
  // read.
  auto refused = session_.call("append_chat_message",
                               {{"appendChatMessageArgs", {{"id", "m3"}, {"sessionId", "s1"}, {"role", "system"}, {"content", "x"}}}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.rfind("Failed to append_chat_message: CHECK constraint failed", 0), 0u) << refused.error;
  auto bad_args = session_.call("get_chat_session_messages", {{"getChatSessionMessagesArgs", {{"sessionId", 5}}}});
  ASSERT_FALSE(bad_args.ok);
  EXPECT_EQ(bad_args.error, "invalid args `getChatSessionMessagesArgs` for command `get_chat_session_messages`: "
                            "invalid type: integer `5`, expected a string");

  ASSERT_TRUE(session_.call("delete_chat_session", {{"deleteChatSessionArgs", {{"sessionId", "s1"}}}}).ok);
  // Only `s2` is left in the list, and the two messages of `s1` are no longer returned.
  EXPECT_EQ(session_.call("list_chat_sessions").value.size(), 1u);
  EXPECT_TRUE(session_.call("get_chat_session_messages", {{"getChatSessionMessagesArgs", {{"sessionId", "s1"}}}}).value.empty());
}

}  // namespace
}  // namespace papyrel::testing
