// PDF identity (content fingerprint, size, modification time), the folder scan that lists a
// library folder's PDFs, the loose same-file test of two path texts, and the store look-ups that
// find a file's own indexed row or another indexed file with the same content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/result.h"
#include "store/storage.h"

namespace papyrel::library {

namespace fs = std::filesystem;

// SHA-256 of the bytes (lower-case hex), size and modification time in ms: the values of the
// store's `file_fingerprint`, `file_size` and `file_mtime_ms` columns.
using PdfIdentity = store::FileIdentity;

// Hashes the file in 128 KiB blocks. Errors: "Read PDF metadata {}: {}", "PDF path is not a file:
// {}", "PDF mtime is before Unix epoch: {}", "Open PDF {}: {}", "Hash PDF {}: {}".
Result<PdfIdentity> compute_pdf_identity(const fs::path& path);

// The identity of a file that must be a complete PDF: "PDF is incomplete: {}", "File does not
// start with %PDF-", and for a file modified less than 2 s ago whose size or time moves during a
// 350 ms wait, "PDF file is still being copied". The first and the last are of code not_ready: the
// file may yet become a whole PDF. A file too short for a PDF's header that has not changed for
// 2 s is no longer being written and fails for good ("PDF file is empty (0 bytes)", "PDF is
// incomplete: {n} byte(s), too few for a PDF"), as does a path the system cannot look up ("PDF
// path of {n} bytes is longer than the system allows ({max} at most): {path}"). The wait sleeps
// on the calling thread.
Result<PdfIdentity> compute_pdf_identity_async(const fs::path& path);

// Tests put their own step in place of the 350 ms wait (a copy that moves on during it); an empty
// function restores the wait.
void set_copy_wait_for_tests(std::function<void()> wait);

// Every PDF (extension "pdf" in any ASCII case) under the folder, depth first: the files of one
// folder in enumeration order before those of its subfolders, the subfolder found last first.
// Links are neither followed nor listed. A PDF whose path is too long for the system to look up is
// listed (its import fails with the reason). Only an unreadable starting folder is an error
// ("Error reading library folder: {}"); deeper problems are logged and skipped.
Result<std::vector<std::string>> scan_pdf_files(const fs::path& folder);

// Byte-equal texts; else equal canonical paths when both resolve; else equal normalised texts.
bool paths_refer_to_same_file(std::string_view a, std::string_view b);

// The canonical forms of path texts, each resolved once: an import run keeps one, so that telling
// which stored row is a PDF's own resolves every stored path once per run instead of once per PDF.
// A file moved or linked anew during the run is seen as it was when first resolved.
class CanonicalPathCache {
 public:
  const std::optional<fs::path>& of(std::string_view path);

 private:
  std::unordered_map<std::string, std::optional<fs::path>> forms_;
};

// paths_refer_to_same_file with the canonical forms taken from `cache`.
bool paths_refer_to_same_file(std::string_view a, std::string_view b, CanonicalPathCache& cache);

struct IndexedFileMatch {
  enum class Kind { NotIndexed, Unchanged, Changed };
  Kind kind = Kind::NotIndexed;
  std::string document_id;  // empty for NotIndexed
};

// Finds the candidate's own `document_metadata` row and brings its identity columns up to date:
// a missing fingerprint is backfilled, a touched file (same fingerprint) gets its size and time
// refreshed; a different fingerprint with moved size or time answers Changed without a write.
// With a cache, the same-file test takes its canonical forms from it.
Result<IndexedFileMatch> refresh_file_identities(const fs::path& db_path, std::string_view candidate,
                                                 const PdfIdentity& identity, CanonicalPathCache* cache = nullptr);

// The resolved path of another indexed file whose content (hashed now) has this fingerprint and
// whose path is not longer than the candidate's (shorter first, then bytewise); none otherwise.
Result<std::optional<std::string>> find_duplicate_by_fingerprint(const fs::path& db_path, std::string_view candidate,
                                                                 std::string_view fingerprint);

// The indexed files whose content has this fingerprint: each one's resolved path and whether it
// is on disk with the size and time the store recorded for it (nothing is hashed).
struct IndexedCopy {
  std::string path;
  bool unchanged_on_disk = false;
};
Result<std::vector<IndexedCopy>> indexed_copies(const fs::path& db_path, std::string_view fingerprint);
// True when one of the copies is another file than the candidate, unchanged on disk.
bool another_unchanged_copy(const std::vector<IndexedCopy>& copies, std::string_view candidate);

// True when another indexed file with this fingerprint is on disk with the size and time the
// store recorded for it (nothing is hashed).
Result<bool> duplicate_state_for_fingerprint(const fs::path& db_path, std::string_view candidate,
                                             std::string_view fingerprint);

}  // namespace papyrel::library
