// The PDF URL guard: literal URLs, the addresses names resolve to at connect time, and redirects.
// Nothing here is ever aimed past loopback: the guard's decisions on other addresses are tested on
// its functions with a resolver the test supplies (no socket at all), and the downloads that do
// open sockets pin names to loopback forms only, so that even a broken guard could reach nothing
// but this machine.
#include "downloads/pdf_url_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "downloads/pdf_download.h"
#include "pdf_fetch_fixture.h"
#include "support/temp_dir.h"

namespace papyrel::downloads {
namespace {

namespace fs = std::filesystem;
using testing::FakePdfServer;
using testing::FakeReply;

constexpr const char* kLocalAddress = "Local or private PDF addresses are not allowed";
constexpr const char* kLocalHost = "Local PDF hosts are not allowed";
constexpr const char* kCredentials = "PDF URL credentials are not allowed";
constexpr const char* kScheme = "PDF URL must use HTTP or HTTPS";

TEST(PdfUrlGuard, LiteralUrls) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: allowed
  };
  const Case cases[] = {
      // Loopback, in every spelling a browser accepts.
      {"http://127.0.0.1/a.pdf", kLocalAddress},
      {"http://127.1/a.pdf", kLocalAddress},
      {"http://0x7f.1/a.pdf", kLocalAddress},
      {"http://2130706433/a.pdf", kLocalAddress},
      {"http://0177.0.0.1/a.pdf", kLocalAddress},
      {"http://127.255.255.254:8080/a.pdf", kLocalAddress},
      {"http://[::1]/a.pdf", kLocalAddress},
      {"http://[0:0:0:0:0:0:0:1]/a.pdf", kLocalAddress},
      {"http://[::ffff:127.0.0.1]/a.pdf", kLocalAddress},
      {"http://[::ffff:7f00:1]/a.pdf", kLocalAddress},
      {"http://[::127.0.0.1]/a.pdf", kLocalAddress},
      // Unspecified and broadcast.
      {"http://0.0.0.0/a.pdf", kLocalAddress},
      {"http://0/a.pdf", kLocalAddress},
      {"http://[::]/a.pdf", kLocalAddress},
      {"http://255.255.255.255/a.pdf", kLocalAddress},
      // Private, carrier-grade NAT, link-local, unique-local, multicast.
      {"http://10.1.2.3/a.pdf", kLocalAddress},
      {"http://172.16.0.1/a.pdf", kLocalAddress},
      {"http://172.31.255.255/a.pdf", kLocalAddress},
      {"http://192.168.0.10/a.pdf", kLocalAddress},
      {"http://100.64.0.1/a.pdf", kLocalAddress},
      {"http://100.127.255.255/a.pdf", kLocalAddress},
      {"http://169.254.169.254/latest/meta-data", kLocalAddress},
      {"http://224.0.0.1/a.pdf", kLocalAddress},
      {"http://239.255.255.250/a.pdf", kLocalAddress},
      {"http://[fe80::1]/a.pdf", kLocalAddress},
      {"http://[fc00::1]/a.pdf", kLocalAddress},
      {"http://[fd12:3456::1]/a.pdf", kLocalAddress},
      {"http://[ff02::1]/a.pdf", kLocalAddress},
      {"http://[::ffff:10.0.0.1]/a.pdf", kLocalAddress},
      {"http://[::ffff:192.168.1.1]/a.pdf", kLocalAddress},
      // Local names.
      {"http://localhost/a.pdf", kLocalHost},
      {"http://LOCALHOST./a.pdf", kLocalHost},
      {"http://localhost../a.pdf", kLocalHost},
      {"http://a.localhost/a.pdf", kLocalHost},
      {"http://%6cocalhost/a.pdf", kLocalHost},
      // Credentials.
      {"http://user@example.org/a.pdf", kCredentials},
      {"http://:secret@example.org/a.pdf", kCredentials},
      {"https://user:secret@example.org/a.pdf", kCredentials},
      // Schemes.
      {"ftp://example.org/a.pdf", kScheme},
      {"file:///etc/passwd", kScheme},
      {"javascript:alert(1)", kScheme},
      {"data:application/pdf;base64,JVBERi0=", kScheme},
      // Not URLs.
      {"example.org/a.pdf", "Invalid PDF URL: relative URL without a base"},
      {"http://[::1/a.pdf", "Invalid PDF URL: invalid IPv6 address"},
      {"http://256.1.1.1/a.pdf", "Invalid PDF URL: invalid IPv4 address"},
      // Public addresses and names pass.
      {"http://172.32.0.1/a.pdf", nullptr},
      {"http://172.15.255.255/a.pdf", nullptr},
      {"http://100.63.255.255/a.pdf", nullptr},
      {"http://100.128.0.1/a.pdf", nullptr},
      {"http://11.0.0.1/a.pdf", nullptr},
      {"http://[2001:db8::1]/a.pdf", nullptr},
      {"http://[::ffff:8.8.8.8]/a.pdf", nullptr},
      {"https://example.org/papers/a.pdf?download=1", nullptr},
      {"https://localhost.example.org/a.pdf", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto verdict = validate_pdf_url(c.url);
    if (c.error == nullptr) {
      EXPECT_TRUE(verdict.has_value()) << verdict.error();
    } else {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error(), c.error);
    }
  }
}

