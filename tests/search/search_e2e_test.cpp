// Search through the real binary over real papers: the sample papers are imported into two
// libraries ("default" and "second"), then searched by title, by phrase, across libraries and with
// queries made of pattern syntax.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Paper {
  std::string id;  // file name without ".pdf"
  std::string title;
};

std::vector<Paper> read_ground_truth(const fs::path& tsv) {
  std::vector<Paper> papers;
  std::ifstream in(tsv);
  std::string line;
  std::getline(in, line);  // header: id, pdf, pages, class, title, ...
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    if (cols.size() > 4) papers.push_back({cols[0], cols[4]});
  }
  return papers;
}

std::string stem_of(const json& hit) {
  if (!hit.contains("file_path")) return "";
  return fs::path(hit["file_path"].get<std::string>()).stem().string();
}

// One server over two libraries built from the sample papers, shared by the tests of this file.
class SearchE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path corpus = testdata_dir() / "rvignettes-jss";
    if (!fs::exists(corpus / "groundtruth.tsv") || !fs::exists(fs::path(PAPYREL_RESOURCES_DIR) / "tokenizer.json"))
      return;
    tmp_ = new TempDir();
    papers_ = new std::vector<Paper>(read_ground_truth(corpus / "groundtruth.tsv"));
    in_default_ = new std::set<std::string>();
    // Alternate papers between the two libraries' import folders (copies in the temp folder).
    for (std::size_t i = 0; i < papers_->size(); ++i) {
      const auto& p = (*papers_)[i];
      const fs::path folder = tmp_->path() / (i % 2 == 0 ? "one" : "two");
      fs::create_directories(folder);
      fs::copy_file(corpus / "pdf" / (p.id + ".pdf"), folder / (p.id + ".pdf"));
      if (i % 2 == 0) in_default_->insert(p.id);
    }
    session_ = new ServeSession(tmp_->path() / "app");
    for (auto [library, folder] : {std::pair{"default", "one"}, std::pair{"second", "two"}}) {
      auto imported = session_->call("import_pdf_directory_complete",
                                     {{"directoryPath", (tmp_->path() / folder).string()},
                                      {"documentIdPrefix", std::string(library).substr(0, 3)},
                                      {"libraryName", library}},
                                     std::chrono::seconds(600));
      if (!imported.ok) import_error_ = new std::string(imported.error);
    }
  }

  static void TearDownTestSuite() {
    if (session_) session_->close_and_wait();
    delete session_;
    delete papers_;
    delete in_default_;
    delete import_error_;
    delete tmp_;
    session_ = nullptr;
  }

  void SetUp() override {
    if (!session_) GTEST_SKIP() << "the sample papers or the tokenizer are absent (../shared/testdata)";
    ASSERT_EQ(import_error_, nullptr) << *import_error_;
  }

  static Answer call(const std::string& cmd, const json& args) { return session_->call(cmd, args); }

  static const json kBoth;
  static inline TempDir* tmp_ = nullptr;
  static inline std::vector<Paper>* papers_ = nullptr;
  static inline std::set<std::string>* in_default_ = nullptr;
  static inline ServeSession* session_ = nullptr;
  static inline std::string* import_error_ = nullptr;
};

const json SearchE2E::kBoth = json::array({"default", "second"});

