// Which PDFs under a library's folder still wait for import: those no stored document stands for,
// and stored ones whose file changed since. PDFs an earlier import recorded as failed or as a
// duplicate stay out while their file is unchanged. Nothing is written: neither the store nor the
// logs. Blocking and possibly slow: callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/import_logs.h"
#include "utils/result.h"

namespace papyrel::library {

struct LibraryPendingPdfs {
  std::vector<std::string> pending_paths;         // ascending byte order
  std::vector<std::string> pending_sample_names;  // at most five, newest first
  std::optional<std::string> folder_path;
  std::uint32_t pending_count = 0;
  std::uint32_t folder_pdf_count = 0;
  bool has_folder = false;
};

// The pending statistics: everything but the path list.
struct PendingPdfStats {
  std::uint32_t pending_count = 0;
  std::uint32_t folder_pdf_count = 0;
  bool has_folder = false;
  std::optional<std::string> folder_path;
  std::vector<std::string> pending_sample_names;
};

void to_json(nlohmann::ordered_json& j, const PendingPdfStats& stats);
PendingPdfStats pending_stats_of(const LibraryPendingPdfs& pending);

// Errors of the library information, the folder scan and the indexed-path listing.
Result<LibraryPendingPdfs> compute_library_pending(std::string_view library_name);

// A failed entry stays while its file has the recorded size and modification time.
bool failed_entry_is_current(const std::optional<std::string>& library_root, const FailedImportPdfEntry& entry);

// The entries of the library's failed-import log that are still current. Only reads: an entry no
// longer current stays in the file until the next import that writes the log drops it.
Result<std::vector<FailedImportPdfEntry>> current_failed_import_entries(std::string_view library_name);

// A duplicate entry stays while its file is unchanged and another indexed document with its
// fingerprint still has its own unchanged file.
bool duplicate_entry_is_current(const std::optional<std::string>& library_root, const fs::path& db_path,
                                const DuplicateImportPdfEntry& entry);

// The paths ordered newest modification first (stable), then the undated ones; no text twice.
std::vector<std::string> pending_newest_first(const std::vector<std::string>& paths);

// The per-library throttle of the detail line: true at most once a minute for unchanged counts.
bool should_log_library_pending(std::string_view library_name, std::uint32_t pending_count,
                                std::uint32_t pdf_count);

// Appends the line to the app log when PAPYREL_VERBOSE_LIBRARY_PENDING is on.
void library_pending_verbose_log(std::string_view line);

// The list as diagnostics quote it: ["a", "b\n"].
std::string debug_quoted_list(const std::vector<std::string>& items);

}  // namespace papyrel::library
