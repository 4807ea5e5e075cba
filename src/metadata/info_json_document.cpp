/*
 * Turns info.json text into a map of entries and back, and wraps both in locked file access.
 * Parsing cuts out each value's source text first and then tries to decode that copy, so an entry
 * carries either a decoded record with its leftover members or just its text and a fault.
 * Serializing picks the form by whether the record is present. An update holds one lock across
 * read, change and write, and its callback decides whether anything is written.
 */
#include "metadata/info_json_document.h"

#include <algorithm>

#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/json_cursor.h"
#include "utils/json_strict.h"
#include "utils/path_lock.h"

namespace papyrel::commands::enrichment {

namespace {

using utils::JsonCursor;

// Reads the entry's text as a record, keeping the members the record does not know.
void decode_entry(InfoJsonEntry& entry) {
  JsonCursor c(entry.text);
  paper_extract::DocumentSummary record;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> unknown;
  auto read = paper_extract::read_document_summary(c, record, "DocumentSummaryRead", [&](std::string key) -> Status {
    PAPYREL_TRY(nlohmann::json value, c.read_value());
    // A repeated unknown name drops the earlier value, so the later one wins and takes the later
    // position.
    std::erase_if(unknown, [&](const auto& member) { return member.first == key; });
    unknown.emplace_back(std::move(key), nlohmann::ordered_json(value));
    return Ok();
  });
  if (read) read = c.finish();
  // The locals are moved into the entry only on success, so a failure halfway leaves no partial
  // record behind.
  if (!read) {
    entry.fault = read.error();
    return;
  }
  entry.record = std::move(record);
  entry.unknown_members = std::move(unknown);
}

// `text` with `indent` spaces after every line break (JSON text holds no raw line break inside a
// string, so this only shifts lines).
std::string indent_lines(const std::string& text, std::size_t indent) {
  std::string out;
  out.reserve(text.size() + 64);
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

}  // namespace

Result<InfoJsonDocument> parse_info_json_document(std::string_view text) {
  JsonCursor c(text);
  InfoJsonDocument document;
  PAPYREL_CHECK(c.read_object("a map", [&](std::string key) -> Status {
    c.skip_ws();
    const std::size_t start = c.position();
    // Text that cannot be skipped as a value fails the whole document, while a decoding fault
    // stays inside its entry.
    PAPYREL_CHECK(c.skip_value());
    InfoJsonEntry entry;
    entry.text = std::string(text.substr(start, c.position() - start));
    decode_entry(entry);
    document.insert_or_assign(std::move(key), std::move(entry));
    return Ok();
  }));
  PAPYREL_CHECK(c.finish());
  return document;
}

std::string serialize_info_json_document(const InfoJsonDocument& document) {
  // Without this an empty map would come out as a brace, a line break and a brace.
  if (document.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [key, entry] : document) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ": ";
    // Once a record is set, edits to the entry's text have no effect on the output.
    if (!entry.record) {
      out += entry.text;
      continue;
    }
    nlohmann::ordered_json value;
    to_json(value, *entry.record);
    for (const auto& [name, member] : entry.unknown_members) value[name] = member;
    // The first line follows the key directly; a later line indented by 2 lands at 4.
    out += indent_lines(utils::to_pretty_json(value), 2);
  }
  out += "\n}";
  return out;
}

Result<std::string> read_info_json_text(const std::filesystem::path& path) {
  auto text = utils::read_file(path);
  if (!text) return Err(text.error());
  if (!utils::is_valid_utf8(*text)) return Err("stream did not contain valid UTF-8");
  return text;
}

Result<InfoJsonDocument> read_info_json_document(const std::filesystem::path& path) {
  auto guard = utils::lock_path(path);
  auto text = read_info_json_text(path);
  if (!text) return Errf("Failed to read info.json: {}", text.error());
  auto document = parse_info_json_document(*text);
  if (!document) return Errf("Failed to parse info.json: {}", document.error());
  return document;
}

Status update_info_json_file(const std::filesystem::path& path,
                             const std::function<Result<bool>(InfoJsonDocument&)>& change) {
  // Held until return. The read below locks the same path again, so the lock has to allow nesting.
  auto guard = utils::lock_path(path);
  auto document = read_info_json_document(path);
  if (!document) return Err(document.error());
  PAPYREL_TRY(bool changed, change(*document));
  // On false, edits made to the document are discarded.
  if (!changed) return Ok();
  if (auto written = utils::write_file_atomic(path, serialize_info_json_document(*document)); !written)
    return Errf("Failed to write info.json: {}", written.error());
  return Ok();
}

}  // namespace papyrel::commands::enrichment
