// The OpenAlex lookup, the hosted search and the open-access search: query recognition, PDF link
// candidates, and the requests and fallbacks against the fake services on 127.0.0.1.
#include <cstdlib>

#include <gtest/gtest.h>

#include "scholarly/oa_works_search.h"
#include "scholarly/openalex_lookup.h"
#include "scholarly/openalex_proxy.h"
#include "support/fake_scholar_server.h"

namespace papyrel::scholarly {
namespace {

using nlohmann::json;
using testing::FakeScholarServer;

TEST(OpenAlexLookupQuery, DoisAndWorkIdsAreRecognised) {
  struct Case {
    const char* query;
    bool doi;
    // The id comes back with an upper-case W whatever the query used, and without the URL around
    // it or a trailing slash. Five digits are too few for an id and seven are enough, so a short
    // word such as "W12345" is left to the title search.
    std::optional<std::string> work_id;
  };
  const Case cases[] = {
      {"10.1000/xyz123", true, std::nullopt},
      {"https://doi.org/10.1000/xyz123", true, std::nullopt},
      {"  doi:10.1000/xyz123 ", true, std::nullopt},
      {"http://doi.org/https://dx.doi.org/10.1/a", true, std::nullopt},
      {"DOI:10.1000/xyz123", false, std::nullopt},
      {"10.1000", false, std::nullopt},
      {"W1234567", false, "W1234567"},
      {"w1234567", false, "W1234567"},
      {"https://openalex.org/W1234567/", false, "W1234567"},
      {"https://api.openalex.org/works/w1234567", false, "W1234567"},
      {"W12345", false, std::nullopt},
      {"W12345a7", false, std::nullopt},
      {"Graph methods for citation analysis", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_doi(c.query), c.doi) << c.query;
    EXPECT_EQ(parse_openalex_work_id(c.query), c.work_id) << c.query;
  }
  // Two different prefixes are stacked here: the resolver URL goes first, then the "doi:" that it
  // uncovers, which leaves 10.1/x.
  EXPECT_EQ(lookup_doi_candidate("https://doi.org/doi:10.1/x"), "10.1/x");
}

TEST(OpenAlexOaCandidates, ArxivLinksPrioritiesAndDedupe) {
  struct ArxivCase {
    const char* url;
    std::optional<std::string> pdf;
  };
  // The host is matched without regard to case and the result is rebuilt as https. A version
  // suffix such as v2 is part of the paper's id and stays, while the query and fragment are
  // dropped. An arXiv page with no id after /abs/, or of another kind such as /list/, gives no
  // link.
  const ArxivCase arxiv[] = {
      {"https://arxiv.org/abs/2101.00001", "https://arxiv.org/pdf/2101.00001.pdf"},
      {"http://ARXIV.org/pdf/2101.00001v2.pdf?download=1#p", "https://arxiv.org/pdf/2101.00001v2.pdf"},
      {"https://arxiv.org/abs/", std::nullopt},
      {"https://arxiv.org/list/cs", std::nullopt},
      {"https://example.org/abs/1", std::nullopt},
  };
  for (const auto& c : arxiv) EXPECT_EQ(arxiv_pdf_url(c.url), c.pdf) << c.url;

  // Lower numbers come first in a row's link list: arXiv, then Europe PMC, then other addresses
  // ending in .pdf, then the rest.
  EXPECT_EQ(pdf_url_priority("https://arxiv.org/pdf/1.pdf"), 0);
  EXPECT_EQ(pdf_url_priority("https://europepmc.org/articles/x"), 1);
  EXPECT_EQ(pdf_url_priority("https://journal.org/article.pdf"), 2);
  EXPECT_EQ(pdf_url_priority("https://journal.org/article"), 3);

  EXPECT_EQ(dedupe_pdf_urls({"https://J.org/A.pdf", "https://publisher.org/landing", "https://j.org/a.PDF",
                             "https://www.ncbi.nlm.nih.gov/pmc/articles/PMC1/"}),
            (std::vector<std::string>{"https://J.org/A.pdf", "https://www.ncbi.nlm.nih.gov/pmc/articles/PMC1/"}));
}

TEST(OpenAlexOaCandidates, WorkRowsOrderTheirLinksAndRebuildTheAbstract) {
  auto work = read_openalex_work(R"({
    "id": "https://openalex.org/W9", "title": "Linked work",
    "best_oa_location": {"pdf_url": "https://pub.org/paper.pdf",
                         "landing_page_url": "https://pub.org/landing"},
    "locations": [{"pdf_url": " https://PUB.org/paper.pdf "},
                  {"pdf_url": "https://pub.org/second.pdf", "landing_page_url": "https://arxiv.org/abs/2101.00001"}],
    "ids": {"pmcid": "1234567"},
    "abstract_inverted_index": {"Deep": [0], "learn": [2], "nets": [1]}
  })");
  ASSERT_TRUE(work) << work.error();
  auto row = oa_work_to_search_result(*work);
  ASSERT_TRUE(row);
  // The arXiv landing page becomes a PDF link of priority 0 and moves to the front, although it
  // belongs to the last location. The bare pmcid 1234567 gets its PMC prefix and yields the second
  // link. The two pub.org files share a priority and keep the order in which they were found; the
  // padded PUB.org copy is a duplicate once trimmed, and pub.org/landing is not a PDF.
  EXPECT_EQ(row->pdf_urls, (std::vector<std::string>{"https://arxiv.org/pdf/2101.00001.pdf",
                                                     "https://www.ncbi.nlm.nih.gov/pmc/articles/PMC1234567/pdf/",
                                                     "https://pub.org/paper.pdf", "https://pub.org/second.pdf"}));
  // Callers that read the single link get the best one, so pdf_url has to stay in step with the
  // head of the sorted list.
  EXPECT_EQ(row->pdf_url, row->pdf_urls.front());
  EXPECT_EQ(row->id, "https://openalex.org/W9");
  EXPECT_EQ(row->pmcid, "PMC1234567");
  // The inverted index maps each word to its positions, so the text comes from sorting by position
  // and not from the order of the keys: Deep 0, nets 1, learn 2.
  EXPECT_EQ(row->abstract, "Deep nets learn");

