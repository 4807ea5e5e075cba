// How searches rank: the exact best-first answer by meaning from the small vector copy, keyword hits
// that tie ordered by BM25, and the chunks holding all words of a query that matches no phrase.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "search/cross_library_search.h"
#include "search/hybrid_search.h"
#include "search/semantic_search.h"
#include "support/search_fixtures.h"
#include "store/search/keyword_query.h"
#include "store/search/keyword_rank.h"
#include "store/search/scored_hits.h"

namespace papyrel::search {
namespace {

using search_testing::ids_of;
using search_testing::make_chunk;
using store::VectorChunk;
namespace vs = store::search;

// ---- by meaning ------------------------------------------------------------------------------

// Every chunk scored exactly, best first by score then the cache's own order: what the answer
// must be whatever the search skips.
std::vector<std::pair<std::string, float>> exhaustive_ranking(const store::ChunkCache& cache,
                                                              const std::vector<float>& q, std::size_t k) {
  std::vector<std::pair<float, std::size_t>> all;
  const auto& entries = cache.text_index.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const float s = vs::cosine_similarity(q, entries[i].chunk->embedding);
    all.push_back({std::isnan(s) ? -std::numeric_limits<float>::infinity() : s, i});
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::pair<std::string, float>> out;
  for (std::size_t i = 0; i < std::min(k, all.size()); ++i) {
    const auto* chunk = entries[all[i].second].chunk;
    out.push_back({chunk->id, vs::cosine_similarity(q, chunk->embedding)});
  }
  return out;
}

std::vector<float> random_unit(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  float norm = 0.0f;
  for (auto& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  for (auto& x : v) x /= std::sqrt(norm);
  return v;
}

TEST(SemanticRanking, TheSmallVectorCopyGivesTheExactAnswer) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::size_t n = 50 + rng() % 400;
    store::ChunkCache cache;
    std::vector<std::vector<float>> pool;
    for (int p = 0; p < 12; ++p) pool.push_back(random_unit(rng, 384));
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<float> e;
      switch (rng() % 10) {
        case 0: e = pool[rng() % pool.size()]; break;  // exact copies: ties to break by scan order
        case 1: e = std::vector<float>(384, 0.0f); break;
        case 2: e = random_unit(rng, 7); break;  // another length: scores 0
        case 3: {
          e = random_unit(rng, 384);
          if (rng() % 4 == 0) e[rng() % 384] = std::numeric_limits<float>::quiet_NaN();
          break;
        }
        default: {
          // Near a pool vector, so that scores crowd together at the top.
          e = pool[rng() % pool.size()];
          for (auto& x : e) x += 0.01f * std::normal_distribution<float>()(rng);
        }
      }
      cache.chunks.emplace("c" + std::to_string(i), make_chunk("c" + std::to_string(i), "d", "text", 1, 0, e));
    }
    store::refresh_text_index(cache);
    const std::vector<float> q = rng() % 5 == 0 ? random_unit(rng, 384) : pool[rng() % pool.size()];
    for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{37}, std::uint64_t{n + 5}}) {
      const auto hits = semantic_rank_cache(cache, q, k);
      const auto expected = exhaustive_ranking(cache, q, k);
      ASSERT_EQ(hits.size(), expected.size());
      for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].chunk.id, expected[i].first) << "k=" << k << " place " << i;
        EXPECT_EQ(std::memcmp(&hits[i].score, &expected[i].second, sizeof(float)), 0) << hits[i].chunk.id;
      }
    }
  }
}

TEST(SemanticRanking, ACacheChangedWithoutItsSearchFormStillFindsEveryChunk) {
  store::ChunkCache cache;
  cache.chunks.emplace("a", make_chunk("a", "d", "alpha", 1, 0, search_testing::unit_vector(1)));
  cache.chunks.emplace("b", make_chunk("b", "d", "beta", 1, 0, search_testing::unit_vector(0)));
  const auto hits = semantic_rank_cache(cache, search_testing::unit_vector(0), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].chunk.id, "b");
}

TEST(SemanticRanking, ApproximationBoundHoldsForEveryVector) {
  std::mt19937 rng(5);
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 300; ++i) {
    auto v = random_unit(rng, 384);
    if (i % 3 == 0)
      for (auto& x : v) x *= 3.5f;  // not unit length
    vectors.push_back(v);
  }
  std::vector<const std::vector<float>*> refs;
  for (const auto& v : vectors) refs.push_back(&v);
  const auto copy = store::quantize_embeddings(refs);
  ASSERT_EQ(copy.dimension, 384u);
  for (int round = 0; round < 20; ++round) {
    const auto q = random_unit(rng, 384);
    const auto query = store::quantize_query(copy, q);
    ASSERT_TRUE(query.usable);
    for (std::size_t k = 0; k < vectors.size(); ++k) {
      float approx = 0.0f, error = 0.0f;
      store::approximate_cosine(copy, query, k, approx, error);
      const float exact = vs::cosine_similarity(q, vectors[k]);
      EXPECT_LE(std::fabs(exact - approx), error) << k;
      EXPECT_LT(error, 0.05f);  // tight enough to leave most chunks out
    }
  }
}

