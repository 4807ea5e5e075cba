// Matching the PDFs found under a library folder to the library's stored documents, from cheap to
// costly: the path text, the file's identity on its volume (device and inode), its canonical form,
// and last the same file name directly in the library folder. Texts compare as Linux paths
// (path_terms.h): a case pair or a name with a backslash never matches another file's document.
// The stored size and modification time of each document tell whether a matched PDF changed.
// All structures live for one pending computation only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "utils/result.h"

namespace papyrel::library {

namespace fs = std::filesystem;

// A file on its volume: Linux's device and inode numbers. An inode of 0 is no identity.
struct InodeIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const InodeIdentity&) const = default;
};

struct InodeIdentityHash {
  std::size_t operator()(const InodeIdentity& id) const noexcept {
    return std::hash<std::uint64_t>()(id.volume * 0x9E3779B97F4A7C15ULL ^ id.index);
  }
};

using PathKeySet = std::unordered_set<std::string>;
using InodeIdentitySet = std::unordered_set<InodeIdentity, InodeIdentityHash>;

// What the store recorded about one document's file.
struct DocumentFileStat {
  std::optional<std::uint64_t> file_size;      // absent when null or negative
  bool has_fingerprint = false;
  std::optional<std::uint64_t> file_mtime_ms;  // absent when null or negative
};

using DocumentFileStats = std::unordered_map<std::string, DocumentFileStat>;

PathKeySet indexed_path_key_set(const std::vector<std::string>& indexed_paths);
bool path_in_key_set(std::string_view path, const PathKeySet& keys);

std::optional<InodeIdentity> file_identity(const fs::path& path);
InodeIdentitySet indexed_file_identities(const std::vector<std::string>& indexed_paths);

// The fallback test for a PDF that failed `path_in_key_set`.
bool matches_indexed_pdf(std::string_view pdf, const fs::path& folder, const std::optional<fs::path>& canonical_folder,
                         const std::vector<std::string>& indexed_paths, const PathKeySet& keys,
                         const InodeIdentitySet& identities);

// Match key -> recorded stat of every `document_metadata` row (a later row wins a shared key).
// Errors: the schema step's, "Open vector DB: {}", "Read document file stats: {}",
// "Read document file stat row: {}".
Result<DocumentFileStats> load_document_file_stats(const fs::path& db_path);

// True when the PDF's size or time differs from what its stored row recorded (both recorded).
bool indexed_pdf_changed(std::string_view pdf, const DocumentFileStats& stats);

}  // namespace papyrel::library
