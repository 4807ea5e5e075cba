// Search through the real binary over real papers: the sample papers are imported into two
// libraries ("default" and "second"), then searched by title, by phrase, across libraries and with
// queries made of pattern syntax.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <regex>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "metadata/metadata.h"
#include "utils/regex.h"
#include "utils/sqlite.h"
#include "utils/text.h"

namespace papyrel::search {

using namespace papyrel::testing;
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
    if (c.paper) {
      EXPECT_EQ(stem_of(r.value[0]), c.paper) << c.phrase;
    }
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

// A pattern that backtracked without end would never answer; the bound is far beyond what any load
// makes these few calls take.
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120)) << query;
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

// ---- the stores as the import left them -------------------------------------------------------

struct StoredChunk {
  std::string id;
  std::string document_id;
  std::string content;
  std::uint32_t page = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string paper;  // the PDF's file name without ".pdf"
};

utils::Connection open_file(const fs::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  return utils::Connection(db);
}

// Every chunk of the store whose documents are listed, with the paper it comes from.
std::vector<StoredChunk> stored_chunks(const fs::path& store) {
  std::vector<StoredChunk> out;
  auto db = open_file(store);
  auto papers = db.prepare("SELECT document_id, file_path FROM document_metadata");
  EXPECT_TRUE(papers) << papers.error();
  if (!papers) return out;
  std::map<std::string, std::string> paper_of;
  while (*papers->step())
    paper_of[std::string(papers->column_text(0))] = fs::path(std::string(papers->column_text(1))).stem().string();
  auto rows = db.prepare("SELECT id, document_id, content, page_number, start_index, end_index FROM vector_chunks");
  EXPECT_TRUE(rows) << rows.error();
  if (!rows) return out;
  while (*rows->step()) {
    StoredChunk c{std::string(rows->column_text(0)), std::string(rows->column_text(1)),
                  std::string(rows->column_text(2)),
                  static_cast<std::uint32_t>(rows->column_int64(3)),
                  static_cast<std::uint64_t>(rows->column_int64(4)),
                  static_cast<std::uint64_t>(rows->column_int64(5))};
    c.paper = paper_of[c.document_id];
    out.push_back(std::move(c));
  }
  return out;
}

// The store of a library among the app folder's store files: the one whose documents it lists.
fs::path store_holding(const fs::path& app, const std::string& paper) {
  for (const auto& entry : fs::directory_iterator(app)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("vector_db", 0) != 0 || entry.path().extension() != ".sqlite") continue;
    for (const auto& c : stored_chunks(entry.path()))
      if (c.paper == paper) return entry.path();
  }
  return {};
}

std::size_t visible_chars(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size())
    if (!utils::is_unicode_whitespace(utils::next_code_point(text, i))) ++n;
  return n;
}

// Every chunk of the library "default", as imported from real papers: none is a fragment unless
// it is all its page had, and its context's middle part is exactly its own text on every page.
TEST_F(SearchE2E, EveryChunksContextIsItsOwnText) {
  const fs::path store = store_holding(tmp_->path() / "app", *in_default_->begin());
  ASSERT_FALSE(store.empty());
  const auto chunks = stored_chunks(store);
  ASSERT_GT(chunks.size(), 300u);
  std::map<std::pair<std::string, std::uint32_t>, std::size_t> per_page;
  for (const auto& c : chunks) ++per_page[{c.document_id, c.page}];
  std::size_t later_pages = 0;
  for (const auto& c : chunks) {
    SCOPED_TRACE(c.id);
    if (per_page[{c.document_id, c.page}] > 1) {
      EXPECT_GE(visible_chars(c.content), 40u) << c.content;
    }
    auto context = call("get_chunk_context", {{"documentId", c.document_id},
                                              {"startIndex", c.start},
                                              {"endIndex", c.end},
                                              {"contextBefore", 0},
                                              {"contextAfter", 0}});
    ASSERT_TRUE(context.ok) << context.error;
    EXPECT_EQ(utils::trim(context.value[1].get<std::string>()), c.content);
    later_pages += c.page > 1 ? 1 : 0;
  }
  EXPECT_GT(later_pages, chunks.size() / 2);
}

// The import keeps the title as the first page prints it, for all but the papers whose title
// cannot be read from the page (see the paper metadata tests).
TEST_F(SearchE2E, ImportedTitlesAreThePrintedTitles) {
  std::map<std::string, std::string> imported;
  for (const char* library : {"default", "second"}) {
    auto listing = call("get_library_documents_page", {{"libraryName", library}, {"offset", 0}, {"limit", 1000}});
    ASSERT_TRUE(listing.ok) << listing.error;
    for (const auto& doc : listing.value) imported[stem_of(doc)] = doc["title"].get<std::string>();
  }
  std::size_t exact = 0;
  for (const auto& paper : *papers_) {
    const bool same = metadata::normalize_for_match(imported[paper.id]) == metadata::normalize_for_match(paper.title);
    exact += same;
    if (!same) std::cout << "[imported titles] " << paper.id << ": \"" << imported[paper.id] << "\"\n";
  }
  std::cout << "[imported titles] " << exact << " of " << papers_->size() << " as printed\n";
  EXPECT_GE(exact, 25u);
}

