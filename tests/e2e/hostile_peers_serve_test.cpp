// Outside services that misbehave, driven through `papyrel serve` against a scripted server on
// 127.0.0.1: a server that takes requests and never answers them, and servers whose replies never
// end. The host keeps answering, every call can be stopped, nothing is sent twice, and every reply
// ends at the limit of its kind with the host's memory bounded.
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/fake_pdf_server.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::testing {
namespace {

using nlohmann::json;

// The peak resident memory of a process in MiB (VmHWM), or -1.
long peak_memory_mib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

// The resident memory of a process in MiB (VmRSS), or -1.
long resident_memory_mib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

// Sets a process's peak resident memory (VmHWM) back to what it holds now; false when it cannot.
bool reset_peak_memory(int pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A host whose scholarly services (OpenAlex, its hosted search, E-utilities) are the fake server's.
ServeOptions scholarly_served_by(const FakePdfServer& server, const std::filesystem::path& app) {
  const std::string root = "http://" + server.endpoint();
  ServeOptions options{app};
  options.env = {{"PAPYREL_OPENALEX_API_URL", root + "/api"},
                 {"PAPYREL_OPENALEX_SEARCH_URL", root + "/api/openalex/search"},
                 {"PAPYREL_EUTILS_URL", root + "/entrez/eutils"}};
  return options;
}

// Hundreds of calls hang on a server that never answers; other asynchronous commands still answer
// at once, one abort stops every hanging call, each answers, and no request is sent again.
TEST(HostilePeers, HundredsOfHangingCallsLeaveTheHostAnswering) {
  constexpr int kChats = 200, kStreams = 100;
  FakePdfServer server;
  FakeReply silent;
  silent.head_delay = std::chrono::seconds(600);
  server.route("/v1/chat/completions", silent);
  TempDir app;
  ServeSession s(app.path());
  const std::string base = "http://" + server.endpoint() + "/v1";
  std::vector<int> chats, streams;
  for (int i = 0; i < kChats; ++i)
    chats.push_back(s.send("llm_openai_chat", {{"args", {{"baseUrl", base}, {"body", {{"model", "m"}}}}}}));
  for (int i = 0; i < kStreams; ++i)
    streams.push_back(s.send("llm_openai_chat_stream", {{"baseUrl", base}, {"body", {{"model", "m"}}}, {"onChunk", 1}}));
  ASSERT_TRUE(eventually([&] { return server.request_count() >= kChats + kStreams; }));
  ASSERT_EQ(server.request_count(), static_cast<std::size_t>(kChats + kStreams)) << "every call is waiting";

  auto listed = s.call("list_paper_libraries", json::object(), kEventLimit);
  EXPECT_TRUE(listed.ok) << listed.error;
  auto embedded = s.call("generate_embeddings", {{"texts", {"a short text"}}}, kEventLimit);
  EXPECT_TRUE(embedded.ok) << embedded.error;
  EXPECT_EQ(s.answer_count(), 2u) << "no hanging call answered on its own";

  ASSERT_TRUE(s.call("llm_openai_chat_stream_abort").ok);
  for (int id : chats) EXPECT_EQ(s.wait_answer(id, kEventLimit).error, "LLM_REQUEST_ABORTED");
  for (int id : streams) {
    auto answer = s.wait_answer(id, kEventLimit);
    EXPECT_TRUE(answer.ok && answer.value.is_null()) << answer.error;
  }
  // A call makes its attempts before it answers. One more call, made now, is answered once the
  // server has it; when the server has served every connection accepted before it, each request
  // sent before it is recorded.
  EXPECT_FALSE(s.call("llm_openai_chat", {{"args", {{"baseUrl", base + "/after"}, {"body", {{"model", "m"}}}}}}).ok);
  EXPECT_TRUE(eventually([&] { return server.idle(); }));
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kChats + kStreams + 1)) << "a request was sent again";
  EXPECT_EQ(s.close_and_wait(), 0);
}

// Every kind of reply that never ends is cut at its own limit, and the message names it.
TEST(HostilePeers, EndlessRepliesEndAtTheirLimitWithTheHostsMemoryBounded) {
  FakePdfServer server;
  constexpr auto endless = endless_json_reply;
  server.route("/chat/chat/completions", endless(200, R"({"choices":[{"message":{"content":")"));
  server.route("/error/chat/completions", endless(503, R"({"error":{"message":")"));
  server.route("/line/chat/completions", endless(200, R"(data: {"choices":[{"delta":{"content":")"));
  server.route("/embed/embeddings", endless(200, R"({"data":[{"embedding":[)"));
  server.route("/api/works", endless(200, R"({"results":[{"title":")"));
  server.route("/api/openalex/search", endless(200, R"({"results":[{"title":")"));
  server.route("/entrez/eutils/esearch.fcgi", json_reply(R"({"esearchresult":{"idlist":["1","2"]}})"));
  server.route("/entrez/eutils/efetch.fcgi", endless(200, "<PubmedArticleSet><PubmedArticle>"));
  server.route("/api/feedback", endless(201, R"({"id":")"));
  const std::string root = "http://" + server.endpoint();
  TempDir app;
  ServeSession s(scholarly_served_by(server, app.path()));
  struct Case {
    const char* kind;
    std::string cmd;
    json args;
    std::string error;
  };
  auto chat = [&](const std::string& scenario) {
    return json{{"args", {{"baseUrl", root + "/" + scenario}, {"body", {{"model", "m"}}}}}};
  };
  const std::vector<Case> cases = {
      {"chat answer", "llm_openai_chat", chat("chat"),
       "Response read error: the reply exceeds the 16 MiB limit for a chat answer"},
      {"error body", "llm_openai_chat", chat("error"),
       "Response read error: the reply exceeds the 1 MiB limit for an error body"},
      {"event line", "llm_openai_chat_stream",
       {{"baseUrl", root + "/line"}, {"body", json::object()}, {"onChunk", 1}},
       "Stream read error: an event line exceeds the 4 MiB limit"},
      {"error body of a stream", "llm_openai_chat_stream",
       {{"baseUrl", root + "/error"}, {"body", json::object()}, {"onChunk", 1}},
       "HTTP 503: the reply exceeds the 1 MiB limit for an error body"},
      {"embeddings reply", "llm_openai_embeddings", chat("embed"),
       "error reading response body | the reply exceeds the 256 MiB limit for an embeddings reply"},
      {"scholarly reply (OpenAlex, then the hosted search)", "lookup_openalex_work_metadata", {{"query", "graphs"}},
       "OpenAlex proxy read body: error reading response body: the reply exceeds the 32 MiB limit for a scholarly "
       "reply"},
      {"scholarly reply (PubMed efetch)", "search_pubmed_articles", {{"query", "aspirin"}},
       "PubMed efetch read: error reading response body: the reply exceeds the 32 MiB limit for a scholarly reply"},
      {"feedback reply", "submit_feedback_via_backend",
       {{"input", {{"url", root + "/api/feedback"}, {"description", "it broke"}}}},
       "Read response: the reply exceeds the 1 MiB limit for a feedback reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto answer = s.call(c.cmd, c.args, std::chrono::seconds(120));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, c.error);
  }
  const long peak = peak_memory_mib(s.pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 1536) << "MiB at the peak";
  EXPECT_EQ(s.close_and_wait(), 0);
}

// Replies of a few megabytes on the wire that decode to gigabytes: a gzip transfer coding that no
// request offers is refused at its head by every call that reads a peer, before any of it is
// decoded, so the host's peak memory during each call stays where it was before the call.
TEST(HostilePeers, TransferCodedBombsAreRefusedBeforeTheyAreDecoded) {
  FakePdfServer server;
  auto bomb = [](std::string start, std::string type) {
    FakeReply r;
    r.content_type = std::move(type);
    r.body = std::move(start);
    r.announce_length = false;
    r.headers = {{"Transfer-Encoding", "gzip, chunked"}};
    r.gzip_zero_bytes = std::uint64_t{4} << 30;
    return r;
  };
  server.route("/chat/chat/completions", bomb(R"({"choices":[{"message":{"content":")", "application/json"));
  server.route("/line/chat/completions", bomb(R"(data: {"choices":[{"delta":{"content":")", "text/event-stream"));
  server.route("/embed/embeddings", bomb(R"({"data":[{"embedding":[)", "application/json"));
  server.route("/api/works", bomb(R"({"results":[{"title":")", "application/json"));
  server.route("/api/openalex/search", bomb(R"({"results":[{"title":")", "application/json"));
  server.route("/entrez/eutils/esearch.fcgi", bomb(R"({"esearchresult":{"idlist":[")", "application/json"));
  server.route("/api/feedback", bomb(R"({"id":")", "application/json"));
  const std::string root = "http://" + server.endpoint();
  TempDir app;
  ServeSession s(scholarly_served_by(server, app.path()));
  auto chat = [&](const std::string& scenario) {
    return json{{"args", {{"baseUrl", root + "/" + scenario}, {"body", {{"model", "m"}}}}}};
  };
  struct Case {
    const char* call;
    std::string cmd;
    json args;
  };
  const std::vector<Case> cases = {
      {"llm_openai_chat_stream", "llm_openai_chat_stream",
       {{"baseUrl", root + "/line"}, {"body", json::object()}, {"onChunk", 1}}},
      {"llm_openai_chat", "llm_openai_chat", chat("chat")},
      {"llm_openai_embeddings", "llm_openai_embeddings", chat("embed")},
      {"submit_feedback_via_backend", "submit_feedback_via_backend",
       {{"input", {{"url", root + "/api/feedback"}, {"description", "it broke"}}}}},
      {"lookup_openalex_work_metadata", "lookup_openalex_work_metadata", {{"query", "graphs"}}},
      {"search_pubmed_articles", "search_pubmed_articles", {{"query", "aspirin"}}},
  };
  const std::string fault = "invalid response head: the transfer coding \"gzip\" was not asked for";
  ASSERT_TRUE(s.call("list_paper_libraries", json::object(), kEventLimit).ok);  // the host is up
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const long before = resident_memory_mib(s.pid());
    ASSERT_TRUE(reset_peak_memory(s.pid()));
    auto answer = s.call(c.cmd, c.args, std::chrono::seconds(120));
    const long peak = peak_memory_mib(s.pid());
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(answer.error.ends_with(fault)) << answer.error;
    EXPECT_EQ(answer.error.find("builder error"), std::string::npos) << answer.error;
    EXPECT_LT(peak - before, 64) << "MiB more at the peak than before the call (" << before << " MiB)";
    std::cerr << c.call << ": peak " << peak << " MiB, " << before << " MiB before the call\n";
  }
  EXPECT_EQ(s.close_and_wait(), 0);
}

// Peers that take the request and never answer. The front end stops a scholarly or feedback call
// by its request id, or every call at once, with the abort command; and when the front end closes
// the host's input, every call still waiting on a peer is stopped and answers that it was, so the
// host ends at once instead of after the longest time-out in flight.
TEST(HostilePeers, CallsWaitingOnSilentPeersStopOnAbortAndAtTheEndOfInput) {
  FakePdfServer server;
  FakeReply silent = json_reply("{}");
  silent.head_delay = std::chrono::seconds(600);
  for (const char* path : {"/api/works", "/api/openalex/search", "/entrez/eutils/esearch.fcgi", "/api/feedback",
                           "/chat/chat/completions"})
    server.route(path, silent);
  const std::string root = "http://" + server.endpoint();
  TempDir app;
  ServeSession s(scholarly_served_by(server, app.path()));
  std::size_t sent = 0;
  auto wait_for_requests = [&](std::size_t more) {
    sent += more;
    for (int i = 0; i < 3000 && server.request_count() < sent; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.request_count(), sent);
  };
  const json feedback = {{"url", root + "/api/feedback"}, {"description", "it broke"}};

  // The abort command, by id and then for every call.
  const int by_id = s.send("submit_feedback_via_backend", {{"input", feedback}, {"requestId", "fb-1"}});
  const int by_all = s.send("search_pubmed_articles", {{"query", "aspirin"}, {"requestId", "pm-1"}});
  wait_for_requests(2);
  ASSERT_TRUE(s.call("llm_openai_chat_stream_abort", {{"requestId", "fb-1"}}).ok);
  EXPECT_EQ(s.wait_answer(by_id).error, "REQUEST_ABORTED");
  ASSERT_TRUE(s.call("llm_openai_chat_stream_abort").ok);
  EXPECT_EQ(s.wait_answer(by_all).error, "REQUEST_ABORTED");

  // The end of the input.
  struct Pending {
    int id;
    std::string error;
  };
  std::vector<Pending> pending = {
      {s.send("submit_feedback_via_backend", {{"input", feedback}}), "REQUEST_ABORTED"},
      {s.send("search_pubmed_articles", {{"query", "aspirin"}}), "REQUEST_ABORTED"},
      {s.send("search_openalex_oa_works", {{"query", "graphs"}}), "REQUEST_ABORTED"},
      {s.send("llm_openai_chat", {{"args", {{"baseUrl", root + "/chat"}, {"body", json::object()}}}}),
       "LLM_REQUEST_ABORTED"},
      {s.send("llm_openai_chat_stream", {{"baseUrl", root + "/chat"}, {"body", json::object()}, {"onChunk", 1}}),
       "LLM_REQUEST_ABORTED"},
  };
  wait_for_requests(pending.size());
  EXPECT_EQ(s.close_and_wait(), 0);
  for (const auto& p : pending) EXPECT_EQ(s.wait_answer(p.id, std::chrono::seconds(1)).error, p.error);
}

}  // namespace
}  // namespace papyrel::testing
