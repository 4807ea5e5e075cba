/*
 * Fetches the surroundings of a search hit and the full chunk list of a document from the library
 * stores. For context, the document's full text is loaded, the page of the span is looked up among
 * its chunks, and both chunk offsets are shifted into full-text offsets before
 * context_triple_of_text cuts the three pieces. For evidence, the named libraries are resolved
 * first and then queried in the order given, and the first one with rows supplies the whole
 * answer. Nothing is kept between calls.
 */
#include "store/search/chunk_context.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <sqlite3.h>

#include "utils/text.h"
#include "store/storage.h"

namespace papyrel::store::search {

std::uint64_t full_text_offset(std::uint64_t chunk_offset, std::uint32_t page_number) {
  // Page 0 counts as page 1, because the unsigned subtraction would otherwise wrap. Chunk offset
  // 100 on page 3 has two pages before it and becomes 104; on page 1 it stays 100.
  const std::uint64_t pages_before = page_number > 0 ? page_number - 1 : 0;
  // An offset past every text stays past it: wrapping around would point at the text's start.
  std::uint64_t offset = 0;
  if (__builtin_add_overflow(chunk_offset, 2 * pages_before, &offset)) return UINT64_MAX;
  return offset;
}

namespace {

// The page of the span among the document's chunks (see get_chunk_context_text); 1 when the
// document has no chunk at or before it.
Result<std::uint32_t> page_of_span(const std::filesystem::path& db_path, std::string_view document_id,
                                   std::uint64_t start, std::uint64_t end) {
  auto db = open_db_for_reading(db_path);
  if (!db) return Errf("get_document_full_text: {}", db.error());
  // The comparison in ORDER BY yields 1 or 0, so a chunk with exactly these offsets comes first,
  // then the nearest start, then the higher page. With chunks starting at 0, 50 and 90, a span
  // 60..80 takes the page of the chunk at 50.
  auto stmt = db->prepare(
      "SELECT page_number FROM vector_chunks WHERE document_id = ?1 AND start_index <= ?2 "
      "ORDER BY (start_index = ?2 AND end_index = ?3) DESC, start_index DESC, page_number DESC LIMIT 1");
  if (!stmt) return Errf("get_document_full_text: {}", stmt.error());
  // SQLite integers are signed 64-bit. A larger offset cast directly would turn negative and fall
  // before the chunks instead of past them.
  const auto clamp = [](std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(INT64_MAX)));
  };
  // The first failing bind leaves its error in st; later binds and the step are then skipped and
  // one check below reports it.
  Status st = stmt->bind_text(1, document_id);
  if (st) st = stmt->bind_int64(2, clamp(start));
  if (st) st = stmt->bind_int64(3, clamp(end));
  Result<bool> row = st ? stmt->step() : Result<bool>(Err(st.error()));
  if (!row) return Errf("get_document_full_text: {}", row.error());
  // Page 1 adds no separators, so the offsets pass through unshifted when no page is known.
  if (!*row || stmt->column_type(0) != SQLITE_INTEGER) return 1u;
  const std::int64_t page = stmt->column_int64(0);
  return page > 0 && page <= 0xFFFFFFFFLL ? static_cast<std::uint32_t>(page) : 1u;
}

}  // namespace

Result<ContextTriple> get_chunk_context_text(const LibraryHandle& library, std::string_view document_id,
                                             std::uint64_t start, std::uint64_t end, std::uint64_t before,
                                             std::uint64_t after) {
  // The library database keeps no in-memory full texts; the store is the one source.
  std::optional<std::string> text;
  if (library.db_path) {
    PAPYREL_TRY(text, get_document_full_text(library.db_path, document_id));
  }
  if (!text) return Errf("Document {} not found", document_id);
  // A text can only have been found when db_path is set, so the dereference holds here. Both ends
  // use the page of the start, so the span keeps its length: 100..140 on page 3 becomes 104..144.
  PAPYREL_TRY(const std::uint32_t page, page_of_span(*library.db_path, document_id, start, end));
  return context_triple_of_text(*text, full_text_offset(start, page), full_text_offset(end, page), before, after);
}

void to_json(nlohmann::ordered_json& j, const ContextTriple& triple) {
  j = nlohmann::ordered_json::array({triple.before, triple.span, triple.after});
}

