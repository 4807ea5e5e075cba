// The HTTP client layer against the fake endpoint on 127.0.0.1.
#include "utils/http_client.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/deflate.h"
#include "support/eventually.h"
#include "support/fake_openai_server.h"
#include "support/fake_pdf_server.h"

namespace papyrel::utils::http {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing::FakeOpenAiServer;

ClientPtr client_with(ClientOptions options = {}) {
  auto client = make_client(std::move(options));
  EXPECT_TRUE(client.has_value());
  return *client;
}


json echo(const Client& client, const std::string& url, Request request = {}) {
  request.url = url;
  auto r = fetch(client, request);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  if (!r) return json();
  EXPECT_EQ(r->status, 200);
  return json::parse(r->body);
}

std::string header_of(const json& echoed, const std::string& name) {
  for (const auto& h : echoed["headers"])
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  return "<absent>";
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsStatusAndHeaders) {
  FakeOpenAiServer server;
  auto client = client_with();
  Request request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}, {"X-Papyrel-Feature", "polishing"}};
  request.body = R"({"model":"m"})";
  json e = echo(*client, server.base("echo") + "/chat/completions", request);
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["body"], R"({"model":"m"})");
  EXPECT_EQ(header_of(e, "X-Papyrel-Feature"), "polishing");
  EXPECT_EQ(header_of(e, "Content-Type"), "application/json");
  EXPECT_EQ(header_of(e, "Expect"), "<absent>");

  auto ok = fetch(*client, {"POST", server.base("ok") + "/chat/completions", {}, "{}"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->headers.first("X-PAPYREL-REQUEST-TOKENS"), std::optional<std::string_view>("40"));
  EXPECT_EQ(ok->headers.first("cf-ray"), std::optional<std::string_view>("abc123"));
  EXPECT_FALSE(ok->headers.first("x-absent").has_value());

  for (const char* method : {"DELETE", "GET"}) {
    Request r;
    r.method = method;
    EXPECT_EQ(echo(*client, server.base("echo") + "/x", r)["method"], method);
  }
}

TEST(HttpClient, ErrorStatusesAreResponsesNotFailures) {
  FakeOpenAiServer server;
  auto client = client_with();
  auto r = fetch(*client, {"POST", server.base("status-503") + "/chat/completions", {}, "{}"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "upstream unavailable");
}

TEST(HttpClient, PooledClientReusesItsConnectionAndPerCallClientDoesNot) {
  FakeOpenAiServer server;
  ClientOptions pooled;
  pooled.max_idle_connections = 2;
  auto shared = client_with(pooled);
  const auto a = echo(*shared, server.base("echo") + "/a")["peerPort"];
  const auto b = echo(*shared, server.base("echo") + "/b")["peerPort"];
  EXPECT_EQ(a, b);

  ClientOptions single;
  single.http1_only = true;
  auto per_call = client_with(single);
  const auto c = echo(*per_call, server.base("echo") + "/c");
  const auto d = echo(*per_call, server.base("echo") + "/d");
  EXPECT_NE(c["peerPort"], d["peerPort"]);
  EXPECT_EQ(c["version"], "HTTP/1.1");
}

TEST(HttpClient, BodyIsReadBlockByBlockAfterTheHead) {
  FakeOpenAiServer server;
  auto client = client_with();
  auto transfer = send(*client, {"POST", server.base("stream") + "/chat/completions", {}, "{}"});
  ASSERT_TRUE(transfer.has_value()) << transfer.error().text();
  EXPECT_EQ((*transfer)->status(), 200);
  EXPECT_EQ((*transfer)->headers().first("transfer-encoding"), std::optional<std::string_view>("chunked"));
  int blocks = 0;
  std::string body;
  for (;;) {
    auto block = (*transfer)->next_block();
    ASSERT_TRUE(block.has_value());
    if (!*block) break;
    ++blocks;
    body += **block;
  }
  EXPECT_GT(blocks, 5);  // the server cuts its stream into many small chunks
  EXPECT_NE(body.find("[DONE]"), std::string::npos);
}

TEST(HttpClient, StopFlagEndsATransferWhileThePeerIsSilent) {
  // The peer sends one piece and then nothing for ten minutes: the stop must not wait for the next
  // one. (The pause before the stop lets the read begin waiting; a stop that comes first ends the
  // read the same way.)
  FakeOpenAiServer server;
  auto client = client_with();
  auto transfer = send(*client, {"POST", server.base("quiet") + "/chat/completions", {}, "{}"});
  ASSERT_TRUE(transfer.has_value());
  std::atomic<bool> stop{false};
  auto first = (*transfer)->next_block(&stop);
  ASSERT_TRUE(first.has_value() && first->has_value());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  const auto started = Clock::now();
  auto next = (*transfer)->next_block(&stop);
  const auto waited = Clock::now() - started;
  stopper.join();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind, HttpError::Kind::kAborted);
  EXPECT_LT(waited, std::chrono::seconds(300));  // long before the next piece
}

