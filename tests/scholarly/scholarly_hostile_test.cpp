// The scholarly services against servers that misbehave, scripted on 127.0.0.1: replies that never
// end, and replies within the limit whose fields are far longer than any real one.
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/abort_registry.h"
#include "scholarly/efetch_xml.h"
#include "scholarly/oa_works_search.h"
#include "scholarly/openalex_lookup.h"
#include "scholarly/pubmed_search.h"
#include "support/fake_pdf_server.h"
#include "utils/text.h"

namespace papyrel::scholarly {
namespace {

using nlohmann::json;
using testing::FakePdfServer;
using testing::FakeReply;

using testing::json_reply;
constexpr auto endless = testing::endless_json_reply;

class HostileScholar : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base = "http://" + server_.endpoint();
    setenv("PAPYREL_OPENALEX_API_URL", (base + "/api").c_str(), 1);
    setenv("PAPYREL_OPENALEX_SEARCH_URL", (base + "/api/openalex/search").c_str(), 1);
    setenv("PAPYREL_EUTILS_URL", (base + "/entrez/eutils").c_str(), 1);
    setenv("NCBI_API_KEY", "ncbi-hostile-test", 1);  // the short pacing interval
    unsetenv("OPENALEX_API_KEY");
  }
  void TearDown() override {
    for (const char* name : {"PAPYREL_OPENALEX_API_URL", "PAPYREL_OPENALEX_SEARCH_URL", "PAPYREL_EUTILS_URL",
                             "NCBI_API_KEY"})
      unsetenv(name);
  }
  FakePdfServer server_;
};

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<no error>") : std::string(r.error());
}

