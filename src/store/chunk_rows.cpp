// Writing chunk rows in batches, into the store and the chunk cache.
#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <sqlite3.h>

#include "store/internal.h"
#include "store/storage.h"

namespace papyrel::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInsertChunk =
    "INSERT OR REPLACE INTO vector_chunks (id, document_id, content, page_number, chunk_index, embedding, "
    "start_index, end_index, context_before, context_after) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Returns the generation the write raised the store to (none for an empty batch).
Result<std::optional<std::uint64_t>> write_chunk_rows(const fs::path& db_path, const std::vector<VectorChunk>& chunks) {
  PAPYREL_CHECK(ensure_schema(db_path));
  auto db = open_db(db_path);
  if (!db) return Errf("Failed to open database: {}", db.error());
  if (auto st = db->exec("BEGIN DEFERRED"); !st) return Errf("Failed to begin chunk transaction: {}", st.error());
  auto fail = [&](std::string message) -> Result<std::optional<std::uint64_t>> {
    db->rollback_quietly();
    return Err(std::move(message));
  };
  auto insert = db->prepare(kInsertChunk);
  if (!insert) return fail(fmt::format("Failed to insert chunk: {}", insert.error()));
  for (const auto& chunk : chunks) {
    if (auto st = internal::insert_chunk_row(*insert, chunk, chunk.document_id); !st) return fail(fmt::format("Failed to insert chunk: {}", st.error()));
  }
  std::optional<std::uint64_t> raised;
  if (!chunks.empty()) {
    auto generation = bump_index_generation(*db);
    if (!generation) return fail(generation.error());
    raised = *generation;
  }
  if (auto st = db->exec("COMMIT"); !st) return fail(fmt::format("Failed to commit chunk transaction: {}", st.error()));
  return raised;
}

}  // namespace

Status insert_chunks(const StorePath& db_path, ChunkCache& cache, std::vector<VectorChunk> chunks,
                     bool write_to_memory_index) {
  std::optional<std::uint64_t> raised;
  if (db_path) {
    PAPYREL_TRY(raised, write_chunk_rows(*db_path, chunks));
    if (!write_to_memory_index) return {};
  } else if (!write_to_memory_index) {
    return Err("store_chunks: write_to_memory_index=false requires a SQLite db_path");
  }

  std::unique_lock lock(cache.mutex);
  // A cache that does not mirror the store yet must stay empty: holding only these chunks it
  // would count as loaded and hide every other row of the store. A path-less library has no
  // store to load from; its cache is all there is.
  if (db_path && !cache.loaded) return {};
  // The cache keeps mirroring the store when this write was the only one since its load.
  if (raised) {
    cache.generation = cache.generation && *cache.generation + 1 == *raised ? raised : std::nullopt;
  }
  // Each write of a chunk gets a new row at the end of the store (INSERT OR REPLACE), so the chunks
  // written move to the end of the row order, in the order of their last writes.
  std::unordered_map<std::string, std::size_t> last_write;
  for (std::size_t i = 0; i < chunks.size(); ++i) last_write[chunks[i].id] = i;
  std::erase_if(cache.row_order, [&](const std::string& id) { return last_write.count(id) > 0; });
  std::vector<std::size_t> appended;
  appended.reserve(last_write.size());
  for (const auto& [id, i] : last_write) appended.push_back(i);
  std::sort(appended.begin(), appended.end());
  for (const std::size_t i : appended) cache.row_order.push_back(chunks[i].id);
  for (auto& chunk : chunks) {
    std::string id = chunk.id;
    cache.chunks.insert_or_assign(std::move(id), std::move(chunk));
  }
  if (!chunks.empty()) refresh_text_index(cache);
  return {};
}

}  // namespace papyrel::store
