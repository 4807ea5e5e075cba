// PubMed: efetch XML reading, query recognition and term building, request pacing with a clock
// that only pretends to sleep, and the E-utilities exchanges against the fake on 127.0.0.1.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "scholarly/efetch_xml.h"
#include "scholarly/pubmed_search.h"
#include "scholarly/pubmed_pacing.h"
#include "scholarly/pubmed_requests.h"
#include "support/fake_scholar_server.h"

namespace papyrel::scholarly {
namespace {

using nlohmann::json;
using testing::FakeScholarServer;

// The declaration names an external DTD, which the parser has to get past without failing.
// article_set puts it in front of its records, so nearly every parsing test covers this too.
const std::string kDoctype =
    "<?xml version=\"1.0\" ?>\n<!DOCTYPE PubmedArticleSet PUBLIC \"-//NLM//DTD PubMedArticle, 1st January 2024//EN\" "
    "\"https://dtd.nlm.nih.gov/ncbi/pubmed/out/pubmed_240101.dtd\">\n";

// One article in efetch's shape; `article` goes inside <Article>, `citation` after it, `ids` into
// the ArticleIdList of PubmedData.
std::string pubmed_article(const std::string& pmid, const std::string& article, const std::string& citation = "",
                           const std::string& ids = "") {
  // An empty pmid leaves the PMID element out altogether, which is not the same as an empty
  // element. The fragments are pasted in unescaped, so callers pass markup with entities already
  // written. One case below uses this to close the ArticleIdList early and open it again.
  return "<PubmedArticle><MedlineCitation Status=\"MEDLINE\" Owner=\"NLM\">" +
         (pmid.empty() ? std::string() : "<PMID Version=\"1\">" + pmid + "</PMID>") +
         "<Article PubModel=\"Print\">" + article + "</Article>" + citation +
         "</MedlineCitation><PubmedData><ArticleIdList>" + ids + "</ArticleIdList></PubmedData></PubmedArticle>\n";
}

std::string article_set(const std::string& articles) {
  return kDoctype + "<PubmedArticleSet>\n" + articles + "</PubmedArticleSet>\n";
}

// Parses a single article and returns its record. It uses EXPECT because the ASSERT macros need a
// function returning void. After a failure it hands back a default record, so the caller's own
// checks fail instead of reading an element that does not exist.
PubmedArticleMetadata only_article(const std::string& xml) {
  auto parsed = parse_pubmed_efetch_xml(article_set(xml));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  EXPECT_EQ(parsed ? parsed->size() : 0u, 1u) << xml;
  return parsed && !parsed->empty() ? (*parsed)[0] : PubmedArticleMetadata{};
}

TEST(PubmedEfetchXml, FullRecordInTheRealShape) {
  // The record mixes usable parts with ones that must be passed over: a pii location before the
  // doi one, a blank abstract section, an author with a ForeName but no family or collective name,
  // a repeated MeSH heading, and a qualifier that is not a major topic.
  const std::string xml = pubmed_article(
      "31452104",
      "<Journal><ISSN>1476-4687</ISSN><JournalIssue CitedMedium=\"Internet\"><Volume>572</Volume><Issue>7771</Issue>"
      "<PubDate><Year>2019</Year><Month>Aug</Month></PubDate></JournalIssue><Title>Nature</Title>"
      "<ISOAbbreviation>Nature</ISOAbbreviation></Journal>"
      "<ArticleTitle>Quantum supremacy &amp; a <i>programmable</i> processor.</ArticleTitle>"
      "<Pagination><MedlinePgn>505-510</MedlinePgn></Pagination>"
      "<ELocationID EIdType=\"pii\" ValidYN=\"Y\">10.1038/s41586</ELocationID>"
      "<ELocationID EIdType=\"doi\" ValidYN=\"Y\">10.1038/s41586-019-1666-5</ELocationID>"
      "<Abstract><AbstractText Label=\"BACKGROUND\" NlmCategory=\"BACKGROUND\">The promise of\n   quantum "
      "<i>computers</i> is\tthat.</AbstractText>"
      "<AbstractText Label=\"UNASSIGNED\">Unlabelled part.</AbstractText>"
      "<AbstractText>   </AbstractText></Abstract>"
      "<AuthorList CompleteYN=\"Y\"><Author ValidYN=\"Y\"><LastName>Arute</LastName><ForeName>Frank</ForeName>"
      "<Initials>F</Initials></Author><Author><CollectiveName>Quantum Team</CollectiveName></Author>"
      "<Author><ForeName>Nobody</ForeName></Author><Author><LastName>Solo</LastName></Author></AuthorList>",
      "<MeshHeadingList><MeshHeading><DescriptorName UI=\"D1\">Humans</DescriptorName></MeshHeading>"
      "<MeshHeading><DescriptorName>Neoplasms</DescriptorName><QualifierName MajorTopicYN=\"N\">genetics"
      "</QualifierName><QualifierName MajorTopicYN=\"Y\">therapy</QualifierName>"
      "<QualifierName MajorTopicYN=\"Y\">surgery</QualifierName></MeshHeading>"
      "<MeshHeading><DescriptorName>Humans</DescriptorName></MeshHeading></MeshHeadingList>",
      "<ArticleId IdType=\"pubmed\">31452104</ArticleId><ArticleId IdType=\"pmc\">PMC12345</ArticleId>");
  nlohmann::ordered_json j = only_article(xml);
  // The title ends at its first child element, so "a <i>programmable</i> processor." leaves just
  // "a". Abstract text does include nested elements, and its runs of white space shrink to one
  // blank. A label is put before its section unless it is UNASSIGNED, and sections are joined by a
  // newline. A collective author has a displayName alone. Neoplasms takes its first major
  // qualifier, therapy, and neither genetics nor surgery.
  EXPECT_EQ(j.dump(),
            R"({"pmid":"31452104","title":"Quantum supremacy & a","abstract":"BACKGROUND: The promise of quantum )"
            R"(computers is that.\nUnlabelled part.","journal":"Nature","publicationYear":2019,"authors":[)"
            R"({"displayName":"Frank Arute","familyName":"Arute","givenName":"Frank"},{"displayName":"Quantum Team"},)"
            R"({"displayName":"Solo","familyName":"Solo"}],"doi":"10.1038/s41586-019-1666-5","pmcid":"PMC12345",)"
            R"("pdfUrl":"https://www.ncbi.nlm.nih.gov/pmc/articles/PMC12345/pdf/","meshTerms":["Humans",)"
            R"("Neoplasms/therapy"],"volume":"572","pages":"505-510"})");
}

TEST(PubmedEfetchXml, FieldRules) {
  struct Case {
    const char* what;
    std::string article, citation, ids;
    // The JSON key to look at. An empty key means that the article must give no record at all, and
    // expected is then not used.
    std::string key;
    json expected;
  };
  // The year is read from the first four characters of MedlineDate, untrimmed: "1998 Dec-1999 Jan"
  // gives 1998, but " 1998" gives " 199", which is no year. For the DOI the first doi location
  // decides: when it is blank, the later 10.9/late is not tried and the article id is used.
  // Article ids are searched through the whole record, so a reference's DOI is taken when the
  // article has none of its own.
  const Case cases[] = {
      {"title starting with an element is no title", "<ArticleTitle><i>Italic</i> rest</ArticleTitle>", "", "", "",
       nullptr},
      {"NlmCategory stands in for a missing Label",
       "<ArticleTitle>T</ArticleTitle><Abstract><AbstractText NlmCategory=\"METHODS\">m</AbstractText></Abstract>",
       "", "", "abstract", "METHODS: m"},
      {"an NlmCategory of UNASSIGNED gives the text alone",
       "<ArticleTitle>T</ArticleTitle><Abstract><AbstractText NlmCategory=\"UNASSIGNED\">m</AbstractText></Abstract>",
       "", "", "abstract", "m"},
      {"white-space sections only give no abstract",
       "<ArticleTitle>T</ArticleTitle><Abstract><AbstractText> \n </AbstractText></Abstract>", "", "", "abstract",
       nullptr},
      {"MedlineDate gives its first four characters",
       "<ArticleTitle>T</ArticleTitle><Journal><JournalIssue><PubDate><MedlineDate>1998 Dec-1999 Jan</MedlineDate>"
       "</PubDate></JournalIssue></Journal>",
       "", "", "publicationYear", 1998},
      {"a MedlineDate with a leading blank gives none",
       "<ArticleTitle>T</ArticleTitle><PubDate><MedlineDate> 1998</MedlineDate></PubDate>", "", "",
       "publicationYear", nullptr},
      {"a pmc id without the prefix gets it", "<ArticleTitle>T</ArticleTitle>", "",
       "<ArticleId IdType=\"pmc\">12345</ArticleId>", "pmcid", "PMC12345"},
      {"a lower-case pmc prefix stays", "<ArticleTitle>T</ArticleTitle>", "",
       "<ArticleId IdType=\"pmc\">pmc12345</ArticleId>", "pdfUrl",
       "https://www.ncbi.nlm.nih.gov/pmc/articles/pmc12345/pdf/"},
      {"an empty doi location falls back to the doi article id",
       "<ArticleTitle>T</ArticleTitle><ELocationID EIdType=\"doi\"> </ELocationID>"
       "<ELocationID EIdType=\"doi\">10.9/late</ELocationID>",
       "", "<ArticleId IdType=\"doi\">10.1/fallback</ArticleId>", "doi", "10.1/fallback"},
      {"journal abbreviation when there is no title",
       "<ArticleTitle>T</ArticleTitle><Journal><ISOAbbreviation>J Tst</ISOAbbreviation></Journal>", "", "",
       "journal", "J Tst"},
      {"the id list of a reference counts for a missing type", "<ArticleTitle>T</ArticleTitle>", "",
       "</ArticleIdList><ReferenceList><Reference><ArticleIdList><ArticleId IdType=\"doi\">10.7/ref</ArticleId>"
       "</ArticleIdList></Reference></ReferenceList><ArticleIdList>",
       "doi", "10.7/ref"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_pubmed_efetch_xml(article_set(pubmed_article("1", c.article, c.citation, c.ids)));
    ASSERT_TRUE(parsed) << c.what << ": " << parsed.error();
    if (c.key.empty()) {
      EXPECT_TRUE(parsed->empty()) << c.what;
      continue;
    }
    ASSERT_EQ(parsed->size(), 1u) << c.what;
    nlohmann::ordered_json j = (*parsed)[0];
    // Parsing the dump again gives a plain json value that compares with the expected one. Looking
    // up a missing key there yields null, so nullptr matches both a field that is left out and one
    // written as null.
    EXPECT_EQ(json::parse(j.dump())[c.key], c.expected) << c.what;
  }
}

TEST(PubmedEfetchXml, CapsIdentifiersNestingAndErrors) {
  // Thirty authors and twelve headings go past both limits, and the numbered names show which
  // entries survive.
  std::string authors;
  for (int i = 0; i < 30; ++i) authors += "<Author><LastName>L" + std::to_string(i) + "</LastName></Author>";
  std::string mesh;
  for (int i = 0; i < 12; ++i)
    mesh += "<MeshHeading><DescriptorName>D" + std::to_string(i) + "</DescriptorName></MeshHeading>";
  auto capped = only_article(pubmed_article("1", "<ArticleTitle>T</ArticleTitle><AuthorList>" + authors + "</AuthorList>",
                                            "<MeshHeadingList>" + mesh + "</MeshHeadingList>"));
  // The first entries are kept in document order: 24 authors, L0 to L23, and eight headings. Extra
  // entries are dropped without an error.
  EXPECT_EQ(capped.authors.size(), 24u);
  EXPECT_EQ(capped.authors.back().display_name, "L23");
  EXPECT_EQ(capped.mesh_terms.size(), 8u);

  // No PMID in the citation: the pubmed article id; none at all: the article is left out, the
  // others are still read, also when nested deeper.
  const std::string xml = kDoctype + "<Wrapper><Deeper>" +
                          pubmed_article("", "<ArticleTitle>From id</ArticleTitle>", "",
                                         "<ArticleId IdType=\"pubmed\">777</ArticleId>") +
                          pubmed_article("", "<ArticleTitle>No id</ArticleTitle>") + "</Deeper></Wrapper>";
  // The root is not a PubmedArticleSet and the articles sit two levels down, so this passes
  // because they are found by element name at any depth.
  auto parsed = parse_pubmed_efetch_xml(xml);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].pmid, "777");

