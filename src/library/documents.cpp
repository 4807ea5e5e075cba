/*
 * Lists and counts a library's documents from its SQLite store and fills in paper metadata from a
 * JSON file. A listing opens the store, probes which table can supply rows, turns each row into a
 * record with a path and a title, and merges the JSON entries last, because they are looked up by
 * the finished path. Paging and counting share the probe and the search filter, which keeps a
 * count in step with its pages. Search and order work on the stored columns, before the merge. The
 * functions at the end run these bodies on the blocking pool.
 */
#include "library/documents.h"

#include <chrono>
#include <limits>

#include "library/common.h"
#include "library/path_terms.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/files.h"
#include "metadata/metadata.h"
#include "utils/text.h"
#include "store/library_paths.h"
#include "store/storage.h"

namespace papyrel::library {

namespace {

// Which table supplies the rows: stored metadata, chunks grouped by document, or neither.
enum class ListingMode { Metadata, ChunkGroups, None };

// A store that cannot be read is its error here, never a listing of nothing.
Result<ListingMode> probe_listing_mode(utils::Connection& db) {
  // The table is looked up first because counting rows in a missing table would be an SQL error.
  PAPYREL_TRY(bool has_metadata, store_has_table(db, "document_metadata"));
  if (has_metadata) {
    PAPYREL_TRY(std::int64_t rows, query_single_int(db, "SELECT COUNT(*) FROM document_metadata"));
    // A metadata table that exists but is empty does not decide the mode; the chunks are tried
    // next.
    if (rows > 0) return ListingMode::Metadata;
  }
  PAPYREL_TRY(bool has_chunks, store_has_table(db, "vector_chunks"));
  return has_chunks ? ListingMode::ChunkGroups : ListingMode::None;
}

// Clamps instead of wrapping: -1 becomes 0, and 5000000000 becomes 4294967295.
std::uint32_t to_page_count(std::int64_t v) {
  if (v < 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// The columns every listing row shares, read from a statement whose columns are: id, lowest page,
// highest page, chunk count, path, title, page count.
struct ListingRow {
  std::string document_id;
  // Stays 0 when the statement has no column for the highest page.
  std::int64_t max_page = 0;
  // None stands for SQL NULL, here and in the two fields below; an empty text stays a present
  // value, which the title rules tell apart.
  std::optional<std::string> file_path;
  std::optional<std::string> title;
  std::optional<std::int64_t> total_pages;
};

// The column positions are parameters because the statements order their columns differently. A
// max_col of -1 means the statement has no such column.
Result<ListingRow> read_listing_row(utils::Statement& stmt, int id_col, int max_col, int path_col, int title_col,
                                    int pages_col) {
  // Only a NULL id is refused; an id of another type, such as an integer, goes on to be read as
  // text.
  if (stmt.column_type(id_col) != 3 /* SQLITE_TEXT */ && stmt.column_is_null(id_col))
    return Err("Invalid column type Null at index: 0, name: document_id");
  ListingRow row;
  row.document_id = std::string(stmt.column_text(id_col));
  if (max_col >= 0) row.max_page = stmt.column_int64(max_col);
  if (!stmt.column_is_null(path_col)) row.file_path = std::string(stmt.column_text(path_col));
  if (!stmt.column_is_null(title_col)) row.title = std::string(stmt.column_text(title_col));
  if (!stmt.column_is_null(pages_col)) row.total_pages = stmt.column_int64(pages_col);
  return row;
}

// How a row's title is chosen when the row has a stored path.
enum class TitleRule { StoredWhenPresent, StoredWhenNotBlank };

// Builds the record from the store's values alone. A row with a usable path gets it resolved
// against the library root; a row without one gets both title and path from its document id.
LibraryDocument record_from_row(const ListingRow& row, const std::optional<std::string>& root, TitleRule title_rule,
                                bool page_metadata_mode) {
  LibraryDocument doc;
  doc.document_id = row.document_id;
  if (row.file_path && !utils::is_blank(*row.file_path)) {
    doc.file_path = store::resolve_library_file_path(root, *row.file_path);
    // The rules differ for a stored title that is present but blank: StoredWhenPresent shows it as
    // it is, StoredWhenNotBlank falls back to the last component of the path, and then to the id.
    bool use_stored = row.title && (title_rule == TitleRule::StoredWhenPresent || !utils::is_blank(*row.title));
    if (use_stored) {
      doc.title = *row.title;
    } else {
      std::string name = last_path_component(doc.file_path);
      doc.title = name.empty() ? row.document_id : name;
    }
  } else {
    auto [title, path] = display_name_from_document_id(row.document_id);
    doc.title = std::move(title);
    doc.file_path = std::move(path);
  }
  // In page mode a NULL or 0 count shows as 1. Otherwise any stored count wins, even 0, and only
  // NULL falls back to the highest page: chunks ending on page 12 with no stored count give 12.
  if (page_metadata_mode)
    doc.total_pages = row.total_pages && *row.total_pages != 0 ? to_page_count(*row.total_pages) : 1;
  else
    doc.total_pages = to_page_count(row.total_pages ? *row.total_pages : row.max_page);
  return doc;
}

// Decodes whole code points so that Unicode spaces separate terms too, but copies the original
// bytes of the others, leaving multi-byte characters intact. Runs of spaces give no empty terms: "
// deep  learning " yields "deep" and "learning".
std::vector<std::string> split_search_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = utils::next_code_point(text, i);
    if (utils::is_unicode_whitespace(c)) {
      if (!current.empty()) terms.push_back(std::move(current));
      // The string may have just been moved from; clearing it gives it a known empty state for the
      // next term.
      current.clear();
    } else {
      current.append(text.substr(start, i - start));
    }
  }
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

// The library's store for a listing. A library other than "default" without a store exists
// nowhere: its listing is that error, not an empty list ("default" always has its empty library).
Result<std::optional<LibraryStore>> listing_store(std::string_view library_name) {
  // A failure to open is passed on as it is; only a successful open that found no store reaches
  // the check below. Callers turn the remaining empty result, the default library's, into an empty
  // list or a count of 0.
  PAPYREL_TRY(auto store, open_library_store_for_reading(library_name));
  if (!store && !is_default_library(library_name))
    return Err(ErrorCode::not_found, fmt::format("Library '{}' does not exist", library_name));
  return store;
}

}  // namespace

// Each term must occur in the title or the path, and all terms must match. The fragment starts
// with AND, so it can only follow an existing WHERE condition. The search text travels as bound
// patterns, never as SQL. For "Graph 50%" the patterns are %graph% twice, then %50\%% twice.
std::pair<std::string, std::vector<std::string>> build_document_search_filter(const std::optional<std::string>& search) {
  std::pair<std::string, std::vector<std::string>> filter;
  if (!search) return filter;
  auto terms = split_search_terms(*search);
  // Further terms are dropped without an error, which bounds the statement at sixteen pattern
  // placeholders.
  if (terms.size() > 8) terms.resize(8);
  for (const auto& raw : terms) {
    std::string escaped;
    for (char c : utils::to_lower(raw)) {
      // The backslash has to be escaped as well, since the ESCAPE clause gives it a special
      // meaning. Testing single bytes is enough: in UTF-8 these three never occur inside a longer
      // character.
      if (c == '%' || c == '_' || c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    std::string pattern = "%" + escaped + "%";
    filter.first +=
        " AND (LOWER(COALESCE(title, '')) LIKE ? ESCAPE '\\' OR LOWER(file_path) LIKE ? ESCAPE '\\')";
    // Pushed twice because each term has two placeholders; callers bind the list in this order.
    filter.second.push_back(pattern);
    filter.second.push_back(pattern);
  }
  return filter;
}

// An id containing a slash is taken as a path and returned unchanged as the file path. Other ids
// are split at dashes: "pdf-1718-4" gives "Document 5" and "Document 5.pdf", while "notes-2" gives
// "notes" and "notes.pdf".
std::pair<std::string, std::string> display_name_from_document_id(std::string_view id) {
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) {
    std::string text(id);
    // Backslashes are converted in a copy, so that the last component is found for either
    // separator.
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string name = last_path_component(text);
    return {name.empty() ? std::string(id) : name, std::string(id)};
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dash = id.find('-', start);
    parts.push_back(id.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  std::string name;
  // Fewer than three parts do not count as a numbered id: "pdf-7" is named just "pdf".
  if (parts.size() >= 3 && parts.front() == "pdf") {
    std::string_view last = parts.back();
    // One leading plus sign is accepted, so "+4" reads as 4.
    std::string_view digits = !last.empty() && last.front() == '+' ? last.substr(1) : last;
    std::optional<std::uint64_t> number;
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      std::uint64_t v = 0;
      bool overflow = false;
      for (char c : digits) {
        // Tested before multiplying, because unsigned arithmetic would wrap silently. The step is
        // allowed exactly when v * 10 plus the digit still fits in 64 bits.
        if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(c - '0')) / 10) {
          overflow = true;
          break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (!overflow) number = v;
    }
    // The number in the id counts from zero and the shown one from one. The largest 64-bit value
    // is written out as text because adding 1 would wrap to 0. A last part that is no number, or
    // too large, is shown as it stands.
    if (number)
      name = *number == std::numeric_limits<std::uint64_t>::max() ? "Document 18446744073709551616"
                                                                   : fmt::format("Document {}", *number + 1);
    else
      name = fmt::format("Document {}", last);
  } else {
    name = std::string(parts.front());
  }
  return {name, name + ".pdf"};
}

// Returns only the path and reads nothing. Callers may depend on the file name: the removal code
// edits info.json differently from the older file. Without a data folder for the library the older
// file is not tried.
std::optional<fs::path> read_library_abstracts_file(std::string_view library_name) {
  auto dir = store::library_data_dir(library_name);
  if (!dir) return std::nullopt;
  if (auto info = *dir / "info.json"; examine_path(info)) return info;
  auto app_dir = utils::get_app_data_dir();
  if (!app_dir) return std::nullopt;
  if (auto legacy = *app_dir / fmt::format("abstracts_{}.json", library_name); examine_path(legacy)) return legacy;
  return std::nullopt;
}

// Needs records whose file_path is already resolved, since that is the first lookup key. Failing
// to find, read or parse the file is not an error for the listing.
void merge_info_json_metadata(std::string_view library_name, const std::optional<std::string>& library_root,
                              std::vector<LibraryDocument>& records) {
  if (records.empty()) return;
  auto file = read_library_abstracts_file(library_name);
  if (!file) return;
  auto text = utils::read_file(*file);
  if (!text) return;
  auto entries = metadata::parse_info_json_lenient(*text);
  if (!entries || entries->empty()) return;
  for (auto& doc : records) {
    // Keys show a name that is not UTF-8 with U+FFFD (info.json is JSON).
    auto it = entries->find(utils::to_valid_utf8(doc.file_path));
    // The relative form is a second choice, tried only when the full path has no entry and the
    // root is known.
    if (it == entries->end() && library_root) {
      if (auto relative = store::to_library_relative_path(*library_root, doc.file_path))
        it = entries->find(utils::to_valid_utf8(*relative));
    }
    if (it == entries->end()) continue;
    const auto& e = it->second;
    // An empty title in the entry does not replace the one from the store. The fields below are
    // assigned without such a check, so a value the entry lacks is also absent in the record.
    if (e.title && !e.title->empty()) doc.title = *e.title;
    doc.doi = e.doi;
    doc.cited_by_count = e.cited_by_count;
    doc.publication_date = e.publication_date;
    doc.journal = e.journal;
    doc.journal_field_percentile = e.journal_field_percentile;
    doc.journal_rank_in_library = e.journal_rank_in_library;
    doc.authors = e.authors;
    doc.publication_year = e.publication_year;
    doc.volume = e.volume;
    doc.pages = e.pages;
    doc.metadata_source = e.metadata_source;
    doc.match_confidence = e.match_confidence;
    doc.pmid = e.pmid;
    doc.pmcid = e.pmcid;
    // The record holds a plain list, so missing terms become an empty one.
    doc.mesh_terms = e.mesh_terms.value_or(std::vector<std::string>{});
  }
}

// Has no paging and no search. An error on any row fails the whole listing; rows read before it
// are not returned.
Result<std::vector<LibraryDocument>> query_library_documents(std::string_view library_name) {
  const auto started = std::chrono::steady_clock::now();
  utils::log_stderr(fmt::format("[get_library_documents] start library={}", library_name));
  PAPYREL_TRY(auto store, listing_store(library_name));
  if (!store) return std::vector<LibraryDocument>{};
  PAPYREL_TRY(const auto root, read_library_root(store->db));
  PAPYREL_TRY(const auto mode, probe_listing_mode(store->db));
  std::string_view sql;
  // Both statements keep the same seven column positions, so one read call below serves either.
  // Rows with a NULL or blank path are left out here.
  if (mode == ListingMode::Metadata) {
    sql = "SELECT dm.document_id, 1 as min_page, COALESCE(dm.total_pages, 1) as max_page, 0 as chunk_count, "
          "dm.file_path, dm.title, dm.total_pages FROM document_metadata dm WHERE dm.file_path IS NOT NULL AND "
          "trim(dm.file_path) != ''";
  } else if (mode == ListingMode::ChunkGroups) {
    // The three NULLs stand for path, title and page count, so these documents are named from
    // their ids and take their page count from the highest chunk page.
    sql = "SELECT vc.document_id, MIN(vc.page_number) as min_page, MAX(vc.page_number) as max_page, COUNT(*) as "
          "chunk_count, NULL, NULL, NULL FROM vector_chunks vc GROUP BY vc.document_id";
  } else {
    utils::log_stderr("[get_library_documents] table vector_chunks missing");
    return std::vector<LibraryDocument>{};
  }
  auto stmt = store->db.prepare(sql);
  if (!stmt) {
    utils::log_stderr(fmt::format("[get_library_documents] prepare failed: {}", stmt.error()));
    return Errf("Failed to prepare statement: {}", stmt.error());
  }
  std::vector<LibraryDocument> records;
  bool first = true;
  while (true) {
    auto step = stmt->step();
    if (!step) {
      // SQLite runs the query while stepping, so a failure on the first step is reported as a
      // failed query and a later one as a failed row.
      if (first) {
        utils::log_stderr(fmt::format("[get_library_documents] query failed: {}", step.error()));
        return Errf("Failed to query: {}", step.error());
      }
      return Errf("Failed to read row: {}", step.error());
    }
    first = false;
    if (!*step) break;
    auto row = read_listing_row(*stmt, 0, 2, 4, 5, 6);
    if (!row) return Errf("Failed to read row: {}", row.error());
    records.push_back(record_from_row(*row, root, TitleRule::StoredWhenPresent, false));
  }
  merge_info_json_metadata(library_name, root, records);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  utils::log_stderr(fmt::format("[get_library_documents] done library={} docs={} in {:.3f}ms", library_name,
                                records.size(), ms));
  return records;
}

// The page is cut in SQL before the merge, so a title that comes only from the JSON file can be
// shown but not searched for.
Result<std::vector<LibraryDocument>> query_library_documents_page(std::string_view library_name, std::uint32_t offset,
                                                                  std::uint32_t limit,
                                                                  const std::optional<std::string>& search) {
  // A limit of 0 becomes 1 and 1000 becomes 200.
  const std::int64_t effective_limit = std::clamp<std::uint32_t>(limit, 1, 200);
  PAPYREL_TRY(auto store, listing_store(library_name));
  if (!store) return std::vector<LibraryDocument>{};
  PAPYREL_TRY(const auto root, read_library_root(store->db));
  PAPYREL_TRY(const auto mode, probe_listing_mode(store->db));
  std::vector<LibraryDocument> records;
  if (mode == ListingMode::Metadata) {
    auto [clause, patterns] = build_document_search_filter(search);
    // The fixed order by id is what makes consecutive offsets continue one another; without it
    // SQLite promises no row order.
    std::string sql =
        "SELECT document_id, file_path, title, total_pages FROM document_metadata WHERE file_path IS NOT NULL AND "
        "trim(file_path) != ''" +
        clause + " ORDER BY document_id LIMIT ? OFFSET ?";
    PAPYREL_TRY(auto stmt, store->db.prepare(sql));
    // Placeholders are numbered from 1 in textual order, so the patterns go first. Two terms take
    // 1 to 4, the limit 5 and the offset 6.
    int index = 1;
    for (const auto& p : patterns) PAPYREL_CHECK(stmt.bind_text(index++, p));
    PAPYREL_CHECK(stmt.bind_int64(index++, effective_limit));
    PAPYREL_CHECK(stmt.bind_int64(index, offset));
    while (true) {
      PAPYREL_TRY(bool row_ready, stmt.step());
      if (!row_ready) break;
      // This statement has four columns and none for the highest page, hence the -1 and the
      // different positions.
      PAPYREL_TRY(auto row, read_listing_row(stmt, 0, -1, 1, 2, 3));
      records.push_back(record_from_row(row, root, TitleRule::StoredWhenNotBlank, true));
    }
  } else if (mode == ListingMode::ChunkGroups) {
    // Grouping gives one row per document, and the limit counts documents rather than chunks. The
    // search is not applied in this mode.
    auto stmt = store->db.prepare(
        "SELECT vc.document_id, MIN(vc.page_number) as min_page, MAX(vc.page_number) as max_page, COUNT(*) as "
        "chunk_count, dm.file_path, dm.title, dm.total_pages FROM vector_chunks vc LEFT JOIN document_metadata dm ON "
        "vc.document_id = dm.document_id GROUP BY vc.document_id ORDER BY vc.document_id LIMIT ? OFFSET ?");
    if (!stmt) return Errf("Failed to prepare paged chunk query: {}", stmt.error());
    Status bound = stmt->bind_int64(1, effective_limit);
    // Runs only if the first bind succeeded, so the check below reports whichever bind failed
    // first.
    if (bound) bound = stmt->bind_int64(2, offset);
    if (!bound) return Errf("Failed to query: {}", bound.error());
    while (true) {
      auto step = stmt->step();
      if (!step) return Errf("Failed to read row: {}", step.error());
      if (!*step) break;
      auto row = read_listing_row(*stmt, 0, 2, 4, 5, 6);
      if (!row) return Errf("Failed to read row: {}", row.error());
      records.push_back(record_from_row(*row, root, TitleRule::StoredWhenPresent, false));
    }
  } else {
    return records;
  }
  merge_info_json_metadata(library_name, root, records);
  return records;
}

// An unknown library is an error here too, not a count of 0.
Result<std::uint64_t> count_documents_matching(std::string_view library_name,
                                               const std::optional<std::string>& search) {
  PAPYREL_TRY(auto store, listing_store(library_name));
  if (!store) return std::uint64_t{0};
  return count_store_documents(store->db, search);
}

// Has to choose the mode and filter the rows exactly as the page query does, or the count would no
// longer match the pages.
Result<std::uint64_t> count_store_documents(utils::Connection& db, const std::optional<std::string>& search) {
  PAPYREL_TRY(const auto mode, probe_listing_mode(db));
  if (mode == ListingMode::None) return std::uint64_t{0};
  if (mode == ListingMode::ChunkGroups) {
    // The inner query yields one row per document, so three documents with forty chunks count as
    // 3. The search is ignored, as in the page query.
    PAPYREL_TRY(auto n, query_single_int(db, "SELECT COUNT(*) FROM (SELECT 1 FROM vector_chunks GROUP BY document_id)"));
    // A negative value is raised to 0 first, since the cast to unsigned would turn it into a huge
    // count.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, n));
  }
  auto [clause, patterns] = build_document_search_filter(search);
  PAPYREL_TRY(auto stmt, db.prepare("SELECT COUNT(*) FROM document_metadata WHERE file_path IS NOT NULL AND "
                                    "trim(file_path) != ''" +
                                    clause));
  int index = 1;
  for (const auto& p : patterns) PAPYREL_CHECK(stmt.bind_text(index++, p));
  PAPYREL_TRY(bool row_ready, stmt.step());
  if (!row_ready) return std::uint64_t{0};
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, stmt.column_int64(0)));
}

// The name is moved into the job, which then holds no reference to the caller's string; the other
// two commands do the same with their arguments.
Result<std::vector<LibraryDocument>> get_library_documents(std::string library_name) {
  return run_blocking_joined("get_library_documents join",
                             [name = std::move(library_name)] { return query_library_documents(name); });
}

Result<std::vector<LibraryDocument>> get_library_documents_page(std::string library_name, std::uint32_t offset,
                                                                std::uint32_t limit, std::optional<std::string> search) {
  return run_blocking_joined("get_library_documents_page join",
                             [name = std::move(library_name), offset, limit, search = std::move(search)] {
                               return query_library_documents_page(name, offset, limit, search);
                             });
}

Result<std::uint64_t> count_library_documents(std::string library_name, std::optional<std::string> search) {
  return run_blocking_joined("count_library_documents join", [name = std::move(library_name), search = std::move(search)] {
    return count_documents_matching(name, search);
  });
}

}  // namespace papyrel::library
