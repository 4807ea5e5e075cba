/*
 * Compares a library folder's sorted PDF scan with the indexed paths and their stored file
 * statistics, and keeps the PDFs that match no indexed file or whose file has changed. That list
 * then passes through two filters built from the failed and duplicate import logs, whose entries
 * count only while the file on disk still fits what was recorded. A filter that cannot be built is
 * logged and skipped, while errors of the scan, the library information or the store end the
 * computation. The state kept between calls is the throttle table of the detail line, guarded by a
 * mutex, and the verbose switch, read once per process.
 */
#include "library/pending.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "library/common.h"
#include "library/folder_match.h"
#include "library/library_info.h"
#include "library/path_terms.h"
#include "library/pdf_identity.h"
#include "utils/app_log.h"
#include "utils/path_lock.h"
#include "utils/text.h"
#include "store/library_paths.h"

namespace papyrel::library {

void to_json(nlohmann::ordered_json& j, const PendingPdfStats& s) {
  j = nlohmann::ordered_json::object();
  j["pending_count"] = s.pending_count;
  j["folder_pdf_count"] = s.folder_pdf_count;
  j["has_folder"] = s.has_folder;
  j["folder_path"] = s.folder_path ? nlohmann::ordered_json(*s.folder_path) : nlohmann::ordered_json(nullptr);
  j["pending_sample_names"] = s.pending_sample_names;
}

// The values are matched by position, so their order must follow the fields of PendingPdfStats;
// the two counts share a type, and swapping them would still compile.
PendingPdfStats pending_stats_of(const LibraryPendingPdfs& p) {
  return {p.pending_count, p.folder_pdf_count, p.has_folder, p.folder_path, p.pending_sample_names};
}

bool failed_entry_is_current(const std::optional<std::string>& library_root, const FailedImportPdfEntry& entry) {
  const fs::path file = locate_recorded_path(store::resolve_library_file_path(library_root, entry.path));
  // With no facts to compare, the entry holds only if it was recorded without a size and the path
  // is still too long. An entry whose file was deleted is therefore no longer current.
  auto facts = examine_path(file);
  // A PDF whose path is too long to look up stays failed as long as it stays so.
  if (!facts) return !entry.file_size && path_too_long(file).has_value();
  return entry.file_size && *entry.file_size == facts->size && entry.file_mtime_ms == facts->mtime_ms;
}

// duplicate_filter applies the same tests to a whole log with shared look-ups, so a change to the
// rule belongs in both places.
bool duplicate_entry_is_current(const std::optional<std::string>& library_root, const fs::path& db_path,
                                const DuplicateImportPdfEntry& entry) {
  const std::string resolved =
      locate_recorded_path(store::resolve_library_file_path(library_root, entry.path)).native();
  auto stat = file_size_and_mtime_ms(resolved);
  if (!stat || stat->first != entry.file_size || stat->second != entry.file_mtime_ms) return false;
  // The store is asked last, after the cheaper file check. A failed look-up counts as not current,
  // so the PDF is not held back on an unproven duplicate.
  auto state = duplicate_state_for_fingerprint(db_path, resolved, entry.file_fingerprint);
  return state && *state;
}

std::vector<std::string> pending_newest_first(const std::vector<std::string>& paths) {
  // Both lists point into `paths`, which outlives them; strings are copied only into the result.
  std::vector<std::pair<std::uint64_t, const std::string*>> dated;
  std::vector<const std::string*> undated;
  for (const auto& path : paths) {
    auto facts = examine_path(fs::path(path));
    if (facts && facts->mtime_ms)
      dated.emplace_back(*facts->mtime_ms, &path);
    else
      undated.push_back(&path);
  }
  // Only the times are compared, so PDFs with equal times keep their incoming order. Times 100,
  // 300, 300 come out as the two 300s in their given order, then 100.
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (seen.insert(p).second) out.push_back(p);
  };
  for (const auto& [_, p] : dated) add(*p);
  for (const auto* p : undated) add(*p);
  return out;
}

