// The scholarly commands and the two manual library commands through `papyrel serve`, against
// the fake scholarly services and chat endpoint on 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_scholar_server.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Wraps the given works in the list answer the lookups read: the works under results and their
// number under meta.count. works({}) is a valid answer with count 0, which the enrichment test
// uses for a title nobody finds.
json works(std::vector<json> list) { return json{{"meta", {{"count", list.size()}}}, {"results", list}}; }

// Each test gets its own fake server and its own temp folder, so rules, request counts and library
// files do not carry over from one test to the next. Sessions are locals of the test body and
// therefore end before these members are destroyed.
class ScholarlyServe : public ::testing::Test {
 protected:
  // Gives the settings shared by every session here. An extra pair replaces the value of a
  // variable already in the list; a name that is not in the list is dropped silently, so a new
  // variable has to be added to o.env first.
  ServeOptions options(std::vector<std::pair<std::string, std::string>> extra = {}) {
    ServeOptions o{app_.path()};
    o.working_dir = app_.path();
    // All services share one fake server and differ only in path: /works, /api/openalex/search,
    // /entrez/eutils and /llm. The rules in the tests tell them apart by that path.
    o.env = {{"PAPYREL_OPENALEX_API_URL", server_.url()},
             {"PAPYREL_OPENALEX_SEARCH_URL", server_.url() + "/api/openalex/search"},
             {"PAPYREL_EUTILS_URL", server_.url() + "/entrez/eutils"},
             {"VITE_KIMI_BASE_URL", server_.url() + "/llm"},
             {"OPENALEX_API_KEY", "oa-key-123"},
             {"NCBI_API_KEY", "ncbi-key-456"},
             {"SKIP_JOURNAL_RANKING_LLM", ""}};
    for (auto& [name, value] : extra)
      for (auto& e : o.env)
        if (e.first == name) e.second = value;
    return o;
  }
  // The tests write this file directly, without creating the library through a command, and read
  // it back to see what a command stored.
  fs::path info(const std::string& library) const { return app_.path() / "libraries" / library / "info.json"; }

  FakeScholarServer server_;
  TempDir app_;
};

