/*
 * Pins the similarity score and the ordering of hits, using vectors and scores built in memory.
 * The one-pair scorer is checked against a table of known results, then serves as the reference
 * for the batch scorer. Sorting is tested apart, on scores set by hand.
 */
#include "store/search/scored_hits.h"

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace papyrel::store::search {
namespace {

// Empty, unequal-length and all-zero vectors have no defined angle and must score 0, not NaN. For
// {3, 4} with itself the result is 25 / (5 * 5) = 1.
TEST(Cosine, Table) {
  struct Case {
    std::vector<float> q, c;
    float want;
  } cases[] = {
      {{1, 0}, {1, 0}, 1.0f},   {{1, 0}, {0, 1}, 0.0f},  {{1, 0}, {-2, 0}, -1.0f},
      {{}, {}, 0.0f},           {{1, 0}, {1}, 0.0f},     {{1, 0}, {0, 0}, 0.0f},
      {{0, 0}, {1, 0}, 0.0f},   {{3, 4}, {3, 4}, 1.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(cosine_similarity(c.q, c.c), c.want);
}

// The batch scorer gives the same bits as the one-by-one scorer for every chunk.
TEST(Cosine, BatchIsBitIdentical) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist;
  for (std::size_t dim : {1u, 3u, 4u, 7u, 384u, 385u}) {
    std::vector<float> q(dim);
    for (auto& x : q) x = dist(rng);
    std::vector<std::vector<float>> chunks(23);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      chunks[i].resize(i == 5 ? dim + 1 : dim);  // one of another length
      for (auto& x : chunks[i]) x = dist(rng);
    }
    std::fill(chunks[9].begin(), chunks[9].end(), 0.0f);
    std::vector<const std::vector<float>*> ptrs;
    for (const auto& c : chunks) ptrs.push_back(&c);
    std::vector<float> scores(chunks.size());
    cosine_similarity_batch(q, ptrs.data(), ptrs.size(), scores.data());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      float one = cosine_similarity(q, chunks[i]);
      // Comparing bytes is stricter than ==, which would let 0.0 pass for -0.0.
      EXPECT_EQ(std::memcmp(&one, &scores[i], sizeof(float)), 0) << "dim " << dim << " chunk " << i;
    }
  }
}

TEST(ScoredHits, SortIsStableBestFirst) {
  std::vector<ScoredHit> hits;
  for (auto [id, s] : std::vector<std::pair<const char*, float>>{{"a", 0.5f}, {"b", 0.7f}, {"c", 0.5f}, {"d", 0.9f}}) {
    ScoredHit h;
    h.score = s;
    h.chunk.id = id;
    hits.push_back(h);
  }
  sort_scored_hits(hits);
  std::string order;
  for (const auto& h : hits) order += h.chunk.id;
  // "a" and "c" tie at 0.5, so they keep their input order behind 0.9 and 0.7.
  EXPECT_EQ(order, "dbac");
}

}  // namespace
}  // namespace papyrel::store::search
