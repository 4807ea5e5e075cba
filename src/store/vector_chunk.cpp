/*
 * Turns rows of `vector_chunks` into chunk records, records into JSON, and embeddings into the
 * bytes of their column and back. The row reader goes through small typed column readers, and the
 * first one that refuses a value ends the row with its error; the scan reader uses the same path
 * but turns a failure into a skipped row. Columns are read by position, so the select lists in the
 * header and the indexes here must change together.
 */
#include "store/vector_chunk.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <sqlite3.h>

#include "utils/f32_json.h"
#include "utils/text.h"

namespace papyrel::store {

// Embeddings are copied as raw memory in both directions, so the host's own float layout is the
// stored format.
static_assert(std::endian::native == std::endian::little, "the embedding blob codec assumes a little-endian host");
static_assert(sizeof(float) == 4);

namespace {

// A page number of -1 reads "Integral value -1 out of range at index: 3, name: page_number".
Status column_error(const Statement& row, int column, std::string_view what) {
  return Errf("{} at index: {}, name: {}", what, column, row.column_name(column));
}

Status invalid_type(const Statement& row, int column) {
  return column_error(row, column, fmt::format("Invalid column type {}", sqlite_type_name(row.column_type(column))));
}

Result<std::string> read_text(const Statement& row, int column) {
  // The type is tested before the read because SQLite converts on request: an integer 7 asked for
  // as text would come back as "7" instead of failing.
  if (row.column_type(column) != SQLITE_TEXT) return Err(invalid_type(row, column).error());
  std::string_view text = row.column_text(column);
  if (!utils::is_valid_utf8(text)) return Err(column_error(row, column, "Invalid UTF-8").error());
  return std::string(text);
}

Result<std::optional<std::string>> read_optional_text(const Statement& row, int column) {
  if (row.column_type(column) == SQLITE_NULL) return std::optional<std::string>{};
  PAPYREL_TRY(auto text, read_text(row, column));
  return std::optional<std::string>(std::move(text));
}

Result<std::uint32_t> read_u32(const Statement& row, int column) {
  if (row.column_type(column) != SQLITE_INTEGER) return Err(invalid_type(row, column).error());
  std::int64_t value = row.column_int64(column);
  // Without this test the cast below would wrap: 4294967296 would become page 0.
  if (value < 0 || value > 4294967295LL) {
    return Err(column_error(row, column, fmt::format("Integral value {} out of range", value)).error());
  }
  return static_cast<std::uint32_t>(value);
}

// Has no error path, unlike the readers above, so a bad offset does not cost the whole row.
std::uint64_t read_offset(const Statement& row, int column) {
  if (row.column_type(column) != SQLITE_INTEGER) return 0;
  std::int64_t value = row.column_int64(column);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const VectorChunk& chunk) {
  j = nlohmann::ordered_json::object();
  j["id"] = chunk.id;
  j["document_id"] = chunk.document_id;
  j["content"] = chunk.content;
  j["page_number"] = chunk.page_number;
  j["chunk_index"] = chunk.chunk_index;
  auto embedding = nlohmann::ordered_json::array();
  embedding.get_ref<nlohmann::ordered_json::array_t&>().reserve(chunk.embedding.size());
  for (float value : chunk.embedding) embedding.push_back(utils::f32_json(value));
  j["embedding"] = std::move(embedding);
  j["start_index"] = chunk.start_index;
  j["end_index"] = chunk.end_index;
  if (chunk.context_before) j["context_before"] = *chunk.context_before;
  if (chunk.context_after) j["context_after"] = *chunk.context_after;
  if (chunk.formatted_segments) {
    auto segments = nlohmann::ordered_json::array();
    for (const auto& segment : *chunk.formatted_segments) {
      nlohmann::ordered_json s;
      to_json(s, segment);
      segments.push_back(std::move(s));
    }
    j["formatted_segments"] = std::move(segments);
  }
  if (chunk.file_path) j["file_path"] = *chunk.file_path;
}

std::string encode_embedding_blob(const std::vector<float>& values) {
  std::string blob(values.size() * 4, '\0');
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(blob.data(), values.data(), blob.size());
  return blob;
}

void decode_embedding_blob_into(std::string_view blob, std::vector<float>& out) {
  // A blob of 10 bytes gives 2 values. Resizing replaces the earlier length of `out`, so a caller
  // can reuse one buffer from row to row.
  out.resize(blob.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), blob.data(), out.size() * 4);
}

std::vector<float> decode_embedding_blob(std::string_view blob) {
  std::vector<float> values;
  decode_embedding_blob_into(blob, values);
  return values;
}

Result<VectorChunk> read_vector_chunk_row(const Statement& row, bool with_embedding) {
  VectorChunk chunk;
  PAPYREL_TRY(chunk.id, read_text(row, 0));
  PAPYREL_TRY(chunk.document_id, read_text(row, 1));
  PAPYREL_TRY(chunk.content, read_text(row, 2));
  PAPYREL_TRY(chunk.page_number, read_u32(row, 3));
  PAPYREL_TRY(chunk.chunk_index, read_u32(row, 4));
  // The embedding sits in the middle of the list, so the columns after it move by one:
  // `start_index` is column 6 with it and 5 without, the last context 9 or 8.
  int next = 5;
  if (with_embedding) {
    if (row.column_type(5) != SQLITE_BLOB) return Err(invalid_type(row, 5).error());
    decode_embedding_blob_into(row.column_blob(5), chunk.embedding);
    next = 6;
  }
  chunk.start_index = read_offset(row, next);
  chunk.end_index = read_offset(row, next + 1);
  PAPYREL_TRY(chunk.context_before, read_optional_text(row, next + 2));
  PAPYREL_TRY(chunk.context_after, read_optional_text(row, next + 3));
  return chunk;
}

std::optional<VectorChunk> read_scanned_chunk_row(const Statement& row) {
  // The read below leaves the embedding out and so cannot notice a wrong type there. This flag
  // stands in for the BLOB test of the full read, so that both skip a row whose embedding is NULL.
  if (row.column_int64(10) == 0) return std::nullopt;
  auto chunk = read_vector_chunk_row(row, false);
  if (!chunk) return std::nullopt;
  return std::move(*chunk);
}

}  // namespace papyrel::store