// A paper's title as the query finds that paper first, for most titles.
TEST_F(SearchE2E, TitleQueriesFindTheirPaperFirst) {
  // The round-robin merge always puts the first library's best hit first, and a library without
  // a keyword hit answers by meaning, so a paper of "second" comes second, after the best chunk of
  // "default" by meaning; `hybrid_first` counts the paper among the first two hits, `own_first`
  // as the best hit of its own library's turn.
  std::size_t hybrid_first = 0, own_first = 0, semantic_first = 0, semantic_asked = 0;
  for (const auto& paper : *papers_) {
    auto hybrid = call("hybrid_search", {{"query", paper.title}, {"topK", 5}, {"libraryNames", kBoth}});
    ASSERT_TRUE(hybrid.ok) << hybrid.error;
    for (std::size_t k = 0; k < 2 && k < hybrid.value.size(); ++k)
      if (stem_of(hybrid.value[k]) == paper.id) {
        ++hybrid_first;
        break;
      }
    const bool paper_in_default = in_default_->count(paper.id) > 0;
    for (const auto& hit : hybrid.value) {
      if ((in_default_->count(stem_of(hit)) > 0) != paper_in_default) continue;
      if (stem_of(hit) == paper.id) ++own_first;
      break;
    }
  }
  // semantic_search reads the library "default" only and its hits carry no file path: documents
  // are matched to papers through the library's document listing.
  auto listing = call("get_library_documents_page", {{"libraryName", "default"}, {"offset", 0}, {"limit", 1000}});
  ASSERT_TRUE(listing.ok) << listing.error;
  std::map<std::string, std::string> paper_of_document;
  for (const auto& doc : listing.value) paper_of_document[doc["document_id"]] = stem_of(doc);
  for (const auto& paper : *papers_) {
    if (!in_default_->count(paper.id)) continue;
    ++semantic_asked;
    auto semantic = call("semantic_search", {{"query", paper.title}, {"topK", 5}});
    ASSERT_TRUE(semantic.ok) << semantic.error;
    ASSERT_FALSE(semantic.value.empty());
    const json& top = semantic.value[0];
    EXPECT_EQ(top["embedding"].size(), 384u);
    EXPECT_TRUE(top.contains("formatted_segments"));
    if (paper_of_document[top["document_id"]] == paper.id) ++semantic_first;
  }
  const double hybrid_share = static_cast<double>(hybrid_first) / papers_->size();
  const double semantic_share = static_cast<double>(semantic_first) / semantic_asked;
  std::cout << "[search e2e] title first: hybrid " << hybrid_first << "/" << papers_->size()
            << " (first of its library: " << own_first << "), semantic "
            << semantic_first << "/" << semantic_asked << "\n";
  RecordProperty("hybrid_title_first", std::to_string(hybrid_first) + "/" + std::to_string(papers_->size()));
  RecordProperty("semantic_title_first", std::to_string(semantic_first) + "/" + std::to_string(semantic_asked));
  EXPECT_GE(hybrid_share, 0.7);
  EXPECT_GE(static_cast<double>(own_first) / papers_->size(), 0.8);
  EXPECT_GE(semantic_share, 0.7);
}

