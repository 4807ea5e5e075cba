#include "import/vector_db_chunks.h"

#include <cstdio>

#include "store/import_lock.h"
#include "store/library_manager.h"

namespace papyrel::import {

std::string document_id_from_chunk_id(std::string_view chunk_id) {
  constexpr std::string_view kChunkPrefix = "chunk-";
  if (chunk_id.substr(0, kChunkPrefix.size()) == kChunkPrefix) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
      std::size_t dash = chunk_id.find('-', start);
      parts.push_back(chunk_id.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    if (parts.size() >= 4) {
      std::string id;
      for (std::size_t i = 1; i + 2 < parts.size(); ++i) {
        if (i > 1) id.push_back('-');
        id += parts[i];
      }
      return id;
    }
    return std::string(parts[1]);
  }
  std::size_t first = chunk_id.find('-');
  if (first == std::string_view::npos) return {};
  std::size_t second = chunk_id.find('-', first + 1);
  return std::string(chunk_id.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                  : second - first - 1));
}

std::vector<store::VectorChunk> to_vector_chunks(std::vector<chunking::Chunk> chunks,
                                                     std::vector<std::vector<float>> embeddings) {
  std::vector<store::VectorChunk> records;
  records.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size() && i < embeddings.size(); ++i) {
    auto& chunk = chunks[i];
    store::VectorChunk record;
    record.document_id = document_id_from_chunk_id(chunk.id);
    record.id = std::move(chunk.id);
    record.content = std::move(chunk.content);
    record.page_number = chunk.page_number;
    record.chunk_index = chunk.chunk_index;
    record.embedding = std::move(embeddings[i]);
    record.start_index = chunk.start_index;
    record.end_index = chunk.end_index;
    record.context_before = std::move(chunk.context_before);
    record.context_after = std::move(chunk.context_after);
    record.formatted_segments = std::move(chunk.formatted_segments);
    records.push_back(std::move(record));
  }
  return records;
}

Status store_chunks_command(std::vector<chunking::Chunk> chunks, std::vector<std::vector<float>> embeddings) {
  if (chunks.size() != embeddings.size()) return Err("Chunks and embeddings must have the same length");
  auto records = to_vector_chunks(std::move(chunks), std::move(embeddings));
  // The chunks go into the store of the library "default", which is created when there is none
  // (as an import into "default" creates it): the chunks are never kept only in a throwaway cache.
  if (!store::find_library("default")) PAPYREL_CHECK(store::ensure_library("default"));
  store::LibraryHandle handle = store::default_library();
  if (!handle.db_path) return Err("Library 'default' does not exist");
  // While an import runs only the store is written; the import refills the cache when it ends.
  return store::insert_chunks(handle.db_path, *handle.cache, std::move(records), !handle.is_import_active());
}

Status clear_vector_db_command() {
  store::LibraryHandle handle = store::default_library();
  std::optional<store::StoreImportLock> held;
  if (handle.db_path) {
    PAPYREL_TRY(auto lock, store::lock_store_against_import(*handle.db_path, "default", "clear"));
    held = std::move(lock);
  }
  PAPYREL_CHECK(store::clear_database(handle.db_path, *handle.cache));
  std::fputs("Vector database cleared\n", stdout);
  std::fflush(stdout);
  return {};
}

Result<bool> has_vector_db_data_command() {
  PAPYREL_TRY(std::uint64_t count, store::library_chunk_count(store::default_library()));
  return count > 0;
}

}  // namespace papyrel::import
