// OpenAlex enrichment of info.json: the enrichment's reply records and field mapping, the
// loss-free info.json form, and whole passes against the fake works API on 127.0.0.1.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "import/enrichment/enrichment.h"
#include "metadata/info_json.h"
#include "scholarly/openalex_enrichment.h"
#include "support/eventually.h"
#include "support/fake_scholar_server.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"

namespace papyrel::import {
namespace {

using nlohmann::json;
using testing::FakeScholarServer;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(EnrichmentTitleScore, LengthRatioAndSharedStartDecide) {
  // At 40 characters the limit falls between two whole tail lengths: 13 extra characters still
  // pass and 14 do not.
  const std::string forty(40, 'a');
  auto with_tail = [&](std::size_t extra) { return forty + std::string(extra, 'b'); };
  struct Case {
    std::string a, b;
    double score;
    bool accepted;
  };
  // The first pair differs only in case and punctuation and must score a full 1.0. The pair that
  // starts with "x" and "y" shares no start at all, so equal length alone gives 0.7, which is not
  // enough.
  const Case cases[] = {
      {"Graph Sampling: A Survey", "graph sampling a survey!", 1.0, true},
      {forty, with_tail(5), 0.3 + 0.7 * 40.0 / 45.0, true},
      {forty, with_tail(20), 0.3 + 0.7 * 40.0 / 60.0, false},
      {forty, with_tail(13), 0.3 + 0.7 * 40.0 / 53.0, true},   // 0.828
      {forty, with_tail(14), 0.3 + 0.7 * 40.0 / 54.0, false},  // 0.8185
      {"abcdefghij", "abcdXXXXXX", 0.82, true},                // exactly at the edge
      {"abcdefghij", "abcXXXXXXX", 0.79, false},
      {"x" + std::string(39, 'a'), "y" + std::string(39, 'a'), 0.7, false},
      {forty, std::string(39, 'a') + "b", 0.3 * 39.0 / 40.0 + 0.7, true},
      {"?!.,", "?!.,", 0.0, false},
      {"", "Title", 0.0, false},
  };
  for (const auto& c : cases) {
    const double score = scholarly::title_match_score(c.a, c.b);
    EXPECT_NEAR(score, c.score, 1e-9) << c.a << " / " << c.b;
    // This comparison has no tolerance, unlike the one above: the edge case must compute to at
    // least 0.82, so reordering the arithmetic in the score could tip it over.
    EXPECT_EQ(score >= 0.82, c.accepted) << c.a << " / " << c.b << " " << score;
  }
}

// First come replies that must be refused as a whole, then one untidy but valid reply that is
// mapped onto entry values.
TEST(EnrichmentRecords, RepliesReadStrictlyAndMapOntoEntries) {
  // One negative count fails the entire reply rather than being dropped or read as zero. The
  // checks look at the start of the message, so whatever follows it is left open.
  auto bad = scholarly::read_enrichment_works_response(R"({"results": [{"cited_by_count": -3}]})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid value: integer `-3`, expected u64")) << bad.error();
  bad = scholarly::read_enrichment_works_response(R"({"results": [{"primary_location": []}]})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid type: sequence, expected struct OpenAlexPrimaryLocation"));
  // The reply has to be raw text: a json object would keep a single "pmid" and the duplicate would
  // be lost before it reached the reader.
  bad = scholarly::read_enrichment_works_response(R"({"results": [{"ids": {"pmid": "1", "pmid": "2"}}]})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("duplicate field `pmid`"));

  // Being strict has limits: a page that is a boolean, a page that is a number and an unknown
  // member such as the abstract index are all accepted. The blank source name and the blank author
  // test what the mapping does with empty text.
  auto reply = scholarly::read_enrichment_works_response(R"({"results": [{
      "title": "T", "doi": "https://doi.org/10.1/X", "cited_by_count": 0, "publication_date": "2020-02-01",
      "publication_year": 2020, "biblio": {"volume": " 3 ", "first_page": true, "last_page": 19},
      "primary_location": {"source": {"display_name": "  "}, "raw_source_name": "Raw Name"},
      "authorships": [{"author": {"display_name": "Lena van Holt"}}, {"author": {"display_name": " "}},
                      {"author": {"display_name": "Reed, Tom"}}],
      "ids": {"pmid": "PMID:42", "pmcid": "https://www.ncbi.nlm.nih.gov/pmc/articles/PMC7/"},
      "abstract_inverted_index": {"ignored": [0]}}]})");
  ASSERT_TRUE(reply) << reply.error();
  const scholarly::OpenAlexWork& work = reply->results->front();
  // With false as the second argument the result is labelled as a title match, "openalex_title".
  scholarly::EntryEnrichment values = scholarly::enrichment_from_work(work, false, 0.9);
  EXPECT_EQ(values.doi, "https://doi.org/10.1/X");  // as the service gives it
  EXPECT_EQ(values.cited_by_count, 0u);
  // The source's display name is only spaces, so the raw source name takes its place.
  EXPECT_EQ(values.journal, "Raw Name");
  EXPECT_EQ(values.volume, "3");
  // The boolean first page counts as absent, and the numeric last page 19 becomes the text "19" on
  // its own.
  EXPECT_EQ(values.pages, "19");
  EXPECT_EQ(values.pmid, "42");
  EXPECT_EQ(values.pmcid, "PMC7");
  ASSERT_TRUE(values.authors);
  // Three authors come in and two remain, because the one with a blank name is dropped.
  ASSERT_EQ(values.authors->size(), 2u);
  EXPECT_EQ((*values.authors)[0].family_name, "van Holt");
  EXPECT_EQ((*values.authors)[0].given_name, "Lena");
  EXPECT_EQ((*values.authors)[1].family_name, "Tom");
  EXPECT_EQ((*values.authors)[1].given_name, "Reed");
  EXPECT_EQ(values.metadata_source, "openalex_title");

  // Pages are trimmed before they are compared, so " 12 " and "12" are one page and not a range.
  scholarly::OpenAlexBiblio pages{std::nullopt, " 12 ", "12"};
  EXPECT_EQ(scholarly::format_biblio_pages(pages), "12");
  pages.last_page = "19";
  EXPECT_EQ(scholarly::format_biblio_pages(pages), "12\u201319");
}