TEST(PdfUrlGuard, ValidUrlIsRequestedInItsParsedForm) {
  auto url = validate_pdf_url("HTTPS://Example.ORG:443/a b.pdf#page=2");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://example.org/a%20b.pdf#page=2");
}

TEST(PdfUrlGuard, RedirectPolicyCountsHopsThenGuardsTheTarget) {
  const std::vector<std::string> nine(9, "https://example.org/x");
  const std::vector<std::string> ten(10, "https://example.org/x");
  EXPECT_TRUE(check_pdf_redirect(10, "https://example.org/next", nine));
  EXPECT_EQ(check_pdf_redirect(10, "https://example.org/next", ten).error(), "too many PDF redirects");
  EXPECT_EQ(check_pdf_redirect(8, "https://example.org/next", std::vector<std::string>(8, "u")).error(),
            "too many PDF redirects");
  EXPECT_EQ(check_pdf_redirect(10, "http://127.0.0.1/x", nine).error(), kLocalAddress);
}

// Downloads through the guarded client, returning the download's error or "ok".
std::string fetch_through_guard(const PdfClientSeam& seam, const std::string& url, std::size_t hop_limit = 10) {
  testing::TempDir dir;
  auto client = make_pdf_client(std::chrono::seconds(10), hop_limit, seam);
  EXPECT_TRUE(client.has_value());
  auto result = download_pdf_from_url(**client, {url}, dir.path() / "a.pdf", nullptr);
  return result ? "ok" : result.error();
}

// The decision for a URL as a download would reach it: the URL guard on the text, then the
// connect guard on each address `resolve` gives for the host, in order; the client connects to the
// first address the guard lets through, and fails with the guard's refusal when it lets none.
Status judge_with_resolver(const std::string& url,
                           const std::function<std::vector<std::string>(const std::string&)>& resolve) {
  PAPYREL_TRY(utils::Url parsed, validate_pdf_url(url));
  const int port = parsed.port.value_or(parsed.scheme == "https" ? 443 : 80);
  Status last = Err("no address");
  for (const std::string& address : resolve(parsed.host_without_brackets())) {
    last = check_pdf_connect_address({address, port, address.find(':') != std::string::npos});
    if (last) return last;
  }
  return last;
}