TEST(HttpClient, SinkThatRefusesABlockStopsTheTransfer) {
  FakeOpenAiServer server;
  auto client = client_with();
  int seen = 0;
  auto r = fetch(*client, {"POST", server.base("slow") + "/chat/completions", {}, "{}"},
                 [&](std::string_view) { return ++seen < 3; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::kAborted);
  EXPECT_EQ(seen, 3);
}

TEST(HttpClient, FailuresCarryTheirKindAndCause) {
  FakeOpenAiServer server;
  struct Case {
    const char* what;
    ClientOptions options;
    std::string url;
    HttpError::Kind kind;
    std::string cause;
  };
  // Long enough for the head to arrive on a busy machine; the body streams for ten minutes.
  ClientOptions quick;
  quick.total_timeout = std::chrono::seconds(3);
  const std::vector<Case> cases = {
      {"closed port", {}, "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/x", HttpError::Kind::kSend,
       "connection refused"},
      {"scheme other than http(s)", {}, "file:///etc/hostname", HttpError::Kind::kBuild, ""},
      {"not a URL", {}, "http://[::1/", HttpError::Kind::kBuild, ""},
      {"total time-out while the body streams", quick, server.base("slow") + "/x", HttpError::Kind::kRead,
       "operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = client_with(c.options);
    auto r = fetch(*client, {"POST", c.url, {}, "{}"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
    EXPECT_EQ(r.error().cause, c.cause) << r.error().text();
    EXPECT_FALSE(r.error().summary.empty());
  }
}

TEST(HttpClient, ConnectGuardSeesResolvedAddressesAndCanRefuseThem) {
  FakeOpenAiServer server;
  std::vector<ConnectTarget> seen;
  ClientOptions guarded;
  // A name pinned to loopback: the guard judges the address it resolved to, not the name.
  guarded.resolve = {"papers.example:" + std::to_string(server.port()) + ":127.0.0.1"};
  guarded.connect_guard = [&](const ConnectTarget& t) -> Status {
    seen.push_back(t);
    if (t.address == "127.0.0.1") return Err("loopback address refused");
    return Ok();
  };
  auto client = client_with(guarded);
  auto r = fetch(*client, {"GET", "http://papers.example:" + std::to_string(server.port()) + "/echo/x", {}, ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::kRefused);
  EXPECT_EQ(r.error().detail, "loopback address refused");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].address, "127.0.0.1");
  EXPECT_EQ(seen[0].port, server.port());

  // Through the test seam the same pinned name is reachable when the guard allows it.
  guarded.connect_guard = [](const ConnectTarget&) -> Status { return Ok(); };
  auto allowed = client_with(guarded);
  auto ok = fetch(*allowed, {"GET", "http://papers.example:" + std::to_string(server.port()) + "/echo/x", {}, ""});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(json::parse(ok->body)["path"], "/echo/x");
}

TEST(HttpClient, HeaderValuesWithLineBreaksAreRefused) {
  auto client = client_with();
  auto r = fetch(*client, {"GET", "http://127.0.0.1:9/x", {{"X-A", "a\r\nInjected: 1"}}, ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::kBuild);
}

TEST(HttpClient, ControlCharactersInUrlsAndHeadersAreRefusedBeforeAnythingIsSent) {
  testing::FakePdfServer server;
  testing::FakeReply ok;
  ok.body = "ok";
  server.route("/ok", ok);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    Request request;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{"POST", base + "/ok" + std::string("\0x", 2), {}, "{}"}, "URL contains a NUL character"},
      {{"GET", base + "/ok\n", {}, ""}, "URL contains a control character"},
      {{"GET", base + "/o\tk", {}, ""}, "URL contains a control character"},
      {{"GET", base + "/ok\x7f", {}, ""}, "URL contains a control character"},
      {{"GET", base + "/ok", {{"X-A", std::string("a\0b", 3)}}, ""}, "invalid header X-A"},
  };
  auto client = client_with();
  for (const auto& c : cases) {
    auto r = fetch(*client, c.request);
    ASSERT_FALSE(r.has_value()) << c.detail;
    EXPECT_EQ(r.error().kind, HttpError::Kind::kBuild);
    EXPECT_EQ(r.error().text(), "builder error: " + c.detail);
  }
  EXPECT_EQ(server.request_count(), 0u);
  // The same request without the control character goes through.
  auto fine = fetch(*client, {"GET", base + "/ok", {}, ""});
  ASSERT_TRUE(fine.has_value()) << fine.error().text();
  EXPECT_EQ(fine->body, "ok");
}

TEST(HttpClient, RedirectPolicySeesEachTargetWithTheChainBeforeItIsFollowed) {
  testing::FakePdfServer server;
  const std::string host = "papers.example:" + std::to_string(server.port());
  server.route("/a", testing::redirect_reply("/b?x=1"));
  server.route("/b", testing::redirect_reply("http://" + host + "/c", 301));
  testing::FakeReply done;
  done.body = "final";
  server.route("/c", done);

  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  std::string refuse;
  ClientOptions options;
  options.follow_redirects = true;
  options.resolve = {host + ":127.0.0.1"};
  options.redirect_policy = [&](const std::string& target, const std::vector<std::string>& chain) -> Status {
    seen.emplace_back(target, chain);
    if (!refuse.empty() && target.find(refuse) != std::string::npos) return Err("refused by the test");
    return Ok();
  };
  auto client = client_with(options);
  const std::string first = "http://" + host + "/a";
  auto ok = fetch(*client, {"GET", first, {}, ""});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->body, "final");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "http://" + host + "/b?x=1");  // resolved against the answering URL
  EXPECT_EQ(seen[0].second, std::vector<std::string>{first});
  EXPECT_EQ(seen[1].first, "http://" + host + "/c");
  EXPECT_EQ(seen[1].second, (std::vector<std::string>{first, "http://" + host + "/b?x=1"}));

  // A refused redirect fails the request before its target is asked for.
  seen.clear();
  refuse = "/c";
  const std::size_t before = server.request_count();
  auto refused = fetch(*client, {"GET", first, {}, ""});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::kRefused);
  EXPECT_EQ(refused.error().text(), "error following redirect: refused by the test");
  EXPECT_EQ(server.request_count(), before + 2);  // /a and /b, never /c
}