// Counts of 3 and 10 logged at 0 s are refused again at 59.9 s, because the duration is cut to 59
// whole seconds, and accepted at 60 s. A change to 4 and 10 after 10 s is accepted at once and
// starts a new minute.
bool should_log_library_pending(std::string_view library_name, std::uint32_t pending_count,
                                std::uint32_t pdf_count) {
  struct Seen {
    std::chrono::steady_clock::time_point at;
    std::uint32_t pending;
    std::uint32_t pdfs;
  };
  static std::mutex mutex;
  static std::unordered_map<std::string, Seen> seen;
  // Held to the end of the function, so that two threads cannot both find the same line due.
  std::lock_guard guard(mutex);
  const auto now = std::chrono::steady_clock::now();
  auto it = seen.find(std::string(library_name));
  if (it != seen.end() && it->second.pending == pending_count && it->second.pdfs == pdf_count &&
      std::chrono::duration_cast<std::chrono::seconds>(now - it->second.at).count() < 60)
    return false;
  // Written only when the answer is true: refused calls do not push the next line further away.
  seen.insert_or_assign(std::string(library_name), Seen{now, pending_count, pdf_count});
  return true;
}

namespace {

bool verbose_switch_on() {
  // Evaluated at the first call and then fixed, so changing the variable in a running process has
  // no effect. Unset or invalid UTF-8 text means off; case and surrounding blanks do not matter.
  static const bool on = [] {
    const char* value = std::getenv("PAPYREL_VERBOSE_LIBRARY_PENDING");
    if (!value) return false;
    const std::string text(value);
    if (!utils::is_valid_utf8(text)) return false;
    const std::string trimmed = utils::ascii_lower(utils::trim(text));
    return trimmed == "1" || trimmed == "true" || trimmed == "yes";
  }();
  return on;
}

// The files the entries of a log name, located from their shown text: each as resolved, its
// canonical form when it exists, and, for one that does not, its normalised text (the same-file
// test falls back on that).
struct SuppressedPaths {
  std::unordered_set<std::string> paths;
  std::unordered_set<std::string> missing_keys;
  // Counts path texts rather than files: an existing file whose resolved and canonical texts
  // differ adds two.
  std::size_t size() const { return paths.size(); }
};

// Works for the entries of either log, as it needs only their `path`.
template <class Entries>
SuppressedPaths suppressed_paths(const std::optional<std::string>& root, const Entries& entries) {
  SuppressedPaths set;
  for (const auto& e : entries) {
    std::string resolved = locate_recorded_path(store::resolve_library_file_path(root, e.path)).native();
    if (auto canonical = canonical_form(fs::path(resolved)))
      set.paths.insert(canonical->native());
    else
      set.missing_keys.insert(normalized_path_text(resolved));
    // Moved last, because both branches above still read the text. Each entry adds one here, so
    // `paths` is empty only when there were no entries.
    set.paths.insert(std::move(resolved));
  }
  return set;
}

Result<SuppressedPaths> failed_filter(std::string_view library_name) {
  PAPYREL_TRY(auto entries, current_failed_import_entries(library_name));
  PAPYREL_TRY(auto root, resolve_library_root_for_library(library_name));
  return suppressed_paths(root, entries);
}

// The duplicate log's entries that are still current, read without writing the log: an entry no
// longer current is dropped by the next import that writes the log. The indexed copies of each
// fingerprint are looked up once, however many of the log's PDFs share it.
Result<SuppressedPaths> duplicate_filter(std::string_view library_name, const fs::path& db_path) {
  PAPYREL_TRY(auto file, duplicate_import_log_path(library_name));
  // Without a log there is nothing to suppress, which is a success and not an error.
  if (!examine_path(file)) return SuppressedPaths{};
  PAPYREL_TRY(auto root, resolve_library_root_for_library(library_name));
  DuplicateImportPdfLog log;
  {
    // The lock covers only the read; the file checks and store look-ups below run without it.
    auto guard = utils::lock_path(file);
    PAPYREL_TRY(log, read_duplicate_import_log(file));
  }
  std::unordered_map<std::string, std::vector<IndexedCopy>> copies;
  std::vector<DuplicateImportPdfEntry> current;
  for (auto& e : log.entries) {
    const std::string resolved = locate_recorded_path(store::resolve_library_file_path(root, e.path)).native();
    auto stat = file_size_and_mtime_ms(resolved);
    // Entries whose file is gone or altered drop out before any store look-up is spent on them.
    if (!stat || stat->first != e.file_size || stat->second != e.file_mtime_ms) continue;
    auto found = copies.find(e.file_fingerprint);
    if (found == copies.end()) {
      // A store error ends the whole filter, and the caller then suppresses no duplicates.
      PAPYREL_TRY(auto listed, indexed_copies(db_path, e.file_fingerprint));
      found = copies.emplace(e.file_fingerprint, std::move(listed)).first;
    }
    // The cached list depends on the fingerprint alone, so it is tested anew against each
    // candidate, which must not count as its own other copy.
    if (another_unchanged_copy(found->second, resolved)) current.push_back(std::move(e));
  }
  return suppressed_paths(root, current);
}

// Drops the pending paths that name a suppressed file: the same text or canonical form, or, for a
// suppressed file that no longer exists, the same normalised text (paths_refer_to_same_file).
void remove_suppressed(std::vector<std::string>& pending, const SuppressedPaths& suppressed) {
  // Empty `paths` implies empty `missing_keys`, since every entry adds to `paths`.
  if (suppressed.paths.empty()) return;
  std::erase_if(pending, [&](const std::string& p) {
    if (suppressed.paths.count(p)) return true;
    // A pending file that resolves can match an existing suppressed file by canonical form, so
    // normalised texts matter only for suppressed files that did not resolve. One that does not
    // resolve is compared by normalised text with all of them.
    if (auto canonical = canonical_form(fs::path(p))) {
      if (suppressed.paths.count(canonical->native())) return true;
      return !suppressed.missing_keys.empty() && suppressed.missing_keys.count(normalized_path_text(p)) > 0;
    }
    return suppressed.missing_keys.count(normalized_path_text(p)) > 0 ||
           std::any_of(suppressed.paths.begin(), suppressed.paths.end(),
                       [&](const std::string& s) { return normalized_path_text(s) == normalized_path_text(p); });
  });
}

}  // namespace

