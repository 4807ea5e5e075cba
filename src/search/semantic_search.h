// Search by meaning: every chunk of a library scored by the cosine similarity of its stored
// embedding with the query's, best first. There is no vector index; a library held in memory is
// scanned in its chunk cache. A library served from disk is scored over the embeddings of its
// search form (disk_search_form.h) when a usable form exists, reading from the store only the rows
// it answers with; otherwise its `vector_chunks` rows are scanned one by one. Either way the scan
// may stop after a row limit (the hybrid search's fallback caps it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "utils/result.h"
#include "store/library_manager.h"
#include "store/search/scored_hits.h"
#include "store/vector_chunk.h"

namespace papyrel::search {

// The best `top_k` chunks of the library, finished for the answer. Loads the library first.
Result<std::vector<store::VectorChunk>> semantic_search_library(const store::LibraryHandle& library,
                                                                    const std::vector<float>& query_embedding,
                                                                    std::uint64_t top_k);

// The best `top_k` hits of a cache held in memory, best first (by score, then the cache's own
// order), unfinished. The caller holds the cache's lock.
std::vector<store::search::ScoredHit> semantic_rank_cache(const store::ChunkCache& cache,
                                                              const std::vector<float>& query_embedding,
                                                              std::uint64_t top_k);

// The same over the store's rows, holding at most `top_k` hits while reading; stops after
// `row_limit` rows when given. A missing store file gives an empty list.
Result<std::vector<store::VectorChunk>> semantic_search_sqlite(const std::filesystem::path& db_path,
                                                                   const std::vector<float>& query_embedding,
                                                                   std::uint64_t top_k,
                                                                   std::optional<std::uint64_t> row_limit);

}  // namespace papyrel::search
