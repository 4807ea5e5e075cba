// Keyword candidates of libraries served from disk, the same as the library held in memory would
// give (search/hybrid_search.h): every chunk that matches the query or, when none does and the
// query has several words, every chunk holding all its words; ranked closest first (all-words
// candidates), then by BM25 over the query's words with the library's own word statistics, then in
// the store's row order; the best max_collect of them, read with their embeddings.
//
// The rows come from the store's search form when it has a usable one (disk_search_form.h), else
// from one sequential pass over the rows of `vector_chunks`, which also counts the word
// statistics; one pass serves every query of a batch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "utils/result.h"
#include "store/search/keyword_query.h"
#include "store/search/scored_hits.h"

namespace papyrel::store::search {

inline constexpr std::uint64_t kDiskKeywordScanCap = 2500000;
inline constexpr std::uint64_t kBatchScanProgressTimingEvery = 250000;
inline constexpr std::uint64_t kBatchScanProgressEvery = 1000000;

// The rows a pass reads at most for n queries: 2500000 below 9 queries, else
// min(24000 n + 150000, 2500000). The candidates of the rows read stand when it stops there.
std::uint64_t disk_batch_scan_cap(std::size_t query_count);

// The keyword candidates of one query: its hits (score 0.9, best first, at most max_collect) and
// whether they are all-words candidates.
struct KeywordCandidates {
  std::vector<ScoredHit> hits;
  bool all_words = false;
};

// One list per query, in query order. A missing store file gives empty lists.
Result<std::vector<KeywordCandidates>> collect_keyword_candidates_disk(const std::filesystem::path& db_path,
                                                                      const std::vector<const KeywordQuery*>& queries);

}  // namespace papyrel::store::search