// The stop comes once the server holds the whole request, so the send is waiting for the head,
// which would come only after ten minutes.
TEST(HttpClient, StopFlagEndsASendWhileTheHeadIsAwaited) {
  testing::FakePdfServer server;
  testing::FakeReply silent;
  silent.head_delay = std::chrono::seconds(600);
  server.route("/silent", silent);
  auto client = client_with();
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    EXPECT_TRUE(testing::eventually([&] { return server.request_count() == 1; }));
    stop = true;
  });
  const auto started = Clock::now();
  auto r = send(*client, {"GET", "http://" + server.endpoint() + "/silent", {}, ""}, &stop);
  const auto waited = Clock::now() - started;
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::kAborted);
  EXPECT_LT(waited, std::chrono::seconds(300));
}

TEST(HttpClient, GuardedClientIgnoresProxySettings) {
  // A guard must judge the target's own address: a client with one never goes through a proxy.
  testing::FakePdfServer server;
  testing::FakeReply reply;
  reply.body = "direct";
  server.route("/x", reply);
  const std::string host = "papers.example:" + std::to_string(server.port());
  ClientOptions options;
  options.resolve = {host + ":127.0.0.1"};
  const char* old = std::getenv("http_proxy");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port())).c_str(), 1);
  auto through_proxy = fetch(*client_with(options), {"GET", "http://" + host + "/x", {}, ""});
  options.connect_guard = [](const ConnectTarget&) -> Status { return Ok(); };
  auto direct = fetch(*client_with(options), {"GET", "http://" + host + "/x", {}, ""});
  if (old != nullptr) {
    ::setenv("http_proxy", saved.c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  EXPECT_FALSE(through_proxy.has_value());
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  EXPECT_EQ(direct->body, "direct");
}

TEST(HttpClient, StatusReasonPhrases) {
  EXPECT_EQ(status_reason(404), "Not Found");
  EXPECT_EQ(status_reason(503), "Service Unavailable");
  EXPECT_EQ(status_reason(299), "");
}

TEST(HttpClient, LocationsResolveAgainstTheUrlThatAnswered) {
  const std::string base = "http://127.0.0.1:8080/a/b/file.json?x=1";
  struct Case {
    const char* location;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"next.json", "http://127.0.0.1:8080/a/b/next.json"},
      {"../up.json", "http://127.0.0.1:8080/a/up.json"},
      {"/root.json?y=2", "http://127.0.0.1:8080/root.json?y=2"},
      {"//127.0.0.2:9/other", "http://127.0.0.2:9/other"},
      {"https://127.0.0.3/abs", "https://127.0.0.3/abs"},
      {"with space.json", "http://127.0.0.1:8080/a/b/with%20space.json"},
      {"http://[::1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto target = resolve_location(base, c.location);
    if (c.expected == nullptr) {
      ASSERT_FALSE(target.has_value()) << *target;
      EXPECT_FALSE(target.error().empty());
    } else {
      ASSERT_TRUE(target.has_value()) << target.error();
      EXPECT_EQ(*target, c.expected);
    }
  }
}

}  // namespace
}  // namespace papyrel::utils::http

