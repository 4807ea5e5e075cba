// Open-access evidence: query terms and passage scores, the choice of passages, and the command
// against the scripted server, on a real paper of the shared test data.
#include "downloads/oa_evidence.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "pdf_fetch_fixture.h"
#include "support/temp_dir.h"
#include "support/standard_tools.h"
#include "utils/files.h"
#include "utils/text.h"

namespace papyrel::downloads {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::FakePdfServer;
using testing::FakeReply;

// Queries pass through two steps, as they do in the other tests' real use: normalising trims,
// drops blanks and shortens, and the terms are then taken from that result.
TEST(EvidenceQueries, NormalisedQueriesAndTheirTerms) {
  // This is 150 + 1 + 149 = 300 bytes. The expected form keeps 150 + 1 + 29 = 180 of them, so the
  // cut falls inside the second word and the shortened word becomes a term.
  const std::string long_query = std::string(150, 'a') + " " + std::string(149, 'b');
  struct Case {
    std::vector<std::string> queries;
    std::vector<std::string> normalized;
    std::vector<std::string> terms;
  };
  // The first row shows that a blank query does not use up one of the two places: it is dropped,
  // and the next two are kept. Terms are lower-cased, appear once and keep the order in which they
  // were first met. The two-letter "of" and "in" are left out while "der" stays, and a hyphen or
  // underscore does not split a word.
  const std::vector<Case> cases = {
      {{"  ", "DNA repair", "  mouse model ", "third query"}, {"DNA repair", "mouse model"}, {"dna", "repair", "mouse", "model"}},
      {{"of a", "DNA-repair in E_coli"}, {"of a", "DNA-repair in E_coli"}, {"dna-repair", "e_coli"}},
      {{"Überprüfung der ΣΥΣΤΗΜΑ", "repair REPAIR"}, {"Überprüfung der ΣΥΣΤΗΜΑ", "repair REPAIR"},
       {"überprüfung", "der", utils::to_lower("ΣΥΣΤΗΜΑ"), "repair"}},
      {{long_query}, {std::string(150, 'a') + " " + std::string(29, 'b')}, {std::string(150, 'a'), std::string(29, 'b')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queries.front());
    // The terms are taken from the normalised list and not from the raw one; otherwise words of
    // the third query would slip into the terms.
    const auto normalized = normalize_evidence_queries(c.queries);
    EXPECT_EQ(normalized, c.normalized);
    EXPECT_EQ(evidence_query_terms(normalized), c.terms);
  }

  // These 100 distinct terms go straight to the term step, because the 180-character cut of
  // normalising would leave fewer than 30 of them and the cap of 80 would never be reached.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "term" + std::to_string(i) + " ";
  EXPECT_EQ(evidence_query_terms({many}).size(), 80u);
}

// A passage earns 1 for each distinct term it contains and 12 more for each query found whole.
TEST(EvidenceQueries, PassageScores) {
  const std::vector<std::string> queries = {"DNA repair", "mouse model"};
  const auto terms = evidence_query_terms(queries);
  struct Case {
    const char* passage;
    std::vector<std::string> queries;
    double score;
  };
  // The third row has four terms and both queries, 4 + 24 = 28; a second "mouse" adds nothing. In
  // the second row three terms occur but neither query is whole, so it stays at 3. A term also
  // counts inside a longer word: "cat" in "education" gives 1, without the 12. "of a" yields no
  // terms and scores 0 although the passage contains it.
  const std::vector<Case> cases = {
      {"Base excision DNA Repair keeps genomes stable.", queries, 2 + 12},
      {"dna and repair apart, then a mouse", queries, 3},
      {"Mouse models of DNA repair, mouse model studies", queries, 4 + 24},
      {"nothing relevant here", queries, 0},
      {"education", {"cat"}, 1},
      {"of a kind", {"of a"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passage);
    // Scores are sums of small whole numbers, which a double holds exactly, so plain equality is
    // enough.
    EXPECT_EQ(score_evidence_passage(c.passage, c.queries, evidence_query_terms(c.queries)), c.score);
  }
}

TEST(EvidencePassages, BestFourByScoreStableAcrossPages) {
  // Scores 14, 1, 14, 1, 14, 2 in document order, on pages 2..7; page 1 is too short to count but
  // still counts in the numbering.
  const std::vector<std::string> queries = {"beta gamma"};
  const auto terms = evidence_query_terms(queries);
  // The padding holds neither query word, so the score depends on the given words alone.
  auto page = [](const std::string& words) {
    return words + " and enough plain filler words to pass the minimum length of an evidence passage here.";
  };
  // The first page is 79 bytes, one below the minimum of 80. It yields no passage, but the next
  // page must still be called page 2.
  const std::vector<std::string> pages = {
      std::string(79, 'x'),
      page("beta gamma delta"),       // two terms and the whole query: 14
      page("beta only"),              // 1
      page("beta gamma"),             // 14
      page("gamma"),                  // 1
      page("Beta Gamma again"),       // 14
      page("beta, gamma"),            // 2
  };
  const auto best = best_evidence_passages(pages, "paper-1", queries, terms);
  ASSERT_EQ(best.size(), 4u);
  std::vector<std::pair<std::uint32_t, double>> got;
  // Only page and score are compared, in the order returned, so the check covers both the choice
  // and the ranking.
  for (const auto& s : best) got.emplace_back(s.page_number, s.score);
  // The three passages at 14 keep their page order, which needs a stable sort. The last place goes
  // to page 7 with 2, ahead of pages 3 and 5 with 1 each, although they come earlier in the
  // document.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, double>>{{2, 14}, {4, 14}, {6, 14}, {7, 2}}));
  for (const auto& s : best) {
    EXPECT_EQ(s.context_before, std::nullopt);  // one chunk per page: no neighbours
    EXPECT_EQ(s.context_after, std::nullopt);
  }
  // Without queries nothing can score, and the answer is an empty list, not the first four
  // passages.
  EXPECT_TRUE(best_evidence_passages(pages, "paper-1", {}, {}).empty());
}

TEST(EvidencePassages, NeighbouringChunksGiveTheContexts) {
  // Three paragraphs of about 600 bytes each: the chunker keeps them apart at 900 bytes.
  auto paragraph = [](const std::string& word) {
    // The text grows by whole phrases until it reaches 600 bytes, so two paragraphs together
    // exceed the chunker's 900.
    std::string p;
    while (p.size() < 600) p += word + " filler text of the paragraph ";
    return p;
  };
  // The needle is only in the middle paragraph, so the outer two score 0. They are not returned as
  // passages and appear only as context.
  const std::string page = paragraph("first") + "\n\n" + paragraph("second needle") + "\n\n" + paragraph("third");
  const std::vector<std::string> queries = {"needle"};
  const auto best = best_evidence_passages({page}, "p", queries, evidence_query_terms(queries));
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0].page_number, 1u);
  // A one-word query counts both ways when it is found: 1 for the term and 12 for the whole query.
  EXPECT_EQ(best[0].score, 13);
  // This is fatal on failure, since the lines below dereference both contexts.
  ASSERT_TRUE(best[0].context_before && best[0].context_after);
  // Each neighbour is over 600 bytes, so 280 is the cap at work; it is counted in code points, not
  // bytes.
  EXPECT_EQ(utils::count_code_points(*best[0].context_before), 280u);
  EXPECT_EQ(utils::count_code_points(*best[0].context_after), 280u);
  // The marker word returns every 35 characters, so this shows which paragraph the context came
  // from, not where it was cut. The context after is held more tightly: it must begin with the
  // next chunk's first word.
  EXPECT_NE(best[0].context_before->find("first"), std::string::npos);
  EXPECT_EQ(best[0].context_after->rfind("third", 0), 0u);
}

// ---- the command -----------------------------------------------------------------------------

class EvidenceCommand : public ::testing::Test {
 protected:
  // Temporary folders are steered into this test's own directory, so that run() can tell by
  // listing it whether the command cleaned up.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // The value is copied before setenv runs, because changing the environment may invalidate the
    // pointer that getenv returned.
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  // A variable that was unset is removed again and not set to an empty string, since the two mean
  // different things to later code in the same process.
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Each call of the command goes through here, so the check for leftovers also covers the runs in
  // which downloads or text extraction fail.
  std::vector<EvidenceRow> run(std::vector<EvidencePdfExtractItem> items, std::vector<std::string> queries) {
    auto rows = extract_open_access_evidence_rows(std::move(items), std::move(queries), seam_for(server_));
    EXPECT_TRUE(rows.has_value()) << rows.error();
    EXPECT_TRUE(folder_names(tmp_.path()).empty()) << "the temporary folder was left behind";
    // On failure the caller gets an empty list, and its own check of the row count then ends the
    // test.
    return rows ? *rows : std::vector<EvidenceRow>{};
  }
  std::string url(const std::string& path) const { return url_on(server_, path); }