// A rewrite of info.json must not lose what the program cannot read, so a faulty entry is carried
// along as text while its neighbours are parsed as records.
TEST(InfoJsonDocument, KeepsUnknownMembersAndMalformedEntries) {
  const std::string text = R"({
  "b.pdf": {"title": "B", "extra": {"keep": [1, 2]}, "abstract": null, "cited_by_count": 3},
  "bad.pdf": {"abstract": "no title", "x": 1},
  "dup.pdf": {"title": "D", "title": "E"},
  "a.pdf": {"title": "A", "journal_field_percentile": 0.5}
})";
  auto document = metadata::parse_info_json_document(text);
  ASSERT_TRUE(document) << document.error();
  ASSERT_EQ(document->size(), 4u);
  EXPECT_TRUE(document->at("a.pdf").record);
  // A fault belongs to one entry and holds the reason; the document as a whole still parses.
  EXPECT_TRUE(document->at("bad.pdf").fault.starts_with("missing field `title`")) << document->at("bad.pdf").fault;
  EXPECT_TRUE(document->at("dup.pdf").fault.starts_with("duplicate field `title`"));
  // Keys come out sorted. Readable entries are laid out afresh, with unknown members such as
  // "extra" after the known ones and a null abstract added where there was none. Faulty entries
  // keep their exact text, including both titles of "dup.pdf", which a parsed object could not
  // hold.
  EXPECT_EQ(metadata::serialize_info_json_document(*document),
            "{\n"
            "  \"a.pdf\": {\n    \"title\": \"A\",\n    \"abstract\": null,\n    \"journal_field_percentile\": 0.5\n  },\n"
            "  \"b.pdf\": {\n    \"title\": \"B\",\n    \"abstract\": null,\n    \"cited_by_count\": 3,\n"
            "    \"extra\": {\n      \"keep\": [\n        1,\n        2\n      ]\n    }\n  },\n"
            "  \"bad.pdf\": {\"abstract\": \"no title\", \"x\": 1},\n"
            "  \"dup.pdf\": {\"title\": \"D\", \"title\": \"E\"}\n"
            "}");

  // Readable entries come out exactly as the import's own writer writes them.
  metadata::InfoJsonEntries plain;
  plain["k.pdf"].title = "K";
  // The three parts are the display name, the family name and the given name, in that order.
  plain["k.pdf"].authors = std::vector<metadata::CitationAuthor>{{"A B", "B", "A"}};
  plain["k.pdf"].mesh_terms = {"Humans"};
  plain["k.pdf"].match_confidence = 1.0;
  const std::string written = metadata::serialize_info_json(plain);
  // Reading and writing again must give the same bytes, so the two writers can take turns on one
  // file without changing its form.
  auto reread = metadata::parse_info_json_document(written);
  ASSERT_TRUE(reread);
  EXPECT_EQ(metadata::serialize_info_json_document(*reread), written);

  // Unlike a faulty entry, a top level that is not an object, or a text cut off before its last
  // brace, fails the whole document.
  EXPECT_FALSE(metadata::parse_info_json_document("[1]"));
  EXPECT_FALSE(metadata::parse_info_json_document("{\"a\": {\"title\": \"x\"} "));
}

