// The language-model client against servers that misbehave, scripted on 127.0.0.1: a server that
// takes the request and never answers, and servers whose bodies never end.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "llm/llm_embeddings.h"
#include "llm/llm_stream.h"
#include "support/eventually.h"
#include "support/fake_pdf_server.h"
#include "support/fake_server.h"

namespace papyrel::llm {
namespace {

using nlohmann::json;
using testing::FakePdfServer;
using testing::FakeReply;

class RecordingChannel final : public kernel::Channel {
 public:
  Status send(const kernel::ordered_json& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message.get<std::string>());
    return Ok();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Waits until the server has seen `count` requests.
void wait_for_requests(const FakePdfServer& server, std::size_t count) {
  ASSERT_TRUE(testing::eventually([&] { return server.request_count() >= count; }));
  ASSERT_EQ(server.request_count(), count);
}

// Every request the client sent before this call is recorded by the server: one more request, made
// now, is answered, and the server has served every connection it accepted before it.
void wait_for_earlier_requests(const FakePdfServer& server, const std::string& base) {
  EXPECT_FALSE(llm_http_post(base + "/after", json{{"model", "m"}}, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(testing::eventually([&] { return server.idle(); }));
}

struct CallOutcome {
  bool ok = false;
  std::string error;
  ErrorCode code = ErrorCode::unknown;
};

// A server that accepts the request and never sends its head (for ten minutes): the abort reaches
// the call while it waits (also on the shared "autocomplete" client), the call answers at once, and
// the request is never sent a second time.
TEST(LlmHostileServer, AbortStopsACallWaitingForTheHeadAndNothingIsSentAgain) {
  FakePdfServer server;
  FakeReply silent;
  silent.head_delay = std::chrono::seconds(600);
  server.route("/v1/chat/completions", silent);
  const std::string base = "http://" + server.endpoint() + "/v1";
  struct Case {
    const char* what;
    std::function<CallOutcome()> call;
    std::optional<std::string> abort_id;
    bool answers_null;  // a stream ends quietly
  };
  auto chat = [&](std::optional<std::string> id, std::optional<std::string> feature) {
    return [=]() {
      auto r = llm_http_post(base, json{{"model", "m"}}, id, std::nullopt, feature);
      return CallOutcome{r.has_value(), r ? "" : r.error(), r ? ErrorCode::unknown : r.error().code};
    };
  };
  auto stream = [&](std::optional<std::string> id) {
    return [=]() {
      auto channel = std::make_shared<RecordingChannel>();
      auto r = llm_openai_chat_stream(base, json{{"model", "m"}}, channel, id, std::nullopt, std::nullopt);
      EXPECT_EQ(channel->count(), 0u);
      return CallOutcome{r.has_value(), r ? "" : r.error(), r ? ErrorCode::unknown : r.error().code};
    };
  };
  const std::vector<Case> cases = {
      {"chat, aborted by its id", chat("chat-1", std::nullopt), "chat-1", false},
      {"chat without an id, aborted with every call", chat(std::nullopt, std::nullopt), std::nullopt, false},
      {"autocomplete chat on the shared client", chat("auto-1", "autocomplete"), "auto-1", false},
      {"stream, aborted by its id", stream("stream-1"), "stream-1", true},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto running = std::async(std::launch::async, c.call);
    wait_for_requests(server, ++sent);
    abort_llm_requests(c.abort_id);
    ASSERT_EQ(running.wait_for(testing::kEventLimit), std::future_status::ready);  // long before the head
    const CallOutcome outcome = running.get();
    if (c.answers_null) {
      EXPECT_TRUE(outcome.ok) << outcome.error;
    } else {
      EXPECT_EQ(outcome.error, "LLM_REQUEST_ABORTED");
      EXPECT_EQ(outcome.code, ErrorCode::cancelled);
    }
  }
  // A call makes its attempts before it answers: with every call answered, one request per call and
  // the one made after them.
  wait_for_earlier_requests(server, base);
  EXPECT_EQ(server.request_count(), cases.size() + 1);
}

// An abort during the pause before the second attempt ends the call there. The first attempt fails
// at once (a closed port) and the pause lasts ten minutes, so the call spends its life in the
// pause; an abort that comes before the call has registered does not reach it, so it is repeated
// until the call ends.
TEST(LlmHostileServer, AbortEndsThePauseBeforeARetry) {
  set_retry_pause_for_tests(std::chrono::seconds(600));
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/v1";
  auto running = std::async(std::launch::async, [&] {
    return llm_http_post(base, json{{"model", "m"}}, std::string("paused-1"), std::nullopt, std::nullopt);
  });
  const bool ended = testing::eventually([&] {
    abort_llm_requests(std::string("paused-1"));
    return running.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
  });
  set_retry_pause_for_tests(std::chrono::milliseconds(900));
  ASSERT_TRUE(ended);
  auto result = running.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "LLM_REQUEST_ABORTED");
}

// Every reply kind is read within its limit, and a body past it fails the call with a text that
// names the limit, before the host holds much more than the limit.
TEST(LlmHostileServer, EndlessBodiesEndAtTheLimitOfTheirKind) {
  FakePdfServer server;
  auto endless = [](int status, std::string start) {
    const bool events = status == 200 && start.starts_with("data:");
    FakeReply r = testing::endless_json_reply(status, std::move(start));
    if (events) r.content_type = "text/event-stream";
    return r;
  };
  server.route("/chat/v1/chat/completions", endless(200, "{\"choices\":[{\"message\":{\"content\":\""));
  server.route("/error/v1/chat/completions", endless(500, "{\"error\":{\"message\":\""));
  server.route("/line/v1/chat/completions", endless(200, "data: {\"choices\":[{\"delta\":{\"content\":\""));
  server.route("/embed/v1/embeddings", endless(200, "{\"data\":[{\"embedding\":["));
  FakeReply announced;
  announced.content_type = "application/json";
  announced.body = "{}";
  announced.announced_length = std::uint64_t{300} << 20;
  server.route("/announced/v1/embeddings", announced);
  auto base = [&](const std::string& scenario) { return "http://" + server.endpoint() + "/" + scenario + "/v1"; };
  auto error_of = [](auto result) { return result ? std::string("<no error>") : std::string(result.error()); };
  struct Case {
    const char* what;
    std::function<std::string()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a chat answer", [&] { return error_of(llm_http_post(base("chat"), json::object(), {}, {}, {})); },
       "Response read error: the reply exceeds the 16 MiB limit for a chat answer"},
      {"the error body of a chat call", [&] { return error_of(llm_http_post(base("error"), json::object(), {}, {}, {})); },
       "Response read error: the reply exceeds the 1 MiB limit for an error body"},
      {"a line of an event stream",
       [&] {
         return error_of(llm_openai_chat_stream(base("line"), json::object(), std::make_shared<RecordingChannel>(), {},
                                                {}, {}));
       },
       "Stream read error: an event line exceeds the 4 MiB limit"},
      {"the error body of a stream",
       [&] {
         return error_of(llm_openai_chat_stream(base("error"), json::object(), std::make_shared<RecordingChannel>(), {},
                                                {}, {}));
       },
       "HTTP 500: the reply exceeds the 1 MiB limit for an error body"},
      {"an embeddings reply", [&] { return error_of(llm_openai_embeddings({base("embed"), json::object(), {}})); },
       "error reading response body | the reply exceeds the 256 MiB limit for an embeddings reply"},
      {"an embeddings reply announced too large",
       [&] { return error_of(llm_openai_embeddings({base("announced"), json::object(), {}})); },
       "error reading response body | the reply exceeds the 256 MiB limit for an embeddings reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.error);
  }
}

// Replies as scripted servers send them, each through the call that reads it. Line ends of the
// three kinds give the same pieces; a reply the connection cut short (a body without a length that
// stops inside its JSON, a stream that stops inside an event or before its end) fails the call with
// a text naming the cut, where the same reply sent whole is read as before.
TEST(LlmHostileServer, CutRepliesFailNamingTheCutAndWholeOnesAreRead) {
  FakePdfServer server;
  auto event = [](const std::string& piece, const std::string& end) {
    return "data: " + json{{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}}.dump() + end + end;
  };
  auto stream_of = [&](const std::string& end, const std::string& tail) {
    return event("Hello", end) + event(" ", end) + event("world", end) + tail;
  };
  // A reply without a length: it ends when the connection closes.
  auto close_delimited = [](std::string body, std::string type) {
    FakeReply r;
    r.content_type = std::move(type);
    r.body = std::move(body);
    r.announce_length = false;
    return r;
  };
  const std::string answer = R"({"choices":[{"message":{"content":"Hello world"}}]})";
  const std::string cut_answer = answer.substr(0, 30);
  const std::string cut_text = "the connection closed after 30 bytes, in the middle of the JSON reply";
  enum class Call { kChat, kStream, kEmbeddings };
  struct Case {
    const char* what;
    FakeReply reply;
    Call call;
    std::string outcome;  // the answer text (chat, embeddings), "null" (stream) or the error
    std::vector<std::string> pieces;
  };
  const std::vector<std::string> hello = {"Hello", " ", "world"};
  const std::vector<Case> cases = {
      {"a whole chat answer without a length", close_delimited(answer, "application/json"), Call::kChat, answer, {}},
      {"a chat answer cut inside its JSON", close_delimited(cut_answer, "application/json"), Call::kChat,
       "Response read error: " + cut_text, {}},
      {"a cut chat answer that names no type", close_delimited(cut_answer, ""), Call::kChat,
       "Response read error: " + cut_text, {}},
      {"a plain-text chat answer without a length", close_delimited("Hello wor", "text/plain"), Call::kChat, "Hello wor",
       {}},
      {"an embeddings reply cut inside its JSON", close_delimited(cut_answer, "application/json; charset=utf-8"),
       Call::kEmbeddings, "error reading response body | " + cut_text, {}},
      {"a whole embeddings reply without a length", close_delimited(answer, "application/json"), Call::kEmbeddings,
       answer, {}},
      {"events ending in LF", close_delimited(stream_of("\n", "data: [DONE]\n\n"), "text/event-stream"), Call::kStream,
       "null", hello},
      {"events ending in CRLF", close_delimited(stream_of("\r\n", "data: [DONE]\r\n\r\n"), "text/event-stream"),
       Call::kStream, "null", hello},
      {"events ending in CR", close_delimited(stream_of("\r", "data: [DONE]\r\r"), "text/event-stream"), Call::kStream,
       "null", hello},
      {"a stream closed in the middle of an event",
       close_delimited(event("Hello", "\n") + "data: {\"choices\":[{\"delta\":{\"con", "text/event-stream"), Call::kStream,
       std::string(kStreamCutInEvent), {"Hello"}},
      {"a stream closed before [DONE] and before any choice finished",
       close_delimited(stream_of("\n", ""), "text/event-stream"), Call::kStream, std::string(kStreamCutBeforeDone), hello},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string path = "/c" + std::to_string(i) + "/v1";
    server.route(path + (c.call == Call::kEmbeddings ? "/embeddings" : "/chat/completions"), c.reply);
    const std::string base = "http://" + server.endpoint() + path;
    auto channel = std::make_shared<RecordingChannel>();
    std::string outcome;
    if (c.call == Call::kChat) {
      auto r = llm_http_post(base, json::object(), {}, {}, {});
      outcome = r ? *r : std::string(r.error());
    } else if (c.call == Call::kEmbeddings) {
      auto r = llm_openai_embeddings({base, json::object(), {}});
      outcome = r ? *r : std::string(r.error());
    } else {
      auto r = llm_openai_chat_stream(base, json::object(), channel, {}, {}, {});
      outcome = r ? "null" : std::string(r.error());
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(channel->messages(), c.pieces);
  }
}

// A head that leaves the end of its body in doubt fails the call with a text naming the fault,
// where it used to be answered with a cut body (the last of two lengths) or decoded without bound
// (a gzip transfer coding); the request is sent once, never again after such a reply.
TEST(LlmHostileServer, HeadsThatLeaveTheBodyInDoubtFailTheCall) {
  FakePdfServer server;
  const std::string answer = R"({"choices": [{"index": 0, "message": {"role": "assistant", "content": "a whole answer"}}]})";
  const std::string length = std::to_string(answer.size());
  auto reply = [&](std::vector<std::pair<std::string, std::string>> headers) {
    FakeReply r = testing::json_reply(answer);
    r.announce_length = false;
    r.headers = std::move(headers);
    return r;
  };
  FakeReply garbage = testing::json_reply(answer);
  garbage.status_line = "GARBAGE";
  FakeReply bomb = reply({{"Transfer-Encoding", "gzip, chunked"}});
  bomb.content_type = "text/event-stream";
  bomb.body = "data: {\"choices\":[{\"delta\":{\"content\":\"";
  bomb.gzip_zero_bytes = std::uint64_t{4} << 30;
  enum class Call { kChat, kStream, kEmbeddings };
  struct Case {
    const char* what;
    FakeReply reply;
    Call call;
    std::string fault;
  };
  const std::string differ = "Content-Length values differ (" + length + " and 20)";
  const std::vector<Case> cases = {
      {"a chat answer with the real length, then another", reply({{"Content-Length", length}, {"Content-Length", "20"}}),
       Call::kChat, differ},
      {"an embeddings reply with two lengths in one header", reply({{"Content-Length", length + ", 20"}}),
       Call::kEmbeddings, differ},
      {"a stream with a length beside a gzip coding", reply({{"Content-Length", length}, {"Transfer-Encoding", "gzip"}}),
       Call::kStream, "Content-Length beside the transfer coding \"gzip\""},
      {"a stream of 4 GiB of zeros in a gzip transfer coding", bomb, Call::kStream,
       "the transfer coding \"gzip\" was not asked for"},
      {"a chat answer whose status line is garbage", garbage, Call::kChat,
       "the status line does not parse (Received HTTP/0.9 when not allowed)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string path = "/c" + std::to_string(i) + "/v1";
    const std::string route = path + (c.call == Call::kEmbeddings ? "/embeddings" : "/chat/completions");
    const std::string url = "http://" + server.endpoint() + route;
    server.route(route, c.reply);
    const std::size_t before = server.request_count();
    auto channel = std::make_shared<RecordingChannel>();
    Status outcome;
    if (c.call == Call::kChat) {
      auto r = llm_http_post("http://" + server.endpoint() + path, json::object(), {}, {}, {});
      outcome = r ? Status(Ok()) : Status(Err(r.error()));
    } else if (c.call == Call::kEmbeddings) {
      auto r = llm_openai_embeddings({"http://" + server.endpoint() + path, json::object(), {}});
      outcome = r ? Status(Ok()) : Status(Err(r.error()));
    } else {
      outcome = llm_openai_chat_stream("http://" + server.endpoint() + path, json::object(), channel, {}, {}, {});
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Network error: error sending request for url (" + url + ") | invalid response head: " + c.fault);
    EXPECT_TRUE(channel->messages().empty());
    EXPECT_EQ(server.request_count(), before + 1) << "sent again";
  }
}

// Event streams as scripted peers send them, read as the event-stream format has it: one leading
// byte-order mark dropped, data fields with or without the space after the colon, the data lines of
// one event joined, and a service's error in place of a choice ending the call with its message
// whether or not "[DONE]" follows it.
TEST(LlmHostileServer, EventStreamsAreReadAsTheirFormatSays) {
  FakePdfServer server;
  auto delta = [](const std::string& text) {
    return json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump();
  };
  const std::string error = R"({"error":{"message":"Overloaded, try again","type":"server_error","code":"overloaded"}})";
  struct Case {
    const char* what;
    std::string body;
    std::string outcome;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"a byte-order mark before the first event", "\xEF\xBB\xBF" "data: " + delta("Hello") + "\n\ndata: [DONE]\n\n", "null",
       {"Hello"}},
      {"data fields without the space, among others with it",
       "data:" + delta("Hello") + "\n\ndata: " + delta(" ") + "\n\ndata:" + delta("world") + "\n\ndata:[DONE]\n\n", "null",
       {"Hello", " ", "world"}},
      {"one event over two data lines, CRLF",
       "data: {\"choices\":[{\"index\":0,\r\ndata: \"delta\":{\"content\":\"Hello\"}}]}\r\n\r\ndata: [DONE]\r\n\r\n", "null",
       {"Hello"}},
      {"a service error in the middle, then [DONE]",
       "data: " + delta("Hel") + "\n\ndata: " + error + "\n\ndata: " + delta("lo") + "\n\ndata: [DONE]\n\n",
       "Overloaded, try again [overloaded]", {"Hel"}},
      {"a service error in the middle, and the stream ends", "data: " + delta("Hel") + "\r\rdata: " + error + "\r\r",
       "Overloaded, try again [overloaded]", {"Hel"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string path = "/e" + std::to_string(i) + "/v1";
    FakeReply r = testing::json_reply(c.body);
    r.content_type = "text/event-stream";
    server.route(path + "/chat/completions", r);
    auto channel = std::make_shared<RecordingChannel>();
    auto outcome = llm_openai_chat_stream("http://" + server.endpoint() + path, json::object(), channel, {}, {}, {});
    EXPECT_EQ(outcome ? std::string("null") : std::string(outcome.error()), c.outcome);
    EXPECT_EQ(channel->messages(), c.messages);
  }
}

}  // namespace
}  // namespace papyrel::llm