  testing::TempDir tmp_;
  // Empty when TMPDIR was not set before the test, which TearDown relies on.
  std::optional<std::string> old_tmpdir_;
  FakePdfServer server_;
};

TEST_F(EvidenceCommand, RowsSayWhyAPaperGaveNothing) {
  FakeReply html;
  html.content_type = "text/html";
  html.body = "<html>" + std::string(300, 'x') + "</html>";
  server_.route("/landing", html);
  // The header, the end marker and the length of over 100 bytes satisfy the download's own checks,
  // so this body is stored and fails only later, when its text is read.
  FakeReply broken;
  broken.body = "%PDF-1.4\n" + std::string(200, 'x') + "\n%%EOF";
  server_.route("/broken.pdf", broken);

  EXPECT_TRUE(run({}, {"anything"}).empty());
  // The blank links of w1 are discarded before counting, hence "All 0". The two links of w2 differ
  // only in letter case and count as one.
  const auto rows = run(
      {
          {"w1", "No link", std::nullopt, "  ", {" "}},
          {"w2", "Landing page", "10.1/x", "", {url("/landing"), url_on(server_, "/LANDING", "OA-PAPERS.TEST")}},
          {"w3", "Broken", std::nullopt, url("/broken.pdf"), {}},
          {"w4", "Fourth", std::nullopt, url("/x"), {}},
          {"w5", "Fifth", std::nullopt, url("/x"), {}},
      },
      {"mixture"});
  // Five papers go in and three rows come out: w4 and w5 get no row at all, not even one with an
  // error.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].error, "All 0 OA URLs failed; last error: Download failed");
  EXPECT_EQ(rows[1].error, "All 1 OA URL failed; last error: URL returned HTML, not a PDF");
  EXPECT_EQ(rows[1].doi, "10.1/x");
  // The row repeats the field as it was given, here empty, and not the link that was tried in its
  // place.
  EXPECT_EQ(rows[1].pdf_url, "");
  ASSERT_TRUE(rows[2].error.has_value());
  // Only the start of the message is fixed; the rest comes from the text extractor.
  EXPECT_EQ(rows[2].error->rfind("Extract PDF text: Failed to extract text by pages: ", 0), 0u) << *rows[2].error;
  for (const auto& r : rows) EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(server_.request_count(), 2u);  // the landing page once, the broken PDF once

  // The ordered type keeps the fields in the order they were added, so the dump can be compared as
  // text. The two blanks of pdfUrl come back untrimmed, although they were ignored as a link.
  ordered_json j = rows[0];
  EXPECT_EQ(j.dump(), R"({"id":"w1","title":"No link","doi":null,"pdfUrl":"  ","rows":[],"error":"All 0 OA URLs failed; last error: Download failed"})");
}

// The page texts of a standard extractor, for cross-checking where a passage was found.
std::string pdftotext_page(const fs::path& pdf, std::uint32_t page) {
  // The page is passed as both the first and the last, so the tool returns the text of that page
  // alone.
  const int n = static_cast<int>(page);
  // If the tool fails the text is empty, and the caller's search then fails as an ordinary
  // mismatch. Case and white space are levelled because two extractors rarely break lines alike.
  return utils::to_lower(utils::collapse_whitespace(testing::pdftotext(pdf, n, n).value_or("")));
}

TEST_F(EvidenceCommand, PassagesOfARealPaper) {
  const fs::path paper = fs::path(PAPYREL_TESTDATA_DIR) / "rvignettes-jss" / "pdf" / "flexmix__flexmix-intro.pdf";
  // The paper is shared data that may not be installed, so its absence skips the test and does not
  // fail it.
  if (!fs::exists(paper)) GTEST_SKIP() << "shared test data absent: " << paper;
  FakeReply pdf;
  pdf.body = utils::read_file(paper).value();
  server_.route("/flexmix.pdf", pdf);
  // The second query checks trimming, and the third must have no effect: the recomputed scores
  // below leave its words out.
  const std::vector<std::string> queries = {"finite mixture models", "  latent class regression  ", "ignored third"};
  const auto rows = run({{"W1", "FlexMix", "10.18637/jss.v011.i08", url("/flexmix.pdf"), {}}}, queries);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].error, std::nullopt);
  ASSERT_EQ(rows[0].rows.size(), 4u);

  const std::vector<std::string> terms = {"finite", "mixture", "models", "latent", "class", "regression"};
  // This starts above the highest possible score, 6 terms + 2 × 12 = 30, so the first passage
  // meets the ordering check.
  double previous = 1e9;
  for (const auto& s : rows[0].rows) {
    SCOPED_TRACE(s.snippet);
    // The score, recomputed here by plain counting.
    const std::string lower = utils::to_lower(s.snippet);
    double expected = 0;
    // Substring search is used on purpose, matching the way the scorer counts a term inside a
    // longer word.
    for (const auto& t : terms) expected += lower.find(t) != std::string::npos ? 1 : 0;
    for (const char* q : {"finite mixture models", "latent class regression"})
      expected += lower.find(q) != std::string::npos ? 12 : 0;
    EXPECT_EQ(s.score, expected);
    // Equal scores are allowed, since ties keep their document order.
    EXPECT_LE(s.score, previous);
    previous = s.score;
    EXPECT_GE(s.snippet.size(), 80u);
    // The standard extractor finds the passage's opening words on the page the row names.
    const std::string opening = utils::to_lower(utils::collapse_whitespace(s.snippet.substr(0, 40)));
    // The cut at 40 bytes can fall inside a word, so the text after the last blank is dropped
    // before the words are looked up.
    const std::string words = opening.substr(0, opening.rfind(' '));
    EXPECT_NE(pdftotext_page(paper, s.page_number).find(words), std::string::npos)
        << "page " << s.page_number << ": " << words;
  }
  // The abstract and keywords hold both queries whole and every term.
  EXPECT_EQ(rows[0].rows[0].score, 30);
  EXPECT_EQ(rows[0].rows[0].page_number, 1u);
  EXPECT_NE(utils::to_lower(rows[0].rows[0].snippet).find("latent class regression"), std::string::npos);
  // The runner-up must be the keywords passage, which pins the ranking on real text beyond the top
  // score.
  EXPECT_EQ(rows[0].rows[1].snippet.rfind("Keywords: R, finite mixture models", 0), 0u) << rows[0].rows[1].snippet;
  EXPECT_EQ(rows[0].rows[0].context_before, std::nullopt);  // the title opens the first page
}

}  // namespace
}  // namespace papyrel::downloads
