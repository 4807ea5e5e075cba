// Small helpers shared by the library database's own source files; not part of its surface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace papyrel::utils {
class Connection;
class Statement;
}  // namespace papyrel::utils

namespace papyrel::store {
using utils::Connection;
using utils::Statement;
struct VectorChunk;
}  // namespace papyrel::store

namespace papyrel::store::internal {

// The create-if-missing statement of the settings table, run by every settings accessor.
inline constexpr std::string_view kCreateLibraryKv =
    "CREATE TABLE IF NOT EXISTS library_kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

// An unsigned 64-bit decimal: an optional single leading "+", then one or more ASCII digits; no
// white space. Nothing when the text is anything else or the value does not fit.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// A path as plain text, any part that is not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Names written as a list in diagnostics: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& names);

// Binds one chunk row (id, document id, content, page, index, embedding blob, offsets, contexts:
// ?1..?10 of the vector_chunks insert statements), runs the statement and resets it.
Status insert_chunk_row(Statement& insert, const VectorChunk& chunk, const std::string& document_id);

// Inside the caller's transaction, before it records `new_root` as `library_root`: when the
// recorded root is non-blank and differs, rewrites the `document_metadata.file_path` values the way
// `rebase_library_files` rewrites the library's files, so each document keeps naming its file.
// Returns the earlier root when it differs (the library's files then need the same rebase).
Result<std::optional<std::string>> rebase_document_paths(Connection& db, std::string_view new_root);

}  // namespace papyrel::store::internal
