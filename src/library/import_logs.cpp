/*
 * Keeps a library's failed and duplicate import logs as JSON files. Records and clears become
 * operations in the writer's queue; a flush hands the whole batch to one template, run once per
 * log, which locks, reads, edits and rewrites that log and ignores operations meant for the other.
 * Reading goes from UTF-8 text through a strict parse to field decoding, and writing goes from
 * ordered JSON to an atomic replace. The free functions at the end wrap a short-lived writer
 * around one request and return its flush result.
 */
#include "library/import_logs.h"

#include <filesystem>
#include <memory>
#include <unordered_map>
#include <type_traits>
#include <unordered_set>

#include "library/common.h"
#include "library/path_terms.h"
#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/json_decode.h"
#include "utils/json_strict.h"
#include "utils/path_lock.h"
#include "utils/text.h"
#include "store/library_manager.h"
#include "store/library_paths.h"
#include "utils/secret_mask.h"

namespace papyrel::library {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Keeps the key in the file with a null value when the number is unknown, instead of leaving the
// key out.
ordered_json optional_number(const std::optional<std::uint64_t>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the file.
void to_json(ordered_json& j, const FailedImportPdfEntry& e) {
  j = ordered_json::object();
  j["path"] = e.path;
  j["basename"] = e.basename;
  j["last_error"] = e.last_error;
  j["failed_at_ms"] = e.failed_at_ms;
  j["file_size"] = optional_number(e.file_size);
  j["file_mtime_ms"] = optional_number(e.file_mtime_ms);
}

void to_json(ordered_json& j, const FailedImportPdfLog& log) {
  j = ordered_json::object();
  j["entries"] = ordered_json::array();
  for (const auto& e : log.entries) j["entries"].push_back(e);
}

void to_json(ordered_json& j, const DuplicateImportPdfEntry& e) {
  j = ordered_json::object();
  j["path"] = e.path;
  j["represented_by"] = e.represented_by;
  j["file_fingerprint"] = e.file_fingerprint;
  j["recorded_at_ms"] = e.recorded_at_ms;
  // Size and time are plain numbers here, not optional: a duplicate is recorded only when both
  // could be read.
  j["file_size"] = e.file_size;
  j["file_mtime_ms"] = e.file_mtime_ms;
}

void to_json(ordered_json& j, const DuplicateImportPdfLog& log) {
  j = ordered_json::object();
  j["entries"] = ordered_json::array();
  for (const auto& e : log.entries) j["entries"].push_back(e);
}

// Decoding stops at the first field that fails, and that field's error is returned. Only size and
// time may be absent, matching the nulls the serializer writes for them.
Status decode_value(const json& j, FailedImportPdfEntry& out) {
  PAPYREL_CHECK(utils::expect_object(j, "FailedImportPdfEntry"));
  PAPYREL_CHECK(utils::required_field(j, "path", out.path));
  PAPYREL_CHECK(utils::required_field(j, "basename", out.basename));
  PAPYREL_CHECK(utils::required_field(j, "last_error", out.last_error));
  PAPYREL_CHECK(utils::required_field(j, "failed_at_ms", out.failed_at_ms));
  PAPYREL_CHECK(utils::optional_field(j, "file_size", out.file_size));
  return utils::optional_field(j, "file_mtime_ms", out.file_mtime_ms);
}

// The list itself is required: an object without "entries" is an error, not an empty log.
Status decode_value(const json& j, FailedImportPdfLog& out) {
  PAPYREL_CHECK(utils::expect_object(j, "FailedImportPdfLog"));
  return utils::required_field(j, "entries", out.entries);
}

Status decode_value(const json& j, DuplicateImportPdfEntry& out) {
  PAPYREL_CHECK(utils::expect_object(j, "DuplicateImportPdfEntry"));
  PAPYREL_CHECK(utils::required_field(j, "path", out.path));
  PAPYREL_CHECK(utils::required_field(j, "represented_by", out.represented_by));
  PAPYREL_CHECK(utils::required_field(j, "file_fingerprint", out.file_fingerprint));
  PAPYREL_CHECK(utils::required_field(j, "recorded_at_ms", out.recorded_at_ms));
  PAPYREL_CHECK(utils::required_field(j, "file_size", out.file_size));
  return utils::required_field(j, "file_mtime_ms", out.file_mtime_ms);
}

Status decode_value(const json& j, DuplicateImportPdfLog& out) {
  PAPYREL_CHECK(utils::expect_object(j, "DuplicateImportPdfLog"));
  return utils::required_field(j, "entries", out.entries);
}

namespace {

// The two logs' fields; a repeated field of a log or an entry is refused, anything else ignored.
Result<json> parse_log_text(std::string_view text, bool duplicate_log) {
  utils::StrictJsonOptions options;
  // Called with the nesting depth of a key. Depth 1 is the log object and depth 3 an entry inside
  // the array, so "path" given twice in one entry is refused, while a repeated unknown key, or any
  // key deeper down, is let through.
  options.reject_duplicate = [duplicate_log](int depth, std::string_view key) {
    if (depth == 1) return key == "entries";
    if (depth != 3) return false;
    if (key == "path" || key == "file_size" || key == "file_mtime_ms") return true;
    // The remaining names differ by log: a repeated "basename" is refused in the failed log but
    // ignored in the duplicate log, where it is not a field.
    if (duplicate_log) return key == "represented_by" || key == "file_fingerprint" || key == "recorded_at_ms";
    return key == "basename" || key == "last_error" || key == "failed_at_ms";
  };
  return utils::parse_json_strict(text, options);
}

// Reads a log file as UTF-8 text; none when the file cannot be examined.
Result<std::optional<std::string>> read_log_text(const fs::path& file) {
  if (!examine_path(file)) return std::optional<std::string>{};
  auto text = utils::read_file(file);
  if (!text) return Err(text.error());
  // Checked before parsing so that bad bytes are reported as a read error rather than a parse
  // error.
  if (!utils::is_valid_utf8(*text)) return Err("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

// Creates the folder before the atomic write. A folder that already exists is no error, and a bare
// file name skips the step. The log name serves only the error text.
Status write_log(const fs::path& file, const std::string& bytes, std::string_view log_name) {
  std::error_code ec;
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Errf("Create library data dir: {}", ec.message());
  }
  auto written = utils::write_file_atomic(file, bytes);
  if (!written) return Errf("Write {}: {}", log_name, written.error());
  return {};
}

// Turns a stored text back into a file: relative forms are resolved against the root, then the
// recorded text is matched to the name on disk, which may differ where U+FFFD replaced bytes.
// Something other than a regular file, such as a folder, counts as gone.
bool stored_entry_file_exists(const std::optional<std::string>& root, const std::string& stored) {
  const fs::path file = locate_recorded_path(store::resolve_library_file_path(root, stored));
  auto facts = examine_path(file);
  // A path too long to look up may name a file all the same: its entry stays.
  return facts ? facts->is_regular : path_too_long(file).has_value();
}

// An empty root means the same as no root, so callers need to test only one case.
std::optional<std::string> non_empty_root(const std::optional<std::string>& root) {
  if (root && !root->empty()) return root;
  return std::nullopt;
}

}  // namespace

// The three outcomes stay apart: no file gives an empty log, an unreadable file gives a "Read"
// error, and bad content gives a "Parse" error whether the JSON or a field is at fault.
Result<FailedImportPdfLog> read_failed_import_log(const fs::path& file) {
  auto text = read_log_text(file);
  if (!text) return Errf("Read failed_import_pdfs: {}", text.error());
  FailedImportPdfLog log;
  if (!*text) return log;
  // A log that does not parse is an error, as the duplicate log's: read as empty, the next record
  // would replace it and the listing would answer that nothing failed.
  auto value = parse_log_text(**text, false);
  if (!value) return Errf("Parse failed_import_pdfs: {}", value.error());
  if (auto decoded = decode_value(*value, log); !decoded) return Errf("Parse failed_import_pdfs: {}", decoded.error());
  return log;
}

Result<DuplicateImportPdfLog> read_duplicate_import_log(const fs::path& file) {
  auto text = read_log_text(file);
  if (!text) return Errf("Read duplicate_import_pdfs: {}", text.error());
  DuplicateImportPdfLog log;
  if (!*text) return log;
  // The flag selects the duplicate log's field names for the repeated-key check; it must agree
  // with the type decoded below.
  auto value = parse_log_text(**text, true);
  if (!value) return Errf("Parse duplicate_import_pdfs: {}", value.error());
  if (auto decoded = decode_value(*value, log); !decoded)
    return Errf("Parse duplicate_import_pdfs: {}", decoded.error());
  return log;
}

// Building ordered_json from the log calls the to_json overloads above, which the JSON library
// finds through the argument's namespace.
std::string serialize_failed_import_log(const FailedImportPdfLog& log) {
  return utils::to_pretty_json(ordered_json(log));
}

std::string serialize_duplicate_import_log(const DuplicateImportPdfLog& log) {
  return utils::to_pretty_json(ordered_json(log));
}

Status write_failed_import_log(const fs::path& file, const FailedImportPdfLog& log) {
  std::string bytes;
  bytes.reserve(128);
  // Building the JSON text may throw. It is caught here and becomes a Status, before anything on
  // disk has been touched, so the previous log stays in place.
  try {
    bytes = serialize_failed_import_log(log);
  } catch (const std::exception& e) {
    return Errf("Serialize failed_import_pdfs: {}", e.what());
  }
  return write_log(file, bytes, "failed_import_pdfs");
}

Status write_duplicate_import_log(const fs::path& file, const DuplicateImportPdfLog& log) {
  std::string bytes;
  try {
    bytes = serialize_duplicate_import_log(log);
  } catch (const std::exception& e) {
    return Errf("Serialize duplicate_import_pdfs: {}", e.what());
  }
  return write_log(file, bytes, "duplicate_import_pdfs");
}

Result<fs::path> duplicate_import_log_path(std::string_view library_name) {
  PAPYREL_TRY(auto dir, store::library_data_dir(library_name));
  return dir / kDuplicateImportLogFile;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_size_and_mtime_ms(const fs::path& path) {
  auto facts = examine_path(path);
  if (!facts || !facts->mtime_ms) return std::nullopt;
  return std::make_pair(facts->size, *facts->mtime_ms);
}

// A path that has no relative form under the root falls through to the caller's text. Both results
// are made valid UTF-8 because they end up in JSON. With root /lib, /lib/sub/a.pdf is stored as
// sub/a.pdf and /tmp/a.pdf stays as it is.
std::string stored_import_path(std::string_view pdf_path, const std::optional<std::string>& root) {
  if (auto r = non_empty_root(root)) {
    if (auto relative = store::to_library_relative_path(*r, pdf_path)) return utils::to_valid_utf8(*relative);
  }
  return utils::to_valid_utf8(pdf_path);
}

// ---- the writer -------------------------------------------------------------------------

struct ImportLogWriter::Op {
  // The kind decides which other members are filled: a record uses the two texts and the entry of
  // its own log, a clear uses only the set of texts.
  enum class Kind { RecordFailed, RecordDuplicate, ClearFailed, ClearDuplicate } kind;
  std::string stored;       // the PDF's stored form (records)
  std::string caller_text;  // the PDF's path as the caller wrote it, shown as UTF-8
  FailedImportPdfEntry failed;
  DuplicateImportPdfEntry duplicate;
  std::unordered_set<std::string> texts;  // clears: the texts that name the PDF
};

// The root is normalized once here, so later code can take a present root to be non-empty.
ImportLogWriter::ImportLogWriter(std::string library_name, std::optional<std::string> library_root)
    : library_name_(std::move(library_name)), library_root_(non_empty_root(library_root)) {}

// A destructor cannot return a Status, so a caller that needs the result must call flush() first;
// the queue is then empty and this call does nothing.
ImportLogWriter::~ImportLogWriter() {
  if (auto st = flush(); !st)
    utils::append_app_log(fmt::format("[import_logs] library={} not written: {}", library_name_, st.error()));
}

// Takes ownership of the operation and may flush at once. A failure of that flush goes to the app
// log only, because the recording methods have already accepted the operation.
void ImportLogWriter::queue(Op op) {
  ops_.push_back(std::move(op));
  // With 10 entries at the last flush the limit is 64; with 500 it is 500. The limit grows with
  // the logs, so the cost of rewriting them is spread over a similar number of operations.
  if (ops_.size() >= std::max<std::size_t>(kMinFlushOps, entries_at_flush_)) {
    if (auto st = flush(); !st)
      utils::append_app_log(fmt::format("[import_logs] library={} not written: {}", library_name_, st.error()));
  }
}

// A PDF that cannot be examined is still recorded, with size and time absent, since being
// unreadable may be the very reason it failed.
void ImportLogWriter::record_failed(std::string_view pdf_path, std::string_view error) {
  Op op{Op::Kind::RecordFailed, stored_import_path(pdf_path, library_root_), utils::to_valid_utf8(pdf_path), {}, {}, {}};
  std::optional<std::uint64_t> size, mtime;
  // Size and time are taken when the operation is queued, not at the flush, so they describe the
  // file as it was when the failure was reported.
  if (auto facts = examine_path(fs::path(std::string(pdf_path)))) {
    size = facts->size;
    mtime = facts->mtime_ms;
  }
  op.failed = {op.stored, last_path_component(op.caller_text),
               utils::mask_then_truncate(error, kFailedImportErrorMaxChars), current_time_ms(), size, mtime};
  queue(std::move(op));
}

// Both paths, the skipped PDF and the one that represents it, are stored through the same root, so
// the entry uses one form of path where both lie in the library.
Status ImportLogWriter::record_duplicate(std::string_view pdf_path, std::string_view represented_by,
                                         std::string_view fingerprint) {
  const std::string caller_text = utils::to_valid_utf8(pdf_path);
  auto stat = file_size_and_mtime_ms(fs::path(std::string(pdf_path)));
  // Without size and time an entry could not be written, as both are required in the duplicate
  // log. Returning before queue() leaves earlier operations untouched.
  if (!stat) return Errf("Read duplicate PDF metadata: {}", caller_text);
  Op op{Op::Kind::RecordDuplicate, stored_import_path(pdf_path, library_root_), caller_text, {}, {}, {}};
  op.duplicate = {op.stored, stored_import_path(represented_by, library_root_), std::string(fingerprint),
                  current_time_ms(), stat->first, stat->second};
  queue(std::move(op));
  return {};
}

// Collects every text under which an entry may have been stored. With root /lib, clearing
// /lib/a.pdf removes entries named "/lib/a.pdf" and "a.pdf", so entries written before the root
// was known go too. The file itself need not exist.
void ImportLogWriter::clear(std::string_view pdf_path, ImportLog which) {
  Op op{which == ImportLog::Failed ? Op::Kind::ClearFailed : Op::Kind::ClearDuplicate, {}, {}, {}, {}, {}};
  op.texts.insert(utils::to_valid_utf8(pdf_path));
  if (library_root_) {
    if (auto relative = store::to_library_relative_path(*library_root_, pdf_path))
      op.texts.insert(utils::to_valid_utf8(*relative));
  }
  queue(std::move(op));
}

namespace {

using Op = ImportLogWriter::Op;

// Applies the operations of one log, in order, to the log in `file`. A clear never creates the
// file; a record drops the entries whose files are gone, once for the whole batch.
template <class Log>
Status apply_to_log(const fs::path& file, const std::vector<Op>& ops, const std::optional<std::string>& root,
                    std::size_t& entries_after) {
  // Fixed at compile time by the log type. An operation of the other log matches neither kind and
  // is passed over, which is why the whole batch can be given to both calls.
  constexpr bool kFailed = std::is_same_v<Log, FailedImportPdfLog>;
  constexpr Op::Kind kRecord = kFailed ? Op::Kind::RecordFailed : Op::Kind::RecordDuplicate;
  constexpr Op::Kind kClear = kFailed ? Op::Kind::ClearFailed : Op::Kind::ClearDuplicate;
  const bool records = std::any_of(ops.begin(), ops.end(), [&](const Op& op) { return op.kind == kRecord; });
  const bool clears = std::any_of(ops.begin(), ops.end(), [&](const Op& op) { return op.kind == kClear; });
  // A batch with nothing for this log leaves its file alone, and clears on a missing file end
  // here, before a lock is taken or a folder is made.
  if (!records && (!clears || !examine_path(file))) return {};
  // The update lock needs the folder; a record makes it anyway, a clear finds it there.
  if (records && file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Errf("Create library data dir: {}", ec.message());
  }
  // The guard lives until the function returns, so read, edit and write form one cycle. It is
  // released before the other log's call begins.
  PAPYREL_TRY(auto guard, utils::lock_path_for_update(file));
  Log log;
  // A log that cannot be read or parsed ends the call here, so its file is not overwritten by a
  // log holding only this batch.
  if constexpr (kFailed) {
    PAPYREL_TRY(log, read_failed_import_log(file));
  } else {
    PAPYREL_TRY(log, read_duplicate_import_log(file));
  }
  using Entry = typename decltype(log.entries)::value_type;
  // Runs before the batch is applied: entries recorded in this batch are not tested, even if their
  // file has vanished since. A batch of clears alone does not prune.
  if (records) std::erase_if(log.entries, [&](const Entry& e) { return !stored_entry_file_exists(root, e.path); });
  // Order matters: a record followed by a clear of the same PDF leaves no entry, while a clear
  // followed by a record leaves the new one.
  for (const auto& op : ops) {
    if (op.kind == kClear) {
      std::erase_if(log.entries, [&](const Entry& e) { return op.texts.count(e.path) > 0; });
    } else if (op.kind == kRecord) {
      // An entry may be stored under either text, so both are compared. With root /lib, an old
      // entry "/lib/a.pdf" is found when the stored form is "a.pdf" and is overwritten with the
      // new form instead of gaining a second entry.
      auto existing = std::find_if(log.entries.begin(), log.entries.end(), [&](const Entry& e) {
        return e.path == op.stored || e.path == op.caller_text;
      });
      if constexpr (kFailed) {
        if (existing == log.entries.end()) {
          log.entries.push_back(op.failed);
        } else {
          // An entry keeps its place and its first basename.
          std::string basename = std::move(existing->basename);
          *existing = op.failed;
          existing->basename = std::move(basename);
        }
      } else {
        if (existing == log.entries.end())
          log.entries.push_back(op.duplicate);
        else
          *existing = op.duplicate;
      }
    }
  }
  // Adds instead of assigning, because flush() passes the same counter to both logs. A log skipped
  // above adds nothing.
  entries_after += log.entries.size();
  if constexpr (kFailed) {
    return write_failed_import_log(file, log);
  } else {
    return write_duplicate_import_log(file, log);
  }
}

}  // namespace

// Applies everything queued so far to both logs. An empty queue succeeds without looking at the
// library at all.
Status ImportLogWriter::flush() {
  if (ops_.empty()) return {};
  // The operations leave the queue before any write, so they are not repeated by a later flush,
  // whatever the outcome of this one. The clear() below gives the moved-from vector a definite
  // empty state.
  std::vector<Op> ops = std::move(ops_);
  ops_.clear();
  // Nothing goes back into a library deleted meanwhile (it would bring its data folder back).
  if (store::is_library_deleted(library_name_)) return {};
  PAPYREL_TRY(auto dir, store::library_data_dir(library_name_));
  std::size_t entries = 0;
  // Both results are kept rather than returned at once, so an error in the failed log does not
  // stop the duplicate log from being written. The failed log must stay first to keep the lock
  // order.
  const Status failed = apply_to_log<FailedImportPdfLog>(dir / kFailedImportLogFile, ops, library_root_, entries);
  const Status duplicate = apply_to_log<DuplicateImportPdfLog>(dir / kDuplicateImportLogFile, ops, library_root_, entries);
  entries_at_flush_ = entries;
  // Status is true on success: when the failed log went well the duplicate log's result is
  // returned, otherwise the failed log's error, which hides a second error.
  return failed ? duplicate : failed;
}

// ---- one operation at a time ---------------------------------------------------------------

Status record_failed_import_pdfs(std::string_view library_name, std::string_view pdf_path, std::string_view error,
                                 const std::optional<std::string>& library_root) {
  // A new writer flushes by itself only at 64 operations, so a single record waits for the
  // explicit flush below, and its error reaches the caller.
  ImportLogWriter logs{std::string(library_name), library_root};
  logs.record_failed(pdf_path, error);
  return logs.flush();
}

Status record_duplicate_import_pdfs(std::string_view library_name, std::string_view pdf_path,
                                    std::string_view represented_by, std::string_view fingerprint,
                                    const std::optional<std::string>& library_root) {
  ImportLogWriter logs{std::string(library_name), library_root};
  // On a metadata error nothing is queued, so neither the early return nor the destructor writes
  // to a log.
  PAPYREL_CHECK(logs.record_duplicate(pdf_path, represented_by, fingerprint));
  return logs.flush();
}

namespace {

// No paths means success without checking the name. A root that cannot be found is not an error
// either: the clear then matches only the paths as the caller wrote them.
Status clear_import_pdfs(std::string_view library_name, const std::vector<std::string>& paths, ImportLog which) {
  if (paths.empty()) return {};
  PAPYREL_CHECK(store::check_library_name(library_name));
  // The stored root, when the library's store can give one, adds each path's relative form.
  auto root = resolve_library_root_for_library(library_name);
  ImportLogWriter logs{std::string(library_name), root ? *root : std::nullopt};
  // All paths share one writer, so a short list costs one rewrite of the log instead of one per
  // path.
  for (const auto& p : paths) logs.clear(p, which);
  return logs.flush();
}

}  // namespace

Status clear_failed_import_pdfs(std::string_view library_name, const std::vector<std::string>& paths) {
  return clear_import_pdfs(library_name, paths, ImportLog::Failed);
}

Status clear_duplicate_import_pdfs(std::string_view library_name, const std::vector<std::string>& paths) {
  return clear_import_pdfs(library_name, paths, ImportLog::Duplicate);
}

}  // namespace papyrel::library
