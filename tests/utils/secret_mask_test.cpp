// The one credential-masking layer: by name, by value, in URLs, and before any cut.
#include "utils/secret_mask.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "utils/text.h"

namespace papyrel::utils {
namespace {

using testing::ScopedEnv;

// True when some run of four characters of `secret` appears in `text`.
bool leaks_four_characters(std::string_view text, std::string_view secret) {
  for (std::size_t i = 0; i + 4 <= secret.size(); ++i)
    if (text.find(secret.substr(i, 4)) != std::string_view::npos) return true;
  return false;
}

TEST(SecretMask, ByName) {
  struct Case {
    std::string text, masked;
  };
  const std::vector<Case> cases = {
      {"Authorization: Bearer sk-123", "Authorization: Bearer ***"},
      {"authorization=abc def", "authorization=*** def"},
      {"Proxy-Authorization: Basic dXNlcjpwdw==", "Proxy-Authorization: Basic ***"},
      {"X-Api-Key: k-77 next", "X-Api-Key: *** next"},
      {"api-key: k-77", "api-key: ***"},
      {"Cookie: sid=abc; theme=dark", "Cookie: ***; theme=dark"},
      {"url=https://h/v1/models?api_key=sk-1&x=2", "url=https://h/v1/models?api_key=***&x=2"},
      {"https://h/x?key=abc", "https://h/x?key=***"},
      {"https://h/x?x-api-key=abc#f", "https://h/x?x-api-key=***#f"},
      {"https://h/x?a=1&API-KEY=abc", "https://h/x?a=1&API-KEY=***"},
      {"https://h/x?Auth=abc&b=2", "https://h/x?Auth=***&b=2"},
      {"https://h/x?access_token=abc", "https://h/x?access_token=***"},
      {"https://h/x?Token=abc", "https://h/x?Token=***"},
      {"api_key=abc&model=m", "api_key=***&model=m"},
      {"apikey=abc", "apikey=***"},
      {R"({"model":"m","api_key":"sk-9","token":"t\"q","key":""})", R"({"model":"m","api_key":"***","token":"***","key":"***"})"},
      {R"({"Authorization":"Bearer x","X-Api-Key":"y","auth":"z"})", R"({"Authorization":"***","X-Api-Key":"***","auth":"***"})"},
      {R"({"body":"{\"api_key\":\"sk-9\",\"n\":1}"})", R"({"body":"{\"api_key\":\"***\",\"n\":1}"})"},
      // Names that only contain a key name are left alone.
      {R"({"max_tokens":5,"monkey":"x","keys":"y","prompt_tokens":1})", R"({"max_tokens":5,"monkey":"x","keys":"y","prompt_tokens":1})"},
      {"monkey=1&keys=2&sort_key=3&author=4", "monkey=1&keys=2&sort_key=3&author=4"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text), c.masked) << c.text;
}

TEST(SecretMask, UserInfoOfEveryUrl) {
  struct Case {
    std::string text, masked;
  };
  const std::vector<Case> cases = {
      {"POST http://user:s3cr3t@host:8080/v1 failed", "POST http://***@host:8080/v1 failed"},
      {"https://KEYONLY@api.example/v1", "https://***@api.example/v1"},
      {"(url ftp://a:b@h/x)", "(url ftp://***@h/x)"},
      {"http://:pw@h/", "http://***@h/"},
      // An "@" after the host is part of the path, and a mail address is no URL.
      {"http://h/a@b", "http://h/a@b"},
      {"write to a@b.example", "write to a@b.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text), c.masked) << c.text;
}

TEST(SecretMask, ServiceKeysByValueInEveryForm) {
  ScopedEnv openalex("OPENALEX_API_KEY", "OA key/with+signs");
  ScopedEnv ncbi("NCBI_API_KEY", "  ncbi-7777  ");
  struct Case {
    std::string text, masked;
  };
  const std::vector<Case> cases = {
      {"echo: OA key/with+signs!", "echo: ***!"},
      {"q=OA+key%2Fwith%2Bsigns", "q=***"},                // form-encoded, as queries carry it
      {"q=OA%20key%2Fwith%2Bsigns", "q=***"},              // percent-encoded
      {"HTTP 500: bad ncbi-7777 given", "HTTP 500: bad *** given"},  // trimmed value
      {"nothing", "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text), c.masked) << c.text;
}

TEST(SecretMask, RememberedSecretsAndShortValues) {
  remember_secret("remembered-value-1");
  remember_secret("abc");  // too short to mask by value
  EXPECT_EQ(mask_secrets("x remembered-value-1 y abc"), "x *** y abc");
}

TEST(SecretMask, SecretsInUrls) {
  struct Case {
    std::string url;
    std::vector<std::string> secrets;
  };
  const std::vector<Case> cases = {
      {"http://user:pa%40ss@h/v1", {"pa%40ss", "pa@ss", "dXNlcjpwYUBzcw=="}},  // Basic of user:pa@ss
      {"http://tokenuser@h/v1", {"tokenuser", "dG9rZW51c2VyOg=="}},
      {"http://tokenuser:@h/v1", {"tokenuser", "dG9rZW51c2VyOg=="}},
      // A password with a raw "/" makes the URL unreadable; its user info runs to the last "@".
      {"http://user:pa/ss?x@h/v1", {"pa/ss?x", "dXNlcjpwYS9zcz94"}},
      {"http://h:80/a@b", {}},
      {"http://h/v1?x-api-key=k1&model=m&API_KEY=k2#frag", {"k1", "k2"}},
      {"http://h/v1?auth=a%2Bb&token=t", {"a%2Bb", "a+b", "t"}},
      {"http://h/a@b?q=1", {}},
      {"not a url", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets_in_url(c.url), c.secrets) << c.url;
}

// A server that echoes a key back may escape it for the JSON or HTML it writes, or encode it for a
// URL; each form, and a mix of them, is masked whole, with nothing of the key around the mask.
TEST(SecretMask, EchoedFormsOfAKnownValue) {
  const std::string key = "sk-live/9f8e+7d6?c5";
  remember_secret(key);
  struct Case {
    std::string text, masked;
  };
  const std::vector<Case> cases = {
      {"echo sk-live/9f8e+7d6?c5.", "echo ***."},
      {R"({"got":"sk-live\/9f8e+7d6?c5"})", R"({"got":"***"})"},                   // JSON-escaped "/"
      {R"({"got":"sk-live/9f8e+7d6?c5"})", R"({"got":"***"})"},     // \u escapes
      {"<p>sk-live&#47;9f8e&#43;7d6&#63;c5</p>", "<p>***</p>"},                        // decimal references
      {"<p>sk-live&#x2F;9f8e&plus;7d6&quest;c5</p>", "<p>***</p>"},                    // hex and named
      {"value=sk-live%2F9f8e%2B7d6%3Fc5&n=1", "value=***&n=1"},
      {R"(mixed sk-live\/9f8e&#43;7d6%3Fc5 end)", "mixed *** end"},
      {R"({"error":"{\"got\":\"sk-live\\\/9f8e+7d6?c5\"}"})", R"({"error":"{\"got\":\"***\"}"})"},  // twice
      {"half sk-live& other", "half sk-live& other"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text), c.masked) << c.text;
}

// What Basic authentication sends for a URL's user info is the credential too, in whatever shape a
// server echoes the request's headers.
TEST(SecretMask, BasicAuthorizationOfAUrlsUserInfo) {
  remember_url_secrets("http://alice:Op3n-Sesame@127.0.0.1:9/v1");
  const std::string basic = "YWxpY2U6T3Azbi1TZXNhbWU=";  // alice:Op3n-Sesame
  for (const std::string& text : {R"([["Authorization","Basic )" + basic + R"("]])",
                                  "headers: {'authorization': 'Basic " + basic + "'}", "raw " + basic}) {
    const std::string masked = mask_secrets(text);
    EXPECT_EQ(masked.find(basic.substr(0, 8)), std::string::npos) << masked;
    EXPECT_NE(masked.find("***"), std::string::npos) << masked;
  }
}

// Values of key-like parameters and members are masked by name in their escaped forms as well.
TEST(SecretMask, ByNameInEscapedForms) {
  struct Case {
    std::string text, masked;
  };
  const std::vector<Case> cases = {
      {"https://h/x?api_key=ab&#47;cd&#x2F;ef&amp;n=1", "https://h/x?api_key=***&amp;n=1"},
      {R"(https://h/x?token=ab\/cd&n=1)", "https://h/x?token=***&n=1"},
      {"{&quot;api_key&quot;: &quot;ab/cd&quot;}", "{&quot;api_key&quot;: &quot;***&quot;}"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text), c.masked) << c.text;
}

TEST(SecretMask, MaskedBeforeTheCutWhereverTheCutFalls) {
  const std::string key = "KEY-0123456789abcdefghij";
  remember_secret(key);
  for (std::size_t pad = 0; pad < 40; ++pad) {
    const std::string body = std::string(pad, 'x') + key + " and api_key=" + key + " tail";
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
      const std::string out = mask_then_truncate(body, cut);
      ASSERT_FALSE(leaks_four_characters(out, key)) << "pad " << pad << " cut " << cut << ": " << out;
      ASSERT_LE(count_code_points(out), cut);
    }
  }
}

}  // namespace
}  // namespace papyrel::utils
