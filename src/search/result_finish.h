// Turning scored hits into the chunk records the search commands answer with: the stored text
// cleaned as extracted PDF text, formatted runs filled in, surrounding context and file paths.
#pragma once

#include <vector>

#include "store/library_manager.h"
#include "store/search/scored_hits.h"
#include "store/vector_chunk.h"

namespace papyrel::search {

using store::VectorChunk;
using store::search::ScoredHit;

// Cleans `content` and any present context; fills absent `formatted_segments` from the cleaned
// content.
void finish_result_chunk(VectorChunk& chunk);

// One record per hit, same order, scores dropped, each finished as above.
std::vector<VectorChunk> finalize_result_chunks(std::vector<ScoredHit> hits);

// As finalize_result_chunks, and a chunk missing a context gets it from the document's full text
// (5 visible characters each side); a failed fetch leaves it absent.
std::vector<VectorChunk> finish_hybrid_hits(std::vector<ScoredHit> hits, const store::LibraryHandle& library);

// Sets each chunk's `file_path` from its document's metadata row; a document without one, or a
// failing read, leaves the chunk as it is.
void attach_file_paths(const store::StorePath& db_path, std::vector<VectorChunk>& chunks);

}  // namespace papyrel::search
