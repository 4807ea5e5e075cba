// info.json: the exact writer, the one reader (entries read in place as records, an unreadable
// entry kept as its text with its fault, or the whole read failed when strict), the lenient
// reading of the documents listing, and the locked read-modify-write of the file.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/json_cursor.h"
#include "utils/json_decode.h"
#include "utils/json_text.h"
#include "metadata/info_json.h"
#include "metadata/text_terms.h"
#include "utils/path_lock.h"
#include "utils/text.h"
#include "store/library_paths.h"

namespace papyrel::metadata {

namespace fs = std::filesystem;

// ------------------------------------------------------------------------------------------------
// Writing
// ------------------------------------------------------------------------------------------------

namespace {

void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, res.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  // "1e+20" -> "1e20", "1e-07" -> "1e-7": the compact exponent form.
  if (auto e = text.find('e'); e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      negative = exponent[0] == '-';
      exponent.erase(0, 1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    text = mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  out += text;
}

void write_author(std::string& out, const CitationAuthor& a, int indent) {
  utils::JsonObjectWriter w(out, indent);
  utils::write_json_string(w.member("display_name"), a.display_name);
  if (a.family_name) utils::write_json_string(w.member("family_name"), *a.family_name);
  if (a.given_name) utils::write_json_string(w.member("given_name"), *a.given_name);
  w.close();
}

void write_entry(std::string& out, const DocumentSummary& e, int indent) {
  utils::JsonObjectWriter w(out, indent);
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) utils::write_json_string(w.member(key), *v);
  };
  utils::write_json_string(w.member("title"), e.title);
  if (e.abstract)
    utils::write_json_string(w.member("abstract"), *e.abstract);
  else
    w.member("abstract") += "null";
  text("doi", e.doi);
  if (e.cited_by_count) w.member("cited_by_count") += std::to_string(*e.cited_by_count);
  text("publication_date", e.publication_date);
  text("journal", e.journal);
  if (e.journal_field_percentile) write_double(w.member("journal_field_percentile"), *e.journal_field_percentile);
  if (e.journal_rank_in_library) w.member("journal_rank_in_library") += std::to_string(*e.journal_rank_in_library);
  if (e.authors) {
    std::string& o = w.member("authors");
    if (e.authors->empty()) {
      o += "[]";
    } else {
      o += "[\n";
      for (std::size_t k = 0; k < e.authors->size(); ++k) {
        if (k) o += ",\n";
        o.append(static_cast<std::size_t>(indent + 4), ' ');
        write_author(o, (*e.authors)[k], indent + 4);
      }
      o.push_back('\n');
      o.append(static_cast<std::size_t>(indent + 2), ' ');
      o.push_back(']');
    }
  }
  if (e.publication_year) w.member("publication_year") += std::to_string(*e.publication_year);
  text("volume", e.volume);
  text("pages", e.pages);
  text("metadata_source", e.metadata_source);
  if (e.match_confidence) write_double(w.member("match_confidence"), *e.match_confidence);
  text("pmid", e.pmid);
  text("pmcid", e.pmcid);
  if (!e.mesh_terms.empty()) {
    std::string& o = w.member("mesh_terms");
    o += "[\n";
    for (std::size_t k = 0; k < e.mesh_terms.size(); ++k) {
      if (k) o += ",\n";
      o.append(static_cast<std::size_t>(indent + 4), ' ');
      utils::write_json_string(o, e.mesh_terms[k]);
    }
    o.push_back('\n');
    o.append(static_cast<std::size_t>(indent + 2), ' ');
    o.push_back(']');
  }
  for (const auto& [name, value] : e.other_members) {
    // The value's own pretty form, its inner lines shifted to the member's depth.
    const std::string text = utils::to_pretty_json(value);
    std::string& o = w.member(name);
    for (char ch : text) {
      o.push_back(ch);
      if (ch == '\n') o.append(static_cast<std::size_t>(indent + 2), ' ');
    }
  }
  w.close();
}

}  // namespace

std::string serialize_info_json(const InfoJsonEntries& entries) {
  std::string out;
  out.reserve(entries.size() * 256 + 2);
  utils::JsonObjectWriter w(out, 0);
  for (const auto& [key, entry] : entries) write_entry(w.member(key), entry, 2);
  w.close();
  return out;
}

void to_json(nlohmann::ordered_json& j, const CitationAuthor& a) {
  j = nlohmann::ordered_json::object();
  j["display_name"] = a.display_name;
  if (a.family_name) j["family_name"] = *a.family_name;
  if (a.given_name) j["given_name"] = *a.given_name;
}

