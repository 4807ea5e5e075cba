/*
 * Loads and saves two JSON files in a library's data directory: one record of labels and one map
 * of keyword entries. A read resolves the directory, checks the bytes as UTF-8, parses them
 * strictly and decodes field by field; a file that is not there gives an empty answer, not an
 * error. A write creates the directory, takes the file's update lock and then replaces the file.
 * Only appending also reads under that lock, so that its merge starts from what is on disk at that
 * moment. Failures to read, parse or write come back prefixed with the step that failed.
 */
#include "library/ui_files.h"

#include "library/path_terms.h"

#include <filesystem>

#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/json_decode.h"
#include "utils/json_strict.h"
#include "utils/path_lock.h"
#include "utils/text.h"
#include "store/library_manager.h"
#include "store/library_paths.h"

namespace papyrel::library {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The ordered JSON type keeps insertion order, so the order of these assignments is the order in
// the file. An empty optional is left out rather than written as null.
void to_json(ordered_json& j, const DomainLabelsEntry& e) {
  j = ordered_json::object();
  j["labels"] = e.labels;
  j["ts"] = e.ts;
  if (e.titlesHash) j["titlesHash"] = *e.titlesHash;
  if (e.titleKeys) j["titleKeys"] = *e.titleKeys;
}

// Stops at the first field that fails, which can leave out partly filled; parse_domain_labels
// therefore drops the entry on error.
Status decode_value(const json& j, DomainLabelsEntry& out) {
  PAPYREL_CHECK(utils::expect_object(j, "DomainLabelsEntry"));
  PAPYREL_CHECK(utils::required_field(j, "labels", out.labels));
  PAPYREL_CHECK(utils::required_field(j, "ts", out.ts));
  PAPYREL_CHECK(utils::optional_field(j, "titlesHash", out.titlesHash));
  return utils::optional_field(j, "titleKeys", out.titleKeys);
}

void to_json(ordered_json& j, const HistoryKeywordEntry& e) {
  j = ordered_json::object();
  j["term"] = e.term;
  j["similarTerms"] = e.similarTerms;
  if (e.explanation) j["explanation"] = *e.explanation;
  // Tests whether a value is held, not the value itself, so an explicit false is written and stays
  // distinct from an absent field.
  if (e.permanentReject) j["permanentReject"] = *e.permanentReject;
  if (e.judgedDomainTs) j["judgedDomainTs"] = *e.judgedDomainTs;
}

Status decode_value(const json& j, HistoryKeywordEntry& out) {
  PAPYREL_CHECK(utils::expect_object(j, "HistoryKeywordEntry"));
  PAPYREL_CHECK(utils::required_field(j, "term", out.term));
  PAPYREL_CHECK(utils::required_field(j, "similarTerms", out.similarTerms));
  PAPYREL_CHECK(utils::optional_field(j, "explanation", out.explanation));
  PAPYREL_CHECK(utils::optional_field(j, "permanentReject", out.permanentReject));
  return utils::optional_field(j, "judgedDomainTs", out.judgedDomainTs);
}

Result<DomainLabelsEntry> parse_domain_labels(std::string_view text) {
  utils::StrictJsonOptions options;
  // Depth 1 is the outermost object, which here is the record itself.
  options.reject_duplicate = [](int depth, std::string_view key) {
    return depth == 1 && (key == "labels" || key == "ts" || key == "titlesHash" || key == "titleKeys");
  };
  PAPYREL_TRY(auto value, utils::parse_json_strict(text, options));
  DomainLabelsEntry entry;
  PAPYREL_CHECK(decode_value(value, entry));
  return entry;
}

Result<HistoryKeywordMap> parse_history_keywords(std::string_view text) {
  utils::StrictJsonOptions options;
  // The records sit one level below the map, so their fields are at depth 2. A second "term"
  // inside one record is refused, while a second member of the same name at depth 1 passes.
  options.reject_duplicate = [](int depth, std::string_view key) {
    return depth == 2 && (key == "term" || key == "similarTerms" || key == "explanation" ||
                          key == "permanentReject" || key == "judgedDomainTs");
  };
  PAPYREL_TRY(auto value, utils::parse_json_strict(text, options));
  HistoryKeywordMap map;
  PAPYREL_CHECK(utils::decode_value(value, map));
  return map;
}

namespace {

// A std::string can hold NUL in its middle, but system calls read a path only up to it, so "a\0b"
// could end up naming the directory of "a".
bool is_blank_key(std::string_view key) {
  return key.find('\0') != std::string_view::npos || utils::is_blank(key);
}

// Reads a file as UTF-8 text; none when its metadata cannot be read.
Result<std::optional<std::string>> read_text_if_present(const fs::path& file) {
  if (!examine_path(file)) return std::optional<std::string>{};
  // A file that is present but unreadable is an error, not an absence: append_history_keywords
  // would otherwise merge into an empty map and write that over the file.
  PAPYREL_TRY(auto text, utils::read_file(file));
  if (!utils::is_valid_utf8(text)) return Err("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

// The map iterates in ascending key order, so equal maps give equal text whatever order the
// entries were added in.
std::string pretty_history(const HistoryKeywordMap& map) {
  ordered_json j = ordered_json::object();
  for (const auto& [key, entry] : map) j[key] = entry;
  return utils::to_pretty_json(j);
}

// A blank name is an error here, whereas the label functions quietly accept one. The deletion
// check applies only to writing, because the writers go on to create the directory and would bring
// a deleted library's folder back.
Result<fs::path> history_file_for(const std::string& library_name, bool writing) {
  if (utils::is_blank(library_name)) return Err("Library name cannot be empty");
  if (writing && store::is_library_deleted(library_name)) return Err("Library was deleted");
  PAPYREL_TRY(auto dir, store::library_data_dir(library_name));
  return dir / kHistoryKeywordsFile;
}

// Makes missing parents too, and an existing directory counts as success. The error_code overload
// reports a failure as a value instead of throwing.
Status create_dir(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errf("{}: {}", prefix, ec.message());
  return {};
}

}  // namespace

// The nested result has three outcomes: an error, success without an entry, and success with one.
Result<std::optional<DomainLabelsEntry>> get_domain_labels(const std::string& library_key) {
  if (is_blank_key(library_key)) return std::optional<DomainLabelsEntry>{};
  PAPYREL_TRY(auto dir, store::library_data_dir(library_key));
  auto text = read_text_if_present(dir / kDomainLabelsFile);
  if (!text) return Errf("Read domain_labels: {}", text.error());
  // One star looks through the Result to the optional: !text above means the read failed, !*text
  // means there is no file.
  if (!*text) return std::optional<DomainLabelsEntry>{};
  auto entry = parse_domain_labels(**text);
  if (!entry) return Errf("Parse domain_labels: {}", entry.error());
  return std::optional<DomainLabelsEntry>(std::move(*entry));
}

Status set_domain_labels(const std::string& library_key, std::vector<std::string> labels, std::uint64_t ts,
                         std::optional<std::string> titles_hash, std::optional<std::vector<std::string>> title_keys) {
  if (is_blank_key(library_key)) return {};
  PAPYREL_TRY(auto dir, store::library_data_dir(library_key));
  PAPYREL_CHECK(create_dir(dir, "Create library data dir"));
  DomainLabelsEntry entry{std::move(labels), ts, std::move(titles_hash), std::move(title_keys)};
  // The text is built before the lock is taken, so other windows wait only for the write.
  std::string bytes = utils::to_pretty_json(ordered_json(entry));
  // The first-run seed writes the file only where none is; under the file's lock (of every window)
  // it never replaces labels set meanwhile.
  auto guard = utils::lock_path_for_update(dir / kDomainLabelsFile);
  if (!guard) return Errf("Write domain_labels: {}", guard.error());
  // Replaced whole: a write that fails (a full disk) leaves the earlier labels as they were.
  if (auto written = utils::write_file_atomic(dir / kDomainLabelsFile, bytes); !written)
    return Errf("Write domain_labels: {}", written.error());
  return {};
}

Result<HistoryKeywordMap> get_history_keywords(const std::string& library_name) {
  PAPYREL_TRY(auto file, history_file_for(library_name, false));
  auto text = read_text_if_present(file);
  if (!text) return Errf("Read history_keywords: {}", text.error());
  // A missing file and a file holding an empty object give the same answer, an empty map.
  if (!*text) return HistoryKeywordMap{};
  auto map = parse_history_keywords(**text);
  if (!map) return Errf("Parse history_keywords: {}", map.error());
  return std::move(*map);
}

// Replaces the whole history without reading it: members absent from entries are gone, and an
// empty map leaves an empty object in the file.
Status set_history_keywords(const std::string& library_name, const HistoryKeywordMap& entries) {
  PAPYREL_TRY(auto file, history_file_for(library_name, true));
  PAPYREL_CHECK(create_dir(file.parent_path(), "Create library dir"));
  auto guard = utils::lock_path_for_update(file);
  if (!guard) return Errf("Write history_keywords: {}", guard.error());
  if (auto written = utils::write_file_atomic(file, pretty_history(entries)); !written)
    return Errf("Write history_keywords: {}", written.error());
  return {};
}

Status append_history_keywords(const std::string& library_name, const HistoryKeywordMap& new_entries) {
  PAPYREL_TRY(auto file, history_file_for(library_name, true));
  PAPYREL_CHECK(create_dir(file.parent_path(), "Create library dir"));
  // Two windows appending at once each merge into what the other wrote: the read-merge-write holds
  // the file's update lock, which other processes see too.
  auto guard = utils::lock_path_for_update(file);
  if (!guard) return Errf("Write history_keywords: {}", guard.error());
  auto text = read_text_if_present(file);
  if (!text) return Errf("Read history_keywords: {}", text.error());
  HistoryKeywordMap map;
  // Without a file the map stays empty, so the first append creates the history.
  if (*text) {
    // A history that does not parse is the user's, damaged: merging into an empty map would
    // replace it with the new members alone and answer success.
    auto parsed = parse_history_keywords(**text);
    if (!parsed) return Errf("Parse history_keywords: {}", parsed.error());
    map = std::move(*parsed);
  }
  // A new entry replaces the old one whole, optional fields included. With a and b on disk,
  // appending a and c gives the new a, the old b and c.
  for (const auto& [key, entry] : new_entries) map.insert_or_assign(key, entry);
  if (auto written = utils::write_file_atomic(file, pretty_history(map)); !written)
    return Errf("Write history_keywords: {}", written.error());
  return {};
}

}  // namespace papyrel::library