// ---- keyword hits --------------------------------------------------------------------------

// The text index only narrows which chunks are tested: the candidates are exactly the chunks that
// the keyword test accepts when every chunk is tested in full (or, with no phrase hit, those
// holding all words).
TEST(KeywordCandidatesFromTheIndex, SameChunksAsTestingEveryChunk) {
  std::mt19937 rng(77);
  const std::vector<std::string> vocabulary = {"mixture", "Mixture", "mixtures", "model", "models", "self-attention",
                                               "self attention", "RNA-seq", "rna seq", "café", "CAFÉ", "regression",
                                               "finite", "(finite)", "x.y", "c++", "IL-2-receptor", "BERT",
                                               "roberta", "中文", "中文字", "data", "-", ",", "\n", "\n\n", "  "};
  const std::vector<std::string> queries = {"mixture", "mixture model", "finite mixture regression", "self-attention",
                                            "RNA-seq", "rna-seq model", "café", "x.y", "c++", "IL-2-R", "BERT",
                                            "中文", "models finite", "mixture, model", "zzz", "regression data mixture"};
  for (int round = 0; round < 30; ++round) {
    store::ChunkCache cache;
    for (int i = 0; i < 120; ++i) {
      std::string text;
      const int n = 3 + static_cast<int>(rng() % 25);
      for (int k = 0; k < n; ++k) text += vocabulary[rng() % vocabulary.size()] + (rng() % 3 ? " " : "");
      auto chunk = make_chunk("c" + std::to_string(i), "d" + std::to_string(i % 7), text);
      if (rng() % 10 == 0) chunk.context_after = vocabulary[rng() % vocabulary.size()];
      cache.chunks.emplace(chunk.id, chunk);
    }
    store::refresh_text_index(cache);
    for (const auto& query : queries) {
      for (bool strict : {true, false}) {
        SCOPED_TRACE(query + (strict ? " strict" : " partial"));
        auto kq = vs::build_keyword_query_with_depth(query, strict, 100000);
        ASSERT_TRUE(kq);
        std::set<std::string> phrase, all_words;
        for (const auto& [id, chunk] : cache.chunks) {
          const vs::ChunkMatchText text(chunk);
          if (vs::chunk_matches_keyword_query(*kq, text)) phrase.insert(id);
          if (vs::chunk_holds_all_words(*kq, text)) all_words.insert(id);
        }
        const auto found = memory_keyword_candidates(cache.text_index, *kq);
        std::set<std::string> ids;
        for (const auto& h : found.hits) ids.insert(h.chunk.id);
        EXPECT_EQ(found.all_words, phrase.empty() && kq->terms.size() >= 2);
        EXPECT_EQ(ids, phrase.empty() && kq->terms.size() >= 2 ? all_words : phrase);
      }
    }
  }
}

class KeywordRanking : public search_testing::LibraryFixture {
 protected:
  store::LibraryHandle memory(const std::string& name) {
    auto handle = *store::find_library(name);
    EXPECT_TRUE(store::ensure_loaded(handle));
    return handle;
  }
};

TEST_F(KeywordRanking, TiedKeywordHitsAreOrderedByBm25) {
  // Every chunk holds "bootstrap" and scores 0.9; the one about it comes first, then the shorter
  // of two chunks that name it once.
  add_library("lib", {make_chunk("once-long", "d1", "we mention the bootstrap once among many other words about models "
                                                     "regression estimation inference and data sets in this text", 1),
                      make_chunk("about", "d2", "bootstrap samples drawn with replacement: the bootstrap estimate of "
                                                "the bootstrap distribution", 1),
                      make_chunk("once-short", "d3", "a bootstrap remark", 1),
                      make_chunk("none", "d4", "nothing relevant here at all", 1)});
  auto lib = memory("lib");
  auto r = hybrid_search_library(lib, std::nullopt, "bootstrap", 10, true, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ids_of(*r), (std::vector<std::string>{"about", "once-short", "once-long"}));

  // A rarer word weighs more: both chunks hold the phrase once and one of its words three more
  // times; the one repeating the word few chunks hold comes first.
  add_library("idf", {make_chunk("common-word", "a", "mixture model model model model x", 1),
                      make_chunk("rare-word", "b", "mixture model mixture mixture mixture x", 1),
                      make_chunk("filler1", "c", "model y z w", 1), make_chunk("filler2", "d", "model of a model", 1),
                      make_chunk("filler3", "e", "model model", 1)});
  auto idf = memory("idf");
  auto ranked = hybrid_search_library(idf, std::nullopt, "mixture model", 10, true, std::nullopt);
  ASSERT_TRUE(ranked) << ranked.error();
  EXPECT_EQ(ids_of(*ranked), (std::vector<std::string>{"rare-word", "common-word"}));
}

