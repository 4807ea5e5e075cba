// OpenAlex enrichment of a whole info.json against the fake works API on 127.0.0.1, and the
// reading of PubMed efetch replies.
//
// Enrichment pauses 200 ms after every accepted match, so a pass over N matched entries takes at
// least N × 0.2 s. BM_EnrichInfoJson measures everything else (the requests, the reply reading,
// the matching and the one locked rewrite of the file) with that pause shortened to zero;
// BM_EnrichInfoJsonWithPause runs a small pass with the real pause to show it dominates.
// Entries/s with the pause ≈ 1 / (0.2 + rest per entry).
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "scholarly/openalex_enrichment.h"
#include "scholarly/efetch_xml.h"
#include "support/fake_scholar_server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using papyrel::testing::FakeScholarServer;

// Times two steps on generated input: filling in an info.json from a local fake server, and
// reading efetch XML. run_enrichment() serves both enrichment benchmarks, which differ only in the
// pause and the number of entries. It points process-wide settings at its own server, restores the
// input file before each pass and undoes the settings at the end. Both timed loops compare the
// number of results with the number asked for, so an incomplete pass is reported as an error and
// not as a fast one. Each enrichment run works in its own new folder.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "papyrel-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Entries have only a title and an abstract, so every other field has to come from the server. The
// number in the title makes each one different: entry 7 is "papers/p7.pdf" with "Study 7 of graph
// sampling...".
std::string info_json_text(int entries) {
  json info = json::object();
  for (int i = 0; i < entries; ++i) {
    info["papers/p" + std::to_string(i) + ".pdf"] = {
        {"title", "Study " + std::to_string(i) + " of graph sampling under budget constraints"},
        {"abstract", "We study graph sampling under budget constraints in setting " + std::to_string(i) + "."}};
  }
  return info.dump(2);
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the enrichment opens it. Old content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

void run_enrichment(benchmark::State& state, std::chrono::milliseconds pause) {
  const int entries = static_cast<int>(state.range(0));
  // Lives until the function returns, so it outlasts every request and the address set below stays
  // valid.
  FakeScholarServer server;
  // One rule on /works answers for all entries, so the number of entries does not change the
  // server's set-up.
  server.set_rules(json::array({{{"path", "/works"},
                                 {"echo_title_work",
                                  {{"doi", "https://doi.org/10.1/bench"},
                                   {"cited_by_count", 12},
                                   {"publication_date", "2022-03-01"},
                                   {"publication_year", 2022},
                                   {"primary_location", {{"source", {{"display_name", "Journal of Benchmarks"}}}}},
                                   {"authorships",
                                    {{{"author", {{"display_name", "Ann Author"}}}},
                                     {{"author", {{"display_name", "Bob van Writer"}}}}}},
                                   {"biblio", {{"volume", "4"}, {"first_page", "10"}, {"last_page", "19"}}},
                                   {"ids", {{"pmid", "https://pubmed.ncbi.nlm.nih.gov/123"}}}}}}}));
  // The last argument replaces a value the caller may have set, so requests go to this run's
  // server. Both variables must be set before the first pass.
  setenv("PAPYREL_OPENALEX_API_URL", server.url().c_str(), 1);
  setenv("OPENALEX_API_KEY", "bench-key", 1);
  // This setting belongs to the process and outlives the function, so it is put back to 200 ms
  // below; otherwise a later benchmark could run with the wrong pause.
  papyrel::scholarly::set_enrichment_pause_for_tests(pause);
  const fs::path dir = make_temp_dir();
  // The folders do not exist yet; write() creates them on the first pass.
  const fs::path info = dir / "libraries" / "bench" / "info.json";
  const std::string original = info_json_text(entries);
  std::size_t enriched = 0;
  for (auto _ : state) {
    // Enrichment changes the file in place, so without a fresh copy the second pass would start
    // from entries already filled in. The copying is kept out of the measured time.
    state.PauseTiming();
    write(info, original);
    state.ResumeTiming();
    auto outcome = papyrel::scholarly::enrich_info_with_openalex("bench", info, std::nullopt);
    enriched += outcome.enriched;
    // With 1,000 entries, 999 matches already count as a failure, since a pass with fewer matches
    // does less work and would look faster.
    if (outcome.enriched != static_cast<std::size_t>(entries)) {
      state.SkipWithError("not every entry was enriched");
      // Leaves the loop instead of returning, so the settings and the folder below are still
      // cleaned up.
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(enriched));
  // The total over all passes divided by the elapsed time. With the real pause, 20 entries take at
  // least 4 s, so this stays below 5 per second.
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(enriched), benchmark::Counter::kIsRate);
  papyrel::scholarly::set_enrichment_pause_for_tests(std::chrono::milliseconds(200));
  unsetenv("PAPYREL_OPENALEX_API_URL");
  unsetenv("OPENALEX_API_KEY");
  fs::remove_all(dir);
}

void BM_EnrichInfoJson(benchmark::State& state) { run_enrichment(state, std::chrono::milliseconds(0)); }
// Wall time is needed because waiting for replies uses hardly any CPU time. The fixed count of 3
// keeps the library from choosing its own number of passes.
BENCHMARK(BM_EnrichInfoJson)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnrichInfoJsonWithPause(benchmark::State& state) { run_enrichment(state, std::chrono::milliseconds(200)); }
// One pass is enough: its 20 pauses alone last 4 s.
BENCHMARK(BM_EnrichInfoJsonWithPause)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An efetch reply of `n` articles in the real shape: labelled abstract sections with inline
// markup, a dozen authors, MeSH headings, article ids and a reference list.
std::string efetch_reply(int n) {
  std::string xml =
      "<?xml version=\"1.0\" ?>\n<!DOCTYPE PubmedArticleSet PUBLIC \"-//NLM//DTD PubMedArticle, 1st January "
      "2024//EN\" \"https://dtd.nlm.nih.gov/ncbi/pubmed/out/pubmed_240101.dtd\">\n<PubmedArticleSet>\n";
  for (int i = 0; i < n; ++i) {
    // Gives every article its own eight-digit id. The same id is used in the title, the DOI and
    // the PMC number, so a record can be recognised from any of them.
    const std::string id = std::to_string(30000000 + i);
    // Volumes repeat after 90 articles: article 95 gets 505, the same as article 5. The title
    // holds escaped angle brackets, so the reader must decode entities.
    xml += "<PubmedArticle><MedlineCitation Status=\"MEDLINE\" Owner=\"NLM\"><PMID Version=\"1\">" + id +
           "</PMID><Article PubModel=\"Print-Electronic\"><Journal><ISSN IssnType=\"Electronic\">1476-4687</ISSN>"
           "<JournalIssue CitedMedium=\"Internet\"><Volume>" +
           std::to_string(500 + i % 90) +
           "</Volume><Issue>7</Issue><PubDate><Year>2021</Year><Month>Mar</Month></PubDate></JournalIssue>"
           "<Title>Journal of Clinical Benchmarks</Title><ISOAbbreviation>J Clin Bench</ISOAbbreviation></Journal>"
           "<ArticleTitle>Outcomes of treatment " +
           id +
           " in a randomised trial of &lt;benchmarks&gt;.</ArticleTitle><Pagination><MedlinePgn>101-110</MedlinePgn>"
           "</Pagination><ELocationID EIdType=\"pii\" ValidYN=\"Y\">S0000</ELocationID><ELocationID EIdType=\"doi\" "
           "ValidYN=\"Y\">10.1000/bench." +
           id + "</ELocationID><Abstract>";
    // The inline tags split each section into several text nodes, and a line break falls in the
    // middle of a sentence. The reader has to join the pieces, as in real replies.
    for (const char* label : {"BACKGROUND", "METHODS", "RESULTS", "CONCLUSIONS"})
      xml += std::string("<AbstractText Label=\"") + label + "\" NlmCategory=\"" + label +
             "\">Patients with <i>chronic</i> conditions were followed\n   for twelve months; outcomes were "
             "measured at <sup>3</sup> sites and compared across arms of the study.</AbstractText>";
    xml += "</Abstract><AuthorList CompleteYN=\"Y\">";
    for (int a = 0; a < 12; ++a)
      xml += "<Author ValidYN=\"Y\"><LastName>Author" + std::to_string(a) + "</LastName><ForeName>Fore" +
             std::to_string(a) + "</ForeName><Initials>F</Initials><AffiliationInfo><Affiliation>Dept " +
             std::to_string(a) + ", University Hospital</Affiliation></AffiliationInfo></Author>";
    xml += "</AuthorList><Language>eng</Language></Article><MeshHeadingList>";
    for (int m = 0; m < 10; ++m)
      xml += "<MeshHeading><DescriptorName UI=\"D0" + std::to_string(m) + "\" MajorTopicYN=\"N\">Term" +
             std::to_string(m) +
             "</DescriptorName><QualifierName UI=\"Q1\" MajorTopicYN=\"Y\">therapy</QualifierName></MeshHeading>";
    xml += "</MeshHeadingList></MedlineCitation><PubmedData><ArticleIdList><ArticleId IdType=\"pubmed\">" + id +
           "</ArticleId><ArticleId IdType=\"doi\">10.1000/bench." + id + "</ArticleId><ArticleId IdType=\"pmc\">PMC" +
           id + "</ArticleId></ArticleIdList><ReferenceList>";
    // These references use the same ArticleId element as the article itself, here with the values
    // 1000 to 1019. A reader that took ids from anywhere in the article would mix them with its
    // own.
    for (int r = 0; r < 20; ++r)
      xml += "<Reference><Citation>Ref " + std::to_string(r) +
             ". Some earlier work. J Prior. 2010;1:1-2.</Citation><ArticleIdList><ArticleId IdType=\"pubmed\">" +
             std::to_string(1000 + r) + "</ArticleId></ArticleIdList></Reference>";
    xml += "</ReferenceList></PubmedData></PubmedArticle>\n";
  }
  return xml + "</PubmedArticleSet>\n";
}

void BM_ParseEfetchXml(benchmark::State& state) {
  // Built once before the loop, so only the parsing is timed.
  const std::string xml = efetch_reply(static_cast<int>(state.range(0)));
  std::size_t articles = 0;
  for (auto _ : state) {
    auto parsed = papyrel::scholarly::parse_pubmed_efetch_xml(xml);
    // The result is tested first, because its size may be read only if parsing succeeded.
    if (!parsed || parsed->size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("efetch reply not read");
      break;
    }
    articles += parsed->size();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(articles));
  // Each pass reads the same text, so the total is its size times the number of passes.
  state.SetBytesProcessed(static_cast<std::int64_t>(xml.size()) * state.iterations());
  state.counters["articles_per_s"] = benchmark::Counter(static_cast<double>(articles), benchmark::Counter::kIsRate);
}
// The two sizes show whether the time per article stays level as the reply grows forty times
// larger.
BENCHMARK(BM_ParseEfetchXml)->Arg(25)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