void to_json(nlohmann::ordered_json& j, const DocumentSummary& e) {
  j = nlohmann::ordered_json::object();
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  auto number = [&](const char* key, const std::optional<double>& v) {
    if (v) j[key] = std::isfinite(*v) ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  j["title"] = e.title;
  j["abstract"] = e.abstract ? nlohmann::ordered_json(*e.abstract) : nlohmann::ordered_json(nullptr);
  text("doi", e.doi);
  if (e.cited_by_count) j["cited_by_count"] = *e.cited_by_count;
  text("publication_date", e.publication_date);
  text("journal", e.journal);
  number("journal_field_percentile", e.journal_field_percentile);
  if (e.journal_rank_in_library) j["journal_rank_in_library"] = *e.journal_rank_in_library;
  if (e.authors) {
    auto& arr = j["authors"] = nlohmann::ordered_json::array();
    for (const auto& a : *e.authors) {
      nlohmann::ordered_json aj;
      to_json(aj, a);
      arr.push_back(std::move(aj));
    }
  }
  if (e.publication_year) j["publication_year"] = *e.publication_year;
  text("volume", e.volume);
  text("pages", e.pages);
  text("metadata_source", e.metadata_source);
  number("match_confidence", e.match_confidence);
  text("pmid", e.pmid);
  text("pmcid", e.pmcid);
  if (!e.mesh_terms.empty()) j["mesh_terms"] = e.mesh_terms;
}

Status decode_value(const nlohmann::json& j, CitationAuthor& out) {
  if (j.is_array()) {
    if (j.size() != 3) return Errf("invalid length {}, expected struct CitationAuthor with 3 elements", j.size());
    PAPYREL_CHECK(utils::decode_value(j[0], out.display_name));
    PAPYREL_CHECK(utils::decode_value(j[1], out.family_name));
    return utils::decode_value(j[2], out.given_name);
  }
  if (!j.is_object()) return utils::invalid_type(j, "struct CitationAuthor");
  PAPYREL_CHECK(utils::required_field(j, "display_name", out.display_name));
  PAPYREL_CHECK(utils::optional_field(j, "family_name", out.family_name));
  return utils::optional_field(j, "given_name", out.given_name);
}

// ------------------------------------------------------------------------------------------------
// Reading
// ------------------------------------------------------------------------------------------------

namespace {

using utils::JsonCursor;

const utils::JsonFields& summary_fields() {
  static const utils::JsonFields fields{"title",       "abstract",         "doi",
                                        "cited_by_count", "publication_date", "journal",
                                        "journal_field_percentile", "journal_rank_in_library", "authors",
                                        "publication_year", "volume",   "pages",
                                        "metadata_source", "match_confidence", "pmid",
                                        "pmcid",       "mesh_terms"};
  return fields;
}

// An author: an object (a field given twice refused) or the three values as an array.
Status read_author(JsonCursor& c, CitationAuthor& out) {
  if (c.peek() == '[') {
    std::size_t count = 0;
    PAPYREL_CHECK(c.read_array("struct CitationAuthor", [&](std::size_t index) -> Status {
      ++count;
      if (index == 0) return c.read(out.display_name);
      if (index == 1) return c.read_optional(out.family_name);
      if (index == 2) return c.read_optional(out.given_name);
      return c.skip_value();
    }));
    if (count != 3) return c.fail(fmt::format("invalid length {}, expected struct CitationAuthor with 3 elements", count));
    return Ok();
  }
  static const utils::JsonFields fields{"display_name", "family_name", "given_name"};
  std::uint64_t seen = 0;
  PAPYREL_CHECK(c.read_record(
      "struct CitationAuthor", fields,
      [&](int field) -> Status {
        if (field == 0) return c.read(out.display_name);
        return c.read_optional(field == 1 ? out.family_name : out.given_name);
      },
      &seen));
  if (!(seen & 1)) return c.fail("missing field `display_name`");
  return Ok();
}

// One field of an entry; the lenient form lets `title` and `mesh_terms` be null.
Status read_field(JsonCursor& c, int index, DocSummary& e, bool lenient) {
  switch (index) {
    case 0:
      if (lenient) return c.read_optional(e.title);
      {
        std::string title;
        PAPYREL_CHECK(c.read(title));
        e.title = std::move(title);
        return Ok();
      }
    case 1: return c.read_optional(e.abstract);
    case 2: return c.read_optional(e.doi);
    case 3: return c.read_optional(e.cited_by_count);
    case 4: return c.read_optional(e.publication_date);
    case 5: return c.read_optional(e.journal);
    case 6: return c.read_optional(e.journal_field_percentile);
    case 7: return c.read_optional(e.journal_rank_in_library);
    case 8: return utils::read_optional_list(c, e.authors, read_author);
    case 9: return c.read_optional(e.publication_year);
    case 10: return c.read_optional(e.volume);
    case 11: return c.read_optional(e.pages);
    case 12: return c.read_optional(e.metadata_source);
    case 13: return c.read_optional(e.match_confidence);
    case 14: return c.read_optional(e.pmid);
    case 15: return c.read_optional(e.pmcid);
    case 16:
      if (lenient && c.take_null()) {
        e.mesh_terms.reset();
        return Ok();
      }
      {
        std::vector<std::string> terms;
        PAPYREL_CHECK(c.read(terms));
        e.mesh_terms = std::move(terms);
        return Ok();
      }
    default: return c.skip_value();
  }
}

// One entry: an object of the record's fields (members it does not know go to `unknown`, or are
// skipped), or the 16 or 17 fields in declared order as an array.
Status read_entry(JsonCursor& c, DocSummary& e, std::string_view record, bool lenient,
                  const std::function<Status(std::string key)>& unknown) {
  if (c.peek() == '[') {
    std::size_t count = 0;
    PAPYREL_CHECK(c.read_array(fmt::format("struct {}", record), [&](std::size_t index) -> Status {
      ++count;
      return read_field(c, index < 17 ? static_cast<int>(index) : -1, e, lenient);
    }));
    if (count != 16 && count != 17)
      return c.fail(fmt::format("invalid length {}, expected struct {} with 17 elements", count, record));
    return Ok();
  }
  std::uint64_t seen = 0;
  PAPYREL_CHECK(c.read_object(fmt::format("struct {}", record), [&](std::string key) -> Status {
    const int index = summary_fields().index(key);
    if (index < 0) return unknown ? unknown(std::move(key)) : c.skip_value();
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return c.fail(fmt::format("duplicate field `{}`", key));
    seen |= bit;
    return read_field(c, index, e, lenient);
  }));
  if (!lenient && !(seen & 1)) return c.fail("missing field `title`");
  return Ok();
}

// The whole file: one object from key to entry; a key given twice keeps the later entry.
Result<DocSummaryEntries> read_entries(std::string_view text, std::string_view record, bool lenient) {
  JsonCursor c(text);
  DocSummaryEntries entries;
  PAPYREL_CHECK(c.read_object("a map", [&](std::string key) -> Status {
    DocSummary entry;
    PAPYREL_CHECK(read_entry(c, entry, record, lenient, {}));
    entries.insert_or_assign(std::move(key), std::move(entry));
    return Ok();
  }));
  PAPYREL_CHECK(c.finish());
  return entries;
}

DocumentSummary to_strict(DocSummary&& d) {
  DocumentSummary e;
  e.title = std::move(d.title).value_or(std::string());
  e.abstract = std::move(d.abstract);
  e.doi = std::move(d.doi);
  e.cited_by_count = d.cited_by_count;
  e.publication_date = std::move(d.publication_date);
  e.journal = std::move(d.journal);
  e.journal_field_percentile = d.journal_field_percentile;
  e.journal_rank_in_library = d.journal_rank_in_library;
  e.authors = std::move(d.authors);
  e.publication_year = d.publication_year;
  e.volume = std::move(d.volume);
  e.pages = std::move(d.pages);
  e.metadata_source = std::move(d.metadata_source);
  e.match_confidence = d.match_confidence;
  e.pmid = std::move(d.pmid);
  e.pmcid = std::move(d.pmcid);
  e.mesh_terms = std::move(d.mesh_terms).value_or(std::vector<std::string>());
  return e;
}

// One entry at the cursor as a record. Members the record does not know are parsed again from
// their own text (`text` is the text the cursor runs over), so that the members of a nested object
// keep their order; a member given twice keeps the later value.
Status read_record(JsonCursor& c, std::string_view text, DocumentSummary& out, std::string_view record_name) {
  DocSummary read;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> other;
  PAPYREL_CHECK(read_entry(c, read, record_name, false, [&](std::string name) -> Status {
    c.skip_ws();
    const std::size_t start = c.position();
    PAPYREL_CHECK(c.skip_value());
    auto value = nlohmann::ordered_json::parse(text.substr(start, c.position() - start), nullptr, false);
    if (value.is_discarded()) return c.fail(fmt::format("invalid value of `{}`", name));
    std::erase_if(other, [&](const auto& member) { return member.first == name; });
    other.emplace_back(std::move(name), std::move(value));
    return Ok();
  }));
  out = to_strict(std::move(read));
  out.other_members = std::move(other);
  return Ok();
}

// The fault of an entry read on its own, its line and column counted in the entry's text (how
// the enrichment reports it). `in_place` is the fault where the whole file was read, kept when
// the entry reads alone (only nesting counted across the file can make the difference).
std::string entry_fault(const std::string& entry_text, std::string_view record_name, const Error& in_place) {
  JsonCursor c(entry_text);
  DocumentSummary ignored;
  auto read = read_record(c, entry_text, ignored, record_name);
  if (read) read = c.finish();
  return read ? in_place.message() : read.error().message();
}

// The one reading of the file: each entry is read in place as a record and handed to `readable`.
// An entry that does not read goes to `unreadable` with its text and fault; without `unreadable`
// the read is strict and fails with the fault where it stands in the file. A key given twice
// keeps the later entry (the callers store by key).
using ReadableEntry = std::function<void(std::string key, DocumentSummary record)>;
using UnreadableEntry = std::function<void(std::string key, std::string entry_text, const Error& fault)>;

Status read_entries_of(std::string_view text, std::string_view record_name, const ReadableEntry& readable,
                       const UnreadableEntry& unreadable) {
  JsonCursor c(text);
  PAPYREL_CHECK(c.read_object("a map", [&](std::string key) -> Status {
    c.skip_ws();
    const std::size_t start = c.position();
    JsonCursor in_place = c;
    DocumentSummary record;
    auto read = read_record(in_place, text, record, record_name);
    if (read) {
      c = in_place;
      readable(std::move(key), std::move(record));
      return Ok();
    }
    if (!unreadable) return read;
    PAPYREL_CHECK(c.skip_value());
    unreadable(std::move(key), std::string(text.substr(start, c.position() - start)), read.error());
    return Ok();
  }));
  return c.finish();
}

// Reads the file for the import's rewrite: no file gives no entries; an unreadable file, or one
// holding an entry that does not read as a record, is an error, so that the import never writes
// over what it cannot read.
Result<InfoJsonEntries> load_for_rewrite(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return InfoJsonEntries{};
  auto text = read_info_json_text(path);
  if (!text) return Errf("Read info.json: {}", text.error());
  auto entries = parse_info_json(*text);
  if (!entries) return Errf("Parse info.json: {}", entries.error());
  return entries;
}

// Every rewrite of an info.json file: its update lock (this process's threads and other processes
// alike) is held while `step` reads the file afresh and applies the change, and while the text
// `step` hands back (nothing: the file stays as it is) replaces the file atomically.
// `write_error` prefixes a failed write, and a lock that cannot be taken.
Status rewrite_under_lock(const fs::path& path, std::string_view write_error,
                          const std::function<Result<std::optional<std::string>>()>& step) {
  auto guard = utils::lock_path_for_update(path);
  if (!guard) return Err(std::string(write_error) + guard.error());
  PAPYREL_TRY(std::optional<std::string> text, step());
  if (!text) return Ok();
  if (auto written = utils::write_file_atomic(path, *text); !written)
    return Err(std::string(write_error) + written.error());
  return Ok();
}

Result<fs::path> locked_rewrite(std::string_view library,
                                const std::function<Result<bool>(InfoJsonEntries&)>& change) {
  PAPYREL_TRY(fs::path folder, store::library_data_dir(library));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Errf("Create library dir: {}", ec.message());
  fs::path path = folder / "info.json";
  PAPYREL_CHECK(rewrite_under_lock(path, "Write info.json: ", [&]() -> Result<std::optional<std::string>> {
    PAPYREL_TRY(InfoJsonEntries entries, load_for_rewrite(path));
    PAPYREL_TRY(bool changed, change(entries));
    if (!changed) return std::optional<std::string>();
    return std::optional<std::string>(serialize_info_json(entries));
  }));
  return path;
}

}  // namespace

Result<InfoJsonDocument> parse_info_json_document(std::string_view text, std::string_view record_name) {
  InfoJsonDocument document;
  PAPYREL_CHECK(read_entries_of(
      text, record_name,
      [&](std::string key, DocumentSummary record) {
        InfoJsonEntry entry;
        entry.record = std::move(record);
        document.insert_or_assign(std::move(key), std::move(entry));
      },
      [&](std::string key, std::string entry_text, const Error& fault) {
        InfoJsonEntry entry;
        entry.fault = entry_fault(entry_text, record_name, fault);
        entry.text = std::move(entry_text);
        document.insert_or_assign(std::move(key), std::move(entry));
      }));
  return document;
}

std::string serialize_info_json_document(const InfoJsonDocument& document) {
  std::string out;
  utils::JsonObjectWriter w(out, 0);
  for (const auto& [key, entry] : document) {
    std::string& o = w.member(key);
    if (entry.record)
      write_entry(o, *entry.record, 2);
    else
      o += entry.text;
  }
  w.close();
  return out;
}

Result<InfoJsonEntries> parse_info_json(std::string_view text, std::string_view record_name) {
  InfoJsonEntries out;
  PAPYREL_CHECK(read_entries_of(
      text, record_name,
      [&](std::string key, DocumentSummary record) { out.insert_or_assign(std::move(key), std::move(record)); }, {}));
  return out;
}

Result<DocSummaryEntries> parse_info_json_lenient(std::string_view text) {
  return read_entries(text, "DocSummary", true);
}

Result<std::string> read_info_json_text(const fs::path& path) {
  auto text = utils::read_file(path);
  if (!text) return Err(text.error());
  if (!utils::is_valid_utf8(*text)) return Err("stream did not contain valid UTF-8");
  return text;
}

Result<InfoJsonDocument> read_info_json_document(const fs::path& path) {
  auto guard = utils::lock_path(path);
  auto text = read_info_json_text(path);
  if (!text) return Errf("Failed to read info.json: {}", text.error());
  auto document = parse_info_json_document(*text);
  if (!document) return Errf("Failed to parse info.json: {}", document.error());
  return document;
}

Status update_info_json_file(const fs::path& path, const std::function<Result<bool>(InfoJsonDocument&)>& change) {
  return rewrite_under_lock(path, "Failed to write info.json: ", [&]() -> Result<std::optional<std::string>> {
    PAPYREL_TRY(InfoJsonDocument document, read_info_json_document(path));
    PAPYREL_TRY(bool changed, change(document));
    if (!changed) return std::optional<std::string>();
    return std::optional<std::string>(serialize_info_json_document(document));
  });
}

Result<fs::path> library_info_json_path(std::string_view library) {
  PAPYREL_TRY(fs::path folder, store::library_data_dir(library));
  return folder / "info.json";
}

Result<fs::path> write_library_info_json(std::string_view library, std::string key, DocumentSummary entry) {
  return locked_rewrite(library, [&](InfoJsonEntries& entries) -> Result<bool> {
    if (auto it = entries.find(key); it != entries.end()) {
      // The record's fields are replaced; members it does not know belong to another writer.
      for (auto& member : it->second.other_members)
        if (std::none_of(entry.other_members.begin(), entry.other_members.end(),
                         [&](const auto& own) { return own.first == member.first; }))
          entry.other_members.push_back(std::move(member));
    }
    entries.insert_or_assign(std::move(key), std::move(entry));
    return true;
  });
}

Result<fs::path> update_library_info_json(std::string_view library,
                                          const std::function<Result<bool>(InfoJsonEntries&)>& change) {
  return locked_rewrite(library, change);
}

Result<InfoJsonEntries> read_library_info_json(std::string_view library) {
  PAPYREL_TRY(fs::path path, library_info_json_path(library));
  auto guard = utils::lock_path(path);
  return load_for_rewrite(path);
}

Result<std::vector<std::string>> read_info_json_citation_counts(std::string_view library) {
  PAPYREL_TRY(fs::path path, library_info_json_path(library));
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return Errf("info.json not found: {}", path.string());
  auto text = read_info_json_text(path);
  if (!text) return Errf("Read info.json: {}", text.error());
  auto document = parse_info_json_document(*text);
  if (!document) return Errf("Parse info.json: {}", document.error());
  std::vector<std::string> keys;  // key order is ascending byte order
  for (const auto& [key, entry] : *document) {
    std::string title;
    bool counted = false;
    if (entry.record) {
      title = entry.record->title;
      counted = entry.record->cited_by_count.has_value();
    } else {
      // Judged as plain JSON: a string title, and an integer literal from 0 to 2^64-1 as the count
      // (nlohmann keeps those as unsigned integers).
      const auto value = nlohmann::json::parse(entry.text, nullptr, false);
      if (value.is_object()) {
        if (auto t = value.find("title"); t != value.end() && t->is_string()) title = t->get<std::string>();
        if (auto count = value.find("cited_by_count"); count != value.end() && count->is_number_unsigned())
          counted = true;
      }
    }
    if (trim_view(title).empty() || counted) continue;
    keys.push_back(key);
  }
  return keys;
}

}  // namespace papyrel::metadata
