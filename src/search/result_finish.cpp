/*
 * Turns ranked hits into chunks ready to return, keeping their order: text is cleaned, formatted
 * segments are filled in, and missing context is cut from the document's full text. File paths are
 * added by a separate pass over finished chunks. Lookups in the store are remembered per document
 * for the length of one call, and a failed one leaves the field as it was instead of failing the
 * search.
 */
#include "search/result_finish.h"

#include <map>
#include <optional>
#include <string>

#include "pdf/text_cleanup.h"
#include "metadata/formatting.h"
#include "store/search/chunk_context.h"
#include "store/storage.h"

namespace papyrel::search {

void finish_result_chunk(VectorChunk& chunk) {
  // Cleaning comes first because the segments below are built from the cleaned content; segments
  // already present are kept.
  chunk.content = pdf::clean_extracted_pdf_text(chunk.content);
  if (chunk.context_before) chunk.context_before = pdf::clean_extracted_pdf_text(*chunk.context_before);
  if (chunk.context_after) chunk.context_after = pdf::clean_extracted_pdf_text(*chunk.context_after);
  if (!chunk.formatted_segments) chunk.formatted_segments = metadata::format_text_segments(chunk.content);
}

std::vector<VectorChunk> finalize_result_chunks(std::vector<ScoredHit> hits) {
  std::vector<VectorChunk> out;
  out.reserve(hits.size());
  for (auto& hit : hits) {
    finish_result_chunk(hit.chunk);
    out.push_back(std::move(hit.chunk));
  }
  return out;
}

std::vector<VectorChunk> finish_hybrid_hits(std::vector<ScoredHit> hits, const store::LibraryHandle& library) {
  // The full text of a document is read once per call, however many of its chunks need context,
  // and the store is opened once for all of them.
  std::map<std::string, std::optional<std::string>> full_texts;
  // The outer optional tells whether opening was tried, the inner Result whether it worked, so a
  // failed open is not repeated for the next document.
  std::optional<Result<store::Connection>> db;
  std::vector<VectorChunk> out;
  out.reserve(hits.size());
  for (auto& hit : hits) {
    VectorChunk& chunk = hit.chunk;
    chunk.content = pdf::clean_extracted_pdf_text(chunk.content);
    if (!chunk.formatted_segments) chunk.formatted_segments = metadata::format_text_segments(chunk.content);
    if (chunk.context_before) chunk.context_before = pdf::clean_extracted_pdf_text(*chunk.context_before);
    if (chunk.context_after) chunk.context_after = pdf::clean_extracted_pdf_text(*chunk.context_after);
    // One missing side is enough to need the full text; a chunk with both sides never touches the
    // store.
    if (!chunk.context_before || !chunk.context_after) {
      auto it = full_texts.find(chunk.document_id);
      if (it == full_texts.end()) {
        std::optional<std::string> text;
        if (library.db_path) {
          if (!db) db = store::open_db_for_reading(*library.db_path);
          if (*db) {
            auto read = store::get_document_full_text(**db, chunk.document_id);
            if (read) text = std::move(*read);
          }
        }
        // An absent text is stored too, so a document that could not be read is not tried again
        // for its other chunks.
        it = full_texts.emplace(chunk.document_id, std::move(text)).first;
      }
      if (it->second) {
        auto triple = store::search::context_triple_of_text(
            *it->second, store::search::full_text_offset(chunk.start_index, chunk.page_number),
            store::search::full_text_offset(chunk.end_index, chunk.page_number), 5, 5);
        // Both sides are computed together, but a side the chunk already had is kept.
        if (!chunk.context_before) chunk.context_before = pdf::clean_extracted_pdf_text(triple.before);
        if (!chunk.context_after) chunk.context_after = pdf::clean_extracted_pdf_text(triple.after);
      }
    }
    out.push_back(std::move(chunk));
  }
  return out;
}

void attach_file_paths(const store::StorePath& db_path, std::vector<VectorChunk>& chunks) {
  if (!db_path) return;
  // Chunks of documents A, A and B cause two metadata lookups, not three.
  std::map<std::string, std::optional<std::string>> paths;
  for (auto& chunk : chunks) {
    auto it = paths.find(chunk.document_id);
    if (it == paths.end()) {
      auto meta = store::get_document_metadata(db_path, chunk.document_id);
      std::optional<std::string> path;
      // Two checks are needed: the lookup must succeed and it must have found the document.
      if (meta && *meta) path = (*meta)->file_path;
      it = paths.emplace(chunk.document_id, std::move(path)).first;
    }
    if (it->second) chunk.file_path = *it->second;
  }
}

}  // namespace papyrel::search
