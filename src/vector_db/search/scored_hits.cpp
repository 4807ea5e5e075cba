#include "vector_db/search/scored_hits.h"

#include <algorithm>
#include <cmath>

namespace papyrel::vector_db::search {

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
  if (qq == 0.0f || cc == 0.0f) return 0.0f;
  return dot / (std::sqrt(cc) * std::sqrt(qq));
}

void sort_scored_hits(std::vector<ScoredHit>& hits) {
  if (hits.size() < 2) return;
  std::stable_sort(hits.begin(), hits.end(), [](const ScoredHit& a, const ScoredHit& b) { return a.score > b.score; });
}

}  // namespace papyrel::vector_db::search
