#include "search/semantic_search.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <system_error>

#include "search/result_finish.h"
#include "store/search/disk_search_form.h"
#include "store/search/scored_hits.h"
#include "store/storage.h"

namespace papyrel::search {

namespace fs = std::filesystem;
using store::search::cosine_similarity;
using store::search::cosine_similarity_batch;

namespace {

// A score that is not a number ranks below every real score, so the order stays total.
float rank_key(float score) { return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score; }

std::size_t capped(std::uint64_t top_k, std::size_t available) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(top_k, available));
}

}  // namespace

std::vector<ScoredHit> semantic_rank_cache(const store::ChunkCache& cache, const std::vector<float>& q,
                                           std::uint64_t top_k) {
  store::ChunkTextIndex scratch;
  const auto& index = store::current_text_index(cache, scratch);
  const auto& entries = index.entries;
  const std::size_t n = entries.size();
  const std::size_t keep = capped(top_k, n);
  std::vector<ScoredHit> hits;
  if (keep == 0) return hits;

  // The chunks to score exactly. With a usable query, the small copy of the vectors gives every
  // chunk its cosine within a bound; the k-th best lower bound is a floor under the k-th best
  // exact score, so only chunks whose upper bound reaches it can be among the best.
  std::vector<std::uint32_t> chosen;
  const store::QuantizedEmbeddings& copy = index.vectors;
  const store::QuantizedQuery query = store::quantize_query(copy, q);
  if (query.usable && copy.exact_only.size() == n) {
    std::vector<float> approx(n), error(n);
    std::vector<float> floor_heap;  // the `keep` largest lower bounds, smallest on top
    floor_heap.reserve(keep + 1);
    auto greater = std::greater<float>();
    for (std::size_t k = 0; k < n; ++k) {
      if (copy.exact_only[k]) continue;
      store::approximate_cosine(copy, query, k, approx[k], error[k]);
      const float lower = approx[k] - error[k];
      if (floor_heap.size() < keep) {
        floor_heap.push_back(lower);
        std::push_heap(floor_heap.begin(), floor_heap.end(), greater);
      } else if (lower > floor_heap.front()) {
        std::pop_heap(floor_heap.begin(), floor_heap.end(), greater);
        floor_heap.back() = lower;
        std::push_heap(floor_heap.begin(), floor_heap.end(), greater);
      }
    }
    const float floor =
        floor_heap.size() == keep ? floor_heap.front() : -std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < n; ++k)
      if (copy.exact_only[k] || approx[k] + error[k] >= floor) chosen.push_back(static_cast<std::uint32_t>(k));
  } else {
    chosen.resize(n);
    std::iota(chosen.begin(), chosen.end(), 0u);
  }

  // Exact scores of the chosen chunks; the best `top_k` by score and then scan position (the
  // cache's order: the stable best-first order) are kept on a heap, and only they are copied.
  std::vector<const std::vector<float>*> vectors(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) vectors[i] = &entries[chosen[i]].chunk->embedding;
  std::vector<float> scores(chosen.size());
  cosine_similarity_batch(q, vectors.data(), vectors.size(), scores.data());
  struct Ranked {
    float key;
    float score;
    std::uint32_t position;
  };
  // Used as the heap's order, this puts the worst kept hit on top.
  auto better = [](const Ranked& a, const Ranked& b) {
    return a.key > b.key || (a.key == b.key && a.position < b.position);
  };
  std::vector<Ranked> heap;
  heap.reserve(keep + 1);
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const Ranked r{rank_key(scores[i]), scores[i], chosen[i]};
    if (heap.size() < keep) {
      heap.push_back(r);
      std::push_heap(heap.begin(), heap.end(), better);
    } else if (better(r, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.back() = r;
      std::push_heap(heap.begin(), heap.end(), better);
    }
  }
  std::sort(heap.begin(), heap.end(), better);
  hits.reserve(heap.size());
  for (const auto& r : heap) hits.push_back(ScoredHit{r.score, *entries[r.position].chunk});
  return hits;
}

Result<std::vector<VectorChunk>> semantic_search_library(const store::LibraryHandle& library,
                                                         const std::vector<float>& q, std::uint64_t top_k) {
  PAPYREL_CHECK(store::ensure_loaded(library));
  if (library.is_disk_only() && library.db_path) return semantic_search_sqlite(*library.db_path, q, top_k, std::nullopt);
  std::vector<ScoredHit> hits;
  {
    std::shared_lock lock(library.cache->mutex);
    hits = semantic_rank_cache(*library.cache, q, top_k);
  }
  return finalize_result_chunks(std::move(hits));
}

namespace {

// The best `top_k` of scores offered one after the other in row order, as the ranking of a library
// in memory keeps them: by score, and among equal scores the earlier row. `offer` answers the slot
// the offered item takes, or none; `order` gives the slots best first.
class StreamKeeper {
 public:
  explicit StreamKeeper(std::uint64_t top_k) : top_k_(top_k) {}
  std::optional<std::size_t> offer(float score) {
    const std::uint64_t row = next_row_++;
    if (keys_.size() < top_k_) {
      keys_.push_back(rank_key(score));
      rows_.push_back(row);
      if (keys_.size() == top_k_) find_worst();
      return keys_.size() - 1;
    }
    // A later row ties with no kept one: it must score above the worst.
    if (keys_.empty() || !(rank_key(score) > keys_[worst_])) return std::nullopt;
    const std::size_t slot = worst_;
    keys_[slot] = rank_key(score);
    rows_[slot] = row;
    find_worst();
    return slot;
  }
  std::vector<std::size_t> order() const {
    std::vector<std::size_t> slots(keys_.size());
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = i;
    std::sort(slots.begin(), slots.end(), [&](std::size_t a, std::size_t b) { return before(a, b); });
    return slots;
  }