TEST_F(SearchE2E, KeywordSearchFindsExactPhrases) {
  struct Case {
    const char* phrase;
    const char* paper;
  } cases[] = {
      {"Traveling Salesperson Problem", "TSP__TSP"},
      {"Recursive Partytioning", "party__party"},
      {"sandwich estimators", nullptr},
  };
  for (const auto& c : cases) {
    auto r = call("keyword_search", {{"query", c.phrase}, {"topK", 5}, {"libraryNames", kBoth}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_FALSE(r.value.empty()) << c.phrase;
    if (c.paper) EXPECT_EQ(stem_of(r.value[0]), c.paper) << c.phrase;
    // Every hit holds the phrase's first word in its text or its context.
    std::string first_word = std::string(c.phrase).substr(0, std::string(c.phrase).find(' '));
    std::transform(first_word.begin(), first_word.end(), first_word.begin(), ::tolower);
    for (const auto& hit : r.value) {
      std::string text = hit["content"].get<std::string>() + " " + hit.value("context_before", "") + " " +
                         hit.value("context_after", "");
      std::transform(text.begin(), text.end(), text.begin(), ::tolower);
      EXPECT_NE(text.find(first_word), std::string::npos) << c.phrase;
    }
  }
}

// Cross-library results take the libraries in turn: the best of "default", the best of
// "second", then the second best of each, and so on.
TEST_F(SearchE2E, CrossLibraryResultsInterleave) {
  auto r = call("keyword_search", {{"query", "regression"}, {"topK", 6}, {"libraryNames", kBoth}});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value.size(), 6u);
  for (std::size_t i = 0; i < r.value.size(); ++i) {
    const bool from_default = in_default_->count(stem_of(r.value[i])) > 0;
    EXPECT_EQ(from_default, i % 2 == 0) << i << " " << stem_of(r.value[i]);
  }
  auto reversed = call("keyword_search",
                       {{"query", "regression"}, {"topK", 6}, {"libraryNames", json::array({"second", "default"})}});
  ASSERT_TRUE(reversed.ok);
  EXPECT_EQ(in_default_->count(stem_of(reversed.value[0])), 0u);
  EXPECT_EQ(reversed.value[1]["id"], r.value[0]["id"]);
}

TEST_F(SearchE2E, PatternSyntaxInQueriesAnswersNormally) {
  for (const char* query : {"(a+)+$", "c++", "[", "a**b", "(?R)", "\\", "x{1,99999}"}) {
    const auto start = std::chrono::steady_clock::now();
    for (const char* cmd : {"hybrid_search", "keyword_search"}) {
      auto r = call(cmd, {{"query", query}, {"libraryNames", kBoth}, {"strictCommonWordMatch", false}});
      EXPECT_TRUE(r.ok) << cmd << " " << query << ": " << r.error;
    }
    auto batch = call("keyword_search_batch", {{"queries", json::array({query, "mixture"})}, {"libraryNames", kBoth}});
    ASSERT_TRUE(batch.ok) << batch.error;
    EXPECT_EQ(batch.value.size(), 2u);
    EXPECT_TRUE(call("semantic_search", {{"query", query}}).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << query;
  }
}

TEST_F(SearchE2E, StrictHybridSearchIsAnsweredAgainFromTheCandidateCache) {
  json args = {{"query", "finite mixture models"}, {"topK", 4}, {"libraryNames", kBoth}, {"strictCommonWordMatch", true}};
  auto first = call("hybrid_search", args);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_FALSE(first.value.empty());
  auto second = call("hybrid_search", args);
  ASSERT_TRUE(second.ok) << second.error;
  ASSERT_EQ(second.value.size(), first.value.size());
  for (std::size_t i = 0; i < first.value.size(); ++i) {
    EXPECT_EQ(second.value[i]["id"], first.value[i]["id"]);
    EXPECT_EQ(second.value[i]["file_path"], first.value[i]["file_path"]);
    EXPECT_TRUE(second.value[i]["embedding"].empty());  // read back from the cache's references
  }
}

TEST_F(SearchE2E, ContextEvidenceBatchAndWarmup) {
  auto hits = call("keyword_search", {{"query", "mixture"}, {"topK", 3}, {"libraryNames", json::array({"default"})}});
  ASSERT_TRUE(hits.ok && !hits.value.empty()) << hits.error;
  const json& hit = hits.value[0];
  auto context = call("get_chunk_context", {{"documentId", hit["document_id"]},
                                            {"startIndex", hit["start_index"]},
                                            {"endIndex", hit["end_index"]}});
  ASSERT_TRUE(context.ok) << context.error;
  ASSERT_EQ(context.value.size(), 3u);
  EXPECT_FALSE(context.value[1].get<std::string>().empty());
  auto missing = call("get_chunk_context", {{"documentId", "nope"}, {"startIndex", 0}, {"endIndex", 1}});
  EXPECT_EQ(missing.error, "Document nope not found");

  auto evidence = call("get_document_evidence_chunks", {{"documentId", hit["document_id"]}, {"libraryNames", kBoth}});
  ASSERT_TRUE(evidence.ok) << evidence.error;
  ASSERT_FALSE(evidence.value.empty());
  EXPECT_EQ(evidence.value[0].size(), 5u);

  json queries = json::array();
  for (const char* q : {"mixture", "regression", "  ", "time series", "Rasch", "sandwich", "covariance", "bootstrap",
                        "clustering", "network", "text mining", "differential equations", "lme4", "count data",
                        "recursive partitioning", "likelihood", "zzzz-not-there"})
    queries.push_back(q);
  auto batch = call("keyword_search_batch", {{"queries", queries}, {"topK", 4}, {"libraryNames", kBoth}});
  ASSERT_TRUE(batch.ok) << batch.error;
  ASSERT_EQ(batch.value.size(), 16u);  // the blank query is dropped
  EXPECT_FALSE(batch.value[0].empty());
  EXPECT_TRUE(batch.value[15].empty());
  for (const auto& list : batch.value) EXPECT_LE(list.size(), 4u);

  auto warm = call("warmup_vector_db", json::object());
  ASSERT_TRUE(warm.ok) << warm.error;
  EXPECT_TRUE(warm.value.is_null());

  auto refused = call("hybrid_search", {{"query", "x"}, {"topK", -1}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(call("hybrid_search", {{"query", "mixture"}, {"libraryNames", json::array()}}).value.empty());
}

}  // namespace
}  // namespace papyrel::testing