// Each test gets its own fake server and data directory, but the environment variables, the pause
// and the data directory setting belong to the whole process, so TearDown has to undo what SetUp
// changed.
class EnrichmentPass : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PAPYREL_OPENALEX_API_URL", server_.url().c_str(), 1);
    setenv("OPENALEX_API_KEY", "oa-secret", 1);
    // Without this the pass would wait between lookups and slow the tests down.
    scholarly::set_enrichment_pause_for_tests(std::chrono::milliseconds(0));
    utils::set_app_data_dir(app_.path());
    // This is also the place where the import's own writer puts the entries of library "lib",
    // which the test with two writers depends on.
    info_ = app_.path() / "libraries" / "lib" / "info.json";
  }
  void TearDown() override {
    unsetenv("PAPYREL_OPENALEX_API_URL");
    unsetenv("OPENALEX_API_KEY");
    // The pause is process-wide, so leaving it at zero would carry over into tests that run later.
    scholarly::set_enrichment_pause_for_tests(std::chrono::milliseconds(200));
    utils::reset_app_data_dir_for_tests();
  }
  // Reads the file again on each call, so a check sees what was written and not an earlier copy.
  json info() const { return json::parse(read_text(info_)); }
  static json works(std::vector<json> list) { return json{{"meta", {{"count", list.size()}}}, {"results", list}}; }
  // The filter must match in full, so a rule answers only if the pass sends the DOI in exactly
  // this form.
  static json doi_rule(const std::string& doi, json reply) {
    return {{"path", "/works"}, {"query", {{"filter", "doi:" + doi}}}, {"json", std::move(reply)}};
  }
  // The quotes are part of the expected search, which asks for the title as a phrase.
  static json title_rule(const std::string& title, json reply) {
    return {{"path", "/works"}, {"query", {{"search", "\"" + title + "\""}}}, {"json", std::move(reply)}};
  }

  FakeScholarServer server_;
  TempDir app_;
  std::filesystem::path info_;
};