namespace papyrel::utils::http {
namespace {

// A body is read within the limit its caller gives: an announced length beyond it fails before the
// body is read, a body without one fails once it passes the limit, and the text names the limit.
TEST(HttpClient, BodiesAreReadWithinTheirLimit) {
  testing::FakePdfServer server;
  testing::FakeReply endless;
  endless.content_type = "application/json";
  endless.body = "{\"a\":\"";
  endless.drip_bytes = 64 * 1024;
  endless.drip_interval = std::chrono::milliseconds(1);
  endless.endless = true;
  server.route("/endless", endless);
  testing::FakeReply announced;
  announced.announced_length = std::uint64_t{1} << 40;
  announced.body = "x";
  server.route("/announced", announced);
  testing::FakeReply fits;
  fits.body = std::string(1000, 'b');
  server.route("/fits", fits);
  const BodyLimit limit{256 * 1024, "a test reply"};
  struct Case {
    const char* path;
    bool fits;
  };
  for (const Case c : {Case{"/endless", false}, Case{"/announced", false}, Case{"/fits", true}}) {
    SCOPED_TRACE(c.path);
    auto client = client_with();
    const Request request{"GET", "http://" + server.endpoint() + c.path, {}, "", {limit}};
    auto whole = fetch(*client, request);
    auto transfer = send(*client, request);
    ASSERT_TRUE(transfer.has_value());
    auto read = (*transfer)->read_to_end();
    ASSERT_EQ(whole.has_value(), c.fits);
    ASSERT_EQ(read.has_value(), c.fits);
    if (c.fits) continue;
    for (const HttpError& e : {whole.error(), read.error()}) {
      EXPECT_EQ(e.kind, HttpError::Kind::kTooLarge);
      EXPECT_EQ(e.text(), "the reply exceeds the 256 KiB limit for a test reply");
    }
  }
  EXPECT_EQ(size_text(std::uint64_t{16} << 20), "16 MiB");
  EXPECT_EQ(size_text(1500), "1500 bytes");
}

// The limit is counted where the HTTP library hands each block over, before the transfer keeps it:
// a reader taking the body block by block from a peer that sends as fast as loopback allows is
// never handed more than the limit, whatever the library read in one go.
TEST(HttpClient, NoBlockCarriesTheBodyPastItsLimit) {
  testing::FakePdfServer server;
  server.route("/endless", testing::endless_json_reply(200, "{\"a\":\""));
  server.route("/error", testing::endless_json_reply(500, "{\"error\":\""));
  struct Case {
    const char* path;
    ReplyLimits limits;
    std::uint64_t max;
  };
  for (const Case& c : {Case{"/endless", {{64 * 1024, "a test reply"}}, 64 * 1024},
                        Case{"/error", {{64 * 1024, "a test reply"}}, kErrorBodyLimit.max_bytes}}) {
    SCOPED_TRACE(c.path);
    auto transfer = send(*client_with(), {"GET", "http://" + server.endpoint() + c.path, {}, "", c.limits});
    ASSERT_TRUE(transfer.has_value()) << transfer.error().text();
    std::uint64_t handed = 0;
    HttpResult<std::optional<std::string>> block = std::optional<std::string>();
    while ((block = (*transfer)->next_block()) && *block && handed <= c.max) handed += (*block)->size();
    EXPECT_LE(handed, c.max);
    ASSERT_FALSE(block.has_value());
    EXPECT_EQ(block.error().kind, HttpError::Kind::kTooLarge);
  }
}

// A head that leaves the end of its body in doubt fails the request, naming the fault, where the
// HTTP library alone would hand over a shorter or longer body than the peer sent (the last of two
// lengths, the first of a list, a gzip coding nobody asked for decoded without bound); a head
// whose status line does not parse fails as a reply, not as a request that could not be formed.
TEST(HttpClient, HeadsThatLeaveTheBodyInDoubtFailTheRequest) {
  testing::FakePdfServer server;
  const std::string body = R"({"choices":[{"index":0,"message":{"content":"a whole answer"}}]})";
  const std::string length = std::to_string(body.size());
  auto reply = [&](std::vector<std::pair<std::string, std::string>> headers, bool announce = true) {
    testing::FakeReply r = testing::json_reply(body);
    r.headers = std::move(headers);
    r.announce_length = announce;
    return r;
  };
  auto status_line = [&](std::string line) {
    testing::FakeReply r = testing::json_reply(body);
    r.status_line = std::move(line);
    return r;
  };
  testing::FakeReply bomb = reply({{"Transfer-Encoding", "gzip, chunked"}}, false);
  bomb.gzip_zero_bytes = std::uint64_t{4} << 30;
  struct Case {
    const char* what;
    testing::FakeReply reply;
    std::string error;  // empty: the body is read whole
  };
  const std::vector<Case> cases = {
      {"the real length, then another", reply({{"Content-Length", length}, {"Content-Length", "20"}}, false),
       "invalid response head: Content-Length values differ (" + length + " and 20)"},
      {"a list of lengths that differ", reply({{"Content-Length", length + ", 20"}}, false),
       "invalid response head: Content-Length values differ (" + length + " and 20)"},
      {"a length that is not a number", reply({{"Content-Length", length + "x"}}, false),
       "invalid response head: Content-Length \"" + length + "x\" is not a number"},
      {"a length beside a transfer coding other than chunked", reply({{"Transfer-Encoding", "gzip"}}),
       "invalid response head: Content-Length beside the transfer coding \"gzip\""},
      {"a gzip transfer coding of 4 GiB of zeros", bomb,
       "invalid response head: the transfer coding \"gzip\" was not asked for"},
      {"a status line that is not one", status_line("GARBAGE"),
       "invalid response head: the status line does not parse (Received HTTP/0.9 when not allowed)"},
      {"a status code of four digits", status_line("HTTP/1.1 2000 OK"),
       "invalid response head: the status line does not parse (Unsupported response code in HTTP response)"},
      {"the same length twice", reply({{"Content-Length", length}}), ""},
      {"the same length twice in a list", reply({{"Content-Length", length + ", " + length}}, false), ""},
      {"an identity transfer coding", reply({{"Transfer-Encoding", "identity"}}), ""},
  };
  auto client = client_with();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string path = "/c" + std::to_string(i);
    server.route(path, c.reply);
    auto r = fetch(*client, {"POST", "http://" + server.endpoint() + path, {}, "{}"});
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->body, body);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << "answered " << r->body;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().kind, HttpError::Kind::kSend);
    EXPECT_TRUE(r.error().request_sent);
  }
}