// Runs a table of lookups and searches in one session, then checks that the configured keys show
// up in neither the status answer nor the logs.
TEST_F(ScholarlyServe, SearchCommandsAnswerRowsAndTheirErrors) {
  // The first rule that matches answers, so the narrow rule of each path stands before its
  // catch-all. With the /works pair swapped, the DOI lookup would get the 500 meant for every
  // other query.
  server_.set_rules(json::array({
      {{"path", "/works"}, {"query", {{"filter", "doi:10.5/abc"}}},
       {"json", works({{{"id", "https://openalex.org/W5"}, {"title", "Found by DOI"}, {"doi", "https://doi.org/10.5/abc"}}})}},
      {{"path", "/works"}, {"status", 500}, {"body", "direct down"}},
      {{"path", "/api/openalex/search"}, {"body_contains", "open access"},
       {"json", works({{{"title", "Open work"}, {"best_oa_location", {{"pdf_url", "https://arxiv.org/abs/2101.00001"}}}}})}},
      {{"path", "/api/openalex/search"}, {"status", 503}, {"json", {{"error", "search offline"}}}},
      {{"path", "/entrez/eutils/esearch.fcgi"}, {"query", {{"term", "aspirin"}}},
       {"json", {{"esearchresult", {{"idlist", {"31452104"}}}}}}},
      {{"path", "/entrez/eutils/esearch.fcgi"}, {"status", 429}, {"body", "Too many requests from this address"}},
      {{"path", "/entrez/eutils/efetch.fcgi"},
       {"content_type", "text/xml"},
       {"body", "<?xml version=\"1.0\"?>\n<!DOCTYPE PubmedArticleSet>\n<PubmedArticleSet><PubmedArticle><MedlineCitation>"
                "<PMID>31452104</PMID><Article><ArticleTitle>Aspirin trial</ArticleTitle></Article></MedlineCitation>"
                "</PubmedArticle></PubmedArticleSet>"}},
  }));
  ServeSession s(options());
  struct Step {
    const char* what;
    std::string cmd;
    json args;
    bool ok;
    std::string expect;  // the first row's title, or the error text
  };
  // For "some title" the direct /works call gets 500 and the hosted search gets 503, since its
  // body lacks "open access"; the error reported is that of the second call. The PMID lookup can
  // only succeed by going straight to efetch, because esearch answers 429 for any term but
  // aspirin.
  const Step steps[] = {
      {"lookup by DOI", "lookup_openalex_work_metadata", {{"query", "https://doi.org/10.5/abc"}}, true, "Found by DOI"},
      {"lookup, direct and hosted down", "lookup_openalex_work_metadata", {{"query", "some title"}, {"perPage", 2}},
       false, "OpenAlex proxy HTTP 503: search offline"},
      {"lookup, blank", "lookup_openalex_work_metadata", {{"query", "  "}}, true, ""},
      {"lookup, bad perPage", "lookup_openalex_work_metadata", {{"query", "x"}, {"perPage", "5"}}, false,
       "invalid args `perPage` for command `lookup_openalex_work_metadata`: invalid type: string \"5\", expected u32"},
      {"open-access search", "search_openalex_oa_works", {{"query", "open access graphs"}}, true, "Open work"},
      {"open-access search down", "search_openalex_oa_works", {{"query", "graphs"}}, false,
       "OpenAlex proxy HTTP 503: search offline"},
      {"PubMed search", "search_pubmed_articles", {{"query", "aspirin"}}, true, "Aspirin trial"},
      {"PubMed lookup by PMID", "lookup_pubmed_metadata", {{"query", "PMID: 31452104"}}, true, "Aspirin trial"},
      {"PubMed rate limit", "lookup_pubmed_metadata", {{"query", "ibuprofen"}}, false,
       "PubMed esearch HTTP 429: Too many requests from this address"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto answer = s.call(step.cmd, step.args);
    ASSERT_EQ(answer.ok, step.ok) << answer.error;
    // A failed step has no rows to look at, so its whole error text is compared and the row checks
    // are skipped.
    if (!step.ok) {
      EXPECT_EQ(answer.error, step.expect);
      continue;
    }
    // An empty expect in a successful step means no rows at all: the blank query is answered with
    // an empty array, not with an error.
    if (step.expect.empty())
      EXPECT_EQ(answer.value, ordered_json::array());
    else
      EXPECT_EQ(answer.value[0]["title"], step.expect) << answer.value.dump();
  }
  auto pubmed = s.call("get_pubmed_debug_status");
  ASSERT_TRUE(pubmed.ok);
  EXPECT_EQ(pubmed.value["apiKeyConfigured"], true);
  EXPECT_EQ(pubmed.value["emailConfigured"], false);
  auto openalex = s.call("get_openalex_debug_status");
  ASSERT_TRUE(openalex.ok);
  EXPECT_EQ(openalex.value["apiKeyConfigured"], true);
  EXPECT_EQ(openalex.value.dump().find("oa-key-123"), std::string::npos);

  // Keys travel in queries only; no line of standard error or app.log shows them.
  const std::string err = s.stderr_text();
  // Comes from the "some title" step: the failed direct call is logged with its status and body
  // before the hosted search is tried.
  EXPECT_NE(err.find("[OpenAlexLookup] API failed: OpenAlex API HTTP 500: direct down; trying proxy"),
            std::string::npos)
      << err;
  // The server has to exit before the final reading, so that lines written during shutdown are
  // searched for keys too.
  s.close_and_wait();
  for (const std::string& text : {s.stderr_text(), read_text(app_.path() / "logs" / "app.log")}) {
    EXPECT_EQ(text.find("oa-key-123"), std::string::npos);
    EXPECT_EQ(text.find("ncbi-key-456"), std::string::npos);
  }
  // The lookup's fallback message goes to standard error only and is not copied into app.log.
  EXPECT_EQ(read_text(app_.path() / "logs" / "app.log").find("[OpenAlexLookup]"), std::string::npos);
}

// Covers a library with work to do, one with none, and names or files that must be refused with a
// reason.
TEST_F(ScholarlyServe, ManualEnrichmentAnswersItsSummaryOrWhyNot) {
  // Only a.pdf and c.pdf lack cited_by_count, so two entries are in the default scope. The rules
  // know a.pdf's title and return no works for c.pdf, which gives "1 of 2 entries enriched, 1 not
  // found".
  write_text(info("lab"), json{{"a.pdf", {{"title", "Sampling graphs under a budget"}, {"abstract", nullptr}}},
                               {"b.pdf", {{"title", "Mixture models for count data"}, {"cited_by_count", 4}}},
                               {"c.pdf", {{"title", "Counting citations is harder than it seems"}}}}
                              .dump());
  // A count of 0 is still a count, so this library has nothing to do.
  write_text(info("done"), json{{"a.pdf", {{"title", "Counted"}, {"cited_by_count", 0}}}}.dump());
  write_text(info("broken"), "{\"a.pdf\": ");
  server_.set_rules(json::array({
      {{"path", "/works"}, {"query", {{"search", "\"Sampling graphs under a budget\""}}},
       {"json", works({{{"title", "Sampling Graphs Under a Budget"}, {"cited_by_count", 7},
                        {"primary_location", {{"source", {{"display_name", "Graph Journal"}}}}}}})}},
      {{"path", "/works"}, {"json", works({})}},
  }));
  ServeSession s(options());
  struct Step {
    json args;
    bool ok;
    std::string text;
  };
  // A null allEntries behaves like a missing one. The broken file fails in both scopes but with
  // different wording, so each scope has its own row.
  const Step steps[] = {
      {{{"libraryName", "lab"}}, true, "OpenAlex enrichment finished for lab: 1 of 2 entries enriched, 1 not found"},
      {{{"libraryName", "done"}, {"allEntries", nullptr}}, true,
       "Nothing to do: every titled entry already has cited_by_count."},
      {{{"libraryName", "  "}}, false, "Library name cannot be empty"},
      {{{"libraryName", "a/b"}, {"allEntries", true}}, false, "Invalid library name for path: a/b"},
      {{{"libraryName", "none"}, {"allEntries", true}}, false,
       "info.json not found: " + info("none").string()},
      {{{"libraryName", "none"}}, false, "info.json not found: " + info("none").string()},
      {{{"libraryName", "broken"}}, false, "Parse info.json: "},
      {{{"libraryName", "broken"}, {"allEntries", true}}, false, "OpenAlex enrichment failed for broken: Failed to parse info.json: "},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args.dump());
    auto answer = s.call("manual_enrich_library_openalex", step.args);
    ASSERT_EQ(answer.ok, step.ok) << answer.error << answer.value.dump();
    // Summaries must match exactly; errors are compared by their beginning because the parser's
    // own detail follows "Parse info.json: ".
    if (step.ok)
      EXPECT_EQ(answer.value, step.text);
    else
      EXPECT_TRUE(answer.error.starts_with(step.text)) << answer.error;
  }
  const json lab = json::parse(read_text(info("lab")));
  // The stored title and the found one differ in capitals, yet they are accepted as the same work
  // and its count and journal are written.
  EXPECT_EQ(lab["a.pdf"]["cited_by_count"], 7);
  EXPECT_EQ(lab["a.pdf"]["journal"], "Graph Journal");
  EXPECT_EQ(lab["b.pdf"]["cited_by_count"], 4);  // had a count: not in the default scope
  // One request each for a.pdf and c.pdf. The entry with a count, the finished library and the
  // refused calls sent none.
  EXPECT_EQ(server_.requests_to("/works").size(), 2u);
  // A file that cannot be parsed is left exactly as it was, not replaced by an empty or partial
  // one.
  EXPECT_EQ(read_text(info("broken")), "{\"a.pdf\": ");

  // Without a key the command says so instead of "finished".
  ServeSession no_key(options({{"OPENALEX_API_KEY", " "}}));
  // A key of one blank counts as not set. The first session is still open on the same folder while
  // this one runs.
  auto answer = no_key.call("manual_enrich_library_openalex", {{"libraryName", "lab"}, {"allEntries", true}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "OpenAlex enrichment did not run for lab: OPENALEX_API_KEY is not set");
}

// Ranks the journals of a library through the chat endpoint, which answers once and then fails.
TEST_F(ScholarlyServe, ManualRankingAnswersItsSummaryOrWhyNot) {
  write_text(info("lab"), json{{"a.pdf", {{"title", "A"}, {"journal", "Graph Journal"}}},
                               {"b.pdf", {{"title", "B"}, {"journal", "Count Letters"}}}}
                              .dump());
  write_text(info("plain"), json{{"a.pdf", {{"title", "A"}}}}.dump());
  // The JSON follows a sentence of prose, so the command has to find the object inside the reply
  // text.
  const std::string content =
      "Ranking follows. {\"journals\":[{\"name\":\"Graph Journal\",\"field_percentile\":0.8,\"library_rank\":1},"
      "{\"name\":\"Count Letters\",\"field_percentile\":0.4,\"library_rank\":2}]}";
  // The good reply is used up after one call and every later call gets 502, so the order of the
  // steps below matters.
  server_.set_rules(json::array({{{"path", "/llm/chat/completions"},
                                  {"json", {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}},
                                  {"times", 1}},
                                 {{"path", "/llm/chat/completions"}, {"status", 502}, {"body", "gateway"}}}));
  ServeSession s(options());
  struct Step {
    std::string library;
    bool ok;
    std::string text;
  };
  // The first lab step takes the good reply. plain has no journals and still succeeds, so it
  // cannot have depended on the endpoint. The second lab step asks again although the library is
  // already ranked, and gets the 502.
  const Step steps[] = {
      {"lab", true, "Journal ranking LLM finished for lab: 2 journals ranked, 2 entries updated"},
      {"plain", true, "Journal ranking LLM finished for plain: no journal names in info.json"},
      {"lab", false, "Journal ranking failed for lab: LLM request failed: HTTP 502: gateway"},
      {"none", false, "info.json not found: " + info("none").string()},
      {"..", false, "Invalid library name for path: .."},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.library);
    auto answer = s.call("manual_journal_rank_library_cmd", {{"libraryName", step.library}});
    ASSERT_EQ(answer.ok, step.ok) << answer.error;
    EXPECT_EQ(step.ok ? answer.value.get<std::string>() : answer.error, step.text);
  }
  // Read after the failed second run, so this also shows that a failure keeps the ranks stored
  // earlier.
  const json lab = json::parse(read_text(info("lab")));
  EXPECT_EQ(lab["a.pdf"]["journal_rank_in_library"], 1);
  EXPECT_EQ(lab["b.pdf"]["journal_field_percentile"], 0.4);

  // The endpoint would now answer 502, so a successful answer shows that the skip setting stops
  // the run before the model's reply matters.
  ServeSession skipping(options({{"SKIP_JOURNAL_RANKING_LLM", "1"}}));
  auto skipped = skipping.call("manual_journal_rank_library_cmd", {{"libraryName", "lab"}});
  ASSERT_TRUE(skipped.ok);
  EXPECT_EQ(skipped.value, "Journal ranking skipped for lab: SKIP_JOURNAL_RANKING_LLM is set");
}

}  // namespace
}  // namespace papyrel::testing
