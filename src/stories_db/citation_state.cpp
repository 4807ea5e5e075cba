/*
 * Moves one document's citation state between memory and three SQLite tables. Loading runs a query
 * for each table and passes the reference and citation rows to a converter, which reads columns by
 * position through a shared row reader and yields nothing if a strict read failed. Saving updates
 * the story row and the style, deletes the old citations and references, then inserts the new
 * lists. The two column-list constants serve both the SELECT and the INSERT, so the converters and
 * the bind lists must follow their order. Saving takes many statements and opens no transaction,
 * so it relies on the caller's.
 */
#include "stories_db/citation_state.h"

#include <array>
#include <limits>
#include <optional>
#include <unordered_set>

#include <sqlite3.h>

#include "stories_db/sql_params.h"
#include "stories_db/text_rules.h"
#include "stories_db/word_counts.h"

namespace papyrel::stories_db {

namespace {

// Case counts: "apa" is found, "APA" is not.
constexpr std::array<std::string_view, 6> kCitationStyles = {"numeric", "apa", "chicago", "harvard", "ieee", "mla"};

// The order is a contract: position n is column n in reference_from_row and parameter ?n+1 in
// insert_references. `pmid`, for example, is column 19 when read and ?20 when written. A new
// column therefore needs a change in all three places.
constexpr const char* kReferenceColumns =
    "id, story_id, library_name, source_document_id, source_file_path, source_fingerprint, title, authors_json, "
    "publication_year, doi, journal, volume, pages, metadata_source, match_confidence, metadata_confirmed, "
    "order_index, created_at, updated_at, pmid, pmcid, mesh_json";

// Same contract for citation_from_row and insert_citations. `byte_start` and `byte_end` are
// columns 4 and 5 here, hence the bind indexes 5 and 6 in the insert.
constexpr const char* kCitationColumns =
    "id, story_id, reference_id, chunk_id, byte_start, byte_end, page_number, quote_text, context_before, "
    "context_after, link_status, created_at";

// Typed reads of one column under the load rules; nothing means "this row breaks the rules".
struct RowReader {
  // Refers to the live statement, so a reader describes whichever row the statement stands on and
  // must be finished with before the next step.
  const utils::Statement& row;
  // Sticky: a bad read clears it and nothing sets it again. A converter can thus read every column
  // in a row and test once at the end.
  bool ok = true;

  // The type is tested first because SQLite converts on read, and a stored integer 5 would
  // otherwise pass as the text "5". A null fails too; columns that may be null go through
  // optional_text.
  std::string text(int column) {
    if (row.column_type(column) != SQLITE_TEXT) {
      ok = false;
      return {};
    }
    // Copied out, since SQLite's column memory does not outlive the next step.
    return std::string(row.column_text(column));
  }

  // Only null means absent. A number or blob reaches text(), which fails the whole row.
  std::optional<std::string> optional_text(int column) {
    if (row.column_type(column) == SQLITE_NULL) return std::nullopt;
    return text(column);
  }

  // Any stored value that is not text reads as absent.
  std::optional<std::string> lenient_text(int column) {
    // Leaves `ok` alone, so a mistyped value costs this one field and not the row.
    if (row.column_type(column) != SQLITE_TEXT) return std::nullopt;
    return std::string(row.column_text(column));
  }

  // An out-of-range value is still returned with `ok` cleared. Callers may narrow it before the
  // check, because the converter then discards the record. An `order_index` of 3000000000, above
  // the 32-bit limit of 2147483647, drops its row this way.
  std::int64_t integer(int column, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                       std::int64_t max = std::numeric_limits<std::int64_t>::max()) {
    if (row.column_type(column) != SQLITE_INTEGER) {
      ok = false;
      return 0;
    }
    const std::int64_t v = row.column_int64(column);
    if (v < min || v > max) ok = false;
    return v;
  }

