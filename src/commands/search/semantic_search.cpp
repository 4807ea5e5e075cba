#include "commands/search/semantic_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <system_error>

#include "commands/search/result_finish.h"
#include "vector_db/search/scored_hits.h"
#include "vector_db/storage.h"

namespace papyrel::commands::search {

namespace fs = std::filesystem;
using vector_db::search::cosine_similarity;
using vector_db::search::cosine_similarity_batch;
using vector_db::search::sort_scored_hits;

namespace {

// A score that is not a number ranks below every real score, so the order stays total.
float rank_key(float score) { return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score; }

std::size_t capped(std::uint64_t top_k, std::size_t available) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(top_k, available));
}

}  // namespace

Result<std::vector<VectorChunk>> semantic_search_library(const vector_db::LibraryHandle& library,
                                                         const std::vector<float>& q, std::uint64_t top_k) {
  PAPYREL_CHECK(vector_db::ensure_loaded(library));
  if (library.is_disk_only() && library.db_path) return semantic_search_sqlite(*library.db_path, q, top_k, std::nullopt);

  std::vector<ScoredHit> hits;
  {
    std::shared_lock lock(library.cache->mutex);
    const auto& chunks = library.cache->chunks;
    // Scores are computed for every chunk in the cache's iteration order; only the best `top_k`
    // are copied, chosen by score and then scan position (the stable best-first order).
    std::vector<const VectorChunk*> order;
    order.reserve(chunks.size());
    for (const auto& entry : chunks) order.push_back(&entry.second);
    // Score in the order the vectors lie in memory (the map's order is scattered); each score is
    // stored at its chunk's scan position.
    std::vector<std::pair<std::uintptr_t, std::uint32_t>> by_address(order.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
      by_address[i] = {reinterpret_cast<std::uintptr_t>(order[i]->embedding.data()), i};
    std::sort(by_address.begin(), by_address.end());
    std::vector<const std::vector<float>*> embeddings(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) embeddings[i] = &order[by_address[i].second]->embedding;
    std::vector<float> sorted_scores(order.size());
    cosine_similarity_batch(q, embeddings.data(), embeddings.size(), sorted_scores.data());
    std::vector<float> scores(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) scores[by_address[i].second] = sorted_scores[i];
    std::vector<std::uint32_t> idx(order.size());
    std::iota(idx.begin(), idx.end(), 0u);
    const std::size_t keep = capped(top_k, idx.size());
    auto better = [&](std::uint32_t a, std::uint32_t b) {
      const float ka = rank_key(scores[a]), kb = rank_key(scores[b]);
      return ka > kb || (ka == kb && a < b);
    };
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(keep), idx.end(), better);
    hits.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) hits.push_back(ScoredHit{scores[idx[i]], *order[idx[i]]});
  }
  return finalize_result_chunks(std::move(hits));
}

Result<std::vector<VectorChunk>> semantic_search_sqlite(const fs::path& db_path, const std::vector<float>& q,
                                                        std::uint64_t top_k, std::optional<std::uint64_t> row_limit) {
  std::error_code ec;
  const auto file = fs::status(db_path, ec);
  if (ec || file.type() == fs::file_type::not_found) return std::vector<VectorChunk>{};
  PAPYREL_CHECK(vector_db::ensure_schema(db_path));
  auto db = vector_db::open_db(db_path);
  if (!db) return Errf("semantic_search_sqlite: {}", db.error());
  auto stmt = db->prepare(vector_db::kChunkSelectWithEmbedding);
  if (!stmt) return Errf("semantic_search_sqlite prepare: {}", stmt.error());

  std::vector<ScoredHit> kept;
  kept.reserve(capped(top_k, 4096));
  // The first of the lowest-scoring kept hits; recomputed only when the list changes.
  std::size_t lowest = 0;
  auto find_lowest = [&] {
    lowest = 0;
    for (std::size_t i = 1; i < kept.size(); ++i)
      if (rank_key(kept[i].score) < rank_key(kept[lowest].score)) lowest = i;
  };
  std::uint64_t rows = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Errf("semantic_search_sqlite next: {}", row.error());
    if (!*row) break;
    PAPYREL_TRY(VectorChunk chunk, vector_db::read_vector_chunk_row(*stmt, true));
    ++rows;
    const float score = cosine_similarity(q, chunk.embedding);
    if (kept.size() < top_k) {
      kept.push_back(ScoredHit{score, std::move(chunk)});
      if (kept.size() == top_k) find_lowest();
    } else if (!kept.empty() && rank_key(score) > rank_key(kept[lowest].score)) {
      // The new hit takes the place of the first of the lowest-scoring ones.
      kept[lowest] = ScoredHit{score, std::move(chunk)};
      find_lowest();
    }
    if (row_limit && rows >= *row_limit) break;
  }
  sort_scored_hits(kept);
  return finalize_result_chunks(std::move(kept));
}

}  // namespace papyrel::commands::search
