// The page-text chunker: cuts the text of one page into bounded chunks with absolute byte offsets.
//
// It prefers the page's own structure: numbered section headings ("2.3 Results"), then whole
// paragraphs packed up to the size limit, then overlapping windows that end at a space or a
// punctuation mark where one is near. When the structure gives more chunks than the page's limit
// L = max(12, bytes / 150), it falls back to coarser cutting; a fragment too short to stand alone
// joins its neighbour. Pure and never fails; every
// non-white-space byte of the page ends up in some chunk (within the splitter's cap of 100000
// windows per call).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunking/chunk.h"

namespace papyrel::chunking {

inline constexpr std::uint64_t kDefaultMaxChunkSize = 1000;
inline constexpr std::uint64_t kDefaultChunkOverlap = 200;
inline constexpr std::uint64_t kMinChunkSize = 64;

// The effective settings of one call.
struct EffectiveChunking {
  std::uint64_t max_chunk_size = kDefaultMaxChunkSize;
  std::uint64_t chunk_overlap = kDefaultChunkOverlap;
  bool preserve_sections = true;
};
EffectiveChunking effective_chunking(const std::optional<ChunkingOptions>& options);

// The chunk-count limit of a page of `text_bytes` bytes.
std::size_t chunk_count_limit(std::size_t text_bytes);

// A chunk holds at least this many visible (non-white-space) characters unless it is all the page
// has: a running header, a page number or a lone heading says little on its own.
inline constexpr std::size_t kMinChunkVisibleChars = 40;

std::size_t count_visible_chars(std::string_view text);

// Joins every chunk of fewer than kMinChunkVisibleChars visible characters to the chunk after it
// (the last one to the chunk before it): the joined chunk spans both and the page text between
// them. Then numbers the chunks 0, 1, ... with ids to match. `text` is the page, `base_offset`
// where it begins in the document text.
std::vector<Chunk> join_short_chunks(std::vector<Chunk> chunks, std::string_view text, std::uint32_t page_number,
                                     std::string_view document_id, std::uint64_t base_offset);

// The entry point. `base_offset`: where this page begins in the document text. Every chunk's
// content is its span of the page text, trimmed.
std::vector<Chunk> chunk_page_text(std::string_view text, std::uint32_t page_number, std::string_view document_id,
                                   std::uint64_t base_offset, const std::optional<ChunkingOptions>& options);

// The section pass (or the whole page as one section) followed by paragraph packing.
std::vector<Chunk> chunk_by_sections(std::string_view text, std::uint32_t page_number, std::string_view document_id,
                                     std::uint64_t base_offset, std::uint64_t max_chunk_size,
                                     std::uint64_t chunk_overlap, bool preserve_sections);

// Paragraph packing of one section; `base_offset` is the document offset of the section's first byte.
std::vector<Chunk> chunk_paragraphs(std::string_view text, std::uint32_t page_number, std::string_view document_id,
                                    std::uint32_t first_index, std::uint64_t base_offset,
                                    std::uint64_t max_chunk_size, std::uint64_t chunk_overlap);

// The window splitter over one text.
std::vector<Chunk> split_large_paragraph(std::string_view text, std::uint32_t page_number,
                                         std::string_view document_id, std::uint32_t first_index,
                                         std::uint64_t base_offset, std::uint64_t max_chunk_size,
                                         std::uint64_t chunk_overlap);

Chunk make_chunk(std::string_view text, std::uint32_t page_number, std::string_view document_id,
                 std::uint32_t chunk_index, std::uint64_t start_index, std::uint64_t end_index);

// Whether a trimmed candidate line is accepted as a section heading.
bool is_section_heading(std::string_view line);

// Writes one window-splitter diagnostics message to standard error when `enabled` or when the
// message contains "ERROR".
void chunking_verbose_log(bool enabled, std::chrono::steady_clock::time_point started_at, std::string_view message);

// PAPYREL_VERBOSE_CHUNKING is exactly "1", "true" or "TRUE".
bool chunking_verbose_enabled();

}  // namespace papyrel::chunking