// Natural queries over all 28 papers: three words of each title, not next to each other, and the
// authors' keyword phrases. Hybrid search answers every one and finds the paper in its top 5 at
// least as often as SQLite's FTS5 ranking by BM25 over the same chunk texts, all words required.
TEST_F(SearchE2E, NaturalQueriesFindTheirPaperAsOftenAsFts5) {
  struct Query {
    std::string text;
    std::string paper;
  };
  std::vector<Query> queries;
  const std::set<std::string> stop = {"a", "an", "the", "of", "for", "with", "in", "and", "to", "on", "by", "using",
                                      "r", "how", "do", "i"};
  const auto words_of = [](std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char ch : std::string(text) + " ") {
      if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || static_cast<unsigned char>(ch) >= 0x80) {
        word.push_back(ch);
      } else if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
    }
    return words;
  };
  for (const auto& paper : *papers_) {
    std::vector<std::string> content;
    for (auto& w : words_of(paper.title))
      if (!stop.count(utils::ascii_lower(w))) content.push_back(w);
    if (content.size() < 2) continue;
    std::vector<std::string> picked = {content.front(), content[content.size() / 2], content.back()};
    if (content.size() < 3) picked = content;
    std::string q;
    for (const auto& w : picked) q += (q.empty() ? "" : " ") + w;
    queries.push_back({q, paper.id});
  }
  {
    std::ifstream in(testdata_dir() / "rvignettes-jss" / "groundtruth.json");
    const auto truth = json::parse(in);
    const auto macro = utils::Regex::compile(R"(\\[A-Za-z]+\{([^}]*)\})").value();
    for (const auto& r : truth) {
      if (!r["keywords_tex"].is_string()) continue;
      const std::string plain = macro.replace_all(r["keywords_tex"].get<std::string>(),
                                                  [](std::string_view s, const utils::RegexMatch& m) {
                                                    return std::string(m.group(s, 1));
                                                  });
      std::stringstream items(plain);
      for (std::string item; std::getline(items, item, ',');) {
        std::string cleaned;
        for (char ch : item)
          if (ch != '\\' && ch != '{' && ch != '}') cleaned.push_back(ch);
        cleaned = utils::collapse_whitespace(cleaned);
        if (cleaned.size() >= 3) queries.push_back({cleaned, r["id"].get<std::string>()});
      }
    }
  }
  ASSERT_GT(queries.size(), 60u);

  // FTS5 over the chunk texts of both libraries.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  utils::Connection fts(raw);
  ASSERT_TRUE(fts.exec("CREATE VIRTUAL TABLE chunks USING fts5(paper UNINDEXED, content)"));
  std::set<fs::path> stores;
  for (const auto& paper : *papers_) stores.insert(store_holding(tmp_->path() / "app", paper.id));
  for (const auto& store : stores) {
    ASSERT_FALSE(store.empty());
    auto insert = fts.prepare("INSERT INTO chunks (paper, content) VALUES (?1, ?2)");
    ASSERT_TRUE(insert) << insert.error();
    for (const auto& c : stored_chunks(store)) {
      ASSERT_TRUE(insert->bind_text(1, c.paper));
      ASSERT_TRUE(insert->bind_text(2, c.content));
      ASSERT_TRUE(insert->run());
      ASSERT_TRUE(insert->reset());
    }
  }
  auto fts_top5 = [&](const std::string& query) {
    std::string match;
    for (const auto& w : words_of(query))
      for (auto& part : words_of(std::regex_replace(w, std::regex("-"), " ")))
        match += (match.empty() ? "\"" : " \"") + part + "\"";
    std::vector<std::string> papers;
    auto stmt = fts.prepare("SELECT paper FROM chunks WHERE chunks MATCH ?1 ORDER BY bm25(chunks) LIMIT 5");
    EXPECT_TRUE(stmt) << stmt.error();
    EXPECT_TRUE(stmt->bind_text(1, match));
    while (*stmt->step()) papers.emplace_back(stmt->column_text(0));
    return papers;
  };

  std::size_t ours = 0, reference = 0;
  for (const auto& q : queries) {
    SCOPED_TRACE(q.text);
    auto hybrid = call("hybrid_search", {{"query", q.text}, {"topK", 5}, {"libraryNames", kBoth}});
    ASSERT_TRUE(hybrid.ok) << hybrid.error;
    EXPECT_FALSE(hybrid.value.empty());
    bool found = false;
    for (const auto& hit : hybrid.value) found = found || stem_of(hit) == q.paper;
    const auto fts_papers = fts_top5(q.text);
    const bool fts_found = std::find(fts_papers.begin(), fts_papers.end(), q.paper) != fts_papers.end();
    ours += found;
    reference += fts_found;
    if (!found) std::cout << "[natural queries] hybrid misses " << q.paper << " for \"" << q.text << "\"\n";

  }
  std::cout << "[natural queries] " << queries.size() << " queries: paper in the top 5 of hybrid_search " << ours
            << ", of FTS5 with BM25 " << reference << "\n";
  RecordProperty("hybrid_top5", std::to_string(ours) + "/" + std::to_string(queries.size()));
  RecordProperty("fts5_top5", std::to_string(reference) + "/" + std::to_string(queries.size()));
  EXPECT_GE(ours, reference);
}

}  // namespace
}  // namespace papyrel::search