TEST_F(KeywordRanking, AllWordsInAnyOrderWhenNoPhraseMatches) {
  const std::vector<VectorChunk> chunks = {
      make_chunk("near", "d1", "a regression model for finite mixtures of experts", 1),
      make_chunk("far", "d2", "finite samples are studied first. much later we turn to a mixture of regression lines", 1),
      make_chunk("missing", "d3", "finite mixture models without the last word", 1),
      make_chunk("phrase-free", "d4", "regression, then mixture; finite", 1),
  };
  add_library("mem", chunks);
  struct Case {
    const char* query;
    bool strict;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Closest first: the three words within a few bytes, then across a sentence; whole words
      // only when strict, so "mixtures" is no "mixture".
      {"finite mixture regression", true, {"phrase-free", "far"}},
      {"mixture regression finite", true, {"phrase-free", "far"}},
      // A phrase match wins: no fallback, only the phrase.
      {"finite mixture", true, {"missing"}},
      // Words nowhere together: nothing.
      {"finite zebra", true, {}},
  };
  auto lib = memory("mem");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = hybrid_search_library(lib, std::nullopt, c.query, 10, c.strict, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(ids_of(*r), c.expected);
  }
  // With partial matches a word may begin a longer one ("mixture" in "mixtures").
  auto partial = hybrid_search_library(lib, std::nullopt, "regression finite mixture", 10, false, std::nullopt);
  ASSERT_TRUE(partial);
  EXPECT_EQ(ids_of(*partial), (std::vector<std::string>{"phrase-free", "near", "far"}));

  // A library served from disk finds the same chunks.
  add_library("disk", chunks);
  search_testing::ScopedEnv small("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", "1");
  auto on_disk = *store::find_library("disk");
  ASSERT_TRUE(store::ensure_loaded(on_disk));
  ASSERT_TRUE(on_disk.is_disk_only());
  auto d = hybrid_search_library(on_disk, std::nullopt, "finite mixture regression", 10, true, disk_source(on_disk));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(ids_of(*d), (std::vector<std::string>{"phrase-free", "far"}));
}

// Across libraries, a library without a keyword hit answers by meaning only when no library has
// a keyword hit at all; otherwise the keyword hits alone are merged.
TEST_F(KeywordRanking, RankingByMeaningOnlyWhenNoLibraryHasAKeywordHit) {
  const auto q = search_testing::unit_vector(0);
  add_library("words", {make_chunk("w1", "a", "bootstrap intervals", 1, 0, search_testing::unit_vector(3)),
                        make_chunk("w2", "b", "other text", 1, 0, search_testing::unit_vector(0))});
  add_library("meaning", {make_chunk("m1", "c", "resampling", 1, 0, search_testing::unit_vector(0)),
                          make_chunk("m2", "d", "unrelated", 1, 0, search_testing::unit_vector(2))});
  const std::vector<std::string> both = {"meaning", "words"};
  auto keyword = search_across_libraries(q, "bootstrap", 4, both, false);
  ASSERT_TRUE(keyword) << keyword.error();
  EXPECT_EQ(ids_of(*keyword), std::vector<std::string>{"w1"});
  auto none = search_across_libraries(q, "zebra", 2, both, false);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(ids_of(*none), (std::vector<std::string>{"m1", "w2"}));  // each library's best by meaning, in turn
}

TEST(KeywordRank, Bm25CountsWholeWordsOnly) {
  store::TermStatistics stats;
  stats.add_chunk({"bootstrap", "a"}, 0);
  stats.add_chunk({"b"}, 1);
  const std::vector<std::string> words = {"bootstrap"};
  EXPECT_GT(vs::bm25_score(words, "the bootstrap, bootstrap.", 3, stats),
            vs::bm25_score(words, "the bootstrap once", 3, stats));
  EXPECT_EQ(vs::bm25_score(words, "bootstrapping and pre-bootstraps", 3, stats), 0.0);
  EXPECT_GT(vs::bm25_score(words, "(bootstrap)", 1, stats), 0.0);
}

}  // namespace
}  // namespace papyrel::search
