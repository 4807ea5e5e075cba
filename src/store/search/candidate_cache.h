// The retrieval candidate cache: per library store, the ranked result list of one strict hybrid
// query, kept as references (chunk id, document id, positions) in the table
// `retrieval_candidate_cache`. A list is valid only for the store's `index_generation` it was
// computed under; every store write raises the generation (bump_index_generation, storage.h), so
// a list is never used across a write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"
#include "utils/sqlite.h"
#include "store/vector_chunk.h"

namespace papyrel::store::search {

inline constexpr std::int64_t kCandidateCacheSchemaVersion = 2;
// Raised whenever the hybrid ranking changes, so that lists ranked the older way are not served.
inline constexpr std::string_view kRetrievalAlgorithmVersion = "hybrid-v2";
inline constexpr std::string_view kEmbeddingModelVersion = "all-MiniLM-L6-v2";
inline constexpr std::int64_t kCandidateCacheMaxPayloadBytes = 33554432;
inline constexpr std::int64_t kCandidateCacheMaxRows = 2000;
inline constexpr int kCandidateCacheEvictBatch = 32;
inline constexpr std::size_t kCandidateHydrateBatch = 400;

// One element of a stored list.
struct CompactCandidate {
  std::string id;
  std::string document_id;
  std::uint32_t page_number = 0;
  std::uint32_t chunk_index = 0;
  std::uint64_t rank = 0;  // read but not used: the stored order is the result order
  std::uint64_t start_index = 0;
  std::uint64_t end_index = 0;
};

void to_json(nlohmann::ordered_json& j, const CompactCandidate& c);

// Parses a payload: an array whose elements are objects with the seven keys (others skipped, a key
// given twice is an error) or arrays of the seven values in order.
Result<std::vector<CompactCandidate>> parse_candidate_payload(std::string_view payload);

// The query split at runs of white space, joined with single spaces, lower-cased.
std::string normalize_cache_query(std::string_view query);

// Lowercase hex SHA-256 of "2", "hybrid-v2", "all-MiniLM-L6-v2", generation, strict "1"/"0",
// depth and the normalized query, joined by NUL characters.
std::string candidate_cache_key(std::uint64_t generation, std::string_view normalized_query, bool strict,
                                std::uint64_t depth);

// A connection to the store (created when missing) with its usual settings.
Result<Connection> open_cache_connection(const std::filesystem::path& db_path);
// The same with the cache schema in place (run once per path and process).
Result<Connection> open_candidate_cache(const std::filesystem::path& db_path);
// Forgets that the schema is in place at this path: another store took the place of the one it was
// made in (the library deleted and made again).
void forget_candidate_cache_schema(const std::filesystem::path& db_path);

// The store's current `index_generation`.
Result<std::uint64_t> read_index_generation(Connection& db);

// The smallest stored list at least `min_depth` deep for the query under generation `generation`,
// read back from `vector_chunks`; nothing when there is none, the generation moved, a folder
// import is running or a listed chunk is gone.
Result<std::optional<std::vector<VectorChunk>>> read_cached_candidates(const std::filesystem::path& db_path,
                                                                       std::uint64_t generation,
                                                                       std::string_view query, bool strict,
                                                                       std::uint64_t min_depth);

Result<std::optional<std::vector<VectorChunk>>> hydrate_cached_candidates(
    Connection& db, const std::vector<CompactCandidate>& candidates);

// Stores the list; false when the generation moved, a folder import runs or a hit's chunk is gone.
// Then evicts other generations and the oldest rows beyond the limits.
Result<bool> write_cached_candidates(const std::filesystem::path& db_path, std::uint64_t generation,
                                     std::string_view query, bool strict, std::uint64_t depth,
                                     const std::vector<VectorChunk>& hits);

Status evict_candidate_cache(Connection& db, std::uint64_t generation);

}  // namespace papyrel::store::search