  // Position 1 has no word. The gap closes up to a single blank and leaves no placeholder, and an
  // index without any words gives no abstract instead of an empty string.
  InvertedIndex gaps{{"Deep", {0}}, {"learn", {2}}};
  EXPECT_EQ(rebuild_abstract(gaps), "Deep learn");
  EXPECT_EQ(rebuild_abstract({}), std::nullopt);

  // A landing page without any PDF sign gives no candidate, so no row, though title and DOI exist.
  auto landing = read_openalex_work(
      R"({"title": "T", "doi": "https://doi.org/10.1/x", "primary_location": {"landing_page_url": "https://pub.org/a"}})");
  ASSERT_TRUE(landing);
  EXPECT_FALSE(oa_work_to_search_result(*landing));
}

// Points both OpenAlex addresses at a fake server through the environment. The environment belongs
// to the whole process, so what SetUp or a test sets has to be cleared in TearDown, or later tests
// would call a server that is gone. Each test gets its own fixture object and with it a fresh
// server.
class ScholarEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PAPYREL_OPENALEX_API_URL", server_.url().c_str(), 1);
    // The blanks around the address are deliberate: every hosted request made through this fixture
    // also shows that the setting is trimmed.
    setenv("PAPYREL_OPENALEX_SEARCH_URL", ("  " + server_.url() + "/api/openalex/search  ").c_str(), 1);
    // A key left in the developer's shell would add an api_key parameter and break the exact
    // parameter lists checked below.
    unsetenv("OPENALEX_API_KEY");
  }
  void TearDown() override {
    unsetenv("PAPYREL_OPENALEX_API_URL");
    unsetenv("PAPYREL_OPENALEX_SEARCH_URL");
    unsetenv("OPENALEX_API_KEY");
  }
  // Wraps works in the envelope of a list answer, with meta.count taken from the list. An empty
  // list stands for a search that succeeded without hits.
  static json works(std::vector<json> list) { return json{{"meta", {{"count", list.size()}}}, {"results", list}}; }

  // As a member it exists before SetUp asks for its url() and lives on until after TearDown.
  FakeScholarServer server_;
};