// One pass over eight entries, each with a different fate, checked through the counts, the log,
// the file and the requests sent.
TEST_F(EnrichmentPass, FillsMatchedEntriesAndLeavesTheRestAlone) {
  // "doi.pdf" has spaces and a doubled link prefix around its DOI, and the rule for it expects the
  // bare "10.1/a". Its count of 1 and its "extra" member show what is replaced and what is kept.
  // "short.pdf" has a DOI, yet its title is too short for a lookup.
  write_text(info_, json{
      {"doi.pdf", {{"title", "Sampling graphs under a budget"}, {"abstract", nullptr},
                   {"doi", " https://doi.org/https://doi.org/10.1/a "}, {"extra", "kept"},
                   {"cited_by_count", 1}}},
      {"title.pdf", {{"title", "Mixture models for count data"}, {"abstract", nullptr}}},
      {"rejected.pdf", {{"title", "Graph sampling methods study"}, {"abstract", nullptr}}},
      {"missing.pdf", {{"title", "A paper nobody indexed at all"}, {"abstract", nullptr}, {"doi", "10.9/none"}}},
      {"prefixed.pdf", {{"title", "Prefixed identifiers in the wild"}, {"abstract", nullptr}, {"doi", "doi:10.2/p"}}},
      {"broken.pdf", {{"title", "Upstream failure while looking up"}, {"abstract", nullptr}}},
      {"short.pdf", {{"title", "Short"}, {"abstract", nullptr}, {"doi", "10.3/never"}}},
      {"no_title.pdf", {{"abstract", "the whole file stays readable"}}},
  }.dump());
  // The DOI differs from the stored one in case, and the count is 0, so the checks can tell a
  // value taken from the service from one left in place.
  const json full = json::parse(R"({
      "title": "Sampling Graphs Under a Budget", "doi": "https://doi.org/10.1/A", "cited_by_count": 0,
      "publication_date": "2021-05-04", "publication_year": 2021,
      "primary_location": {"source": {"display_name": "Journal of Graphs"}},
      "authorships": [{"author": {"display_name": "Ann Author"}}],
      "biblio": {"volume": "7", "first_page": "1", "last_page": "9"},
      "ids": {"pmid": "https://pubmed.ncbi.nlm.nih.gov/77", "pmcid": "PMC8"}})");
  // The prefix "doi:" is not removed from a stored DOI, so the request for "prefixed.pdf" has the
  // filter "doi:doi:10.2/p". The 503 reply repeats the API key in its body to test what the log
  // lets through.
  server_.set_rules(json::array({
      doi_rule("10.1/a", works({full})),
      title_rule("Mixture models for count data", works({{{"title", "Mixture Models for Count Data."},
                                                         {"cited_by_count", 12}}})),
      title_rule("Graph sampling methods study",
                 works({{{"title", "Graph sampling methods study of many other things"}}})),
      doi_rule("10.9/none", works({})),
      doi_rule("doi:10.2/p", works({{{"authorships", {{{"author", {{"display_name", "Only Author"}}}}}}}})),
      {{"path", "/works"}, {"query", {{"search", "\"Upstream failure while looking up\""}}}, {"status", 503},
       {"content_type", "text/html"}, {"body", "<html>" + std::string(400, 'x') + " oa-secret</html>"}},
  }));

  ::testing::internal::CaptureStderr();
  scholarly::EnrichmentOutcome outcome = scholarly::enrich_info_with_openalex("lib", info_, std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.kind, scholarly::EnrichmentOutcome::Kind::kDone);
  // Eight entries less the one without a title and the one with a short title.
  EXPECT_EQ(outcome.candidates, 6u);
  EXPECT_EQ(outcome.enriched, 2u);  // the prefixed-DOI work gave authors only
  // The outcomes add up to the candidates: 3 accepted, 1 not found, 1 rejected and 1 failed make
  // 6.
  EXPECT_EQ(outcome.accepted, 3u);
  EXPECT_EQ(outcome.not_found, 1u);
  EXPECT_EQ(outcome.rejected, 1u);
  EXPECT_EQ(outcome.failed, 1u);
  // The key must stay out of the log even when the service itself sends it back in an error page.
  EXPECT_EQ(log.find("oa-secret"), std::string::npos) << log;
  EXPECT_NE(log.find("[OpenAlex]   HTTP 503 Service Unavailable: <html>xxx"), std::string::npos) << log;
  EXPECT_NE(log.find("[OpenAlex] Skipping malformed info.json entry \"no_title.pdf\": missing field `title`"),
            std::string::npos)
      << log;
  // The found title contains all of the stored one but is much longer, 49 characters against 28,
  // so it scores about 0.3 + 0.7 * 28 / 49 = 0.7, below the limit of 0.82.
  EXPECT_NE(log.find("rejected low-confidence title match (0."), std::string::npos);
  EXPECT_NE(log.find("[OpenAlex] Enriched 2 entries, wrote info.json successfully"), std::string::npos);

  const json after = info();
  const json& d = after["doi.pdf"];
  EXPECT_EQ(d["doi"], "https://doi.org/10.1/A");
  // Zero is a real value here and replaces the stored 1; treating it as absent would leave the old
  // count.
  EXPECT_EQ(d["cited_by_count"], 0);
  EXPECT_EQ(d["journal"], "Journal of Graphs");
  EXPECT_EQ(d["publication_date"], "2021-05-04");
  EXPECT_EQ(d["publication_year"], 2021);
  EXPECT_EQ(d["volume"], "7");
  EXPECT_EQ(d["pages"], "1\u20139");
  EXPECT_EQ(d["pmid"], "77");
  EXPECT_EQ(d["pmcid"], "PMC8");
  EXPECT_EQ(d["authors"][0], (json{{"display_name", "Ann Author"}, {"family_name", "Author"}, {"given_name", "Ann"}}));
  // An entry found by its DOI gets full confidence, and its source tells it apart from a title
  // match.
  EXPECT_EQ(d["metadata_source"], "doi");
  EXPECT_EQ(d["match_confidence"], 1.0);
  EXPECT_EQ(d["extra"], "kept");
  EXPECT_EQ(after["title.pdf"]["metadata_source"], "openalex_title");
  // Only case and the final full stop differ, so the titles count as equal.
  EXPECT_EQ(after["title.pdf"]["match_confidence"], 1.0);
  EXPECT_EQ(after["title.pdf"]["cited_by_count"], 12);
  for (const char* untouched : {"rejected.pdf", "missing.pdf", "broken.pdf", "short.pdf"})
    EXPECT_FALSE(after[untouched].contains("metadata_source")) << untouched;
  // The work came without a DOI, so the stored one stays as it was, while the authors and the
  // source are still filled in.
  EXPECT_EQ(after["prefixed.pdf"]["doi"], "doi:10.2/p");
  EXPECT_EQ(after["prefixed.pdf"]["metadata_source"], "doi");
  EXPECT_EQ(after["prefixed.pdf"]["authors"][0]["display_name"], "Only Author");
  EXPECT_EQ(after["no_title.pdf"], (json{{"abstract", "the whole file stays readable"}}));

  // The requests: per_page, select, api_key, then filter or search; no User-Agent of our own.
  auto sent = server_.requests_to("/works");
  // One request for each candidate: "missing.pdf" is not searched by title after its DOI finds
  // nothing, and the 503 is not retried.
  ASSERT_EQ(sent.size(), 6u);  // no second attempt, nothing for the implausible title
  for (const auto& r : sent) {
    const bool by_doi = !FakeScholarServer::param(r, "filter").empty();
    // The names are compared as an ordered list, so a changed order or an additional parameter
    // fails the test.
    EXPECT_EQ(FakeScholarServer::param_names(r),
              (std::vector<std::string>{"per_page", "select", "api_key", by_doi ? "filter" : "search"}));
    EXPECT_EQ(FakeScholarServer::param(r, "per_page"), "1");
    EXPECT_NE(FakeScholarServer::param(r, "filter"), "doi:10.3/never");
    for (const auto& h : r["headers"]) EXPECT_NE(h[0], "User-Agent");
  }
}