  // A set without articles is a successful empty result, so callers can tell "nothing found" from
  // an answer that could not be read.
  auto empty = parse_pubmed_efetch_xml(kDoctype + "<PubmedArticleSet></PubmedArticleSet>");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Both elements are left open. The error carries a fixed prefix that names the step, and the
  // text after it belongs to the XML parser, so it is not compared.
  auto broken = parse_pubmed_efetch_xml("<PubmedArticleSet><PubmedArticle>");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("PubMed XML parse: ")) << broken.error();
}

TEST(PubmedQuery, PmidsDoisTitlesAndTypedQueries) {
  struct Case {
    std::string query;
    std::optional<std::string> pmid;
    std::string term;
  };
  // A PMID may carry "PMID:" or "pmid:", even twice, but not "Pmid:". Three digits are too few and
  // thirteen too many, and such numbers still go out as plain terms. A DOI gets the [DOI] tag once
  // its lower-case prefix is gone. Several plain words become a quoted [Title] phrase with quotes
  // and backslashes escaped. A single word, or a query that already has field tags, passes
  // unchanged so that PubMed's own syntax keeps working.
  const Case cases[] = {
      {"PMID: 12345678", "12345678", "12345678"},
      {"pmid:12345678", "12345678", "12345678"},
      {"PMID:PMID:1234", "1234", "1234"},
      {"123", std::nullopt, "123"},
      {"1234567890123", std::nullopt, "1234567890123"},
      {"Pmid:12345", std::nullopt, "Pmid:12345"},
      {"10.1000/xyz123", std::nullopt, "10.1000/xyz123[DOI]"},
      {"https://doi.org/10.1000/xyz123", std::nullopt, "10.1000/xyz123[DOI]"},
      {"doi:10.1000/xyz123", std::nullopt, "10.1000/xyz123[DOI]"},
      {"DOI:10.1/x", std::nullopt, "DOI:10.1/x"},
      {"Deep learning for cancer", std::nullopt, "\"Deep learning for cancer\"[Title]"},
      {"cancer[MeSH] AND 2020[dp]", std::nullopt, "cancer[MeSH] AND 2020[dp]"},
      {"aspirin", std::nullopt, "aspirin"},
      {R"(A "quoted" back\slash title)", std::nullopt, R"("A \"quoted\" back\\slash title"[Title])"},
  };
  // The two functions are checked separately because a PMID also has a term: "PMID: 12345678"
  // gives the bare number from both.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_pmid_query(c.query), c.pmid) << c.query;
    EXPECT_EQ(build_pubmed_term(c.query), c.term) << c.query;
  }
}