TEST_F(ScholarEnv, LookupRequestsFollowTheQuery) {
  server_.set_rules(json::array({
      {{"path", "/works/W1234567"}, {"json", {{"id", "https://openalex.org/W1234567"}, {"title", "By id"}}}},
      {{"path", "/works"}, {"json", works({{{"id", "W2"}, {"title", "Listed"}}})}},
  }));
  struct Case {
    std::string query;
    std::optional<std::uint32_t> per_page;
    std::string path;
    std::vector<std::string> params;  // names in order
    // An empty string stands for a parameter that is not sent; the list of names above confirms
    // that it is missing and not merely blank.
    std::string per_page_value, filter, search;
  };
  // The page size is 5 by default and is held between 1 and 10, so 0 is sent as 1 and 50 as 10. A
  // DOI becomes a filter and a title a quoted phrase search. A work id goes into the path, where a
  // page size has no meaning, so the 3 in the last row is not sent.
  const Case cases[] = {
      {"https://doi.org/10.1000/xyz123", std::nullopt, "/works", {"select", "per_page", "filter"}, "5",
       "doi:10.1000/xyz123", ""},
      {"doi:10.1000/xyz123", 0, "/works", {"select", "per_page", "filter"}, "1", "doi:10.1000/xyz123", ""},
      {"Graph methods for citation analysis", 50, "/works", {"select", "per_page", "search"}, "10", "",
       "\"Graph methods for citation analysis\""},
      {"https://openalex.org/W1234567/", 3, "/works/W1234567", {"select"}, "", "", ""},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    auto rows = lookup_openalex_work_metadata(c.query, c.per_page);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u) << c.query;
    auto sent = server_.requests();
    // One request means that the direct answer settled the lookup and the hosted search was not
    // asked.
    ASSERT_EQ(sent.size(), 1u) << c.query;
    EXPECT_EQ(sent[0]["path"], c.path) << c.query;
    EXPECT_EQ(FakeScholarServer::param_names(sent[0]), c.params) << c.query;
    EXPECT_EQ(FakeScholarServer::param(sent[0], "per_page"), c.per_page_value) << c.query;
    EXPECT_EQ(FakeScholarServer::param(sent[0], "filter"), c.filter) << c.query;
    EXPECT_EQ(FakeScholarServer::param(sent[0], "search"), c.search) << c.query;
  }

  // The key goes out as api_key when set, and not at all when blank.
  setenv("OPENALEX_API_KEY", "  k-123  ", 1);
  server_.clear_requests();
  ASSERT_TRUE(lookup_openalex_work_metadata("Some title", std::nullopt));
  EXPECT_EQ(FakeScholarServer::param(server_.requests()[0], "api_key"), "k-123");
  setenv("OPENALEX_API_KEY", "   ", 1);
  server_.clear_requests();
  ASSERT_TRUE(lookup_openalex_work_metadata("Some title", std::nullopt));
  EXPECT_EQ(FakeScholarServer::param_names(server_.requests()[0]), (std::vector<std::string>{"select", "per_page", "search"}));

  // A blank query asks nothing.
  server_.clear_requests();
  auto none = lookup_openalex_work_metadata("  \t ", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ScholarEnv, LookupRowsCarryTheWorkFields) {
  server_.set_rules(json::array({{{"path", "/works"},
                                  {"json", works({json::parse(R"({
      "id": "https://openalex.org/W7", "doi": "https://doi.org/10.5/abc", "title": " Mapped ",
      "publication_year": 2021,
      "primary_location": {"source": {"display_name": "Journal of Tests"}},
      "authorships": [{"author": {"display_name": "Lena van Holt"}}, {"author": {"display_name": "Zephyr"}}],
      "biblio": {"volume": 12, "first_page": "5", "last_page": "9"},
      "ids": {"pmid": "https://pubmed.ncbi.nlm.nih.gov/999"}})"),
                                                  {{"display_name", ""}}, {{"doi", "10.9/no-title"}}})}}}));
  auto rows = lookup_openalex_work_metadata("10.5/abc", std::nullopt);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);  // the works without a title give no row
  // ordered_json keeps the keys in the order they were written, so the comparison below checks the
  // field order as well as the values.
  nlohmann::ordered_json j = (*rows)[0];
  // The DOI and PMID lose their URL part, the title is trimmed, the numeric volume 12 becomes text
  // and the two page numbers are joined by an en dash. A name splits at its first blank, giving
  // "Lena" and "van Holt"; a single word such as "Zephyr" is the family name, and givenName is
  // then left out.
  EXPECT_EQ(j.dump(), R"({"id":"https://openalex.org/W7","doi":"10.5/abc","title":"Mapped","journal":"Journal of Tests",)"
                      R"("publicationYear":2021,"authors":[{"displayName":"Lena van Holt","familyName":"van Holt",)"
                      R"("givenName":"Lena"},{"displayName":"Zephyr","familyName":"Zephyr"}],"volume":"12",)"
                      R"("pages":"5–9","pmid":"999"})");
}

