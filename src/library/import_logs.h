// The two import logs of a library, `failed_import_pdfs.json` and `duplicate_import_pdfs.json` in
// its data folder: PDFs of the library's folder that an import did not turn into documents, with
// the file's size and modification time at recording so that readers can tell whether the file
// on disk is still the one recorded.
//
// Every read-modify-write cycle of a log holds the log's update lock (utils::lock_path_for_update on
// the log's path: this process's threads and other processes on the app-data folder alike; the
// library database takes the same lock when it renames the failed log's paths), and both logs are
// replaced atomically, so concurrent imports, in this window or another, never lose each other's
// entries and a reader never meets a half-written file. A writer of both logs takes the failed
// log's lock before the duplicate log's, and never holds both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::library {

namespace fs = std::filesystem;

// Paths are kept as they are shown (JSON holds valid UTF-8 only: a file name that is not UTF-8
// has U+FFFD in its place; path_terms.h locates such a file again).
struct FailedImportPdfEntry {
  std::string path;  // stored form: library-relative with "/" separators, or as the caller wrote it
  std::string basename;
  std::string last_error;  // at most 800 characters
  std::uint64_t failed_at_ms = 0;
  std::optional<std::uint64_t> file_size;
  std::optional<std::uint64_t> file_mtime_ms;
};

struct FailedImportPdfLog {
  std::vector<FailedImportPdfEntry> entries;
};

struct DuplicateImportPdfEntry {
  std::string path;
  std::string represented_by;
  std::string file_fingerprint;
  std::uint64_t recorded_at_ms = 0;
  std::uint64_t file_size = 0;
  std::uint64_t file_mtime_ms = 0;
};

struct DuplicateImportPdfLog {
  std::vector<DuplicateImportPdfEntry> entries;
};

void to_json(nlohmann::ordered_json& j, const FailedImportPdfEntry& e);
void to_json(nlohmann::ordered_json& j, const FailedImportPdfLog& log);
void to_json(nlohmann::ordered_json& j, const DuplicateImportPdfEntry& e);
void to_json(nlohmann::ordered_json& j, const DuplicateImportPdfLog& log);
Status decode_value(const nlohmann::json& j, FailedImportPdfEntry& out);
Status decode_value(const nlohmann::json& j, FailedImportPdfLog& out);
Status decode_value(const nlohmann::json& j, DuplicateImportPdfEntry& out);
Status decode_value(const nlohmann::json& j, DuplicateImportPdfLog& out);

inline constexpr std::string_view kFailedImportLogFile = "failed_import_pdfs.json";
inline constexpr std::string_view kDuplicateImportLogFile = "duplicate_import_pdfs.json";
inline constexpr std::size_t kFailedImportErrorMaxChars = 800;

// A missing failed log reads as empty; "Read failed_import_pdfs: {}" when the file exists but
// cannot be read as UTF-8, "Parse failed_import_pdfs: {}" when it does not parse.
Result<FailedImportPdfLog> read_failed_import_log(const fs::path& file);
// Creates the folder ("Create library data dir: {}") and replaces the file atomically
// ("Write failed_import_pdfs: {}").
Status write_failed_import_log(const fs::path& file, const FailedImportPdfLog& log);

// A missing duplicate log reads as empty; "Read duplicate_import_pdfs: {}",
// "Parse duplicate_import_pdfs: {}".
Result<DuplicateImportPdfLog> read_duplicate_import_log(const fs::path& file);
Status write_duplicate_import_log(const fs::path& file, const DuplicateImportPdfLog& log);

// The serialised bytes of a log: two-space pretty JSON, absent values as null, no final newline.
std::string serialize_failed_import_log(const FailedImportPdfLog& log);
std::string serialize_duplicate_import_log(const DuplicateImportPdfLog& log);

Result<fs::path> duplicate_import_log_path(std::string_view library_name);

// (size, modification ms) of a file; none when it cannot be examined or its time is before 1970.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_size_and_mtime_ms(const fs::path& path);

// The stored form of a PDF path: relative to `root` when it lies under it, else the caller's text.
std::string stored_import_path(std::string_view pdf_path, const std::optional<std::string>& root);

enum class ImportLog { Failed, Duplicate };

// The import logs as one import run writes them: records and clears are queued and applied in
// their order, in one read-modify-write of each log per flush. A flush comes once as many
// operations wait as the logs held entries at the last flush (and at least kMinFlushOps), so that
// logging n PDFs costs time linear in n, not n times the log; flush() (or the destructor, which
// logs a failure to the app log) writes what is left. A run that dies before its flush loses only
// its waiting records: those PDFs are found and recorded again by the next import. Nothing is
// written for a library deleted meanwhile.
class ImportLogWriter {
 public:
  static constexpr std::size_t kMinFlushOps = 64;

  ImportLogWriter(std::string library_name, std::optional<std::string> library_root);
  ~ImportLogWriter();
  ImportLogWriter(const ImportLogWriter&) = delete;
  ImportLogWriter& operator=(const ImportLogWriter&) = delete;

  void record_failed(std::string_view pdf_path, std::string_view error);
  // "Read duplicate PDF metadata: {}" when the PDF cannot be examined (nothing is queued).
  Status record_duplicate(std::string_view pdf_path, std::string_view represented_by, std::string_view fingerprint);
  void clear(std::string_view pdf_path, ImportLog which);
  // The errors of the logs' reads and writes; both logs are attempted.
  Status flush();

  struct Op;

 private:
  void queue(Op op);
  std::string library_name_;
  std::optional<std::string> library_root_;
  std::vector<Op> ops_;
  std::size_t entries_at_flush_ = 0;
};

// Records one failed import. Entries whose files are gone are dropped in the same write.
Status record_failed_import_pdfs(std::string_view library_name, std::string_view pdf_path, std::string_view error,
                                 const std::optional<std::string>& library_root);

// Records one PDF skipped as a duplicate of `represented_by`; the PDF must exist
// ("Read duplicate PDF metadata: {}").
Status record_duplicate_import_pdfs(std::string_view library_name, std::string_view pdf_path,
                                    std::string_view represented_by, std::string_view fingerprint,
                                    const std::optional<std::string>& library_root);

// Remove the entries of the given paths (as written, or in their library-relative form).
Status clear_failed_import_pdfs(std::string_view library_name, const std::vector<std::string>& paths);
Status clear_duplicate_import_pdfs(std::string_view library_name, const std::vector<std::string>& paths);

}  // namespace papyrel::library
