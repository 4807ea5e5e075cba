// One stored chunk of a library: a row of `vector_chunks`, an entry of a library's chunk cache and
// the chunk record that searches return. Also the byte codec of the `embedding` column, shared by
// every reader and writer of that column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chunking/chunk.h"
#include "utils/result.h"
#include "utils/sqlite.h"

namespace papyrel::store {

// The stores' connection types are the shared SQLite wrapper's.
using utils::Connection;
using utils::Statement;
using utils::sqlite_type_name;

struct VectorChunk {
  std::string id;  // unique within the library; the key of the chunk cache
  std::string document_id;
  std::string content;
  std::uint32_t page_number = 0;
  std::uint32_t chunk_index = 0;
  std::vector<float> embedding;  // empty when not loaded
  std::uint64_t start_index = 0;
  std::uint64_t end_index = 0;
  std::optional<std::string> context_before;
  std::optional<std::string> context_after;
  // Never stored: they live in memory and in the JSON form only.
  std::optional<std::vector<chunking::TextSegment>> formatted_segments;
  std::optional<std::string> file_path;
};

// Keys in member order; contexts, segments and file path only when present; "embedding" always,
// each value the shortest decimal that reads back to the same f32, a non-finite value as null.
void to_json(nlohmann::ordered_json& j, const VectorChunk& chunk);

// The embedding blob: each f32 as 4 little-endian bytes, in order, no header. Decoding takes one
// value per whole group of 4 bytes; 1 to 3 trailing bytes are ignored.
std::string encode_embedding_blob(const std::vector<float>& values);
std::vector<float> decode_embedding_blob(std::string_view blob);
void decode_embedding_blob_into(std::string_view blob, std::vector<float>& out);

// The two column lists read from `vector_chunks`; row readers expect exactly these columns.
inline constexpr std::string_view kChunkSelectWithEmbedding =
    "SELECT id, document_id, content, page_number, chunk_index, embedding, start_index, end_index, "
    "context_before, context_after FROM vector_chunks";
inline constexpr std::string_view kChunkSelectNoEmbedding =
    "SELECT id, document_id, content, page_number, chunk_index, start_index, end_index, context_before, "
    "context_after FROM vector_chunks";

// A pass over the rows without their embeddings: the columns of kChunkSelectNoEmbedding, then the
// rowid (column 9) and whether the embedding is a BLOB (column 10; read without reading the blob).
inline constexpr std::string_view kChunkScanSelect =
    "SELECT id, document_id, content, page_number, chunk_index, start_index, end_index, context_before, "
    "context_after, rowid, typeof(embedding) = 'blob' FROM vector_chunks";

// A row of kChunkScanSelect when it is one a library holds: the rows that a load into memory reads
// whole (with the embedding); none for a row it skips. Every search leaves out the same rows.
std::optional<VectorChunk> read_scanned_chunk_row(const Statement& row);

// Builds a record from the current row of a statement selecting the columns of
// kChunkSelectWithEmbedding (`with_embedding`) or kChunkSelectNoEmbedding. Text columns must be
// UTF-8 TEXT, page and index integers within u32, the embedding a BLOB; offsets read as 0 unless
// a non-negative integer; contexts are TEXT or NULL. The error names the failing column.
Result<VectorChunk> read_vector_chunk_row(const Statement& row, bool with_embedding);

}  // namespace papyrel::store
