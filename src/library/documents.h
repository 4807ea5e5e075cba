// The documents of a library as the user interface lists them: all of them, one page (optionally
// narrowed by a search), or how many a search finds. Rows come from the library's store and are
// completed with the paper metadata of the library's `info.json`. Nothing here writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/library_document.h"
#include "utils/result.h"
#include "utils/sqlite.h"

namespace papyrel::library {

using library::LibraryDocument;

// Every document, in store order.
Result<std::vector<LibraryDocument>> query_library_documents(std::string_view library_name);

// One page ordered by document id; `limit` is clamped to 1..200. The search applies to libraries
// with metadata rows only.
Result<std::vector<LibraryDocument>> query_library_documents_page(std::string_view library_name, std::uint32_t offset,
                                                                  std::uint32_t limit,
                                                                  const std::optional<std::string>& search);

// The number of documents the same search yields when paged through.
Result<std::uint64_t> count_documents_matching(std::string_view library_name, const std::optional<std::string>& search);
// The same count on a store already open: its metadata rows with a file path when it has any,
// else its chunks' distinct documents; 0 for a store with neither table.
Result<std::uint64_t> count_store_documents(utils::Connection& db, const std::optional<std::string>& search);

// The WHERE fragment and its LIKE patterns (two per term, at most eight terms, each term
// lower-cased and with "%", "_" and "\" escaped).
std::pair<std::string, std::vector<std::string>> build_document_search_filter(const std::optional<std::string>& search);

// Title and file path of a document that has chunks but no stored path.
std::pair<std::string, std::string> display_name_from_document_id(std::string_view document_id);

// Copies the paper metadata of matching `info.json` entries (keyed by the listed path or by its
// library-relative form) into the records; an unreadable file leaves them as they are.
void merge_info_json_metadata(std::string_view library_name, const std::optional<std::string>& library_root,
                              std::vector<LibraryDocument>& records);

// The library's `info.json`, else the older `abstracts_<name>.json` in the app data folder.
std::optional<std::filesystem::path> read_library_abstracts_file(std::string_view library_name);

// Commands: the bodies above on the blocking pool.
Result<std::vector<LibraryDocument>> get_library_documents(std::string library_name);
Result<std::vector<LibraryDocument>> get_library_documents_page(std::string library_name, std::uint32_t offset,
                                                                std::uint32_t limit, std::optional<std::string> search);
Result<std::uint64_t> count_library_documents(std::string library_name, std::optional<std::string> search);

}  // namespace papyrel::library
