// A scored chunk made during a search, the best-first order of scored hits and the cosine score.
#pragma once

#include <vector>

#include "store/storage.h"

namespace papyrel::store::search {

// `ScoredHit`: the similarity (larger is better) with an independent copy of the chunk. The
// library database fills embeddings of such pairs, so search shares its record.
using ScoredHit = ScoredChunk;

// Single-precision dot product over the two norms; 0 when the query is empty, the lengths differ
// or a norm is 0. Not clamped.
float cosine_similarity(const std::vector<float>& query, const std::vector<float>& chunk);

// cosine_similarity of each of `count` chunk embeddings, written to `scores`; bit for bit the same
// values, computed four chunks at a time (each chunk's sums still run in index order).
void cosine_similarity_batch(const std::vector<float>& query, const std::vector<float>* const* chunks,
                             std::size_t count, float* scores);

// The same for vectors given as rows of floats and their lengths.
void cosine_similarity_rows(const std::vector<float>& query, const float* const* rows, const std::size_t* lengths,
                            std::size_t count, float* scores);

// Best first by score; equal scores keep their order.
void sort_scored_hits(std::vector<ScoredHit>& hits);

// The keyword tier: every keyword hit scores exactly this, and the hybrid order puts scores of
// 0.9 and above first.
inline constexpr float kKeywordHitScore = 0.9f;

}  // namespace papyrel::store::search