// A clock whose sleeps only move its own time.
class ManualClock final : public PacingClock {
 public:
  // Time stands still between calls and moves only through sleep_for and advance, which makes
  // every wait exact and repeatable.
  time_point now() override { return now_; }
  void sleep_for(std::chrono::steady_clock::duration d) override {
    // Neither this list nor the time has a lock. With several threads the clock relies on the
    // pacer to call it from one thread at a time.
    slept_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    now_ += d;
  }
  void advance(std::chrono::milliseconds d) { now_ += d; }
  std::vector<long long> slept_;

 private:
  // Starting an hour after the epoch leaves room for times before the first request, such as a
  // stamp one second back.
  time_point now_ = std::chrono::steady_clock::time_point(std::chrono::hours(1));
};

TEST(PubmedPacing, StartsAreSpacedByTheInterval) {
  using std::chrono::milliseconds;
  struct Step {
    milliseconds gap_before;  // time that passes before the call
    milliseconds interval;
    long long slept;  // -1: no sleep
  };
  // The steps share one pacer, so each wait depends on the start before it. Counted from the first
  // request, starts fall at 0 and 340 ms; the third call comes at 440 and waits 240, to start at
  // 680. The fourth waits by its own interval, 110, and starts at 790. The last comes 500 ms
  // later, past its 340, and goes at once.
  const Step steps[] = {
      {milliseconds(0), milliseconds(340), -1},     // first request: the stamp lies a second back
      {milliseconds(0), milliseconds(340), 340},    // begun together: waits the whole interval
      {milliseconds(100), milliseconds(340), 240},  // begun 100 ms later: the rest of it
      {milliseconds(0), milliseconds(110), 110},    // with a key
      {milliseconds(500), milliseconds(340), -1},   // long after: at once
  };
  // The pacer works on this very clock and sees each advance, so the clock is declared first and
  // outlives it.
  ManualClock clock;
  RequestPacer pacer(clock);
  for (const auto& s : steps) {
    clock.advance(s.gap_before);
    // Comparing the number of sleeps tells a call that did not sleep from one that slept for zero
    // milliseconds, which the last value alone could not show.
    const std::size_t before = clock.slept_.size();
    pacer.pace(s.interval);
    if (s.slept < 0) {
      EXPECT_EQ(clock.slept_.size(), before);
    } else {
      ASSERT_EQ(clock.slept_.size(), before + 1);
      EXPECT_EQ(clock.slept_.back(), s.slept);
    }
  }
}