// A reply that never ends fails at the limit of a scholarly reply (an error status at the limit of
// an error body), with the step that read it named.
TEST_F(HostileScholar, EndlessRepliesFailAtTheirLimit) {
  const std::string esearch = R"({"esearchresult":{"idlist":["1","2"]}})";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, FakeReply>> routes;
    std::function<std::string()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"OpenAlex works, then the hosted search",
       {{"/api/works", endless(200, R"({"results":[{"title":")")},
        {"/api/openalex/search", endless(200, R"({"results":[{"title":")")}},
       [] { return error_of(lookup_openalex_work_metadata("graph methods", 5)); },
       "OpenAlex proxy read body: error reading response body: the reply exceeds the 32 MiB limit for a scholarly "
       "reply"},
      {"the hosted search's error body",
       {{"/api/openalex/search", endless(502, "<html>")}},
       [] { return error_of(search_openalex_oa_works("graph methods", 5)); },
       "OpenAlex proxy read body: error reading response body: the reply exceeds the 1 MiB limit for an error body"},
      {"an esearch reply",
       {{"/entrez/eutils/esearch.fcgi", endless(200, R"({"esearchresult":{"idlist":[")")}},
       [] { return error_of(search_pubmed_articles("deep learning", 5)); },
       "PubMed esearch read: error reading response body: the reply exceeds the 32 MiB limit for a scholarly reply"},
      {"an efetch reply",
       {{"/entrez/eutils/esearch.fcgi", json_reply(esearch)},
        {"/entrez/eutils/efetch.fcgi", endless(200, "<?xml version=\"1.0\"?><PubmedArticleSet>")}},
       [] { return error_of(search_pubmed_articles("deep learning", 5)); },
       "PubMed efetch read: error reading response body: the reply exceeds the 32 MiB limit for a scholarly reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [path, reply] : c.routes) server_.route(path, reply);
    EXPECT_EQ(c.call(), c.error);
  }
}

// Within the limit, a record is still cut to what a front end can show: a 20 MB title, a name of
// a megabyte, ten thousand authors, an abstract index that would rebuild into a terabyte, a link
// of ten thousand characters.
TEST_F(HostileScholar, RecordsHandedOnHaveSaneLengths) {
  const std::string huge_title(20 << 20, 't');
  json work = {{"id", "https://openalex.org/W1"}, {"title", huge_title}};
  json authorships = json::array();
  authorships.push_back({{"author", {{"display_name", std::string(1 << 20, 'n')}}}});
  for (int i = 0; i < 10000; ++i) authorships.push_back({{"author", {{"display_name", "Ann Lee"}}}});
  work["authorships"] = authorships;
  std::vector<int> positions(1000);
  for (int i = 0; i < 1000; ++i) positions[i] = i;
  work["abstract_inverted_index"] = {{std::string(1 << 20, 'w'), positions}};
  work["best_oa_location"] = {{"pdf_url", "https://example.org/" + std::string(10000, 'p') + ".pdf"}};
  work["primary_location"] = {{"pdf_url", "https://arxiv.org/pdf/2101.00001.pdf"},
                              {"source", {{"display_name", std::string(3000, 'j')}}}};
  server_.route("/api/openalex/search", json_reply(json{{"results", {work}}}.dump()));

  auto rows = scholarly::search_openalex_oa_works("graph methods", 5);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.title, huge_title.substr(0, scholarly::kMaxTitleChars));
  EXPECT_EQ(row.journal->size(), scholarly::kMaxNameChars);
  ASSERT_EQ(row.authors.size(), scholarly::kMaxAuthors);
  EXPECT_EQ(row.authors[0].display_name.size(), scholarly::kMaxNameChars);
  ASSERT_TRUE(row.abstract.has_value());
  EXPECT_EQ(utils::count_code_points(*row.abstract), scholarly::kMaxAbstractChars);
  EXPECT_EQ(row.pdf_urls, std::vector<std::string>{"https://arxiv.org/pdf/2101.00001.pdf"});

  // The same title from PubMed.
  const std::string article = "<PubmedArticle><MedlineCitation><PMID>7</PMID><Article><ArticleTitle>" +
                              std::string(5 << 20, 'x') + "</ArticleTitle></Article></MedlineCitation></PubmedArticle>";
  auto parsed = scholarly::parse_pubmed_efetch_xml("<PubmedArticleSet>" + article + "</PubmedArticleSet>");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].title.size(), scholarly::kMaxTitleChars);
}

// A reply sent without a length that the connection cuts inside its JSON is a reading failure that
// names the cut, for each service that reads JSON.
TEST_F(HostileScholar, JsonRepliesCutByTheConnectionFailNamingTheCut) {
  auto cut = [](std::string body) {
    FakeReply r = json_reply(std::move(body));
    r.announce_length = false;
    return r;
  };
  struct Case {
    const char* what;
    std::string path;
    std::function<std::string()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the hosted search", "/api/openalex/search", [] { return error_of(search_openalex_oa_works("graphs", 5)); },
       "OpenAlex proxy read body: error reading response body: the connection closed after 15 bytes, in the middle of "
       "the JSON reply"},
      {"an esearch reply", "/entrez/eutils/esearch.fcgi", [] { return error_of(search_pubmed_articles("graphs", 5)); },
       "PubMed esearch read: error reading response body: the connection closed after 15 bytes, in the middle of the "
       "JSON reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.route(c.path, cut(R"({"results":[{"t)"));
    EXPECT_EQ(c.call(), c.error);
  }
}

// Each look-up waiting on a silent service ends when the front end aborts it by its request id (or
// every call at once), answering "REQUEST_ABORTED"; the abort of another id leaves it running.
TEST_F(HostileScholar, LookUpsWaitingOnASilentServiceStopOnAbort) {
  FakeReply silent = json_reply("{}");
  silent.head_delay = std::chrono::seconds(60);
  for (const char* path : {"/api/works", "/api/openalex/search", "/entrez/eutils/esearch.fcgi"}) server_.route(path, silent);
  struct Case {
    const char* what;
    std::function<std::string(std::optional<std::string>)> call;
    bool abort_all;  // an abort without request id
  };
  const std::vector<Case> cases = {
      {"work look-up", [](auto id) { return error_of(lookup_openalex_work_metadata("graphs", 5, id)); }, false},
      {"open-access search", [](auto id) { return error_of(search_openalex_oa_works("graphs", 5, id)); }, false},
      {"PubMed search", [](auto id) { return error_of(search_pubmed_articles("graphs", 5, id)); }, false},
      {"PubMed look-up, every call aborted", [](auto id) { return error_of(lookup_pubmed_metadata("graphs", 5, id)); },
       true},
  };
  std::size_t sent = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string id = "scholarly-" + std::to_string(i);
    auto running = std::async(std::launch::async, [&] { return c.call(id); });
    ++sent;
    for (int wait = 0; wait < 1000 && server_.request_count() < sent; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server_.request_count(), sent);
    kernel::abort_llm_requests(std::string("another-id"));
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    kernel::abort_llm_requests(c.abort_all ? std::nullopt : std::optional<std::string>(id));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(running.get(), "REQUEST_ABORTED");
    EXPECT_EQ(kernel::count_llm_requests_registered(id), 0u);
  }
}

}  // namespace
}  // namespace papyrel::scholarly