// A content coding is never undone: a gzip body reaches the caller as the bytes the peer sent.
TEST(HttpClient, AContentCodingReachesTheCallerAsSent) {
  testing::FakePdfServer server;
  const std::string packed = testing::deflate_zeros(1 << 20, 6, testing::DeflateFormat::gzip);
  testing::FakeReply reply = testing::json_reply(packed);
  reply.headers = {{"Content-Encoding", "gzip"}};
  server.route("/packed", reply);
  Request request{"GET", "http://" + server.endpoint() + "/packed", {{"Accept-Encoding", "gzip"}}, ""};
  auto r = fetch(*client_with(), request);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, packed);
}

// Heads are bounded as well (the HTTP library's own limit): a server that keeps sending header
// lines is cut off.
TEST(HttpClient, AnEndlessHeadIsRefused) {
  testing::FakePdfServer server;
  testing::FakeReply reply;
  for (int i = 0; i < 40; ++i) reply.headers.push_back({"X-Filler-" + std::to_string(i), std::string(40000, 'h')});
  server.route("/head", reply);
  auto r = fetch(*client_with(), {"GET", "http://" + server.endpoint() + "/head", {}, ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::kSend) << r.error().text();
  EXPECT_TRUE(r.error().request_sent);
}

// Whether a failed request may have reached the server: never when no connection was made, always
// once it was written (a silent server that lets the time run out, a reply cut short).
TEST(HttpClient, FailuresTellWhetherTheRequestWentOut) {
  testing::FakePdfServer server;
  testing::FakeReply silent;
  silent.head_delay = std::chrono::seconds(600);
  server.route("/silent", silent);
  testing::FakeReply cut;
  cut.body = "short";
  cut.announced_length = 500;
  server.route("/cut", cut);
  // Long enough for the request to go out on a busy machine.
  ClientOptions quick;
  quick.total_timeout = std::chrono::seconds(3);
  struct Case {
    const char* what;
    std::string url;
    bool sent;
  };
  const Case cases[] = {
      {"refused connection", "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/x", false},
      {"time-out while the head is awaited", "http://" + server.endpoint() + "/silent", true},
      {"body cut short", "http://" + server.endpoint() + "/cut", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = fetch(*client_with(quick), {"POST", c.url, {}, "{\"q\":1}"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().request_sent, c.sent) << r.error().text();
  }
}

// Where the body ends: at its announced length, at the end of its chunked coding, or (neither
// announced) wherever the connection closes.
TEST(HttpClient, WhetherTheBodyEndWasAnnounced) {
  testing::FakePdfServer server;
  testing::FakeReply sized;
  sized.body = "sized";
  server.route("/sized", sized);
  testing::FakeReply open_ended = sized;
  open_ended.announce_length = false;
  server.route("/open", open_ended);
  FakeOpenAiServer chunked;
  auto client = client_with();
  struct Case {
    std::string url;
    bool announced;
  };
  for (const auto& c : {Case{"http://" + server.endpoint() + "/sized", true},
                        Case{"http://" + server.endpoint() + "/open", false},
                        Case{chunked.base("stream") + "/chat/completions", true}}) {
    auto transfer = send(*client, {"POST", c.url, {}, "{}"});
    ASSERT_TRUE(transfer.has_value()) << c.url;
    EXPECT_TRUE((*transfer)->read_to_end().has_value());
    EXPECT_EQ((*transfer)->body_end_announced(), c.announced) << c.url;
  }
}

}  // namespace
}  // namespace papyrel::utils::http
