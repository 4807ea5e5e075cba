// The actions behind the search commands: semantic, hybrid, keyword and keyword-batch search, chunk
// context, document evidence and the warm-up of the selected libraries. Each takes the command's
// decoded arguments and gives its answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"
#include "store/search/chunk_context.h"
#include "store/vector_chunk.h"

namespace papyrel::search {

// Searches the default library only; an absent `top_k` means 10.
Result<std::vector<store::VectorChunk>> semantic_search_command(std::string query, std::optional<std::uint64_t> top_k);

// Absent `library_names` means the selected libraries, else the registered ones, else the default
// library; an empty list gives no hits. Strict matching is off unless asked for.
Result<std::vector<store::VectorChunk>> hybrid_search_command(std::string query, std::optional<std::uint64_t> top_k,
                                                                  std::optional<std::vector<std::string>> library_names,
                                                                  std::optional<bool> strict_common_word_match);

// Takes names as hybrid search does, but gives no hits when none can be resolved.
Result<std::vector<store::VectorChunk>> keyword_search_command(std::string query, std::optional<std::uint64_t> top_k,
                                                                   std::optional<std::vector<std::string>> library_names);

// One list per non-blank query, in order, up to kMaxBatchQueries; strict matching is on unless
// turned off.
Result<std::vector<std::vector<store::VectorChunk>>> keyword_search_batch_command(
    std::vector<std::string> queries, std::optional<std::uint64_t> top_k,
    std::optional<std::vector<std::string>> library_names, std::optional<bool> strict_common_word_match);

// Reads from the default library; an absent context length counts as 5.
Result<store::search::ContextTriple> get_chunk_context_command(std::string document_id, std::uint64_t start_index,
                                                                   std::uint64_t end_index,
                                                                   std::optional<std::uint64_t> context_before,
                                                                   std::optional<std::uint64_t> context_after);

// Searches just the libraries named, with no fallback to the selection.
Result<std::vector<store::search::EvidenceChunk>> get_document_evidence_chunks_command(
    std::string document_id, std::vector<std::string> library_names);

// Fails when the selection cannot be read; a library that fails to load is only logged.
Status warmup_vector_db_command();

}  // namespace papyrel::search
