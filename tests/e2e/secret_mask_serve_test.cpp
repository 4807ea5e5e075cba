// Credentials never leave in part: every service of the program is faked on 127.0.0.1 by a server
// that answers errors echoing the keys, padded so that every cut position from 110 to beyond 1,000
// characters lands inside a key, at every offset into it. The service keys of the environment, the
// user info and query key of a language-model base URL (and of the journal-ranking endpoint), and
// the token and user info of a feedback URL must show no run of four of their characters in any
// answer, in any file of the app-data folder (app.log, statistics, info.json), in
// get_feedback_logs or on standard error.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_scholar_server.h"
#include "support/fake_server.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "utils/encoding.h"

namespace papyrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A key of 30 characters in the pattern upper-case letter, lower-case letter, digit, whose
// upper-case letters all come from `letters`: every window of four characters holds one of them, so
// keys made from disjoint letter sets share no four-character run, and no ordinary word, number or hexadecimal
// id matches one by chance.
std::string make_key(std::string_view letters, int seed) {
  std::string key;
  for (int i = 0; key.size() < 30; ++i) {
    key += letters[static_cast<std::size_t>(i) % letters.size()];
    key += static_cast<char>('a' + (seed * 7 + i * 5) % 26);
    key += static_cast<char>('0' + (seed + i * 3) % 10);
  }
  return key;
}

const std::string kOpenAlexKey = make_key("QRS", 1);
const std::string kNcbiKey = make_key("TUV", 2);
const std::string kLlmPassword = make_key("WXY", 3);
const std::string kLlmQueryKey = make_key("ZAB", 4);
const std::string kRankingPassword = make_key("CDF", 5);
const std::string kFeedbackToken = make_key("GHJ", 6);
const std::string kFeedbackPassword = make_key("KLM", 7);
const std::vector<std::string> kSecrets = {kOpenAlexKey, kNcbiKey,        kLlmPassword,     kLlmQueryKey,
                                           kRankingPassword, kFeedbackToken, kFeedbackPassword};

// The first run of four characters of a secret that `text` holds, or "".
std::string leaked_run(std::string_view text) {
  for (const auto& secret : kSecrets)
    for (std::size_t i = 0; i + 4 <= secret.size(); ++i)
      if (text.find(secret.substr(i, 4)) != std::string_view::npos) return secret.substr(i, 4);
  return {};
}

// An error body that echoes `secrets`: `shift` + 110 filler characters, then the secrets over and
// over for more than 1,000 characters, so that whatever cut a message makes falls inside one.
std::string echo_body(std::size_t shift, const std::vector<std::string>& secrets) {
  std::string body(110 + shift, 'E');
  while (body.size() < 1250)
    for (const auto& secret : secrets) body += secret;
  return body + " end of error";
}

