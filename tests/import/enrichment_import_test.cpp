// An import with OPENALEX_API_KEY set, through `papyrel serve`: every new info.json entry whose
// title the fake OpenAlex knows is enriched, and the library's journals are ranked once at the end
// of the run (fake services on 127.0.0.1).
#include <gtest/gtest.h>

#include "import_fixtures.h"
#include "support/fake_scholar_server.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace papyrel::import {

using namespace papyrel::testing;
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One import runs from start to finish in a real host process: three PDFs go in, and the test then
// reads info.json, the fake server's request log and the host's stderr. The PDFs, the server's
// rules and the environment are all set up before the session starts, because the import makes its
// lookups and its ranking request within the single call. Two papers have a known title and the
// third has none, so both outcomes of a lookup appear in the same run.
TEST(EnrichmentImport, NewEntriesAreEnrichedAndJournalsRankedOnce) {
  if (!fs::exists(fs::path(PAPYREL_RESOURCES_DIR) / "tokenizer.json"))
    GTEST_SKIP() << "tokenizer.json is not in the build's resources (shared test data absent)";
  TempDir tmp;
  const fs::path folder = tmp.path() / "papers";
  // The index of a title gives its file name, p0.pdf to p2.pdf, and the checks below rely on that.
  // The third title gets no rule of its own, so its lookup finds nothing.
  const std::vector<std::string> titles = {"Graph Sampling Under Budget Constraints", "Mixture Models For Count Data",
                                           "An Unindexed Working Paper On Nothing"};
  for (std::size_t i = 0; i < titles.size(); ++i)
    write_file(folder / ("p" + std::to_string(i) + ".pdf"),
               make_text_pdf({paper_page(titles[i]), paper_page(titles[i] + " (continued)")}));

  FakeScholarServer server;
  // The fake knows a paper by a phrase of its title and answers with the title it was asked for, so
  // the test does not depend on how the import's title heuristics end the title.
  auto known = [](const std::string& phrase, const std::string& doi, const std::string& journal, int year, int cited) {
    // The "unused" member stands for fields that the import does not know, which must not make the
    // reply unreadable. The year is also the tail of the PubMed link, so each known paper has its
    // own pmid.
    json work = {{"doi", "https://doi.org/" + doi},
                 {"cited_by_count", cited},
                 {"publication_year", year},
                 {"publication_date", std::to_string(year) + "-01-15"},
                 {"primary_location", {{"source", {{"display_name", journal}}}}},
                 {"authorships",
                  {{{"author", {{"display_name", "Ann Author"}}}}, {{"author", {{"display_name", "Bob de Writer"}}}}}},
                 {"ids", {{"pmid", "https://pubmed.ncbi.nlm.nih.gov/100" + std::to_string(year)}}},
                 {"unused", {{"deep", {1, 2, 3}}}}};
    return json{{"path", "/works"}, {"query_contains", {{"search", phrase}}}, {"echo_title_work", work}};
  };
  // These names must equal the journal names in the works above, since a rank reaches an entry
  // through its journal. The reply puts "Sure: " before this text, so the import has to find the
  // JSON inside prose.
  const std::string ranking =
      "{\"journals\":[{\"name\":\"Journal of Graphs\",\"field_percentile\":0.9,\"library_rank\":1},"
      "{\"name\":\"Count Data Letters\",\"field_percentile\":0.6,\"library_rank\":2}]}";
  // The third rule answers any search with zero results, and the test relies on the two title
  // rules winning over it for their own papers.
  server.set_rules(json::array({
      known(titles[0], "10.1/graphs", "Journal of Graphs", 2021, 14),
      known(titles[1], "10.2/counts", "Count Data Letters", 2019, 3),
      {{"path", "/works"}, {"json", {{"meta", {{"count", 0}}}, {"results", json::array()}}}},
      {{"path", "/llm/chat/completions"},
       {"json", {{"choices", {{{"message", {{"role", "assistant"}, {"content", "Sure: " + ranking}}}}}}}}},
  }));

  ServeOptions options{tmp.path() / "app"};
  options.working_dir = tmp.path();
  // Both services are the same fake server, the chat API under /llm, so one request log with one
  // clock covers lookups and ranking.
  options.env = {{"OPENALEX_API_KEY", "import-key"},
                 {"PAPYREL_OPENALEX_API_URL", server.url()},
                 {"VITE_KIMI_BASE_URL", server.url() + "/llm"},
                 {"SKIP_JOURNAL_RANKING_LLM", ""}};
  ServeSession s(options);
  auto answer = s.call("import_pdf_directory_complete",
                       {{"directoryPath", folder.string()}, {"documentIdPrefix", "doc"}, {"libraryName", "lab"}});
  ASSERT_TRUE(answer.ok) << answer.error;
  ASSERT_EQ(answer.value.size(), 3u);

  const json info = json::parse(utils::read_file(tmp.path() / "app" / "libraries" / "lab" / "info.json").value());
  ASSERT_EQ(info.size(), 3u);
  const json& graphs = info["p0.pdf"];
  ASSERT_TRUE(graphs["title"].get<std::string>().starts_with(titles[0])) << info.dump(2);
  EXPECT_EQ(graphs["doi"], "https://doi.org/10.1/graphs");
  EXPECT_EQ(graphs["journal"], "Journal of Graphs");
  EXPECT_EQ(graphs["publication_year"], 2021);
  EXPECT_EQ(graphs["cited_by_count"], 14);
  // The link's last part alone is stored: "100" followed by the year 2021.
  EXPECT_EQ(graphs["pmid"], "1002021");
  // The particle "de" belongs to the family name, so the name is not simply cut before its last
  // word.
  EXPECT_EQ(graphs["authors"][1], (json{{"display_name", "Bob de Writer"}, {"family_name", "de Writer"},
                                         {"given_name", "Bob"}}));
  EXPECT_EQ(graphs["metadata_source"], "openalex_title");
  // The fake echoes the title it was asked for, so the match is complete.
  EXPECT_EQ(graphs["match_confidence"], 1.0);
  EXPECT_EQ(graphs["journal_rank_in_library"], 1);
  EXPECT_EQ(graphs["journal_field_percentile"], 0.9);
  EXPECT_EQ(info["p1.pdf"]["doi"], "https://doi.org/10.2/counts");
  EXPECT_EQ(info["p1.pdf"]["cited_by_count"], 3);
  EXPECT_EQ(info["p1.pdf"]["journal_rank_in_library"], 2);
  // With no work found the entry gets no journal either, and therefore has nothing to rank.
  EXPECT_FALSE(info["p2.pdf"].contains("doi"));
  EXPECT_FALSE(info["p2.pdf"].contains("journal_rank_in_library"));

  // One lookup per new entry, each limited to that entry; one ranking request at the end.
  auto lookups = server.requests_to("/works");
  ASSERT_EQ(lookups.size(), 3u);
  // Requests arrive in file order, and each searches for the title as stored in info.json, in
  // quotes, not for the title the PDF was made from.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(FakeScholarServer::param(lookups[i], "search"),
              "\"" + info["p" + std::to_string(i) + ".pdf"]["title"].get<std::string>() + "\"");
  auto rankings = server.requests_to("/llm/chat/completions");
  ASSERT_EQ(rankings.size(), 1u);
  // The prompt ends with the journal names in alphabetical order, although "Journal of Graphs" was
  // found first.
  EXPECT_TRUE(json::parse(rankings[0]["body"].get<std::string>())["messages"][0]["content"].get<std::string>().ends_with(
      "[\"Count Data Letters\",\"Journal of Graphs\"]"));
  EXPECT_GT(rankings[0]["time"].get<double>(), lookups.back()["time"].get<double>());

  const std::string err = s.stderr_text();
  EXPECT_NE(err.find("[OpenAlex] Enriching info.json for library lab (1 title(s), per-PDF scope)"), std::string::npos)
      << err;
  // Two of the three entries count here, because the third has no journal.
  EXPECT_NE(err.find("[JournalRanking] Wrote journal_field_percentile / journal_rank_in_library for 2 entries (2 "
                     "journal keys matched)"),
            std::string::npos);
  EXPECT_EQ(err.find("import-key"), std::string::npos);
}

}  // namespace
}  // namespace papyrel::import