 private:
  bool before(std::size_t a, std::size_t b) const {
    return keys_[a] > keys_[b] || (keys_[a] == keys_[b] && rows_[a] < rows_[b]);
  }
  void find_worst() {
    worst_ = 0;
    for (std::size_t i = 1; i < keys_.size(); ++i)
      if (before(worst_, i)) worst_ = i;
  }
  std::uint64_t top_k_;
  std::uint64_t next_row_ = 0;
  std::vector<float> keys_;
  std::vector<std::uint64_t> rows_;
  std::size_t worst_ = 0;
};

// The kept hits best first.
std::vector<ScoredHit> in_keeper_order(const StreamKeeper& keeper, std::vector<ScoredHit> kept) {
  std::vector<ScoredHit> out;
  out.reserve(kept.size());
  for (const std::size_t slot : keeper.order()) out.push_back(std::move(kept[slot]));
  return out;
}

// The same ranking through the store's search form: the embeddings are scored there and only the
// kept rows are read. None when the form no longer matches the store.
Result<std::optional<std::vector<ScoredHit>>> rank_with_form(const store::search::DiskSearchForm& form,
                                                             store::Connection& snapshot, const fs::path& db_path,
                                                             const std::vector<float>& q, std::uint64_t top_k,
                                                             std::optional<std::uint64_t> row_limit) {
  const std::vector<float> scores = store::search::score_rows_with_form(form, q, row_limit.value_or(UINT64_MAX));
  if (!store::search::disk_search_form_intact(form)) {
    store::search::retire_damaged_form(db_path, form);
    return std::optional<std::vector<ScoredHit>>();
  }
  StreamKeeper keeper(top_k);
  std::vector<std::size_t> positions;
  for (std::size_t k = 0; k < scores.size(); ++k) {
    const auto slot = keeper.offer(scores[k]);
    if (!slot) continue;
    if (*slot == positions.size())
      positions.push_back(k);
    else
      positions[*slot] = k;
  }
  PAPYREL_TRY(auto rows, store::search::read_form_rows(form, snapshot, positions));
  if (!rows) return std::optional<std::vector<ScoredHit>>();
  std::vector<ScoredHit> kept;
  kept.reserve(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) kept.push_back(ScoredHit{scores[positions[i]], std::move((*rows)[i])});
  return std::optional<std::vector<ScoredHit>>(in_keeper_order(keeper, std::move(kept)));
}

}  // namespace

Result<std::vector<VectorChunk>> semantic_search_sqlite(const fs::path& db_path, const std::vector<float>& q,
                                                        std::uint64_t top_k, std::optional<std::uint64_t> row_limit) {
  std::error_code ec;
  const auto file = fs::status(db_path, ec);
  if (ec || file.type() == fs::file_type::not_found) return std::vector<VectorChunk>{};
  if (auto db = store::open_current_db_for_reading(db_path); !db) {
    if (db.error().code == ErrorCode::not_found) return std::vector<VectorChunk>{};
    return Errf("semantic_search_sqlite: {}", db.error());
  }
  if (auto usable = store::search::usable_disk_search_form_snapshot(db_path)) {
    PAPYREL_TRY(auto kept, rank_with_form(*usable->form, usable->snapshot, db_path, q, top_k, row_limit));
    if (kept) return finalize_result_chunks(std::move(*kept));
  }
  auto db = store::open_db_for_reading(db_path);
  if (!db && db.error().code == ErrorCode::not_found) return std::vector<VectorChunk>{};
  if (!db) return Errf("semantic_search_sqlite: {}", db.error());
  auto stmt = db->prepare(store::kChunkSelectWithEmbedding);
  if (!stmt) return Errf("semantic_search_sqlite prepare: {}", stmt.error());

  std::vector<ScoredHit> kept;
  kept.reserve(capped(top_k, 4096));
  StreamKeeper keeper(top_k);
  std::uint64_t rows = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Errf("semantic_search_sqlite next: {}", row.error());
    if (!*row) break;
    // A row that a load into memory skips is no chunk of the library here either.
    auto read = store::read_vector_chunk_row(*stmt, true);
    if (!read) continue;
    VectorChunk chunk = std::move(*read);
    ++rows;
    const float score = cosine_similarity(q, chunk.embedding);
    if (const auto slot = keeper.offer(score)) {
      if (*slot == kept.size())
        kept.push_back(ScoredHit{score, std::move(chunk)});
      else
        kept[*slot] = ScoredHit{score, std::move(chunk)};
    }
    if (row_limit && rows >= *row_limit) break;
  }
  return finalize_result_chunks(in_keeper_order(keeper, std::move(kept)));
}

}  // namespace papyrel::search
