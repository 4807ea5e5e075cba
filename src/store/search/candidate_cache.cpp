/*
 * Keeps the ranked results of earlier searches in the library's own SQLite store, so that a
 * repeated query can skip the ranking. A write stores a compact JSON list of chunk ids and
 * positions under a hash of the query and its settings; a read finds a deep enough list and fills
 * the chunks in from `vector_chunks`. Both are tied to the store's `index_generation`: a list made
 * for another generation is neither stored nor returned, and each successful write deletes such
 * rows before trimming the table to its limits. A process-wide set remembers which store paths
 * already have the cache tables.
 */
#include "store/search/candidate_cache.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <sqlite3.h>
#include <unordered_map>

#include "utils/encoding.h"
#include "utils/json_decode.h"
#include "utils/text.h"
#include "store/search/keyword_terms.h"
#include "store/storage.h"
#include "utils/json_strict.h"

namespace papyrel::store::search {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each statement leaves existing tables, indexes and the current generation alone, so the batch
// can run again on a store in use. A new store starts at generation '0', which lets the generation
// be read before anything was indexed.
constexpr std::string_view kCacheSchemaBatch =
    "CREATE TABLE IF NOT EXISTS library_kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "INSERT OR IGNORE INTO library_kv (key, value) VALUES ('index_generation', '0');"
    "CREATE TABLE IF NOT EXISTS retrieval_candidate_cache ("
    " cache_key TEXT PRIMARY KEY,"
    " index_generation INTEGER NOT NULL,"
    " normalized_query TEXT NOT NULL,"
    " strict_common_word_match INTEGER NOT NULL,"
    " retrieval_algorithm_version TEXT NOT NULL,"
    " embedding_model_version TEXT NOT NULL,"
    " candidate_depth INTEGER NOT NULL,"
    " payload_json TEXT NOT NULL,"
    " payload_bytes INTEGER NOT NULL,"
    " is_complete INTEGER NOT NULL,"
    " created_at INTEGER NOT NULL,"
    " last_accessed_at INTEGER NOT NULL,"
    " schema_version INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_retrieval_candidate_cache_lru ON retrieval_candidate_cache (last_accessed_at);"
    "CREATE INDEX IF NOT EXISTS idx_retrieval_candidate_cache_generation ON retrieval_candidate_cache "
    "(index_generation);";

// The fields a stored candidate must have, in the order of the array form; decode_compact_array
// indexes by the same order, so the two change together.
constexpr std::string_view kCompactKeys[] = {"id", "document_id", "page_number", "chunk_index",
                                             "rank", "start_index", "end_index"};

// Unsigned values are stored as signed 64-bit integers, saturating at the largest one.
std::int64_t to_sql_int(std::uint64_t value) {
  // 2^63 and everything above it become 2^63 - 1, instead of turning negative in SQLite's signed
  // column.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

// Allocated once and not destroyed, so the lock stays valid for code that still runs while the
// process's static objects are torn down.
std::mutex& schema_ready_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// Keyed by the path as given, not by the file behind it; access it with schema_ready_mutex held.
std::set<fs::path>& cache_schema_ready_paths() {
  static std::set<fs::path>* paths = new std::set<fs::path>();
  return *paths;
}

// Call it after the schema batch has succeeded: open_candidate_cache skips the batch for a path
// recorded here.
void mark_schema_ready(const fs::path& path) {
  std::lock_guard lock(schema_ready_mutex());
  cache_schema_ready_paths().insert(path);
}

// The generation text as a u64 decimal with the parser's own descriptions.
Result<std::uint64_t> parse_generation(std::string_view text) {
  std::string_view digits = text;
  // One leading plus is accepted, so "+7" gives 7, while "+" alone and "-1" are invalid digits and
  // an empty text has its own error.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) return Err("cannot parse integer from empty string");
  if (digits.empty()) return Err("invalid digit found in string");
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return Err("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. At
    // 1844674407370955161 a next digit 5 still fits and gives the largest u64; a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return Err("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
}

// Keeps three outcomes apart: an error when the query fails, an empty optional when the key has no
// row, else a copy of the value.
Result<std::optional<std::string>> select_library_kv(Connection& db, std::string_view key) {
  PAPYREL_TRY(auto stmt, db.prepare("SELECT value FROM library_kv WHERE key = ?1"));
  PAPYREL_CHECK(stmt.bind_text(1, key));
  PAPYREL_TRY(bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

// Whether `vector_chunks` exists; nothing when the question itself fails.
std::optional<bool> has_vector_chunks_table(Connection& db) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'vector_chunks'");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_int64(0) > 0;
}

// Fields may come in any order and unknown ones are skipped, but a value that does not decode or a
// missing field refuses the whole object.
Status decode_compact_object(const json& j, CompactCandidate& c) {
  // Holds views of the keys inside `j`, which outlives the set.
  std::set<std::string_view> seen;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const json& v = it.value();
    Status st;
    if (key == "id") st = utils::decode_value(v, c.id);
    else if (key == "document_id") st = utils::decode_value(v, c.document_id);
    else if (key == "page_number") st = utils::decode_value(v, c.page_number);
    else if (key == "chunk_index") st = utils::decode_value(v, c.chunk_index);
    else if (key == "rank") st = utils::decode_value(v, c.rank);
    else if (key == "start_index") st = utils::decode_value(v, c.start_index);
    else if (key == "end_index") st = utils::decode_value(v, c.end_index);
    else continue;
    PAPYREL_CHECK(st);
    seen.insert(key);
  }
  // Reports the first missing field in the order of kCompactKeys, whatever the order in the
  // object.
  for (auto key : kCompactKeys)
    if (!seen.count(key)) return Errf("missing field `{}`", key);
  return {};
}

// The positional form carries no names, so its length must be exactly 7; a shorter or longer array
// is refused before any element is read.
Status decode_compact_array(const json& j, CompactCandidate& c) {
  if (j.size() != 7) return Errf("invalid length {}, expected struct CompactCandidate with 7 elements", j.size());
  PAPYREL_CHECK(utils::decode_value(j[0], c.id));
  PAPYREL_CHECK(utils::decode_value(j[1], c.document_id));
  PAPYREL_CHECK(utils::decode_value(j[2], c.page_number));
  PAPYREL_CHECK(utils::decode_value(j[3], c.chunk_index));
  PAPYREL_CHECK(utils::decode_value(j[4], c.rank));
  PAPYREL_CHECK(utils::decode_value(j[5], c.start_index));
  PAPYREL_CHECK(utils::decode_value(j[6], c.end_index));
  return {};
}

// Used when there is no chunk table to read from: the fields that the payload does not hold keep
// their defaults, and the rank survives as the place in the list.
VectorChunk chunk_from_candidate(const CompactCandidate& c) {
  VectorChunk chunk;
  chunk.id = c.id;
  chunk.document_id = c.document_id;
  chunk.page_number = c.page_number;
  chunk.chunk_index = c.chunk_index;
  chunk.start_index = c.start_index;
  chunk.end_index = c.end_index;
  return chunk;
}

}  // namespace

// The names written here must be those in kCompactKeys, or the payload is refused as having a
// missing field when it is read back. The JSON library finds this function when a candidate is
// pushed into a list.
void to_json(nlohmann::ordered_json& j, const CompactCandidate& c) {
  j = nlohmann::ordered_json::object();
  j["id"] = c.id;
  j["document_id"] = c.document_id;
  j["page_number"] = c.page_number;
  j["chunk_index"] = c.chunk_index;
  j["rank"] = c.rank;
  j["start_index"] = c.start_index;
  j["end_index"] = c.end_index;
}

Result<std::vector<CompactCandidate>> parse_candidate_payload(std::string_view payload) {
  // A known key given twice in one object is refused (the parser alone would keep the last one).
  utils::StrictJsonOptions options;
  options.reject_bom = false;
  // Repeats of unknown keys pass, as the decoder ignores those keys anyway.
  options.reject_duplicate = [](int, std::string_view key) {
    bool known = false;
    for (auto k : kCompactKeys) known = known || k == key;
    return known;
  };
  PAPYREL_TRY(json parsed, utils::parse_json_strict(payload, options));
  // An empty array is valid and gives an empty list; one bad element fails the whole payload, so
  // no shortened ranking gets out.
  if (!parsed.is_array()) return utils::invalid_type(parsed, "a sequence");
  std::vector<CompactCandidate> out;
  out.reserve(parsed.size());
  for (const auto& element : parsed) {
    CompactCandidate c;
    if (element.is_object()) {
      PAPYREL_CHECK(decode_compact_object(element, c));
    } else if (element.is_array()) {
      PAPYREL_CHECK(decode_compact_array(element, c));
    } else {
      return utils::invalid_type(element, "struct CompactCandidate");
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Reads and writes both pass the query through here, so that queries differing in letter case
// alone share a row.
std::string normalize_cache_query(std::string_view query) { return utils::to_lower(collapse_whitespace(query)); }

// The NUL between fields keeps different inputs apart: generation 1, strict, depth 15 and
// generation 11, strict, depth 5 would otherwise both contain "1115". The free-form query comes
// last, so nothing in it can shift another field.
std::string candidate_cache_key(std::uint64_t generation, std::string_view normalized_query, bool strict,
                                std::uint64_t depth) {
  std::string text;
  text += std::to_string(kCandidateCacheSchemaVersion);
  text += '\0';
  text += kRetrievalAlgorithmVersion;
  text += '\0';
  text += kEmbeddingModelVersion;
  text += '\0';
  text += std::to_string(generation);
  text += '\0';
  text += strict ? "1" : "0";
  text += '\0';
  text += std::to_string(depth);
  text += '\0';
  text += normalized_query;
  return utils::sha256_hex(text);
}

Result<Connection> open_cache_connection(const fs::path& db_path) {
  auto db = open_db(db_path);
  if (!db) return Errf("candidate cache open: {}", db.error());
  return std::move(*db);
}

// The lock is not held while the store is opened or the batch runs. Two threads may therefore both
// run it for a new path, which the batch's IF NOT EXISTS and OR IGNORE allow.
Result<Connection> open_candidate_cache(const fs::path& db_path) {
  bool ready = false;
  {
    std::lock_guard lock(schema_ready_mutex());
    ready = cache_schema_ready_paths().count(db_path) > 0;
  }
  PAPYREL_TRY(auto db, open_cache_connection(db_path));
  if (ready) return db;
  if (auto st = db.exec(kCacheSchemaBatch); !st) return Errf("candidate cache schema: {}", st.error());
  mark_schema_ready(db_path);
  return db;
}

// Makes the next open of this path run the schema batch again, as is needed once another file may
// stand at that path.
void forget_candidate_cache_schema(const fs::path& db_path) {
  std::lock_guard lock(schema_ready_mutex());
  cache_schema_ready_paths().erase(db_path);
}

Result<std::uint64_t> read_index_generation(Connection& db) {
  auto value = select_library_kv(db, "index_generation");
  if (!value) return Errf("candidate cache read generation: {}", value.error());
  // A missing row is an error rather than generation 0, because the schema batch creates it.
  if (!*value) return Err("candidate cache read generation: Query returned no rows");
  auto parsed = parse_generation(**value);
  if (!parsed) return Errf("candidate cache invalid generation: {}", parsed.error());
  return *parsed;
}

// An empty optional is a miss; an engaged but empty list is a hit for a search that found nothing;
// an error means that the store or the payload could not be read. The list may be longer than
// `min_depth`, since a deeper one also serves.
Result<std::optional<std::vector<VectorChunk>>> read_cached_candidates(const fs::path& db_path, std::uint64_t generation,
                                                                       std::string_view query, bool strict,
                                                                       std::uint64_t min_depth) {
  using Found = std::optional<std::vector<VectorChunk>>;
  PAPYREL_TRY(auto db, open_candidate_cache(db_path));
  PAPYREL_TRY(std::uint64_t current, read_index_generation(db));
  // Results asked for under an older or newer generation than the store's are a miss before any
  // cached row is looked at.
  if (current != generation) return Found();
  const std::string normalized = normalize_cache_query(query);

  std::string payload;
  {
    // Picks the shallowest list that is deep enough: with rows of depth 50 and 200, a minimum of
    // 40 takes the first and 100 takes the second. The generation is tested again inside the
    // statement, together with the import flag, so that the row and both conditions are judged at
    // one moment.
    auto stmt = db.prepare(
        "SELECT payload_json FROM retrieval_candidate_cache "
        "WHERE index_generation = ?1 AND is_complete = 1 AND schema_version = ?2 AND normalized_query = ?3 "
        "AND strict_common_word_match = ?4 AND retrieval_algorithm_version = ?5 AND embedding_model_version = ?6 "
        "AND candidate_depth >= ?7 "
        "AND (SELECT value FROM library_kv WHERE key = 'index_generation') = ?8 "
        "AND NOT EXISTS (SELECT 1 FROM library_kv WHERE key = 'folder_import_in_progress' AND value = '1') "
        "ORDER BY candidate_depth ASC LIMIT 1");
    if (!stmt) return Errf("candidate cache read: {}", stmt.error());
    Status st = stmt->bind_int64(1, to_sql_int(generation));
    if (st) st = stmt->bind_int64(2, kCandidateCacheSchemaVersion);
    if (st) st = stmt->bind_text(3, normalized);
    if (st) st = stmt->bind_int64(4, strict ? 1 : 0);
    if (st) st = stmt->bind_text(5, kRetrievalAlgorithmVersion);
    if (st) st = stmt->bind_text(6, kEmbeddingModelVersion);
    if (st) st = stmt->bind_int64(7, to_sql_int(min_depth));
    // Bound as text because `library_kv` stores text; the comparison is by spelling, so a stored
    // "+7" does not match "7" although it parses to the same number.
    if (st) st = stmt->bind_text(8, std::to_string(generation));
    if (!st) return Errf("candidate cache read: {}", st.error());
    auto row = stmt->step();
    if (!row) return Errf("candidate cache read: {}", row.error());
    if (!*row) return Found();
    // Copied, as the column's text belongs to the statement, which ends with this block.
    payload = std::string(stmt->column_text(0));
  }

  auto candidates = parse_candidate_payload(payload);
  if (!candidates) return Errf("candidate cache corrupt payload: {}", candidates.error());
  // The generation may have moved after the row was selected; the list is then dropped before its
  // chunks are looked up.
  PAPYREL_TRY(std::uint64_t after, read_index_generation(db));
  if (after != generation) return Found();
  return hydrate_cached_candidates(db, *candidates);
}

// Gives the chunks in the order of the candidates, or a miss for the whole list when one of them
// is gone, since a ranking with holes would differ from a fresh search.
Result<std::optional<std::vector<VectorChunk>>> hydrate_cached_candidates(Connection& db,
                                                                          const std::vector<CompactCandidate>& candidates) {
  using Found = std::optional<std::vector<VectorChunk>>;
  if (candidates.empty()) return Found(std::vector<VectorChunk>{});
  auto has_table = has_vector_chunks_table(db);
  // Without the table, or when its presence cannot be determined, the answer is built from the
  // payload alone.
  if (!has_table || !*has_table) {
    std::vector<VectorChunk> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates) out.push_back(chunk_from_candidate(c));
    return Found(std::move(out));
  }

  std::unordered_map<std::string, VectorChunk> by_id;
  // Ids go in batches because SQLite limits the parameters of one statement.
  for (std::size_t begin = 0; begin < candidates.size(); begin += kCandidateHydrateBatch) {
    const std::size_t end = std::min(candidates.size(), begin + kCandidateHydrateBatch);
    std::string sql(kChunkSelectNoEmbedding);
    sql += " WHERE id IN (";
    for (std::size_t i = begin; i < end; ++i) sql += i == begin ? "?" : ",?";
    sql += ")";
    auto stmt = db.prepare(sql);
    if (!stmt) return Errf("candidate cache hydrate prepare: {}", stmt.error());
    for (std::size_t i = begin; i < end; ++i) {
      // SQLite counts parameters from 1, so the first id of each batch binds to 1.
      if (auto st = stmt->bind_text(static_cast<int>(i - begin + 1), candidates[i].id); !st)
        return Errf("candidate cache hydrate query: {}", st.error());
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) return Errf("candidate cache hydrate row: {}", row.error());
      if (!*row) break;
      auto chunk = read_vector_chunk_row(*stmt, false);
      if (!chunk) return Errf("candidate cache hydrate row: {}", chunk.error());
      // Copied first, because the chunk is moved away in the same call that uses the id as the
      // key.
      std::string id = chunk->id;
      by_id.insert_or_assign(std::move(id), std::move(*chunk));
    }
  }

  // An IN query returns rows in no promised order, so the ranking is rebuilt by walking the
  // candidates.
  std::vector<VectorChunk> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    auto it = by_id.find(c.id);
    if (it == by_id.end()) return Found();
    out.push_back(std::move(it->second));
    // Each chunk is handed out once; a payload naming the same id twice fails the second lookup
    // and is a miss.
    by_id.erase(it);
  }
  return Found(std::move(out));
}

namespace {

// Steps 3 to 9 of a write, inside the caller's deferred transaction.
Result<bool> write_in_transaction(Connection& db, std::uint64_t generation, std::string_view query, bool strict,
                                  std::uint64_t depth, const std::vector<VectorChunk>& hits) {
  // Returns true once committed and false when the results are not to be cached. The caller rolls
  // back on false and on an error.
  PAPYREL_TRY(std::uint64_t current, read_index_generation(db));
  if (current != generation) return false;

  auto import_flag = select_library_kv(db, "folder_import_in_progress");
  if (!import_flag) return Errf("candidate cache read import state: {}", import_flag.error());
  // The index is changing during a folder import, so nothing is cached then; the read statement
  // tests the same flag.
  if (*import_flag && **import_flag == "1") return false;

  auto has_table = has_vector_chunks_table(db);
  // A single vanished chunk rejects the list, which hydration would turn into a miss anyway.
  // Without the table there is nothing to check against.
  if (has_table && *has_table && !hits.empty()) {
    auto check = db.prepare("SELECT 1 FROM vector_chunks WHERE id = ?1 LIMIT 1");
    if (!check) return Errf("candidate cache prepare chunk validation: {}", check.error());
    for (const auto& hit : hits) {
      // SQLite refuses to bind to a statement that has returned a row until it is reset.
      Status st = check->reset();
      if (st) st = check->bind_text(1, hit.id);
      if (!st) return Errf("candidate cache validate chunk: {}", st.error());
      auto row = check->step();
      if (!row) return Errf("candidate cache validate chunk: {}", row.error());
      if (!*row) return false;
    }
  }

  const std::string normalized = normalize_cache_query(query);
  const std::string key = candidate_cache_key(generation, normalized, strict, depth);
  std::string payload;
  try {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const auto& h = hits[i];
      // The rank is the zero-based place in `hits`, so the caller must pass them best first.
      list.push_back(CompactCandidate{h.id, h.document_id, h.page_number, h.chunk_index, i, h.start_index, h.end_index});
    }
    // Strict handling throws on text that is not valid UTF-8; the catch turns that into an error
    // and the caller rolls back.
    payload = list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Errf("candidate cache serialize: {}", e.what());
  }

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives 0 rather than a negative time.
  const std::int64_t created = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // The key covers generation, query, strictness and depth, so a repeated search replaces its row,
  // while another depth gets its own. ?10 appears twice: both times start equal.
  auto insert = db.prepare(
      "INSERT OR REPLACE INTO retrieval_candidate_cache (cache_key, index_generation, normalized_query, "
      "strict_common_word_match, retrieval_algorithm_version, embedding_model_version, candidate_depth, payload_json, "
      "payload_bytes, is_complete, created_at, last_accessed_at, schema_version) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, ?10, ?10, ?11)");
  if (!insert) return Errf("candidate cache insert: {}", insert.error());
  Status st = insert->bind_text(1, key);
  if (st) st = insert->bind_int64(2, to_sql_int(generation));
  if (st) st = insert->bind_text(3, normalized);
  if (st) st = insert->bind_int64(4, strict ? 1 : 0);
  if (st) st = insert->bind_text(5, kRetrievalAlgorithmVersion);
  if (st) st = insert->bind_text(6, kEmbeddingModelVersion);
  if (st) st = insert->bind_int64(7, to_sql_int(depth));
  if (st) st = insert->bind_text(8, payload);
  // Stored beside the payload so that eviction can add up sizes without loading the texts.
  if (st) st = insert->bind_int64(9, static_cast<std::int64_t>(payload.size()));
  if (st) st = insert->bind_int64(10, created);
  if (st) st = insert->bind_int64(11, kCandidateCacheSchemaVersion);
  if (st) st = insert->run();
  if (!st) return Errf("candidate cache insert: {}", st.error());

  // Ends the transaction that write_cached_candidates began; if this fails, the caller still rolls
  // back.
  if (auto commit = db.exec("COMMIT"); !commit) return Errf("candidate cache commit: {}", commit.error());
  return true;
}

}  // namespace

// Runs the schema batch even for a path marked ready, so a store file recreated at that path gets
// its tables here.
Result<bool> write_cached_candidates(const fs::path& db_path, std::uint64_t generation, std::string_view query,
                                     bool strict, std::uint64_t depth, const std::vector<VectorChunk>& hits) {
  PAPYREL_TRY(auto db, open_cache_connection(db_path));
  if (auto st = db.exec(kCacheSchemaBatch); !st) return Errf("candidate cache schema: {}", st.error());
  mark_schema_ready(db_path);
  // Deferred takes no lock yet; the first read in the transaction fixes what it sees. The
  // generation check and the insert then belong to one transaction, and no other connection's
  // commit can slip between them.
  if (auto st = db.exec("BEGIN DEFERRED"); !st) return Errf("candidate cache begin write: {}", st.error());
  auto written = write_in_transaction(db, generation, query, strict, depth, hits);
  if (!written || !*written) {
    db.rollback_quietly();
    return written;
  }
  // Runs after the commit, so an error from here is returned although the new row is already
  // stored.
  PAPYREL_CHECK(evict_candidate_cache(db, generation));
  return true;
}

// Removes the rows of other generations first, as they cannot be hits, then deletes in batches
// until both the byte and the row limit hold.
Status evict_candidate_cache(Connection& db, std::uint64_t generation) {
  {
    auto stale = db.prepare("DELETE FROM retrieval_candidate_cache WHERE index_generation <> ?1");
    // A failed prepare is carried into `st`, so the one check below reports failures of all three
    // steps.
    Status st = stale ? stale->bind_int64(1, to_sql_int(generation)) : Status(Err(stale.error()));
    if (st) st = stale->run();
    if (!st) return Errf("candidate cache remove stale generations: {}", st.error());
  }
  for (;;) {
    auto usage = db.prepare("SELECT COUNT(*), COALESCE(SUM(payload_bytes), 0) FROM retrieval_candidate_cache");
    if (!usage) return Errf("candidate cache capacity query: {}", usage.error());
    auto row = usage->step();
    if (!row) return Errf("candidate cache capacity query: {}", row.error());
    const std::int64_t rows = *row ? usage->column_int64(0) : 0;
    const std::int64_t bytes = *row ? usage->column_int64(1) : 0;
    if (bytes <= kCandidateCacheMaxPayloadBytes && rows <= kCandidateCacheMaxRows) return {};
    // The oldest written rows go first. A payload that alone exceeds the byte limit is itself
    // deleted in the end, after all older rows.
    auto evict = db.prepare(
        "DELETE FROM retrieval_candidate_cache WHERE cache_key IN (SELECT cache_key FROM retrieval_candidate_cache "
        "ORDER BY created_at ASC, last_accessed_at ASC LIMIT ?1)");
    Status st = evict ? evict->bind_int64(1, kCandidateCacheEvictBatch) : Status(Err(evict.error()));
    if (st) st = evict->run();
    if (!st) return Errf("candidate cache LRU delete: {}", st.error());
    // Nothing was deleted, so the totals cannot fall further; without this exit the loop would not
    // end.
    if (sqlite3_changes(db.get()) == 0) return {};
  }
}

}  // namespace papyrel::store::search