void to_json(nlohmann::ordered_json& j, const EvidenceChunk& chunk) {
  j = nlohmann::ordered_json::object();
  j["id"] = chunk.id;
  j["documentId"] = chunk.document_id;
  j["content"] = chunk.content;
  j["pageNumber"] = chunk.page_number;
  j["chunkIndex"] = chunk.chunk_index;
}

namespace {

// SQLite converts a value to text on request, so the stored type is checked before reading; a
// number or NULL becomes an error that names the column.
Result<std::string> read_text_column(const Statement& row, int column) {
  if (row.column_type(column) != SQLITE_TEXT)
    return Errf("Invalid column type {} at index: {}, name: {}", sqlite_type_name(row.column_type(column)), column,
                row.column_name(column));
  return std::string(row.column_text(column));
}

Result<std::uint32_t> read_u32_column(const Statement& row, int column) {
  if (row.column_type(column) != SQLITE_INTEGER)
    return Errf("Invalid column type {} at index: {}, name: {}", sqlite_type_name(row.column_type(column)), column,
                row.column_name(column));
  const std::int64_t v = row.column_int64(column);
  // The check comes before the cast, which would silently drop the high bits of an oversized
  // value.
  if (v < 0 || v > 0xFFFFFFFFLL) return Errf("Integer {} out of range at index {}", v, column);
  return static_cast<std::uint32_t>(v);
}

// The column numbers follow the SELECT in get_document_evidence_chunks, so the two must change
// together.
Result<EvidenceChunk> read_evidence_row(const Statement& row) {
  EvidenceChunk c;
  PAPYREL_TRY(c.id, read_text_column(row, 0));
  PAPYREL_TRY(c.document_id, read_text_column(row, 1));
  PAPYREL_TRY(c.content, read_text_column(row, 2));
  PAPYREL_TRY(c.page_number, read_u32_column(row, 3));
  PAPYREL_TRY(c.chunk_index, read_u32_column(row, 4));
  return c;
}

}  // namespace

Result<std::vector<EvidenceChunk>> get_document_evidence_chunks(std::string_view document_id,
                                                                const std::vector<std::string>& library_names) {
  std::vector<EvidenceChunk> out;
  if (utils::is_blank(document_id) || library_names.empty()) return out;

  // Libraries made by another process since start-up are read too; one that exists nowhere is an
  // error, never an empty answer.
  std::vector<LibraryHandle> handles;
  // All names are resolved before a store is opened, so an unknown library fails the call even
  // when an earlier one holds the document.
  for (const auto& name : library_names) {
    PAPYREL_CHECK(check_library_name(name));
    auto handle = existing_library(name);
    if (!handle) return Err(ErrorCode::not_found, fmt::format("Library '{}' does not exist", name));
    handles.push_back(std::move(*handle));
  }

  for (const auto& handle : handles) {
    if (!handle.db_path) continue;
    auto db = open_db_for_reading(*handle.db_path);
    if (!db) return Errf("Open evidence database: {}", db.error());
    auto stmt = db->prepare(
        "SELECT id, document_id, content, page_number, chunk_index FROM vector_chunks WHERE document_id = ?1 "
        "ORDER BY page_number, chunk_index LIMIT ?2");
    if (!stmt) return Errf("Prepare document evidence: {}", stmt.error());
    Status st = stmt->bind_text(1, document_id);
    if (st) st = stmt->bind_int64(2, static_cast<std::int64_t>(kMaxEvidenceChunks));
    if (!st) return Errf("Query document evidence: {}", st.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) {
        // The first step starts the query; a later one reads a further row.
        if (out.empty()) return Errf("Query document evidence: {}", row.error());
        return Errf("Read document evidence: {}", row.error());
      }
      if (!*row) break;
      // One malformed row fails the whole request; the chunks already read are not returned as a
      // partial list.
      auto chunk = read_evidence_row(*stmt);
      if (!chunk) return Errf("Read document evidence: {}", chunk.error());
      out.push_back(std::move(*chunk));
    }
    // Chunks of different libraries are never mixed. This return also keeps out empty whenever the
    // next library's query starts, which the choice of error text above relies on.
    if (!out.empty()) return out;
  }
  return out;
}

}  // namespace papyrel::store::search