// The order of the threads is open, but the list of waits is not. Each caller has to see the start
// of the one before it: were all to book later starts against the same standing time, the waits
// would be 340, 680 and 1020.
TEST(PubmedPacing, ConcurrentCallersTakeTurns) {
  ManualClock clock;
  RequestPacer pacer(clock);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { pacer.pace(std::chrono::milliseconds(340)); });
  // All threads have to end before slept_ is read, since nothing else orders that read after their
  // writes.
  for (auto& t : threads) t.join();
  // Whoever came first went at once; each of the three others waited one whole interval.
  EXPECT_EQ(clock.slept_, (std::vector<long long>{340, 340, 340}));
}

TEST(PubmedPacing, IntervalAndDebugStatusFollowTheEnvironment) {
  struct Case {
    const char* key;  // nullptr: unset
    const char* email;
    long long interval;
    bool key_configured, email_configured;
  };
  // A value of blanks counts as unset for both variables. The interval depends on the key alone:
  // 340 ms without one and 110 ms with one, which keeps just under three and about nine starts a
  // second.
  const Case cases[] = {
      {nullptr, nullptr, 340, false, false},
      {"   ", "  ", 340, false, false},
      {" abc ", "me@lab.org", 110, true, true},
  };
  for (const auto& c : cases) {
    // setenv must not be given a null pointer, so the unset cases take the other branch. It also
    // removes what an earlier row or the shell left behind.
    c.key ? setenv("NCBI_API_KEY", c.key, 1) : unsetenv("NCBI_API_KEY");
    c.email ? setenv("NCBI_EMAIL", c.email, 1) : unsetenv("NCBI_EMAIL");
    EXPECT_EQ(pubmed_pacing_interval().count(), c.interval);
    auto status = get_pubmed_debug_status();
    EXPECT_EQ(status.api_key_configured, c.key_configured);
    EXPECT_EQ(status.email_configured, c.email_configured);
    // The note follows the key and ignores the email, so its opening words are enough to tell the
    // two texts apart.
    EXPECT_TRUE(status.note.starts_with(c.key_configured ? "NCBI_API_KEY is set: PubMed E-utilities may use ~10"
                                                         : "NCBI_API_KEY is not set: PubMed stays free at ~3"))
        << status.note;
  }
  // The variables outlive the test, and a key left here would change the pacing and parameters of
  // tests that run later in the same process.
  unsetenv("NCBI_API_KEY");
  unsetenv("NCBI_EMAIL");
}