TEST(PdfUrlGuard, NamesAreJudgedByTheAddressesTheyResolveTo) {
  const std::map<std::string, std::vector<std::string>> names = {
      {"lan.example", {"10.20.30.40"}},
      {"office.example", {"172.20.0.1"}},
      {"home.example", {"192.168.1.20"}},
      {"mdns.example", {"224.0.0.251"}},
      {"bcast.example", {"255.255.255.255"}},
      {"linklocal.example", {"169.254.1.1"}},
      {"cgnat.example", {"100.100.0.1"}},
      {"zero.example", {"0.0.0.0"}},
      {"loop.example", {"127.0.0.1"}},
      {"loop6.example", {"::1"}},
      {"mapped.example", {"::ffff:127.0.0.1"}},
      {"mapped-lan.example", {"::ffff:10.0.0.1"}},
      {"any6.example", {"::"}},
      {"ula.example", {"fd00::5"}},
      {"ll6.example", {"fe80::1"}},
      {"mc6.example", {"ff02::1"}},
      {"all-private.example", {"10.0.0.1", "192.168.0.1", "::1"}},
      {"public.example", {"93.184.216.34"}},
      {"public6.example", {"2001:db8::1"}},
      {"mixed.example", {"10.0.0.1", "93.184.216.34"}},
  };
  std::vector<std::string> asked;
  auto resolve = [&](const std::string& host) {
    asked.push_back(host);
    auto it = names.find(host);
    return it == names.end() ? std::vector<std::string>{} : it->second;
  };
  struct Case {
    std::string url;
    const char* error;  // nullptr: a connection would be made
  };
  const std::vector<Case> cases = {
      {"http://lan.example/a.pdf", kLocalAddress},          {"http://office.example/a.pdf", kLocalAddress},
      {"http://home.example/a.pdf", kLocalAddress},         {"http://mdns.example/a.pdf", kLocalAddress},
      {"http://bcast.example/a.pdf", kLocalAddress},        {"http://linklocal.example/a.pdf", kLocalAddress},
      {"http://cgnat.example/a.pdf", kLocalAddress},        {"http://zero.example/a.pdf", kLocalAddress},
      {"http://loop.example:8080/a.pdf", kLocalAddress},    {"http://loop6.example/a.pdf", kLocalAddress},
      {"http://mapped.example/a.pdf", kLocalAddress},       {"http://mapped-lan.example/a.pdf", kLocalAddress},
      {"http://any6.example/a.pdf", kLocalAddress},         {"http://ula.example/a.pdf", kLocalAddress},
      {"http://ll6.example/a.pdf", kLocalAddress},          {"http://mc6.example/a.pdf", kLocalAddress},
      {"https://all-private.example/a.pdf", kLocalAddress}, {"https://public.example/a.pdf", nullptr},
      {"https://public6.example/a.pdf", nullptr},           {"https://mixed.example/a.pdf", nullptr},
      // The URL guard decides before any name is looked up.
      {"http://localhost/a.pdf", kLocalHost},               {"http://user:pw@public.example/a.pdf", kCredentials},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = asked.size();
    auto verdict = judge_with_resolver(c.url, resolve);
    if (c.error == nullptr) {
      EXPECT_TRUE(verdict.has_value()) << verdict.error();
    } else {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error(), c.error);
    }
    if (c.url.find("localhost") != std::string::npos || c.url.find('@') != std::string::npos) {
      EXPECT_EQ(asked.size(), before) << "refused by the URL guard before any look-up";
    }
  }
  // The seam lets exactly its endpoint through, nothing else on the same address.
  PdfClientSeam seam;
  seam.allowed_endpoints = {"127.0.0.1:4711", "[::1]:4711"};
  EXPECT_TRUE(check_pdf_connect_address({"127.0.0.1", 4711, false}, seam));
  EXPECT_TRUE(check_pdf_connect_address({"::1", 4711, true}, seam));
  EXPECT_FALSE(check_pdf_connect_address({"127.0.0.1", 4712, false}, seam));
  EXPECT_FALSE(check_pdf_connect_address({"10.0.0.1", 4711, false}, seam));
}