  template <class T>
  std::optional<T> optional_integer(int column) {
    if (row.column_type(column) == SQLITE_NULL) return std::nullopt;
    // Caps the limit at what a signed 64-bit column can hold. For uint64_t the maximum
    // 18446744073709551615 becomes 9223372036854775807; cast directly it would turn into -1 and
    // every offset would be out of range. For int32_t and uint32_t the type's own maximum is the
    // smaller and stays.
    const auto max = static_cast<std::int64_t>(
        std::min<std::uint64_t>(std::numeric_limits<T>::max(), std::numeric_limits<std::int64_t>::max()));
    // For unsigned types the lower bound is 0, so a stored -1 fails the row instead of wrapping to
    // a huge number.
    return static_cast<T>(integer(column, static_cast<std::int64_t>(std::numeric_limits<T>::min()), max));
  }

  std::optional<double> optional_number(int column) {
    const int type = row.column_type(column);
    if (type == SQLITE_NULL) return std::nullopt;
    // A whole number such as 1 may be stored as an integer, so both numeric types are accepted and
    // read as a double.
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
      ok = false;
      return std::nullopt;
    }
    return row.column_double(column);
  }
};

// Reads all columns even after one has failed; the partly filled record is thrown away at the
// single check below.
std::optional<StoryReference> reference_from_row(const utils::Statement& row) {
  RowReader r{row};
  StoryReference ref;
  ref.id = r.text(0);
  ref.document_id = r.text(1);
  ref.library_name = r.optional_text(2);
  ref.source_document_id = r.text(3);
  ref.source_file_path = r.optional_text(4);
  ref.source_fingerprint = r.optional_text(5);
  ref.title = r.text(6);
  // Held as text and parsed only once the row has passed. A null here drops the reference, while
  // text that does not parse only empties its author list.
  const std::string authors_json = r.text(7);
  ref.year = r.optional_integer<std::int32_t>(8);
  ref.doi = r.optional_text(9);
  ref.journal = r.optional_text(10);
  ref.volume = r.optional_text(11);
  ref.pages = r.optional_text(12);
  ref.metadata_source = r.optional_text(13);
  ref.match_confidence = r.optional_number(14);
  // Any nonzero integer counts as confirmed.
  ref.metadata_confirmed = r.integer(15) != 0;
  ref.order_index = static_cast<std::int32_t>(
      r.integer(16, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  ref.created_at = r.integer(17);
  ref.updated_at = r.integer(18);
  ref.pmid = r.lenient_text(19);
  ref.pmcid = r.lenient_text(20);
  // Has to follow the last strict read, or a later failure would go unnoticed.
  if (!r.ok) return std::nullopt;
  // Unreadable stored lists read as empty; the reference itself stays.
  ref.authors = read_json_text<std::vector<StoryAuthor>>(authors_json).value_or(std::vector<StoryAuthor>{});
  // Null means no terms, matching insert_references, which writes null for an empty list.
  if (auto mesh = r.lenient_text(21))
    ref.mesh_terms = read_json_text<std::vector<std::string>>(*mesh).value_or(std::vector<std::string>{});
  return ref;
}

// Works like reference_from_row, but every column is strict, so one mistyped value leaves the
// whole occurrence out.
std::optional<StoryCitation> citation_from_row(const utils::Statement& row) {
  RowReader r{row};
  StoryCitation c;
  c.id = r.text(0);
  c.document_id = r.text(1);
  c.reference_id = r.text(2);
  c.chunk_id = r.optional_text(3);
  c.byte_start = r.optional_integer<std::uint64_t>(4);
  c.byte_end = r.optional_integer<std::uint64_t>(5);
  c.page_number = r.optional_integer<std::uint32_t>(6);
  c.quote = r.text(7);
  c.context_before = r.optional_text(8);
  c.context_after = r.optional_text(9);
  c.status = r.optional_text(10);
  c.created_at = r.integer(11);
  if (!r.ok) return std::nullopt;
  return c;
}

// Reads the rows of one document's query into records; bad rows are left out and a failing step
// ends the list without an error.
template <class T>
Result<std::vector<T>> load_rows(utils::Connection& db, const std::string& sql, const std::string& document_id,
                                 std::string_view prepare_prefix, std::string_view query_prefix,
                                 std::optional<T> (*convert)(const utils::Statement&)) {
  auto stmt = db.prepare(sql);
  // Prepare and bind failures carry different prefixes, so the message tells which stage failed.
  if (!stmt) return Errf("{}{}", prepare_prefix, stmt.error());
  if (auto st = stmt->bind_text(1, document_id); !st) return Errf("{}{}", query_prefix, st.error());
  std::vector<T> out;
  // A step result holds either an error or whether a row is there, hence the two tests. Stepping
  // again replaces the current row, so `convert` must copy what it keeps.
  for (auto row = stmt->step(); row && *row; row = stmt->step()) {
    if (auto record = convert(*stmt)) out.push_back(std::move(*record));
  }
  return out;
}

// Prepares one statement and reuses it for the list. The row is filed under the `document_id`
// argument, not under `ref.document_id`, so references taken from another document end up with
// this one.
Status insert_references(utils::Connection& db, const std::string& document_id,
                         const std::vector<StoryReference>& references) {
  if (references.empty()) return Ok();
  auto stmt = db.prepare(fmt::format(
      "INSERT INTO story_references ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
      "?16, ?17, ?18, ?19, ?20, ?21, ?22)",
      kReferenceColumns));
  if (!stmt) return Errf("Insert reference: {}", stmt.error());
  // Views into the ids of `references`, which outlives the set, so no id is copied.
  std::unordered_set<std::string_view> stored_ids;
  for (const StoryReference& ref : references) {
    // With ids A, B, A the third record is skipped without an error, even if its other fields
    // differ from the first.
    if (!stored_ids.insert(ref.id).second) continue;
    const std::string authors = to_compact_json(nlohmann::ordered_json(ref.authors));
    std::optional<std::string> mesh;
    // An empty term list leaves `mesh` unset and is stored as null, whereas an empty author list
    // is stored as "[]". The loader requires text for authors but not for terms.
    if (!ref.mesh_terms.empty()) mesh = to_compact_json(nlohmann::ordered_json(ref.mesh_terms));
    const SqlParam year = ref.year ? SqlParam(static_cast<std::int64_t>(*ref.year)) : SqlParam(nullptr);
    const SqlParam confidence = ref.match_confidence ? SqlParam(*ref.match_confidence) : SqlParam(nullptr);
    // SQLite refuses new bindings on a statement that has been stepped and not reset. From here
    // each step runs only if the one before succeeded, so the error reported below is the first
    // one.
    Status st = stmt->reset();
    if (st)
      st = bind_params(*stmt, {ref.id, document_id, optional_param(ref.library_name), ref.source_document_id,
                               optional_param(ref.source_file_path), optional_param(ref.source_fingerprint),
                               ref.title, authors, year, optional_param(ref.doi), optional_param(ref.journal),
                               optional_param(ref.volume), optional_param(ref.pages),
                               optional_param(ref.metadata_source), confidence,
                               static_cast<std::int64_t>(ref.metadata_confirmed ? 1 : 0),
                               static_cast<std::int64_t>(ref.order_index), ref.created_at, ref.updated_at,
                               optional_param(ref.pmid), optional_param(ref.pmcid), optional_param(mesh)});
    if (st) st = stmt->run();
    if (!st) return Errf("Insert reference: {}", st.error());
  }
  return Ok();
}

// Keeps offsets unsigned up to the bind. Cast to a signed integer, 9223372036854775808 would turn
// into a negative number.
Status bind_optional_u64(utils::Statement& stmt, int index, const std::optional<std::uint64_t>& value) {
  return value ? stmt.bind_uint64(index, *value) : stmt.bind_null(index);
}

// Unlike the references, occurrences are not filtered by id; each one is inserted, and the first
// failure ends the save.
Status insert_citations(utils::Connection& db, const std::string& document_id,
                        const std::vector<StoryCitation>& occurrences) {
  if (occurrences.empty()) return Ok();
  auto stmt = db.prepare(fmt::format(
      "INSERT INTO story_citations ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)", kCitationColumns));
  if (!stmt) return Errf("Insert citation: {}", stmt.error());
  for (const StoryCitation& c : occurrences) {
    // The largest 32-bit page number, 4294967295, fits the signed 64-bit parameter.
    const SqlParam page = c.page_number ? SqlParam(static_cast<std::int64_t>(*c.page_number)) : SqlParam(nullptr);
    Status st = stmt->reset();
    // The two nulls hold the places of the byte offsets, which are bound separately just after. An
    // absent status is written as "active", so it comes back from a load as "active" and not as
    // absent.
    if (st)
      st = bind_params(*stmt, {c.id, document_id, c.reference_id, optional_param(c.chunk_id), nullptr, nullptr, page,
                               c.quote, optional_param(c.context_before), optional_param(c.context_after),
                               c.status ? std::string_view(*c.status) : std::string_view("active"), c.created_at});
    // Offsets are unsigned 64-bit; one above the signed range cannot be stored.
    if (st) st = bind_optional_u64(*stmt, 5, c.byte_start);
    if (st) st = bind_optional_u64(*stmt, 6, c.byte_end);
    if (st) st = stmt->run();
    if (!st) return Errf("Insert citation: {}", st.error());
  }
  return Ok();
}

}  // namespace

bool is_citation_style(std::string_view style) {
  for (std::string_view s : kCitationStyles)
    if (s == style) return true;
  return false;
}

Result<StoryCitationState> load_citation_state(utils::Connection& db, const std::string& document_id) {
  StoryCitationState state;
  // Stays in force when there is no settings row, when its style is not text and also when the
  // lookup itself fails. A style problem never fails the load.
  state.style = "numeric";
  if (auto stmt = db.prepare("SELECT style FROM story_citation_settings WHERE story_id = ?1");
      stmt && stmt->bind_text(1, document_id)) {
    if (auto row = stmt->step(); row && *row && stmt->column_type(0) == SQLITE_TEXT) state.style = stmt->column_text(0);
  }
  PAPYREL_TRY(state.references,
              load_rows<StoryReference>(
                  db,
                  fmt::format("SELECT {} FROM story_references WHERE story_id = ?1 ORDER BY order_index ASC, "
                              "created_at ASC",
                              kReferenceColumns),
                  document_id, "Prepare references: ", "Query references: ", &reference_from_row));
  // A failure here returns the error alone; the references already read are dropped with `state`.
  PAPYREL_TRY(state.occurrences,
              load_rows<StoryCitation>(
                  db,
                  fmt::format("SELECT {} FROM story_citations WHERE story_id = ?1 ORDER BY created_at ASC",
                              kCitationColumns),
                  document_id, "Prepare citations: ", "Query citations: ", &citation_from_row));
  return state;
}

Status save_citation_state(utils::Connection& db, const std::string& document_id, std::string_view content,
                           std::string_view style, const std::vector<StoryReference>& references,
                           const std::vector<StoryCitation>& occurrences, std::int64_t now) {
  // One count feeds the stored word count, the reading time and the kept count below, so the three
  // agree with `content`.
  const std::uint32_t words = count_words(content);
  const std::string title = extract_latex_title(content);
  if (auto st = run_sql(db,
                        "UPDATE stories SET content = ?1, title = ?2, word_count = ?3, reading_time_min = ?4, "
                        "updated_at = ?5 WHERE id = ?6",
                        {content, title, static_cast<std::int64_t>(words),
                         static_cast<std::int64_t>(reading_time_minutes(words)), now, document_id});
      !st)
    return Errf("Update story with citations: {}", st.error());
  remember_word_count(db, document_id, words);
  // The first save inserts the settings row; later ones hit the conflict on `story_id` and
  // overwrite it, with `excluded` naming the values just offered.
  if (auto st = run_sql(db,
                        "INSERT INTO story_citation_settings (story_id, style, updated_at) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT(story_id) DO UPDATE SET style = excluded.style, updated_at = excluded.updated_at",
                        {document_id, style, now});
      !st)
    return Errf("Save citation settings: {}", st.error());
  // Citations point at references through `reference_id`, so they are deleted first and inserted
  // last.
  if (auto st = run_sql(db, "DELETE FROM story_citations WHERE story_id = ?1", {document_id}); !st)
    return Errf("Clear citations: {}", st.error());
  if (auto st = run_sql(db, "DELETE FROM story_references WHERE story_id = ?1", {document_id}); !st)
    return Errf("Clear references: {}", st.error());
  // By now the old rows are gone. A failed insert leaves the lists incomplete until the caller
  // rolls back.
  PAPYREL_CHECK(insert_references(db, document_id, references));
  return insert_citations(db, document_id, occurrences);
}

}  // namespace papyrel::stories_db