TEST_F(ScholarEnv, LookupFallsBackToTheHostedSearch) {
  const json hosted = works({{{"title", "From the hosted search"}}});
  struct Case {
    const char* what;
    json rules;
    bool ok;
    std::string result;  // the first title, or the error
    std::size_t requests;
  };
  // A failed or empty direct answer leads to the hosted search. What counts is the works received,
  // not the rows left after filtering: one untitled work gives no row and still prevents the
  // fallback. If the hosted search fails too, the outcome depends on the direct step: after an
  // empty answer the result stays empty, after a failure the hosted error is returned.
  const Case cases[] = {
      {"direct 404, hosted answers",
       json::array({{{"path", "/works/W1234567"}, {"status", 404}, {"body", "Not Found"}},
                    {{"path", "/api/openalex/search"}, {"json", hosted}}}),
       true, "From the hosted search", 2},
      {"direct empty, hosted answers",
       json::array({{{"path", "/works"}, {"json", works({})}}, {{"path", "/api/openalex/search"}, {"json", hosted}}}),
       true, "From the hosted search", 2},
      {"direct empty, hosted fails: empty answer",
       json::array({{{"path", "/works"}, {"json", works({})}},
                    {{"path", "/api/openalex/search"}, {"status", 502}, {"body", "down"}}}),
       true, "", 2},
      {"direct untitled works: no fallback",
       json::array({{{"path", "/works"}, {"json", works({{{"id", "W1"}}})}}}), true, "", 1},
      {"direct unparsable, hosted fails: the hosted error",
       json::array({{{"path", "/works"}, {"body", "<html>"}},
                    {{"path", "/api/openalex/search"}, {"status", 500}, {"json", {{"error", "quota exhausted"}}}}}),
       false, "OpenAlex proxy HTTP 500: quota exhausted", 2},
  };
  for (const auto& c : cases) {
    server_.set_rules(c.rules);
    server_.clear_requests();
    // The query has to lead to the path of the first rule: a work id asks /works/W1234567, a title
    // asks /works.
    const std::string query = c.rules[0]["path"] == "/works/W1234567" ? "W1234567" : "a title of a paper";
    auto rows = lookup_openalex_work_metadata(query, std::nullopt);
    EXPECT_EQ(server_.requests().size(), c.requests) << c.what;
    if (!c.ok) {
      ASSERT_FALSE(rows) << c.what;
      EXPECT_EQ(rows.error(), c.result) << c.what;
      continue;
    }
    ASSERT_TRUE(rows) << c.what << ": " << rows.error();
    EXPECT_EQ(rows->empty() ? "" : (*rows)[0].title, c.result) << c.what;
  }
  // The hosted request: the trimmed query and the page size as compact JSON, nothing else.
  server_.set_rules(json::array({{{"path", "/api/openalex/search"}, {"json", hosted}}}));
  server_.clear_requests();
  // No rule answers /works here, so the direct step yields no works and the lookup goes on to the
  // hosted search, whose body is checked below.
  ASSERT_TRUE(lookup_openalex_work_metadata("  \"quoted\" é  ", 3));
  auto sent = server_.requests_to("/api/openalex/search");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["body"], R"({"query":"\"quoted\" é","perPage":3})");
}

