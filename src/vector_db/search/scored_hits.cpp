// Both scorers must round identically: no fused multiply-add, sums in index order.
#pragma GCC optimize("fp-contract=off")

#include "vector_db/search/scored_hits.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace papyrel::vector_db::search {

namespace {

float finish_cosine(float dot, float qq, float cc) {
  if (qq == 0.0f || cc == 0.0f) return 0.0f;
  return dot / (std::sqrt(cc) * std::sqrt(qq));
}

float squared_norm(const std::vector<float>& v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  return s;
}

}  // namespace

float cosine_similarity(const std::vector<float>& q, const std::vector<float>& c) {
  if (q.empty() || q.size() != c.size()) return 0.0f;
  float dot = 0.0f, qq = 0.0f, cc = 0.0f;
  const std::size_t n = q.size();
  const float* qp = q.data();
  const float* cp = c.data();
  for (std::size_t i = 0; i < n; ++i) {
    dot += qp[i] * cp[i];
    qq += qp[i] * qp[i];
    cc += cp[i] * cp[i];
  }
  return finish_cosine(dot, qq, cc);
}

#if defined(__SSE2__)
namespace {

// Scores chunks [j, j + 4 * G) of equal length n: lane k of accumulator g belongs to chunk
// j + 4 g + k, and every lane adds its products in index order, exactly as the scalar loop does.
template <int G>
void score_groups(const std::vector<__m128>& qb, const float* q, std::size_t n, float qq,
                  const std::vector<float>* const* chunks, float* scores) {
  const std::size_t body = n - n % 4;
  const float* rows[4 * G];
  for (int r = 0; r < 4 * G; ++r) rows[r] = chunks[r]->data();
  __m128 dot[G], cc[G];
  for (int g = 0; g < G; ++g) {
    dot[g] = _mm_setzero_ps();
    cc[g] = _mm_setzero_ps();
  }
  for (std::size_t i = 0; i < body; i += 4) {
    // Keep a few cache lines of every row in flight ahead of the loads.
    if (i % 16 == 0 && i + 64 < n)
      for (int r = 0; r < 4 * G; ++r) __builtin_prefetch(rows[r] + i + 64);
    for (int g = 0; g < G; ++g) {
      __m128 r0 = _mm_loadu_ps(rows[4 * g] + i);
      __m128 r1 = _mm_loadu_ps(rows[4 * g + 1] + i);
      __m128 r2 = _mm_loadu_ps(rows[4 * g + 2] + i);
      __m128 r3 = _mm_loadu_ps(rows[4 * g + 3] + i);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // r_k: element i + k of the four chunks
      dot[g] = _mm_add_ps(dot[g], _mm_mul_ps(qb[i], r0));
      cc[g] = _mm_add_ps(cc[g], _mm_mul_ps(r0, r0));
      dot[g] = _mm_add_ps(dot[g], _mm_mul_ps(qb[i + 1], r1));
      cc[g] = _mm_add_ps(cc[g], _mm_mul_ps(r1, r1));
      dot[g] = _mm_add_ps(dot[g], _mm_mul_ps(qb[i + 2], r2));
      cc[g] = _mm_add_ps(cc[g], _mm_mul_ps(r2, r2));
      dot[g] = _mm_add_ps(dot[g], _mm_mul_ps(qb[i + 3], r3));
      cc[g] = _mm_add_ps(cc[g], _mm_mul_ps(r3, r3));
    }
  }
  for (int g = 0; g < G; ++g) {
    alignas(16) float dots[4];
    alignas(16) float ccs[4];
    _mm_store_ps(dots, dot[g]);
    _mm_store_ps(ccs, cc[g]);
    for (int k = 0; k < 4; ++k) {
      const float* c = rows[4 * g + k];
      for (std::size_t i = body; i < n; ++i) {
        dots[k] += q[i] * c[i];
        ccs[k] += c[i] * c[i];
      }
      scores[4 * g + k] = finish_cosine(dots[k], qq, ccs[k]);
    }
  }
}

}  // namespace
#endif

void cosine_similarity_batch(const std::vector<float>& q, const std::vector<float>* const* chunks, std::size_t count,
                             float* scores) {
  const std::size_t n = q.size();
  // qq is the same for every chunk and is summed in the same order as in cosine_similarity.
  const float qq = squared_norm(q);
  std::size_t j = 0;
#if defined(__SSE2__)
  if (n > 0) {
    std::vector<__m128> qb(n);
    for (std::size_t i = 0; i < n; ++i) qb[i] = _mm_set1_ps(q[i]);
    constexpr std::size_t kGroup = 4;
    auto same_length = [&](std::size_t from, std::size_t k) {
      for (std::size_t r = from; r < from + k; ++r)
        if (chunks[r]->size() != n) return false;
      return true;
    };
    while (j + kGroup <= count) {
      // Start fetching the next group's vectors while this one is scored.
      for (std::size_t r = j + kGroup; r < std::min(count, j + 2 * kGroup); ++r)
        if (!chunks[r]->empty()) __builtin_prefetch(chunks[r]->data());
      if (same_length(j, kGroup)) {
        score_groups<1>(qb, q.data(), n, qq, chunks + j, scores + j);
      } else {
        for (std::size_t r = j; r < j + kGroup; ++r) scores[r] = cosine_similarity(q, *chunks[r]);
      }
      j += kGroup;
    }
    if (j + 4 <= count && same_length(j, 4)) {
      score_groups<1>(qb, q.data(), n, qq, chunks + j, scores + j);
      j += 4;
    }
  }
#endif
  for (; j < count; ++j) scores[j] = cosine_similarity(q, *chunks[j]);
}

void sort_scored_hits(std::vector<ScoredHit>& hits) {
  if (hits.size() < 2) return;
  // A score that is not a number ranks last, which keeps the order total.
  auto key = [](float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; };
  std::stable_sort(hits.begin(), hits.end(),
                   [&](const ScoredHit& a, const ScoredHit& b) { return key(a.score) > key(b.score); });
}

}  // namespace papyrel::vector_db::search
