/*
 * Turns values into the forms the store needs: decimal text into a checked number, paths and names
 * into printable text, and a chunk into a table row. The functions share no state; the row insert
 * relies on its caller for the prepared statement and the transaction.
 */
#include "store/internal.h"

#include <limits>

#include "utils/text.h"
#include "utils/sqlite.h"
#include "store/vector_chunk.h"

namespace papyrel::store::internal {

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits and
    // gives the maximum, while a digit 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string path_text(const std::filesystem::path& path) { return utils::to_valid_utf8(path.native()); }

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += utils::debug_quote(names[i]);
  }
  out += "]";
  return out;
}

Status insert_chunk_row(Statement& insert, const VectorChunk& chunk, const std::string& document_id) {
  // Kept in a local so the bytes outlive the run that reads them.
  std::string blob = encode_embedding_blob(chunk.embedding);
  PAPYREL_CHECK(insert.bind_text(1, chunk.id));
  PAPYREL_CHECK(insert.bind_text(2, document_id));
  PAPYREL_CHECK(insert.bind_text(3, chunk.content));
  PAPYREL_CHECK(insert.bind_int64(4, chunk.page_number));
  PAPYREL_CHECK(insert.bind_int64(5, chunk.chunk_index));
  PAPYREL_CHECK(insert.bind_blob(6, blob.data(), blob.size()));
  PAPYREL_CHECK(insert.bind_uint64(7, chunk.start_index));
  PAPYREL_CHECK(insert.bind_uint64(8, chunk.end_index));
  PAPYREL_CHECK(insert.bind_optional_text(9, chunk.context_before));
  PAPYREL_CHECK(insert.bind_optional_text(10, chunk.context_after));
  PAPYREL_CHECK(insert.run());
  // Makes the statement ready for the next chunk.
  return insert.reset();
}

}  // namespace papyrel::store::internal
