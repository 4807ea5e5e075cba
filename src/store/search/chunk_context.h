// Looking past a search hit: the text around a chunk (from the document's full text) and every
// chunk of one document as the evidence the user interface shows for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"
#include "store/library_manager.h"
#include "store/search/context_text.h"

namespace papyrel::store::search {

// Chunk offsets count the document's pages laid end to end, while the stored full text joins the
// pages with "\n\n" (stores of every age keep both that way). The full-text offset of a chunk
// offset on page `page_number` (pages numbered from 1) adds the separators of the pages before it.
std::uint64_t full_text_offset(std::uint64_t chunk_offset, std::uint32_t page_number);

// The span start..end (chunk offsets, as the chunks carry them) of the document's full text with
// `before` / `after` visible characters of context. The span's page is the page of the document's
// chunk with exactly these offsets, else of the last chunk starting at or before `start`. The text
// is read from the library's store; "Document {} not found" when it has none.
Result<ContextTriple> get_chunk_context_text(const LibraryHandle& library, std::string_view document_id,
                                             std::uint64_t start, std::uint64_t end, std::uint64_t before,
                                             std::uint64_t after);

// Sent as the JSON array of the three texts.
void to_json(nlohmann::ordered_json& j, const ContextTriple& triple);

struct EvidenceChunk {
  std::string id;
  std::string document_id;
  std::string content;
  std::uint32_t page_number = 0;
  std::uint32_t chunk_index = 0;
};

// {"id", "documentId", "content", "pageNumber", "chunkIndex"}
void to_json(nlohmann::ordered_json& j, const EvidenceChunk& chunk);

inline constexpr std::size_t kMaxEvidenceChunks = 1200;

// The chunks of the document, by page and chunk index (at most 1200), from the first of the named
// libraries that holds any. Empty for a blank id or no names; a named library that exists nowhere
// (store::existing_library) is "Library '{}' does not exist".
Result<std::vector<EvidenceChunk>> get_document_evidence_chunks(std::string_view document_id,
                                                                const std::vector<std::string>& library_names);

}  // namespace papyrel::store::search