TEST(SecretMaskServe, NoFourCharactersOfAKeyAnywhereWhateverTheCut) {
  for (std::size_t i = 0; i < kSecrets.size(); ++i) {
    for (std::size_t j = 0; j < kSecrets.size(); ++j) {
      if (i == j) continue;
      for (std::size_t k = 0; k + 4 <= kSecrets[i].size(); ++k)
        ASSERT_EQ(kSecrets[j].find(kSecrets[i].substr(k, 4)), std::string::npos) << "keys share four characters";
    }
  }
  FakeScholarServer server;
  TempDir app;
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string llm_base = "http://llm-user:" + kLlmPassword + "@" + host + "/v1?x-api-key=" + kLlmQueryKey;
  const std::string feedback_url = "http://fb-user:" + kFeedbackPassword + "@" + host + "/api/feedback?token=" + kFeedbackToken;
  write_text(app / "libraries" / "lab" / "info.json",
             json{{"a.pdf", {{"title", "Sampling graphs under a budget"}, {"journal", "Graph Journal"}}},
                  {"b.pdf", {{"title", "Mixture models for count data"}, {"journal", "Count Letters"}}}}
                 .dump());

  ServeOptions options{app.path()};
  options.working_dir = app.path();
  options.env = {{"PAPYREL_OPENALEX_API_URL", server.url()},
                 {"PAPYREL_OPENALEX_SEARCH_URL", server.url() + "/api/openalex/search"},
                 {"PAPYREL_EUTILS_URL", server.url() + "/entrez/eutils"},
                 {"VITE_KIMI_BASE_URL", "http://rank-user:" + kRankingPassword + "@" + host + "/api/llm/kimi"},
                 {"OPENALEX_API_KEY", kOpenAlexKey},
                 {"NCBI_API_KEY", kNcbiKey},
                 {"SKIP_JOURNAL_RANKING_LLM", ""}};
  ServeSession s(options);

  struct Call {
    const char* cmd;
    json args;
  };
  const std::vector<Call> calls = {
      {"search_pubmed_articles", {{"query", "aspirin"}}},
      {"lookup_openalex_work_metadata", {{"query", "some title"}}},
      {"search_openalex_oa_works", {{"query", "graphs"}}},
      {"manual_enrich_library_openalex", {{"libraryName", "lab"}, {"allEntries", true}}},
      {"manual_journal_rank_library_cmd", {{"libraryName", "lab"}}},
      {"submit_feedback_via_backend", {{"input", {{"url", feedback_url}, {"description", "it broke"}}}}},
      {"llm_openai_chat", {{"args", {{"baseUrl", llm_base}, {"body", {{"model", "m"}, {"messages", json::array()}}}}}}},
      {"llm_openai_embeddings", {{"args", {{"baseUrl", llm_base}, {"body", {{"model", "e"}, {"input", "x"}}}}}}},
      {"llm_openai_chat_stream", {{"baseUrl", llm_base}, {"body", {{"model", "m"}}}, {"onChunk", 1}}},
  };
  // Each service echoes the keys it was sent (the query of a base URL ends in the path's query, so
  // every language-model call of `llm_base` reaches "/v1").
  const std::vector<std::pair<std::string, std::vector<std::string>>> echoes = {
      {"/entrez/eutils/esearch.fcgi", {kNcbiKey}},
      {"/works", {kOpenAlexKey}},
      {"/api/openalex/search", {kOpenAlexKey, kNcbiKey}},
      {"/api/feedback", {kFeedbackToken, kFeedbackPassword}},
      {"/v1", {kLlmPassword, kLlmQueryKey}},
      {"/api/llm/kimi", {kRankingPassword}},
  };
  std::vector<std::string> answers;
  std::size_t masked_answers = 0;
  for (std::size_t shift = 0; shift < kOpenAlexKey.size(); ++shift) {
    json rules = json::array();
    for (const auto& [path, secrets] : echoes)
      rules.push_back({{"path", path}, {"status", 500}, {"body", echo_body(shift, secrets)}});
    server.set_rules(rules);
    for (const auto& c : calls) {
      auto answer = s.call(c.cmd, c.args);
      const std::string text = answer.ok ? answer.value.dump() : answer.error;
      masked_answers += text.find("***") != std::string::npos;
      answers.push_back(std::string(c.cmd) + ": " + text);
    }
  }
  // The connection error of a base URL with credentials names the URL.
  const std::string closed = "http://llm-user:" + kLlmPassword + "@127.0.0.1:" + std::to_string(closed_loopback_port()) +
                             "/v1?x-api-key=" + kLlmQueryKey;
  auto refused = s.call("llm_openai_chat", {{"args", {{"baseUrl", closed}, {"body", {{"model", "m"}}}}}});
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("Network error: error sending request for url (http://***@127.0.0.1:"), std::string::npos)
      << refused.error;
  answers.push_back(refused.error);

  auto logs = s.call("get_feedback_logs");
  ASSERT_TRUE(logs.ok) << logs.error;
  ASSERT_FALSE(logs.value["log_file"].get<std::string>().empty());
  answers.push_back(logs.value.dump());
  EXPECT_EQ(s.close_and_wait(), 0);

  // The services were reached and their errors reached the answers, masked.
  EXPECT_GE(server.requests_to("/entrez/eutils/esearch.fcgi").size(), kOpenAlexKey.size());
  EXPECT_GE(server.requests_to("/v1").size(), kOpenAlexKey.size());
  EXPECT_GT(masked_answers, kOpenAlexKey.size() * 4);
  EXPECT_TRUE(answers.front().starts_with("search_pubmed_articles: PubMed esearch HTTP 500: EEEE")) << answers.front();

  for (const auto& answer : answers) EXPECT_EQ(leaked_run(answer), "") << answer;
  EXPECT_EQ(leaked_run(s.stderr_text()), "") << s.stderr_text();
  for (const auto& entry : fs::recursive_directory_iterator(app.path())) {
    if (!entry.is_regular_file() || entry.path().extension() == ".sqlite") continue;
    const std::string text = read_text(entry.path());
    EXPECT_EQ(leaked_run(text), "") << entry.path();
  }
}

