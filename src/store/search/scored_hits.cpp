// Both scorers must round identically: no fused multiply-add, sums in index order.
#pragma GCC optimize("fp-contract=off")

#include "store/search/scored_hits.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace papyrel::store::search {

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

// Scores four chunks of length n: lane k of the accumulators belongs to chunk k, and every lane
// adds its products in index order, exactly as the scalar loop does. `qb` holds each query value
// four times over.
void score_four(const float* qb, const float* q, std::size_t n, float qq, const float* const* rows, float* scores) {
  const std::size_t body = n - n % 4;
  __m128 dot = _mm_setzero_ps();
  __m128 cc = _mm_setzero_ps();
  for (std::size_t i = 0; i < body; i += 4) {
    // Keep a few cache lines of every row in flight ahead of the loads.
    if (i % 16 == 0 && i + 64 < n)
      for (int k = 0; k < 4; ++k) __builtin_prefetch(rows[k] + i + 64);
    __m128 r0 = _mm_loadu_ps(rows[0] + i);
    __m128 r1 = _mm_loadu_ps(rows[1] + i);
    __m128 r2 = _mm_loadu_ps(rows[2] + i);
    __m128 r3 = _mm_loadu_ps(rows[3] + i);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // r_k: element i + k of the four chunks
    dot = _mm_add_ps(dot, _mm_mul_ps(_mm_loadu_ps(qb + 4 * i), r0));
    cc = _mm_add_ps(cc, _mm_mul_ps(r0, r0));
    dot = _mm_add_ps(dot, _mm_mul_ps(_mm_loadu_ps(qb + 4 * i + 4), r1));
    cc = _mm_add_ps(cc, _mm_mul_ps(r1, r1));
    dot = _mm_add_ps(dot, _mm_mul_ps(_mm_loadu_ps(qb + 4 * i + 8), r2));
    cc = _mm_add_ps(cc, _mm_mul_ps(r2, r2));
    dot = _mm_add_ps(dot, _mm_mul_ps(_mm_loadu_ps(qb + 4 * i + 12), r3));
    cc = _mm_add_ps(cc, _mm_mul_ps(r3, r3));
  }
  alignas(16) float dots[4];
  alignas(16) float ccs[4];
  _mm_store_ps(dots, dot);
  _mm_store_ps(ccs, cc);
  for (int k = 0; k < 4; ++k) {
    const float* c = rows[k];
    for (std::size_t i = body; i < n; ++i) {
      dots[k] += q[i] * c[i];
      ccs[k] += c[i] * c[i];
    }
    scores[k] = finish_cosine(dots[k], qq, ccs[k]);
  }
}

}  // namespace
#endif

void cosine_similarity_batch(const std::vector<float>& q, const std::vector<float>* const* chunks, std::size_t count,
                             float* scores) {
  std::vector<const float*> rows(count);
  std::vector<std::size_t> lengths(count);
  for (std::size_t j = 0; j < count; ++j) {
    rows[j] = chunks[j]->data();
    lengths[j] = chunks[j]->size();
  }
  cosine_similarity_rows(q, rows.data(), lengths.data(), count, scores);
}

void cosine_similarity_rows(const std::vector<float>& q, const float* const* rows, const std::size_t* lengths,
                            std::size_t count, float* scores) {
  const std::size_t n = q.size();
  // qq is the same for every chunk and is summed in the same order as in cosine_similarity.
  const float qq = squared_norm(q);
  auto one = [&](std::size_t r) {
    if (q.empty() || lengths[r] != n) return 0.0f;
    float dot = 0.0f, cc = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      dot += q[i] * rows[r][i];
      cc += rows[r][i] * rows[r][i];
    }
    return finish_cosine(dot, qq, cc);
  };
  std::size_t j = 0;
#if defined(__SSE2__)
  if (n > 0) {
    std::vector<float> qb(4 * n);
    for (std::size_t i = 0; i < n; ++i) std::fill_n(qb.begin() + static_cast<std::ptrdiff_t>(4 * i), 4, q[i]);
    for (; j + 4 <= count; j += 4) {
      // Start fetching the next group's vectors while this one is scored.
      for (std::size_t r = j + 4; r < std::min(count, j + 8); ++r)
        if (lengths[r] != 0) __builtin_prefetch(rows[r]);
      if (lengths[j] == n && lengths[j + 1] == n && lengths[j + 2] == n && lengths[j + 3] == n) {
        score_four(qb.data(), q.data(), n, qq, rows + j, scores + j);
      } else {
        for (std::size_t r = j; r < j + 4; ++r) scores[r] = one(r);
      }
    }
  }
#endif
  for (; j < count; ++j) scores[j] = one(j);
}

void sort_scored_hits(std::vector<ScoredHit>& hits) {
  if (hits.size() < 2) return;
  // A score that is not a number ranks last, which keeps the order total.
  auto key = [](float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; };
  std::stable_sort(hits.begin(), hits.end(),
                   [&](const ScoredHit& a, const ScoredHit& b) { return key(a.score) > key(b.score); });
}

}  // namespace papyrel::store::search