// Runs the search and fetch exchanges against a fake server, with a known key in the environment.
// That key gives the tests a fixed text to look for in requests and, more importantly, in error
// messages, where it must not appear.
class PubmedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base address ends in a slash here, and the paths checked below show that none is doubled
    // when the endpoint name is added.
    setenv("PAPYREL_EUTILS_URL", (server_.url() + "/entrez/eutils/").c_str(), 1);
    setenv("NCBI_API_KEY", "ncbi-secret", 1);  // 110 ms pacing keeps the test short
    // With no address configured, requests carry the built-in default email, which the first test
    // checks. An address from the shell would break that check.
    unsetenv("NCBI_EMAIL");
  }
  void TearDown() override {
    unsetenv("PAPYREL_EUTILS_URL");
    unsetenv("NCBI_API_KEY");
  }
  // Builds a search answer around the given ids. The idlist is the part that leads to a fetch;
  // header, count and querytranslation just fill out the shape, and the error cases below do
  // without them.
  static json esearch(std::vector<std::string> ids) {
    return {{"header", {{"type", "esearch"}}},
            {"esearchresult", {{"count", std::to_string(ids.size())}, {"idlist", ids}, {"querytranslation", "x"}}}};
  }
  FakeScholarServer server_;
};

TEST_F(PubmedServer, SearchThenFetchWithTheNcbiParametersFirst) {
  server_.set_rules(json::array({
      {{"path", "/entrez/eutils/esearch.fcgi"}, {"json", esearch({"1", "2"})}},
      {{"path", "/entrez/eutils/efetch.fcgi"},
       {"content_type", "text/xml; charset=UTF-8"},
       {"body", article_set(pubmed_article("1", "<ArticleTitle>First</ArticleTitle>") +
                            pubmed_article("2", "<ArticleTitle>Second</ArticleTitle>"))}},
  }));
  // The 100 is above the limit for a search, so the request must carry 25. The query has several
  // words, so it also goes through the [Title] phrase form.
  auto records = search_pubmed_articles("Deep learning for cancer", 100);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[1].title, "Second");

  auto search = server_.requests_to("/entrez/eutils/esearch.fcgi");
  auto fetch = server_.requests_to("/entrez/eutils/efetch.fcgi");
  ASSERT_EQ(search.size(), 1u);
  ASSERT_EQ(fetch.size(), 1u);
  // The list is compared in order: tool, email and api_key come before the parameters of the
  // endpoint itself, in both requests.
  EXPECT_EQ(FakeScholarServer::param_names(search[0]),
            (std::vector<std::string>{"tool", "email", "api_key", "db", "term", "retmode", "retmax", "sort"}));
  EXPECT_EQ(FakeScholarServer::param(search[0], "term"), "\"Deep learning for cancer\"[Title]");
  EXPECT_EQ(FakeScholarServer::param(search[0], "retmax"), "25");
  EXPECT_EQ(FakeScholarServer::param(search[0], "email"), "support@papyrel.example");
  EXPECT_EQ(FakeScholarServer::param_names(fetch[0]),
            (std::vector<std::string>{"tool", "email", "api_key", "db", "id", "retmode", "rettype"}));
  // All ids of the search travel in one fetch, joined by commas, so two records cost one paced
  // request and not two.
  EXPECT_EQ(FakeScholarServer::param(fetch[0], "id"), "1,2");
  // Stays false when the header is missing altogether, so the check after the loop covers absence
  // as well as a wrong value.
  bool agent = false;
  for (const auto& h : fetch[0]["headers"])
    if (h[0] == "User-Agent") agent = h[1].get<std::string>().starts_with("Papyrel/0.1 (");
  EXPECT_TRUE(agent);
  // The two starts are paced. The server stamps a request when it reads it, so each stamp carries
  // its own scheduling delay on a loaded machine: the bound leaves room for that (an unpaced pair
  // lands a millisecond apart; the exact interval is checked with the manual clock above).
  EXPECT_GE(fetch[0]["time"].get<double>() - search[0]["time"].get<double>(), 0.060);
}