std::string debug_quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += utils::debug_quote(items[i]);
  }
  return out + "]";
}

void library_pending_verbose_log(std::string_view line) {
  if (verbose_switch_on()) utils::append_app_log(line);
}

Result<LibraryPendingPdfs> compute_library_pending(std::string_view library_name) {
  const auto started = std::chrono::steady_clock::now();
  PAPYREL_TRY(auto info, compute_library_info(library_name));
  LibraryPendingPdfs result;
  // Without a configured folder the default result is returned. When a folder is configured but is
  // not a directory, `folder_path` is filled while `has_folder` stays false.
  if (!info.folder_path) return result;
  const std::string folder = *info.folder_path;
  result.folder_path = folder;
  {
    auto facts = examine_path(fs::path(folder));
    if (!facts || !facts->is_directory) return result;
  }

  PAPYREL_TRY(auto scanned, scan_pdf_files(fs::path(folder)));
  // Gives `pending_paths` its ascending byte order; the loop and both filters below keep it.
  std::sort(scanned.begin(), scanned.end());
  PAPYREL_TRY(auto indexed, list_indexed_file_paths(library_name));
  const PathKeySet keys = indexed_path_key_set(indexed);
  PAPYREL_TRY(const auto store, resolve_vector_sqlite_path_for_library(library_name));
  DocumentFileStats stats;
  // A library without a store keeps empty statistics here and skips the duplicate filter further
  // down.
  if (store) {
    PAPYREL_TRY(stats, load_document_file_stats(*store));
  }
  const auto canonical_folder = canonical_form(fs::path(folder));

  InodeIdentitySet identities;
  std::vector<std::string> pending;
  for (const auto& pdf : scanned) {
    bool is_indexed = path_in_key_set(pdf, keys);
    if (!is_indexed) {
      // Gathered only once a PDF misses the path-text test, so a folder whose PDFs all match by
      // text never pays for it and the detail line shows zero inode keys.
      if (identities.empty()) identities = indexed_file_identities(indexed);
      is_indexed = matches_indexed_pdf(pdf, fs::path(folder), canonical_folder, indexed, keys, identities);
    }
    // Only indexed PDFs are checked for change; an unindexed one is pending regardless.
    if (!is_indexed || indexed_pdf_changed(pdf, stats)) pending.push_back(pdf);
  }
  const std::size_t pending_unindexed = pending.size();

  std::size_t failed_suppressed = 0;
  // On an error the PDFs stay pending: a log that cannot be read must not hide files or fail the
  // call.
  if (auto failed = failed_filter(library_name)) {
    failed_suppressed = failed->size();
    remove_suppressed(pending, *failed);
  } else {
    library_pending_verbose_log(fmt::format("[library_pending] failed_import_paths_suppressed: {}", failed.error()));
  }
  std::size_t duplicate_suppressed = 0;
  if (store) {
    if (auto duplicates = duplicate_filter(library_name, *store)) {
      duplicate_suppressed = duplicates->size();
      remove_suppressed(pending, *duplicates);
    } else {
      library_pending_verbose_log(
          fmt::format("[library_pending] duplicate_import_paths_suppressed: {}", duplicates.error()));
    }
  }

  std::string pending_files;
  if (!pending.empty()) {
    // The first five in byte order, unlike the sample names below, which are the newest.
    std::vector<std::string> first(pending.begin(), pending.begin() + std::min<std::size_t>(5, pending.size()));
    pending_files = " pending_files=" + debug_quoted_list(first);
  }
  auto newest = pending_newest_first(pending);
  // The limit counts paths looked at, so one without a last component uses up a place and fewer
  // than five names may result.
  for (std::size_t i = 0; i < newest.size() && i < 5; ++i) {
    std::string name = last_path_component(newest[i]);
    if (!name.empty()) result.pending_sample_names.push_back(std::move(name));
  }

  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  const auto pending_count = static_cast<std::uint32_t>(pending.size());
  const auto pdf_count = static_cast<std::uint32_t>(scanned.size());
  if (should_log_library_pending(library_name, pending_count, pdf_count)) {
    library_pending_verbose_log(fmt::format(
        "[library_pending] library={} folder={} doc_count={} disk_pdfs={} indexed_meta_rows={} indexed_inode_keys={} "
        "pending_unindexed={} pending_after_filters={} failed_import_suppressed={} duplicate_import_suppressed={} "
        "compute_ms={}{}",
        library_name, folder, info.doc_count, scanned.size(), indexed.size(), identities.size(), pending_unindexed,
        pending.size(), failed_suppressed, duplicate_suppressed, elapsed_ms, pending_files));
  }
  // Reported from 15000 ms upwards, whatever the verbose switch and the throttle say.
  if (elapsed_ms > 14999) {
    utils::append_app_log(fmt::format(
        "[library_pending_slow] library={} compute_ms={} disk_pdfs={} indexed_meta_rows={} pending_count={}",
        library_name, elapsed_ms, scanned.size(), indexed.size(), pending.size()));
  }

  // Has to follow the log lines above, which still read `pending`.
  result.pending_paths = std::move(pending);
  result.pending_count = pending_count;
  result.folder_pdf_count = pdf_count;
  result.has_folder = true;
  return result;
}

Result<std::vector<FailedImportPdfEntry>> current_failed_import_entries(std::string_view library_name) {
  PAPYREL_TRY(auto dir, store::library_data_dir(library_name));
  const fs::path file = dir / kFailedImportLogFile;
  PAPYREL_TRY(const auto root, resolve_library_root_for_library(library_name));
  FailedImportPdfLog log;
  {
    auto guard = utils::lock_path(file);
    PAPYREL_TRY(log, read_failed_import_log(file));
  }
  // Drops entries from the copy in memory only, after the lock is released.
  std::erase_if(log.entries, [&](const FailedImportPdfEntry& e) { return !failed_entry_is_current(root, e); });
  // A member of a local is not moved implicitly on return; without the move the vector would be
  // copied.
  return std::move(log.entries);
}

}  // namespace papyrel::library
