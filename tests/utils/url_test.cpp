// Absolute URLs read the way browsers read them: the host a URL really reaches, in every spelling.
#include "utils/url.h"

#include <gtest/gtest.h>

#include <string>

namespace papyrel::utils {
namespace {

TEST(UrlParse, SerialisesToTheFormBrowsersRequest) {
  struct Case {
    const char* input;
    const char* href;
    Url::HostKind kind;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM/a/b?q=1#frag", "https://example.com/a/b?q=1#frag", Url::HostKind::kDomain},
      {"http://example.com", "http://example.com/", Url::HostKind::kDomain},
      {"  http://example.com/x \n", "http://example.com/x", Url::HostKind::kDomain},
      {"http://example.com:80/", "http://example.com/", Url::HostKind::kDomain},
      {"https://example.com:8443/", "https://example.com:8443/", Url::HostKind::kDomain},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b", Url::HostKind::kDomain},
      {"http:example.com/x", "http://example.com/x", Url::HostKind::kDomain},
      {"http://example.com/a/./b/../c/%2e%2E/d", "http://example.com/a/d", Url::HostKind::kDomain},
      {"http://example.com/a b<c>?x y'z", "http://example.com/a%20b%3Cc%3E?x%20y%27z", Url::HostKind::kDomain},
      {"http://example.com/caf\xc3\xa9", "http://example.com/caf%C3%A9", Url::HostKind::kDomain},
      {"http://b\xc3\xbc\x63her.example/", "http://xn--bcher-kva.example/", Url::HostKind::kDomain},
      {"http://%6c%6fcalhost./", "http://localhost./", Url::HostKind::kDomain},
      // Numeric IPv4 hosts in every spelling.
      {"http://127.1/", "http://127.0.0.1/", Url::HostKind::kIpv4},
      {"http://0x7f.1/", "http://127.0.0.1/", Url::HostKind::kIpv4},
      {"http://2130706433/", "http://127.0.0.1/", Url::HostKind::kIpv4},
      {"http://0177.0.0.01/", "http://127.0.0.1/", Url::HostKind::kIpv4},
      {"http://10.0.0.1./", "http://10.0.0.1/", Url::HostKind::kIpv4},
      {"http://0/", "http://0.0.0.0/", Url::HostKind::kIpv4},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/", Url::HostKind::kIpv6},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/", Url::HostKind::kIpv6},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", Url::HostKind::kIpv6},
      // Credentials are kept (the guard refuses them); the last "@" ends them.
      {"http://u:p@w@example.com/", "http://u:p%40w@example.com/", Url::HostKind::kDomain},
      {"http://:secret@example.com/", "http://:secret@example.com/", Url::HostKind::kDomain},
      // Other schemes parse far enough to be named.
      {"javascript:alert(1)", "javascript:alert(1)", Url::HostKind::kNone},
      {"ftp://files.example/x", "ftp://files.example/x", Url::HostKind::kDomain},
      {"file:///etc/passwd", "file:///etc/passwd", Url::HostKind::kOpaque},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->host_kind, c.kind);
  }
}

TEST(UrlParse, RefusesWhatIsNoAbsoluteUrl) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"/papers/a.pdf", "relative URL without a base"},
      {"example.com/a.pdf", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://:80/", "empty host"},
      {"http://user@/", "missing host after credentials"},
      {"http://example.com:99999/", "invalid port number"},
      {"http://example.com:8o/", "invalid port number"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[::1%25eth0]/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://exa%00mple.com/", "invalid domain character"},
      {"http://xn--zz.example/", "invalid international domain name"},
      // Control characters inside the text, which a browser would drop or encode.
      {"http://exa\tmple.com/", "URL contains a control character"},
      {"http://example.com/a\nb", "URL contains a control character"},
      {"http://example.com/a\x7f", "URL contains a control character"},
      {"\x01http://example.com/", "URL contains a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error(), c.error);
  }
}

TEST(UrlParse, RefusesANulWherever) {
  using namespace std::string_literals;
  for (const std::string& input : {"http://127.0.0.1:9/ok\0x"s, "http://exa\0mple.com/"s, "\0http://example.com/"s,
                                  "http://example.com/\0"s, "http://u:p\0@example.com/"s}) {
    SCOPED_TRACE(input);
    auto url = parse_url(input);
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error(), "URL contains a NUL character");
  }
}

}  // namespace
}  // namespace papyrel::utils