// The connect-time check inside a real download, with names pinned to loopback forms only.
TEST(PdfUrlGuard, TheConnectGuardStopsADownloadBeforeItsSocket) {
  FakePdfServer server;
  FakeReply pdf;
  pdf.body = testing::minimal_pdf_body();
  server.route("/a.pdf", pdf);
  const std::string port = std::to_string(server.port());
  const std::string refused =
      "All 1 OA URL failed; last error: Download failed: Couldn't connect to server: " + std::string(kLocalAddress);

  struct Case {
    const char* what;
    std::string pin;  // the address the name resolves to
    bool allow_server;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"loopback (the fake server itself)", "127.0.0.1", false, refused},
      {"loopback through the seam", "127.0.0.1", true, "ok"},
      {"another loopback address", "127.0.0.2", false, refused},
      {"the top of the loopback block", "127.255.255.254", false, refused},
      {"IPv6 loopback", "[::1]", false, refused},
      {"IPv4-mapped loopback", "[::ffff:127.0.0.1]", false, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PdfClientSeam seam;
    seam.resolve = {std::string("papers.example:") + port + ":" + c.pin};
    if (c.allow_server) seam.allowed_endpoints = {server.endpoint()};
    const std::size_t before = server.request_count();
    EXPECT_EQ(fetch_through_guard(seam, "http://papers.example:" + port + "/a.pdf"), c.expected);
    if (!c.allow_server) {
      EXPECT_EQ(server.request_count(), before);
    }
  }
}

TEST(PdfUrlGuard, RedirectsToRefusedTargetsFailTheAttempt) {
  FakePdfServer server;
  FakePdfServer inner;  // on loopback too, but not allowed by the seam
  FakeReply pdf;
  pdf.body = testing::minimal_pdf_body();
  inner.route("/a.pdf", pdf);
  server.route("/a.pdf", pdf);
  PdfClientSeam seam = seam_for(server);
  seam.resolve.push_back("inner.test:" + std::to_string(inner.port()) + ":127.0.0.1");
  seam.resolve.push_back("intranet.test:80:127.0.0.3");
  const std::string port = std::to_string(server.port());

  struct Case {
    std::string location;
    std::string error;
  };
  const std::string redirect = "error following redirect: ";
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/a.pdf", redirect + kLocalAddress},
      {"http://[::ffff:127.0.0.1]:" + port + "/a.pdf", redirect + kLocalAddress},
      {"http://localhost:" + port + "/a.pdf", redirect + kLocalHost},
      {"http://user:pw@" + std::string(kFakePdfHost) + ":" + port + "/a.pdf", redirect + kCredentials},
      {"ftp://" + std::string(kFakePdfHost) + "/a.pdf", redirect + kScheme},
      // Names that look harmless but resolve to refused addresses: the connect guard stops them.
      {"http://inner.test:" + std::to_string(inner.port()) + "/a.pdf",
       std::string("Couldn't connect to server: ") + kLocalAddress},
      {"http://intranet.test/a.pdf", std::string("Couldn't connect to server: ") + kLocalAddress},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].location);
    const std::string path = "/r" + std::to_string(i);
    server.route(path, testing::redirect_reply(cases[i].location));
    EXPECT_EQ(fetch_through_guard(seam, url_on(server, path)),
              "All 1 OA URL failed; last error: Download failed: " + cases[i].error);
  }
  EXPECT_EQ(inner.request_count(), 0u);
  // The allowed server itself was never asked for the PDF by its literal address.
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/a.pdf");
}

TEST(PdfUrlGuard, RedirectChainsAtAndPastTheHopLimit) {
  FakePdfServer server;
  FakeReply pdf;
  pdf.body = testing::minimal_pdf_body();
  server.route("/hop/end", pdf);
  // /hop/k/<n> redirects n more times before the PDF.
  for (int n = 1; n <= 10; ++n)
    for (int k = n; k >= 1; --k)
      server.route("/hop/" + std::to_string(n) + "/" + std::to_string(k),
                   testing::redirect_reply(k == 1 ? "/hop/end" : "/hop/" + std::to_string(n) + "/" + std::to_string(k - 1)));
  const std::string too_many = "All 1 OA URL failed; last error: Download failed: error following redirect: too many PDF redirects";
  struct Case {
    std::size_t hop_limit;
    int redirects;
    std::string expected;
  };
  const Case cases[] = {
      {10, 9, "ok"}, {10, 10, too_many}, {8, 7, "ok"}, {8, 8, too_many}, {8, 1, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.hop_limit << ", redirects " << c.redirects);
    const std::string start = "/hop/" + std::to_string(c.redirects) + "/" + std::to_string(c.redirects);
    EXPECT_EQ(fetch_through_guard(seam_for(server), url_on(server, start), c.hop_limit), c.expected);
  }
}

}  // namespace
}  // namespace papyrel::downloads
