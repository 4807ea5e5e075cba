// Hybrid search of one library: keyword candidates (from the chunk cache, or a scan of the store
// when the library is served from disk), joined by meaning in small libraries, refined into at most
// `top_k` result chunks. A library on disk with no keyword candidate falls back to the vector scan
// when the query carries an embedding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"
#include "store/library_manager.h"
#include "store/search/disk_keyword_scan.h"
#include "store/search/hit_refinement.h"
#include "store/search/keyword_query.h"

namespace papyrel::search {

inline constexpr std::size_t kShortQueryBytes = 21;       // a trimmed query under this many bytes is short
inline constexpr std::uint64_t kSemanticFallbackRows = 5000000;
inline constexpr std::uint64_t kFullScoringMaxChunks = 20000;
inline constexpr std::size_t kFullScoringMaxCandidates = 99;
inline constexpr std::size_t kMaxRankedHits = 3000;

// min(max(5 top_k, 48), 800).
std::uint64_t hybrid_candidate_depth(std::uint64_t top_k);

// The store to scan: the library's store path when it is served from disk, else nothing.
std::optional<std::filesystem::path> disk_source(const store::LibraryHandle& library);

// The keyword and meaning score of one cached chunk (single precision): a phrase match scores
// 0.1 + ..., and with cos >= 0.9 the score mixes 0.3 w + 0.7 cos, else it is w, the share of terms
// present.
float hybrid_score_chunk(const std::vector<float>& query_embedding, const store::VectorChunk& chunk,
                         const store::search::KeywordQuery& query,
                         const store::search::HitPatterns& patterns);
// The same with the chunk's content already lower-cased.
float hybrid_score_chunk(const std::vector<float>& query_embedding, const store::VectorChunk& chunk,
                         const store::search::KeywordQuery& query, const store::search::HitPatterns& patterns,
                         std::string_view content_lower);

// Keyword candidates, best first: the phrase hits ordered by BM25, or, when a query of several
// words matches no phrase, the chunks holding all its words ordered by how close the words stand
// (then BM25); equal ranks in the store's row order. Every candidate scores 0.9. A library on disk
// gives the same candidates (disk_keyword_scan.h).
using KeywordCandidates = store::search::KeywordCandidates;

// The keyword candidates of a library held in memory, at most the query's max_collect, from its
// text index: only the chunks that hold the query's rarest required literal (or have a context)
// are tested. The caller holds the cache's lock.
KeywordCandidates memory_keyword_candidates(const store::ChunkTextIndex& index,
                                            const store::search::KeywordQuery& query);

// Filters, de-duplicates, spreads and cuts the hits, then finishes them into result chunks.
// `all_words`: the candidates are chunks holding all words of a query that matched no phrase.
std::vector<store::VectorChunk> refine_hybrid_hits(std::vector<store::search::ScoredHit> hits,
                                                       const store::search::KeywordQuery& query,
                                                       const store::search::HitPatterns& patterns, bool strict,
                                                       std::uint64_t top_k, const store::LibraryHandle& library,
                                                       bool all_words = false);

// Keyword candidates are the phrase hits, ordered by BM25 over the query's words; a query of
// several words that matches no phrase takes the chunks holding all its words, closest first.
// Without any candidate, a query with an embedding is answered by the ranking by meaning. A library
// held in memory and the same library on disk answer the same. `embedding` absent for keyword-only callers;
// `disk_db_path` present when the library is served from disk (see disk_source).
// `answered_by_meaning`, when given, is set to whether the answer is that ranking by meaning.
Result<std::vector<store::VectorChunk>> hybrid_search_library(
    const store::LibraryHandle& library, const std::optional<std::vector<float>>& embedding,
    std::string_view query, std::uint64_t top_k, bool strict,
    const std::optional<std::filesystem::path>& disk_db_path, bool* answered_by_meaning = nullptr);

// The keyword search of one library (no vector) for several queries: for each what
// hybrid_search_library answers, with one pass over a library on disk for them all.
Result<std::vector<std::vector<store::VectorChunk>>> keyword_search_library_batch(
    const store::LibraryHandle& library, const std::vector<std::string>& queries, std::uint64_t top_k, bool strict,
    const std::optional<std::filesystem::path>& disk_db_path);

}  // namespace papyrel::search
