// Keyword hits of libraries served from disk: one sequential pass over the rows of the store's
// `vector_chunks` table, without reading the embeddings. One pass serves every query of a batch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "utils/result.h"
#include "store/search/keyword_query.h"
#include "store/search/scored_hits.h"

namespace papyrel::vector_db::search {

inline constexpr std::uint64_t kDiskKeywordScanCap = 2500000;
inline constexpr std::uint64_t kBatchScanProgressTimingEvery = 250000;
inline constexpr std::uint64_t kBatchScanProgressEvery = 1000000;

// The batch scan cap for n queries: 2500000 below 9 queries, else min(24000 n + 150000, 2500000).
std::uint64_t disk_batch_scan_cap(std::size_t query_count);

// Hands each row (embedding empty) to `on_row`, which answers true to stop. A missing store file
// is no error: nothing is read.
Status for_each_vector_chunk_no_embedding(const std::filesystem::path& db_path,
                                          const std::function<bool(const VectorChunk&)>& on_row);

// Appends the query's hits, in row order, to `hits`; stops at max_collect or after 2500000 rows.
Status collect_keyword_hits_disk(const std::filesystem::path& db_path, const KeywordQuery& query,
                                 std::vector<ScoredHit>& hits);

// Appends, in row order, the rows that hold every word of a query of several words
// (chunk_holds_all_words); stops at max_collect or after 2500000 rows.
Status collect_all_words_hits_disk(const std::filesystem::path& db_path, const KeywordQuery& query,
                                   std::vector<ScoredHit>& hits);

// One hit list per query, in query order, from a single pass.
Result<std::vector<std::vector<ScoredHit>>> collect_keyword_hits_disk_multi(const std::filesystem::path& db_path,
                                                                            const std::vector<KeywordQuery>& queries);

}  // namespace papyrel::vector_db::search