TEST_F(ScholarEnv, HostedSearchErrorsNameTheirStep) {
  struct Case {
    json rule;
    std::string error;  // "" for an empty list; else a prefix
  };
  const std::string html(700, 'h');
  // A string under "error" becomes the message. With any other type, such as the number 7, the
  // body text is shown instead. Body text is cut to 500 characters, so 700 are sent to pass that
  // limit. An object without results counts as an empty list, not as a parse error.
  const Case cases[] = {
      {{{"status", 500}, {"json", {{"error", "backend down"}}}}, "OpenAlex proxy HTTP 500: backend down"},
      {{{"status", 500}, {"json", {{"error", 7}}}}, R"(OpenAlex proxy HTTP 500: {"error": 7})"},
      {{{"status", 502}, {"content_type", "text/html"}, {"body", html}},
       "OpenAlex proxy HTTP 502: " + std::string(500, 'h')},
      {{{"json", json::object()}}, ""},
      {{{"body", "not json"}}, "OpenAlex proxy parse: "},
  };
  for (const auto& c : cases) {
    json rule = c.rule;
    rule["path"] = "/api/openalex/search";
    server_.set_rules(json::array({rule}));
    auto works = search_openalex_via_proxy("q", 5);
    if (c.error.empty()) {
      ASSERT_TRUE(works) << works.error();
      EXPECT_TRUE(works->empty());
    } else if (c.error.back() == ' ') {
      // A trailing blank marks an expected prefix, because the rest of the message is the JSON
      // parser's own wording.
      ASSERT_FALSE(works);
      EXPECT_TRUE(works.error().starts_with(c.error)) << works.error();
    } else {
      ASSERT_FALSE(works);
      EXPECT_EQ(works.error(), c.error);
    }
  }
  // Nothing listens on this port, so the request fails before there is any HTTP status, which is
  // reported with a prefix of its own.
  setenv("PAPYREL_OPENALEX_SEARCH_URL",
         fmt::format("http://127.0.0.1:{}/api/openalex/search", testing::closed_loopback_port()).c_str(), 1);
  auto down = search_openalex_via_proxy("q", 5);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("OpenAlex proxy request failed: ")) << down.error();
}

TEST_F(ScholarEnv, OpenAccessSearchKeepsWorksWithPdfLinks) {
  std::vector<json> list;
  for (int i = 0; i < 25; ++i) {
    json work = {{"title", fmt::format("Work {}", i)}};
    // Of the numbers 0 to 24 this picks 3, 13 and 23, which are the three rows expected below.
    if (i % 10 == 3) work["best_oa_location"] = {{"pdf_url", fmt::format("https://pub.org/{}.pdf", i)}};
    list.push_back(work);
  }
  server_.set_rules(json::array({{{"path", "/api/openalex/search"}, {"json", works(list)}}}));
  struct Case {
    std::optional<std::uint32_t> per_page;
    int sent;
  };
  // The hosted page size defaults to 25 and is held between 1 and 50. The fake returns the same
  // list whatever is asked, so the row count stays at three and the size has to be read from the
  // request body.
  for (const auto& c : {Case{std::nullopt, 25}, Case{0, 1}, Case{100, 50}}) {
    server_.clear_requests();
    auto rows = search_openalex_oa_works("graph sampling", c.per_page);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->size(), 3u);
    EXPECT_EQ(json::parse(server_.requests()[0]["body"].get<std::string>())["perPage"], c.sent);
  }
  auto rows = search_openalex_oa_works("graph sampling", std::nullopt);
  ASSERT_TRUE(rows);
  nlohmann::ordered_json first = (*rows)[0];
  // Unlike the lookup rows, these write missing values such as doi and volume as null, though
  // pmcid is left out. The work has neither an id nor a DOI, so its PDF link serves as the id.
  EXPECT_EQ(first.dump(), R"({"id":"https://pub.org/3.pdf","doi":null,"title":"Work 3","abstract":null,)"
                          R"("citedByCount":null,"journal":null,"pdfUrl":"https://pub.org/3.pdf",)"
                          R"("pdfUrls":["https://pub.org/3.pdf"],"publicationYear":null,"authors":[],"volume":null,)"
                          R"("pages":null})");
  server_.clear_requests();
  auto blank = search_openalex_oa_works("   ", std::nullopt);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace papyrel::scholarly