TEST_F(PubmedServer, HitCountsAndDirectPmidFetches) {
  // The search rule finds no ids and the fetch rule returns an empty set, so any request that
  // appears below comes from the query and not from hits.
  server_.set_rules(json::array({{{"path", "/entrez/eutils/esearch.fcgi"}, {"json", esearch({})}},
                                 {{"path", "/entrez/eutils/efetch.fcgi"}, {"body", article_set("")}}}));
  struct Case {
    bool lookup;
    std::optional<std::uint32_t> retmax;
    std::string sent;
  };
  // The two entry points have limits of their own: a search asks for 8 by default and at most 25,
  // a lookup for 5 and at most 10. Both raise 0 to 1, so a request never asks for zero hits.
  const Case cases[] = {{false, std::nullopt, "8"}, {false, 100, "25"}, {false, 0, "1"}, {true, std::nullopt, "5"},
                        {true, 7, "7"},             {true, 100, "10"},  {true, 0, "1"}};
  for (const auto& c : cases) {
    server_.clear_requests();
    auto records = c.lookup ? lookup_pubmed_metadata("aspirin", c.retmax) : search_pubmed_articles("aspirin", c.retmax);
    ASSERT_TRUE(records) << records.error();
    EXPECT_TRUE(records->empty());
    auto sent = server_.requests();
    ASSERT_EQ(sent.size(), 1u);  // no efetch for an empty id list
    EXPECT_EQ(FakeScholarServer::param(sent[0], "retmax"), c.sent);
  }
  server_.clear_requests();
  // A PMID is fetched directly, without a search first. An id that PubMed does not know comes back
  // as an empty set, which is an empty result and not an error.
  auto unknown = lookup_pubmed_metadata("PMID: 99999999", std::nullopt);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_TRUE(unknown->empty());
  auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/entrez/eutils/efetch.fcgi");
  EXPECT_EQ(FakeScholarServer::param(sent[0], "id"), "99999999");

  server_.clear_requests();
  // A blank query is answered with an empty success before anything is sent, so it costs neither a
  // request nor a wait.
  ASSERT_TRUE(search_pubmed_articles("  ", std::nullopt));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PubmedServer, ExchangeErrorsNameTheirStep) {
  // The text is cut by characters, not bytes: 230 x and ten of the fifteen é make 240. Each é
  // takes two bytes in UTF-8, so a cut at 240 bytes would keep five of them. The key stands after
  // the cut, and the exact comparison below proves that it does not get into the message.
  const std::string long_body = std::string(230, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                                        "\u00e9\u00e9\u00e9\u00e9\u00e9 ncbi-secret tail";
  struct Case {
    json rules;
    std::string error;  // exact, or a prefix when it ends with ": "
  };
  // A null or empty esearchresult means no hits, while an id of the wrong type is an error. The
  // column in that message counts characters of the body, so it also depends on how the fake
  // spaces its JSON. The efetch failures need a search that finds an id, here "5", because an
  // empty list would end the exchange before the fetch.
  const Case cases[] = {
      {json::array({{{"path", "/entrez/eutils/esearch.fcgi"}, {"status", 429}, {"body", long_body}}}),
       "PubMed esearch HTTP 429: " + std::string(230, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                                            "\u00e9"},
      {json::array({{{"path", "/entrez/eutils/esearch.fcgi"}, {"json", {{"esearchresult", {{"idlist", {1}}}}}}}}),
       "PubMed esearch parse: invalid type: integer `1`, expected a string at line 1 column 32"},
      {json::array({{{"path", "/entrez/eutils/esearch.fcgi"}, {"json", {{"esearchresult", nullptr}}}}}), ""},
      {json::array({{{"path", "/entrez/eutils/esearch.fcgi"}, {"json", {{"esearchresult", json::object()}}}}}), ""},
      {json::array({{{"path", "/entrez/eutils/esearch.fcgi"}, {"json", esearch({"5"})}},
                    {{"path", "/entrez/eutils/efetch.fcgi"}, {"status", 503}, {"body", "busy"}}}),
       "PubMed efetch HTTP 503: busy"},
      {json::array({{{"path", "/entrez/eutils/esearch.fcgi"}, {"json", esearch({"5"})}},
                    {{"path", "/entrez/eutils/efetch.fcgi"}, {"body", "<PubmedArticleSet><oops>"}}}),
       "PubMed XML parse: "},
  };
  for (const auto& c : cases) {
    server_.set_rules(c.rules);
    auto records = search_pubmed_articles("aspirin", std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(records) << records.error();
      EXPECT_TRUE(records->empty());
    } else if (c.error.ends_with(": ")) {
      // Text after the prefix comes from the XML parser and is not compared, so its wording may
      // change freely.
      ASSERT_FALSE(records);
      EXPECT_TRUE(records.error().starts_with(c.error)) << records.error();
    } else {
      ASSERT_FALSE(records);
      EXPECT_EQ(records.error(), c.error);
    }
  }
  // This base has no trailing slash, unlike the one in SetUp. The port is closed, so the search
  // fails before any status arrives and the fetch is not reached.
  setenv("PAPYREL_EUTILS_URL", fmt::format("http://127.0.0.1:{}/e", testing::closed_loopback_port()).c_str(), 1);
  auto down = search_pubmed_articles("aspirin", std::nullopt);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("PubMed esearch failed: error sending request for url (http://127.0.0.1:"))
      << down.error();
  // The message quotes the request address, and api_key is one of its query parameters. The key
  // must be gone from the text by the time it reaches the caller, who may log or display it.
  EXPECT_EQ(down.error().find("ncbi-secret"), std::string::npos);
}

}  // namespace
}  // namespace papyrel::scholarly
