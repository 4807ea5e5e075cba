// Up to 64 keyword queries against the same libraries in one call, one ranked list per query.
// A library served from disk is scanned once for the whole batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/result.h"
#include "store/vector_chunk.h"

namespace papyrel::search {

inline constexpr std::size_t kMaxBatchQueries = 64;

// One merged list per query, in query order; embeddings emptied. `strict` applies to the
// keyword preparation of libraries on disk; libraries in memory always search strictly.
Result<std::vector<std::vector<store::VectorChunk>>> keyword_batch(const std::vector<std::string>& queries,
                                                                       std::uint64_t top_k,
                                                                       const std::vector<std::string>& library_names,
                                                                       bool strict);

}  // namespace papyrel::search