// Each case must end before the first request and leave the file as it was.
TEST_F(EnrichmentPass, StopsEarlyWithoutKeyFileOrCandidates) {
  struct Case {
    const char* what;
    const char* key;  // nullptr: unset
    std::optional<std::string> file;
    // No value means no filter, while an empty list is a filter that lets nothing through; the two
    // must not be mixed up.
    std::optional<std::vector<std::string>> only;
    scholarly::EnrichmentOutcome::Kind kind;
    std::string line;
  };
  // Having nothing to do counts as done, an unreadable file as failed and a blank key as not run.
  // The line for the empty object includes its newline, since the message for a filter that
  // matches nothing begins with the same words.
  const Case cases[] = {
      {"blank key", "   ", R"({"a.pdf": {"title": "A long enough title here"}})", std::nullopt,
       scholarly::EnrichmentOutcome::Kind::kNotRun, "[OpenAlex] OPENALEX_API_KEY not set, skipping doi/cited_by_count"},
      {"no file", "k", std::nullopt, std::nullopt, scholarly::EnrichmentOutcome::Kind::kFailed,
       "[OpenAlex] Failed to read info.json: "},
      {"not a map", "k", "[]", std::nullopt, scholarly::EnrichmentOutcome::Kind::kFailed,
       "[OpenAlex] Failed to parse info.json: invalid type: sequence, expected a map"},
      {"empty object", "k", "{}", std::nullopt, scholarly::EnrichmentOutcome::Kind::kDone,
       "[OpenAlex] No entries with title to enrich\n"},
      {"empty key list", "k", R"({"a.pdf": {"title": "A long enough title here"}})", std::vector<std::string>{},
       scholarly::EnrichmentOutcome::Kind::kDone, "[OpenAlex] only_paths filter empty, skipping"},
      {"keys matching nothing", "k", R"({"a.pdf": {"title": "A long enough title here"}})",
       std::vector<std::string>{"other.pdf"}, scholarly::EnrichmentOutcome::Kind::kDone,
       "[OpenAlex] No entries with title to enrich (after path filter)"},
  };
  for (const auto& c : cases) {
    c.key ? setenv("OPENALEX_API_KEY", c.key, 1) : unsetenv("OPENALEX_API_KEY");
    // Removes the file of the case before, without which the "no file" case would find one.
    std::filesystem::remove(info_);
    if (c.file) write_text(info_, *c.file);
    server_.clear_requests();
    ::testing::internal::CaptureStderr();
    auto outcome = scholarly::enrich_info_with_openalex("lib", info_, c.only);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.kind, c.kind) << c.what;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.what << ": " << log;
    EXPECT_TRUE(server_.requests().empty()) << c.what;
    if (c.file) {
      // The compact text would change its layout if it were written again, so equal bytes show
      // that no write took place.
      EXPECT_EQ(read_text(info_), *c.file) << c.what;  // not rewritten
    }
  }
}

