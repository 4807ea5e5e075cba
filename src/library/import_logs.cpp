#include "library/import_logs.h"

#include <filesystem>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "library/common.h"
#include "library/path_terms.h"
#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/json_decode.h"
#include "utils/json_strict.h"
#include "utils/path_lock.h"
#include "utils/text.h"
#include "store/library_paths.h"
#include "utils/secret_mask.h"

namespace papyrel::library {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

ordered_json optional_number(const std::optional<std::uint64_t>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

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
  j["file_size"] = e.file_size;
  j["file_mtime_ms"] = e.file_mtime_ms;
}

void to_json(ordered_json& j, const DuplicateImportPdfLog& log) {
  j = ordered_json::object();
  j["entries"] = ordered_json::array();
  for (const auto& e : log.entries) j["entries"].push_back(e);
}

Status decode_value(const json& j, FailedImportPdfEntry& out) {
  PAPYREL_CHECK(utils::expect_object(j, "FailedImportPdfEntry"));
  PAPYREL_CHECK(utils::required_field(j, "path", out.path));
  PAPYREL_CHECK(utils::required_field(j, "basename", out.basename));
  PAPYREL_CHECK(utils::required_field(j, "last_error", out.last_error));
  PAPYREL_CHECK(utils::required_field(j, "failed_at_ms", out.failed_at_ms));
  PAPYREL_CHECK(utils::optional_field(j, "file_size", out.file_size));
  return utils::optional_field(j, "file_mtime_ms", out.file_mtime_ms);
}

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

utils::PathLock lock_import_logs(const fs::path& library_data_dir) { return utils::lock_path(library_data_dir); }

namespace {

// The two logs' fields; a repeated field of a log or an entry is refused, anything else ignored.
Result<json> parse_log_text(std::string_view text, bool duplicate_log) {
  utils::StrictJsonOptions options;
  options.reject_duplicate = [duplicate_log](int depth, std::string_view key) {
    if (depth == 1) return key == "entries";
    if (depth != 3) return false;
    if (key == "path" || key == "file_size" || key == "file_mtime_ms") return true;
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
  if (!utils::is_valid_utf8(*text)) return Err("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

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

bool stored_entry_file_exists(const std::optional<std::string>& root, const std::string& stored) {
  auto facts = examine_path(locate_recorded_path(store::resolve_library_file_path(root, stored)));
  return facts && facts->is_regular;
}

std::optional<std::string> non_empty_root(const std::optional<std::string>& root) {
  if (root && !root->empty()) return root;
  return std::nullopt;
}

}  // namespace

Result<FailedImportPdfLog> read_failed_import_log(const fs::path& file) {
  auto text = read_log_text(file);
  if (!text) return Errf("Read failed_import_pdfs: {}", text.error());
  FailedImportPdfLog log;
  if (!*text) return log;
  auto value = parse_log_text(**text, false);
  if (!value || !decode_value(*value, log)) return FailedImportPdfLog{};
  return log;
}

Result<DuplicateImportPdfLog> read_duplicate_import_log(const fs::path& file) {
  auto text = read_log_text(file);
  if (!text) return Errf("Read duplicate_import_pdfs: {}", text.error());
  DuplicateImportPdfLog log;
  if (!*text) return log;
  auto value = parse_log_text(**text, true);
  if (!value) return Errf("Parse duplicate_import_pdfs: {}", value.error());
  if (auto decoded = decode_value(*value, log); !decoded)
    return Errf("Parse duplicate_import_pdfs: {}", decoded.error());
  return log;
}

std::string serialize_failed_import_log(const FailedImportPdfLog& log) {
  return utils::to_pretty_json(ordered_json(log));
}

std::string serialize_duplicate_import_log(const DuplicateImportPdfLog& log) {
  return utils::to_pretty_json(ordered_json(log));
}

Status write_failed_import_log(const fs::path& file, const FailedImportPdfLog& log) {
  std::string bytes;
  bytes.reserve(128);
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

std::string stored_import_path(std::string_view pdf_path, const std::optional<std::string>& root) {
  if (auto r = non_empty_root(root)) {
    if (auto relative = store::to_library_relative_path(*r, pdf_path)) return utils::to_valid_utf8(*relative);
  }
  return utils::to_valid_utf8(pdf_path);
}

Status record_failed_import_pdfs(std::string_view library_name, std::string_view pdf_path, std::string_view error,
                                 const std::optional<std::string>& library_root) {
  const std::string stored = stored_import_path(pdf_path, library_root);
  PAPYREL_TRY(auto dir, store::library_data_dir(library_name));
  const fs::path file = dir / kFailedImportLogFile;
  auto guard = lock_import_logs(dir);
  PAPYREL_TRY(auto log, read_failed_import_log(file));
  std::erase_if(log.entries, [&](const FailedImportPdfEntry& e) { return !stored_entry_file_exists(library_root, e.path); });

  const std::string caller_text = utils::to_valid_utf8(pdf_path);
  const std::uint64_t now = current_time_ms();
  const std::string cut_error = utils::mask_then_truncate(error, kFailedImportErrorMaxChars);
  std::optional<std::uint64_t> size, mtime;
  if (auto facts = examine_path(fs::path(std::string(pdf_path)))) {
    size = facts->size;
    mtime = facts->mtime_ms;
  }
  auto existing = std::find_if(log.entries.begin(), log.entries.end(), [&](const FailedImportPdfEntry& e) {
    return e.path == stored || e.path == caller_text;
  });
  if (existing != log.entries.end()) {
    existing->path = stored;
    existing->last_error = cut_error;
    existing->failed_at_ms = now;
    existing->file_size = size;
    existing->file_mtime_ms = mtime;
  } else {
    log.entries.push_back({stored, last_path_component(caller_text), cut_error, now, size, mtime});
  }
  return write_failed_import_log(file, log);
}

Status record_duplicate_import_pdfs(std::string_view library_name, std::string_view pdf_path,
                                    std::string_view represented_by, std::string_view fingerprint,
                                    const std::optional<std::string>& library_root) {
  const std::string caller_text = utils::to_valid_utf8(pdf_path);
  auto stat = file_size_and_mtime_ms(fs::path(std::string(pdf_path)));
  if (!stat) return Errf("Read duplicate PDF metadata: {}", caller_text);
  const std::string stored = stored_import_path(pdf_path, library_root);
  const std::string stored_represented = stored_import_path(represented_by, library_root);
  PAPYREL_TRY(auto dir, store::library_data_dir(library_name));
  const fs::path file = dir / kDuplicateImportLogFile;
  auto guard = lock_import_logs(dir);
  PAPYREL_TRY(auto log, read_duplicate_import_log(file));
  std::erase_if(log.entries,
                [&](const DuplicateImportPdfEntry& e) { return !stored_entry_file_exists(library_root, e.path); });
  DuplicateImportPdfEntry entry{stored,           stored_represented, std::string(fingerprint), current_time_ms(),
                                stat->first,      stat->second};
  auto existing = std::find_if(log.entries.begin(), log.entries.end(), [&](const DuplicateImportPdfEntry& e) {
    return e.path == stored || e.path == caller_text;
  });
  if (existing != log.entries.end())
    *existing = std::move(entry);
  else
    log.entries.push_back(std::move(entry));
  return write_duplicate_import_log(file, log);
}

namespace {

// The texts that name the given paths in a log: each as written and, under the library's stored
// root, its relative form wherever the file can be resolved.
std::unordered_set<std::string> texts_to_clear(std::string_view library_name, const std::vector<std::string>& paths) {
  std::unordered_set<std::string> texts;
  for (const auto& p : paths) texts.insert(utils::to_valid_utf8(p));
  if (auto root = resolve_library_root_for_library(library_name)) {
    for (const auto& p : paths)
      if (auto relative = store::to_library_relative_path(*root, p)) texts.insert(utils::to_valid_utf8(*relative));
  }
  return texts;
}

}  // namespace

Status clear_failed_import_pdfs(std::string_view library_name, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  PAPYREL_TRY(auto dir, store::library_data_dir(library_name));
  const fs::path file = dir / kFailedImportLogFile;
  if (!examine_path(file)) return {};
  auto texts = texts_to_clear(library_name, paths);
  auto guard = lock_import_logs(dir);
  PAPYREL_TRY(auto log, read_failed_import_log(file));
  std::erase_if(log.entries, [&](const FailedImportPdfEntry& e) { return texts.count(e.path) > 0; });
  return write_failed_import_log(file, log);
}

Status clear_duplicate_import_pdfs(std::string_view library_name, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  PAPYREL_TRY(auto dir, store::library_data_dir(library_name));
  const fs::path file = dir / kDuplicateImportLogFile;
  if (!examine_path(file)) return {};
  auto guard = lock_import_logs(dir);
  PAPYREL_TRY(auto log, read_duplicate_import_log(file));
  auto texts = texts_to_clear(library_name, paths);
  std::erase_if(log.entries, [&](const DuplicateImportPdfEntry& e) { return texts.count(e.path) > 0; });
  return write_duplicate_import_log(file, log);
}

}  // namespace papyrel::library