// A server may echo a credential in the forms it writes: JSON with "\/", HTML with "&#47;", a URL
// with "%2F", or the Authorization header of Basic authentication, which carries user and password
// in Base64. A password with a raw "/" makes the base URL one the HTTP library refuses. None of
// these forms leaves a run of four characters of the password (or of its Basic value) in an answer,
// in app.log, in get_feedback_logs or on standard error.
TEST(SecretMaskServe, EchoedFormsOfACredential) {
  const std::string plain = make_key("NPR", 8);
  const std::string password = plain.substr(0, 12) + "/" + plain.substr(12);
  const std::string basic = utils::base64_encode("llm-user:" + password);
  auto replace_slash = [&](const std::string& with) { return plain.substr(0, 12) + with + plain.substr(12); };
  auto leaked = [&](std::string_view text) -> std::string {
    for (const std::string& secret : {plain, basic})
      for (std::size_t i = 0; i + 4 <= secret.size(); ++i)
        if (text.find(secret.substr(i, 4)) != std::string_view::npos) return secret.substr(i, 4);
    return {};
  };
  FakeScholarServer server;
  TempDir app;
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string base = "http://llm-user:" + replace_slash("%2F") + "@" + host + "/v1";
  struct Echo {
    const char* form;
    std::string body;
  };
  const std::vector<Echo> echoes = {
      {"JSON-escaped", R"({"error":{"message":"bad key )" + replace_slash("\\/") + R"("}})"},
      {"HTML-escaped", "<html><body>bad key " + replace_slash("&#47;") + "</body></html>"},
      {"hexadecimal reference", "<p>" + replace_slash("&#x2f;") + "</p>"},
      {"percent-encoded", "bad key=" + replace_slash("%2F") + "&x=1"},
      {"Basic value in an echo of the headers", R"({"headers":[["Authorization","Basic )" + basic + R"("]]})"},
      {"JSON quoted inside JSON", R"({"error":"{\"key\":\")" + replace_slash("\\\\\\/") + R"(\"}"})"},
  };
  ServeSession s(app.path());
  std::vector<std::string> answers;
  for (const auto& echo : echoes) {
    server.set_rules(json::array({{{"path", "/v1/chat/completions"}, {"status", 401}, {"body", echo.body}},
                                  {{"path", "/v1/embeddings"}, {"status", 500}, {"body", echo.body}}}));
    for (const char* cmd : {"llm_openai_chat", "llm_openai_embeddings"}) {
      auto answer = s.call(cmd, {{"args", {{"baseUrl", base}, {"body", {{"model", "m"}}}}}});
      ASSERT_FALSE(answer.ok) << echo.form;
      answers.push_back(std::string(echo.form) + ": " + answer.error);
    }
    auto stream = s.call("llm_openai_chat_stream", {{"baseUrl", base}, {"body", {{"model", "m"}}}, {"onChunk", 1}});
    answers.push_back(std::string(echo.form) + ": " + stream.error);
  }
  // The password with its "/" as written: the HTTP library refuses the URL, which is logged.
  const std::string refused_base = "http://llm-user:" + password + "@" + host + "/v1";
  auto refused = s.call("llm_openai_chat", {{"args", {{"baseUrl", refused_base}, {"body", {{"model", "m"}}}}}});
  ASSERT_FALSE(refused.ok);
  answers.push_back(refused.error);
  auto logs = s.call("get_feedback_logs");
  ASSERT_TRUE(logs.ok) << logs.error;
  answers.push_back(logs.value.dump());
  EXPECT_EQ(s.close_and_wait(), 0);

  ASSERT_GE(server.requests_to("/v1/chat/completions").size(), echoes.size());
  const std::string log = read_text(app / "logs" / "app.log");
  EXPECT_NE(log.find("[llm-http] POST start url=http://***@"), std::string::npos);
  for (const auto& answer : answers) EXPECT_EQ(leaked(answer), "") << answer;
  EXPECT_EQ(leaked(log), "") << log;
  EXPECT_EQ(leaked(s.stderr_text()), "") << s.stderr_text();
}

}  // namespace
}  // namespace papyrel::testing
