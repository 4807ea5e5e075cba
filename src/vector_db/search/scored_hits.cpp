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

void cosine_similarity_batch(const std::vector<float>& q, const std::vector<float>* const* chunks, std::size_t count,
                             float* scores) {
  const std::size_t n = q.size();
  // qq is the same for every chunk and is summed in the same order as in cosine_similarity.
  const float qq = squared_norm(q);
  std::size_t j = 0;
#if defined(__SSE2__)
  const std::size_t body = n - n % 4;
  for (; j + 4 <= count; j += 4) {
    const std::vector<float>* group[4] = {chunks[j], chunks[j + 1], chunks[j + 2], chunks[j + 3]};
    if (n == 0 || group[0]->size() != n || group[1]->size() != n || group[2]->size() != n || group[3]->size() != n) {
      for (int k = 0; k < 4; ++k) scores[j + k] = cosine_similarity(q, *group[k]);
      continue;
    }
    const float* c0 = group[0]->data();
    const float* c1 = group[1]->data();
    const float* c2 = group[2]->data();
    const float* c3 = group[3]->data();
    // Lane k of each accumulator belongs to chunk j + k.
    __m128 dot = _mm_setzero_ps();
    __m128 cc = _mm_setzero_ps();
    for (std::size_t i = 0; i < body; i += 4) {
      __m128 r0 = _mm_loadu_ps(c0 + i);
      __m128 r1 = _mm_loadu_ps(c1 + i);
      __m128 r2 = _mm_loadu_ps(c2 + i);
      __m128 r3 = _mm_loadu_ps(c3 + i);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // r_k now holds element i + k of the four chunks
      const __m128 cols[4] = {r0, r1, r2, r3};
      for (int k = 0; k < 4; ++k) {
        const __m128 qk = _mm_set1_ps(q[i + k]);
        dot = _mm_add_ps(dot, _mm_mul_ps(qk, cols[k]));
        cc = _mm_add_ps(cc, _mm_mul_ps(cols[k], cols[k]));
      }
    }
    alignas(16) float dots[4];
    alignas(16) float ccs[4];
    _mm_store_ps(dots, dot);
    _mm_store_ps(ccs, cc);
    const float* rows[4] = {c0, c1, c2, c3};
    for (int k = 0; k < 4; ++k) {
      for (std::size_t i = body; i < n; ++i) {
        dots[k] += q[i] * rows[k][i];
        ccs[k] += rows[k][i] * rows[k][i];
      }
      scores[j + k] = finish_cosine(dots[k], qq, ccs[k]);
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
