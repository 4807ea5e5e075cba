// A library's in-memory chunk cache: the chunks of its store keyed by chunk id, behind a
// reader-writer lock, with their search form (chunk_text_index.h). One cache is shared by every
// copy of the library's handle; how it is filled and emptied is the library manager's
// (library_manager.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/chunk_text_index.h"
#include "store/vector_chunk.h"

namespace papyrel::store {

struct ChunkCache {
  mutable std::shared_mutex mutex;
  ChunkMap chunks;
  // The ids of `chunks` in the order of the store's rows (a chunk written again moves to the end,
  // as its row does), so that a search of the cache meets the chunks in the order a search of the
  // store does and ties fall the same way. Whoever changes `chunks` keeps it. Guarded by `mutex`.
  std::vector<std::string> row_order;
  // Set by a completed load and cleared whenever the cache is emptied: while set, the map mirrors
  // the store, so writers may add their chunks to it; while clear, writers leave it alone and the
  // next load reads every row. Guarded by `mutex`.
  bool loaded = false;
  // The store's index generation that `chunks` mirror (read with the rows, kept by the writers of
  // this process that add to the cache); none when not known. A store whose generation moved on
  // (another process imported into it) is loaded again. Guarded by `mutex`.
  std::optional<std::uint64_t> generation;
  // The identity of the store `chunks` mirror (read_store_identity, storage.h), read with the rows.
  // A store another process put in its place (the library deleted and made again) is loaded
  // again, whatever its generation. Guarded by `mutex`.
  std::optional<std::string> store_identity;
  // The identity of the store last found at the library's path, in whichever mode the library is
  // served; a change means another store took its place, and what this process kept of the old one
  // beside the chunks goes too. Guarded by `identity_mutex`, so that the check never waits for a
  // search that holds `mutex`.
  std::mutex identity_mutex;
  std::optional<std::string> seen_identity;
  // The search form of `chunks`. Whoever changes `chunks` calls refresh_text_index before
  // releasing the unique lock. Guarded by `mutex`.
  ChunkTextIndex text_index;
};

// Rebuilds the cache's search form from its chunks; the caller holds the cache's unique lock.
void refresh_text_index(ChunkCache& cache);

// The cache's search form for a reader holding its shared lock. Should a writer have changed the
// map without refreshing it (the form then lists another number of chunks), a form built from the
// chunks into `scratch` serves instead, so that no chunk is ever missed.
const ChunkTextIndex& current_text_index(const ChunkCache& cache, ChunkTextIndex& scratch);

}  // namespace papyrel::store
