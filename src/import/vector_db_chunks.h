// Command bodies that work on the library "default" only: store chunks with their embeddings, empty
// the library, and ask whether it holds any chunk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/command_registry.h"
#include "chunking/chunk.h"
#include "utils/result.h"
#include "store/vector_chunk.h"

namespace papyrel::import {

// The document a chunk id belongs to: "chunk-<document>-<page>-<index>" gives <document> (which
// may itself hold "-"); any other id gives the text between its first and second "-".
std::string document_id_from_chunk_id(std::string_view chunk_id);

// The i-th embedding belongs to the i-th chunk.
std::vector<store::VectorChunk> to_vector_chunks(std::vector<chunking::Chunk> chunks,
                                                     std::vector<std::vector<float>> embeddings);

Status store_chunks_command(std::vector<chunking::Chunk> chunks, std::vector<std::vector<float>> embeddings);
Status clear_vector_db_command();
Result<bool> has_vector_db_data_command();

}  // namespace papyrel::import
