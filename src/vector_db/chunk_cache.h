// A library's in-memory chunk cache: the chunks of its store keyed by chunk id, behind a
// reader-writer lock. One cache is shared by every copy of the library's handle; how it is filled
// and emptied is the library manager's (library_manager.h).
#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "vector_db/vector_chunk.h"

namespace papyrel::vector_db {

using ChunkMap = std::unordered_map<std::string, VectorChunk>;

struct ChunkCache {
  mutable std::shared_mutex mutex;
  ChunkMap chunks;
  // Set by a completed load and cleared whenever the cache is emptied: while set, the map mirrors
  // the store, so writers may add their chunks to it; while clear, writers leave it alone and the
  // next load reads every row. Guarded by `mutex`.
  bool loaded = false;
};

}  // namespace papyrel::vector_db