// A pass can spend seconds on a lookup, and an entry stored in that time must survive the pass's
// own write. If the pass wrote back the document it had read before the lookup, "b.pdf" would
// vanish.
TEST_F(EnrichmentPass, ConcurrentWritersLoseNothing) {
  write_text(info_, json{{"a.pdf", {{"title", "Sampling graphs under a budget"}, {"abstract", nullptr}}}}.dump());
  // The delay holds the pass inside its lookup long enough for the other write to happen first.
  server_.set_rules(json::array({{{"path", "/works"},
                                  {"delay_ms", 3000},
                                  {"json", works({{{"title", "Sampling graphs under a budget"}, {"cited_by_count", 5}}})}}}));
  // The pass needs the title from info.json to make its request, so once the server has seen the
  // request the file has already been read.
  std::thread enrich([&] { scholarly::enrich_info_with_openalex("lib", info_, std::vector<std::string>{"a.pdf"}); });
  // While the lookup waits on the service, the import stores another PDF's entry.
  EXPECT_TRUE(testing::eventually([&] { return !server_.requests().empty(); }));
  metadata::DocumentSummary other;
  other.title = "Another imported paper";
  ASSERT_TRUE(metadata::write_library_info_json("lib", "b.pdf", other));
  // The file is read only after the pass has ended, when both writes are in it.
  enrich.join();
  const json after = info();
  EXPECT_EQ(after["a.pdf"]["cited_by_count"], 5);
  ASSERT_TRUE(after.contains("b.pdf"));
  EXPECT_EQ(after["b.pdf"]["title"], "Another imported paper");
}

// The manual command turns the counts of a pass into one sentence, and a pass in which no lookup
// worked must come back as an error.
TEST_F(EnrichmentPass, ManualSummariesNeverCallFailedWorkFinished) {
  write_text(info_, json{{"a.pdf", {{"title", "Sampling graphs under a budget"}}},
                         {"b.pdf", {{"title", "Mixture models for count data"}}}}
                        .dump());
  struct Case {
    const char* what;
    json rules;
    bool ok;
    std::string text;
  };
  // Both cases use the same file: the failed pass leaves the entries without new values, so the
  // second case still finds two to look up. There the first title has its own rule and the other
  // falls to the rule with no results, which is reported as not found and does not make the answer
  // an error.
  const Case cases[] = {
      {"every lookup failed", json::array({{{"path", "/works"}, {"status", 500}, {"body", "boom"}}}), false,
       "OpenAlex enrichment failed for lib: all 2 lookups failed (last: HTTP 500 Internal Server Error: boom)"},
      {"one found, one missing",
       json::array({title_rule("Sampling graphs under a budget", works({{{"title", "Sampling graphs under a budget"},
                                                                         {"cited_by_count", 2}}})),
                    {{"path", "/works"}, {"json", works({})}}}),
       true, "OpenAlex enrichment finished for lib: 1 of 2 entries enriched, 1 not found"},
  };
  for (const auto& c : cases) {
    server_.set_rules(c.rules);
    auto answer = manual_enrich_library_openalex("lib", true);
    EXPECT_EQ(answer.has_value(), c.ok) << c.what;
    // The text is compared whichever side it is on, so a mismatch shows the actual sentence even
    // if success and failure are swapped.
    EXPECT_EQ(answer ? *answer : answer.error(), c.text) << c.what;
  }
  // Comes after the loop, whose cases need the key. A pass that is merely skipped inside an import
  // is an error here, because the user asked for it.
  unsetenv("OPENALEX_API_KEY");
  auto no_key = manual_enrich_library_openalex("lib", true);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "OpenAlex enrichment did not run for lib: OPENALEX_API_KEY is not set");
}

}  // namespace
}  // namespace papyrel::import
