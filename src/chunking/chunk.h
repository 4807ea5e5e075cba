// The records that carry page text into chunking and chunks out of it, and their JSON forms.
//
// Sizes and offsets are UTF-8 byte counts. `start_index`/`end_index` of a chunk are offsets into
// the document text: the document's page texts concatenated in page order with no separator.
//
// Writing: keys in declaration order. `Chunk` and `PDFPage` leave absent optional members out;
// `TextSegment` writes them as null (`font_size` as the shortest f32 decimal, null when not finite).
// Reading (`decode_value`): an object (exact keys, unknown keys skipped, missing/null optional
// members absent) or an array of exactly the record's fields in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::chunking {

struct TextSegment {
  std::string text;
  std::optional<float> font_size;
  std::optional<std::string> font_name;  // "math" marks an equation line
  std::optional<bool> is_bold;
  std::optional<bool> is_italic;

  bool operator==(const TextSegment&) const = default;
};

struct Chunk {
  std::string id;       // "chunk-{document}-{page}-{index}"
  std::string content;  // trimmed
  std::uint32_t page_number = 0;
  std::uint32_t chunk_index = 0;
  std::uint64_t start_index = 0;
  std::uint64_t end_index = 0;  // exclusive
  std::optional<std::string> context_before;
  std::optional<std::string> context_after;
  std::optional<std::vector<TextSegment>> formatted_segments;

  bool operator==(const Chunk&) const = default;
};

struct PDFPage {
  std::uint32_t page_number = 0;
  std::string text;
  std::optional<std::vector<TextSegment>> formatted_segments;

  bool operator==(const PDFPage&) const = default;
};

// Every member optional; the chunker applies the defaults (1000 / 200 / true).
struct ChunkingOptions {
  std::optional<std::uint64_t> max_chunk_size;
  std::optional<std::uint64_t> chunk_overlap;
  std::optional<bool> preserve_paragraphs;  // read and carried; no effect on chunking
  std::optional<bool> preserve_sections;

  bool operator==(const ChunkingOptions&) const = default;
};

void to_json(nlohmann::ordered_json& j, const TextSegment& segment);
void to_json(nlohmann::ordered_json& j, const Chunk& chunk);
void to_json(nlohmann::ordered_json& j, const PDFPage& page);

Status decode_value(const nlohmann::json& j, TextSegment& out);
Status decode_value(const nlohmann::json& j, Chunk& out);
Status decode_value(const nlohmann::json& j, PDFPage& out);
Status decode_value(const nlohmann::json& j, ChunkingOptions& out);

inline const char* json_type_name(const TextSegment*) { return "struct TextSegment"; }
inline const char* json_type_name(const Chunk*) { return "struct Chunk"; }
inline const char* json_type_name(const PDFPage*) { return "struct PDFPage"; }
inline const char* json_type_name(const ChunkingOptions*) { return "struct ChunkingOptions"; }

}  // namespace papyrel::chunking
