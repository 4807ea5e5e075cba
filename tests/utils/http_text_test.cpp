// URL queries, query redaction, body decoding by charset and status lines; the text exchange
// against the fake scholarly server on 127.0.0.1.
#include "utils/http_text.h"

#include <gtest/gtest.h>

#include "support/fake_scholar_server.h"
#include "utils/json_cursor.h"

namespace papyrel::utils::http {
namespace {

TEST(HttpText, QueryParametersAreFormEncodedInOrder) {
  // A space becomes + and the quotes and ampersand become %22 and %26, so the & inside the value
  // cannot start another parameter.
  EXPECT_EQ(url_with_query("https://h/works", {{"search", "\"Deep nets\" & more"}, {"per_page", "5"}}),
            "https://h/works?search=%22Deep+nets%22+%26+more&per_page=5");
  // A URL that already has a query is extended with & instead of a second question mark. The é is
  // escaped as its two UTF-8 bytes, and ~ is escaped too, while * - . and _ stay as they are.
  EXPECT_EQ(url_with_query("https://h/x?a=1", {{"b", "é/~*-._"}}), "https://h/x?a=1&b=%C3%A9%2F%7E*-._");
  EXPECT_EQ(url_with_query("https://h/x", {}), "https://h/x");
}

TEST(HttpText, QueriesNeverSurviveRedaction) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Inside running text the closing parenthesis or a space ends the URL, so the words after it
  // survive. A question mark that belongs to no URL is left alone.
  const Case cases[] = {
      {"https://api.x.org/works?api_key=SECRET&filter=doi:1", "https://api.x.org/works"},
      {"error sending request for url (http://127.0.0.1:9/works?api_key=SECRET): refused",
       "error sending request for url (http://127.0.0.1:9/works): refused"},
      {"two: http://a/b?k=1 and https://c/d#frag end", "two: http://a/b and https://c/d end"},
      {"no url here ?x=1", "no url here ?x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_url_queries(c.text), c.expected) << c.text;
  EXPECT_EQ(url_without_query("http://h/p?q#f"), "http://h/p");
}

TEST(HttpText, BodiesAreDecodedByTheirCharset) {
  Headers latin1;
  // The charset value is read with its quotes removed: the single byte E9 is é in ISO-8859-1 and
  // comes back as the UTF-8 pair C3 A9.
  latin1.add("Content-Type", "text/plain; charset=\"ISO-8859-1\"");
  EXPECT_EQ(response_text(latin1, "caf\xe9"), "caf\xc3\xa9");
  Headers none;
  // Without a Content-Type the body is taken as UTF-8, where FF can never occur, so it turns into
  // U+FFFD (EF BF BD).
  EXPECT_EQ(response_text(none, "ok \xff"), "ok \xef\xbf\xbd");  // undecodable bytes replaced
  Headers unknown;
  // A charset nobody knows does not fail the reply; the text still comes through.
  unknown.add("content-type", "application/json; charset=no-such-charset");
  EXPECT_EQ(response_text(unknown, "{}"), "{}");
}

TEST(HttpText, StatusLinesCarryTheReasonPhrase) {
  EXPECT_EQ(status_line(502), "502 Bad Gateway");
  EXPECT_EQ(status_line(503), "503 Service Unavailable");
  EXPECT_EQ(status_line(599), "599 <unknown status code>");
}

TEST(HttpText, ExchangeTellsSendFromReadFailuresAndHidesTheQuery) {
  testing::FakeScholarServer server;
  server.set_rules(nlohmann::json::array(
      {{{"path", "/latin"}, {"body", "\xc3\xa9t\xc3\xa9"}, {"content_type", "text/plain; charset=utf-8"}}}));
  auto client = make_client({});
  ASSERT_TRUE(client);
  Request ok;
  ok.url = server.url() + "/latin?api_key=SECRET";
  // The first limit is for an ordinary reply, here 1 MiB, the second for the body of an error
  // status.
  const ReplyLimits limits{{1 << 20, "a test reply"}, kErrorBodyLimit};
  auto response = exchange_text(**client, ok, limits);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->text, "\xc3\xa9t\xc3\xa9");

  Request refused;
  // Nothing listens on this port, so the exchange fails before there is a reply to read and
  // reading stays false.
  refused.url = fmt::format("http://127.0.0.1:{}/works?api_key=SECRET", testing::closed_loopback_port());
  auto failed = exchange_text(**client, refused, limits);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().reading);
  // Only the start is compared, because the port differs from run to run; the key is therefore
  // looked for separately in the whole message.
  EXPECT_TRUE(failed.error().message.starts_with("error sending request for url (http://127.0.0.1:"))
      << failed.error().message;
  EXPECT_EQ(failed.error().message.find("SECRET"), std::string::npos);
}

TEST(JsonCursor, NestingIsBoundedAndTrailingTextRefused) {
  // depth(2) gives [[]], so the two texts below sit on either side of the bound: 127 levels pass
  // and the 128th is refused.
  auto depth = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string allowed = depth(127), too_deep = depth(128);
  JsonCursor ok(allowed);
  EXPECT_TRUE(ok.skip_value());
  JsonCursor deep(too_deep);
  auto st = deep.skip_value();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("recursion limit exceeded")) << st.error();

  JsonCursor trailing("{} \n x");
  ASSERT_TRUE(trailing.skip_value());
  EXPECT_EQ(trailing.finish().error(), "trailing characters at line 2 column 2");
  JsonCursor empty("  ");
  EXPECT_EQ(empty.read_value().error(), "EOF while parsing a value at line 1 column 2");
}

TEST(JsonCursor, IntegersStayIntegersAndNumbersNeverConvert) {
  struct Case {
    const char* text;
    const char* error;  // "" when it reads
  };
  // The first number is the largest u64; one more no longer fits and is reported as a floating
  // point number. 12.0 and 1e3 are whole in value but refused for the way they are written.
  const Case cases[] = {
      {"18446744073709551615", ""},
      {"12.0", "invalid type: floating point `12.0`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"\"12\"", "invalid type: string \"12\", expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"18446744073709551616", "invalid type: floating point"},
  };
  for (const auto& c : cases) {
    JsonCursor cursor(c.text);
    std::uint64_t value = 0;
    auto st = cursor.read(value);
    if (!*c.error) {
      EXPECT_TRUE(st) << c.text;
    } else {
      ASSERT_FALSE(st) << c.text;
      // A prefix is enough, since the last case leaves out how the oversized number is printed.
      EXPECT_TRUE(st.error().starts_with(c.error)) << st.error();
    }
  }
}

}  // namespace
}  // namespace papyrel::utils::http
