// Filling and emptying a library's chunk cache; disk-only and import modes.
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "utils/app_log.h"
#include "utils/files.h"
#include "store/search/candidate_cache.h"
#include "store/search/disk_search_form.h"
#include "store/internal.h"
#include "store/library_manager.h"
#include "store/manager_internal.h"

namespace papyrel::store {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultMemoryMax = 50000;

// A read transaction on a connection, ended with the guard.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Connection& db) : db_(db), ok_(static_cast<bool>(db.exec("BEGIN"))) {}
  ~ReadSnapshot() {
    if (ok_) (void)db_.exec("COMMIT");
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  Connection& db_;
  bool ok_;
};
// The memory estimate looks at this many rows and scales, so it needs no second pass.
constexpr std::uint64_t kEstimateSampleRows = 400;

struct ReportedPaths {
  std::mutex mutex;
  std::unordered_set<std::string> paths;
};

ReportedPaths& reported_disk_only_paths() {
  static ReportedPaths reported;
  return reported;
}

void empty_cache(ChunkCache& cache) {
  std::unique_lock lock(cache.mutex);
  cache.chunks.clear();
  cache.row_order.clear();
  cache.loaded = false;
  cache.generation.reset();
  cache.store_identity.reset();
  refresh_text_index(cache);
}

// What ensure_loaded reads of the store on every call, in one read: whether the store is there,
// whether a folder import runs, the index generation and the store's identity (none when it
// cannot be read).
struct StoreMarks {
  bool gone = false;
  bool importing = false;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> identity;
};

std::optional<std::uint64_t> read_generation(Connection& db) {
  auto value = read_library_kv(db, kIndexGenerationKey);
  if (!value) return std::nullopt;
  // No generation yet counts as 0, as the first write's bump takes it.
  if (!*value) return 0;
  return internal::parse_u64_decimal(**value);
}

StoreMarks read_store_marks(const fs::path& db_path) {
  StoreMarks marks;
  auto db = open_db_for_reading(db_path);
  if (!db) {
    marks.gone = db.error().code == ErrorCode::not_found;
    return marks;
  }
  // One snapshot: the identity and the generation belong to the same store.
  ReadSnapshot snapshot(*db);
  auto flag = read_library_kv(*db, kFolderImportInProgressKey);
  marks.importing = flag && *flag && **flag == "1";
  marks.generation = read_generation(*db);
  if (auto identity = read_store_identity(*db, db_path)) marks.identity = std::move(*identity);
  return marks;
}

// Notes the identity of the store now at the library's path. When another store took the place of
// the one seen before, what this process kept of the old one beside the chunk cache goes: the search
// form it loaded and the knowledge that its candidate table was made.
void note_store_identity(ChunkCache& cache, const fs::path& db_path, const std::string& identity) {
  {
    std::lock_guard lock(cache.identity_mutex);
    if (cache.seen_identity == identity) return;
    const bool replaced = cache.seen_identity.has_value();
    cache.seen_identity = identity;
    if (!replaced) return;
  }
  search::forget_disk_search_form(db_path);
  search::forget_candidate_cache_schema(db_path);
}

// Whether the cache mirrors the store the marks were read from: same store, same generation. Marks
// that could not be read (a store busy or damaged for a moment) keep the cache.
bool cache_is_current(const ChunkCache& cache, const StoreMarks& marks) {
  if (marks.identity && cache.store_identity != marks.identity) return false;
  return !marks.generation || cache.generation == marks.generation;
}

}  // namespace

void refresh_text_index(ChunkCache& cache) {
  if (cache.chunks.empty())
    cache.text_index = ChunkTextIndex{};
  else
    cache.text_index = build_chunk_text_index(cache.chunks, cache.row_order);
}

const ChunkTextIndex& current_text_index(const ChunkCache& cache, ChunkTextIndex& scratch) {
  if (cache.text_index.entries.size() == cache.chunks.size()) return cache.text_index;
  scratch = build_chunk_text_index(cache.chunks, cache.row_order);
  return scratch;
}

namespace internal {

void forget_reported_disk_only_paths() {
  auto& reported = reported_disk_only_paths();
  std::lock_guard lock(reported.mutex);
  reported.paths.clear();
}

}  // namespace internal

std::uint64_t vector_chunks_memory_max() {
  const char* value = std::getenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX");
  if (value == nullptr) return kDefaultMemoryMax;
  auto parsed = internal::parse_u64_decimal(value);
  if (!parsed || *parsed == 0) return kDefaultMemoryMax;
  return *parsed;
}

StorePath handle_db_path(const LibraryHandle& handle) { return handle.db_path; }

Status ensure_loaded(const LibraryHandle& handle) {
  if (!handle.db_path) return {};
  const fs::path& db_path = *handle.db_path;
  if (handle.import_active->load()) {
    handle.disk_only->store(true);
    return {};
  }
  const StoreMarks marks = read_store_marks(db_path);
  if (marks.gone) {
    // Deleted by another process: nothing of it is served from memory any more.
    empty_cache(*handle.cache);
    handle.disk_only->store(false);
    return {};
  }
  if (marks.identity) note_store_identity(*handle.cache, db_path, *marks.identity);
  if (marks.importing) {
    handle.disk_only->store(true);
    return {};
  }
  {
    std::shared_lock lock(handle.cache->mutex);
    const auto& cache = *handle.cache;
    // A cache stays while it mirrors the store; once another process (a second window) has written
    // to the store since it was loaded, or put another store in its place, the store is read again.
    if (!cache.chunks.empty() && cache_is_current(cache, marks)) return {};
  }
  if (!utils::path_exists(db_path)) return {};
  PAPYREL_TRY(std::uint64_t count, count_vector_chunks(db_path));
  const std::uint64_t limit = vector_chunks_memory_max();
  if (count > limit) {
    empty_cache(*handle.cache);
    handle.disk_only->store(true);
    auto& reported = reported_disk_only_paths();
    std::lock_guard lock(reported.mutex);
    std::string key = internal::path_text(db_path);
    if (reported.paths.insert(key).second) {
      utils::append_app_log(
          fmt::format("[vector_db] disk_only_chunks=true ({} chunks >= threshold {}) path={}", count, limit, key));
    }
    return {};
  }
  handle.disk_only->store(false);
  if (!utils::path_exists(db_path)) return {};
  PAPYREL_CHECK(load_from_db(handle, *handle.cache));
  handle.disk_only->store(false);
  return {};
}

Status load_from_db(const LibraryHandle& handle, ChunkCache& cache) {
  if (!handle.db_path || !utils::path_exists(*handle.db_path)) return {};
  const fs::path& db_path = *handle.db_path;
  // A store deleted since the check above stays deleted: the load finds nothing. A load only
  // reads (a search answers on a full disk).
  auto db = open_current_db_for_reading(db_path);
  if (!db && db.error().code == ErrorCode::not_found) return {};
  if (!db) return Errf("Failed to open database: {}", db.error());
  // The generation and the rows come from one snapshot of the store.
  ReadSnapshot snapshot(*db);
  const std::optional<std::uint64_t> generation = read_generation(*db);
  std::optional<std::string> identity;
  if (auto read = read_store_identity(*db, db_path)) identity = std::move(*read);
  auto stmt = db->prepare(
      "SELECT id, document_id, content, page_number, chunk_index, embedding, start_index, end_index, context_before, "
      "context_after \n         FROM vector_chunks");
  if (!stmt) return Errf("Failed to prepare statement: {}", stmt.error());

  std::unique_lock lock(cache.mutex);
  // Rows go into a map of their own and replace the cache only once every row was read: a load
  // that the store breaks off must not leave a partial cache that later counts as loaded.
  ChunkMap loaded;
  std::vector<std::string> row_order;
  std::uint64_t rows = 0;
  std::uint64_t sampled_bytes = 0;
  bool first_step = true;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) {
      if (first_step) return Errf("Failed to query chunks: {}", has_row.error());
      utils::log_stderr(fmt::format("Error loading chunk: {}", has_row.error()));
      return Errf("Failed to load chunks: {}", has_row.error());
    }
    first_step = false;
    if (!*has_row) break;
    auto chunk = read_vector_chunk_row(*stmt, true);
    if (!chunk) {
      utils::log_stderr(fmt::format("Error loading chunk: {}", chunk.error()));
      continue;
    }
    if (rows < kEstimateSampleRows) {
      sampled_bytes += chunk->id.size() + chunk->document_id.size() + chunk->content.size() + 4 * chunk->embedding.size();
    }
    ++rows;
    std::string id = chunk->id;
    if (loaded.insert_or_assign(id, std::move(*chunk)).second) row_order.push_back(std::move(id));
  }
  cache.chunks = std::move(loaded);
  cache.row_order = std::move(row_order);
  cache.loaded = true;
  cache.generation = generation;
  cache.store_identity = std::move(identity);
  refresh_text_index(cache);

  std::uint64_t estimate = 0;
  if (rows > 0) estimate = rows <= kEstimateSampleRows ? sampled_bytes : sampled_bytes * rows / kEstimateSampleRows;
  FullTextStats stats;
  if (auto s = full_text_stats(*db)) stats = *s;
  utils::append_app_log(fmt::format(
      "[memory_metrics] load_from_db path={} chunks={} est_struct_bytes~{} document_full_text_rows={} "
      "full_text_chars_sum={}",
      internal::path_text(db_path), rows, estimate, stats.rows, stats.chars));
  return {};
}

Status begin_import(const LibraryHandle& handle) {
  empty_cache(*handle.cache);
  handle.import_active->store(true);
  return {};
}

Status finish_import(const LibraryHandle& handle) {
  empty_cache(*handle.cache);
  Status result;
  if (handle.db_path && utils::path_exists(*handle.db_path)) {
    const fs::path& db_path = *handle.db_path;
    result = [&]() -> Status {
      PAPYREL_TRY(std::uint64_t count, count_vector_chunks(db_path));
      handle.disk_only->store(count > vector_chunks_memory_max());
      auto db = open_db(db_path);
      if (!db) return Errf("finish import open: {}", db.error());
      if (auto st = db->exec("BEGIN DEFERRED"); !st) return Errf("finish import begin: {}", st.error());
      if (auto generation = bump_index_generation(*db); !generation) {
        db->rollback_quietly();
        return Err(generation.error());
      }
      if (auto st = db->exec("COMMIT"); !st) {
        db->rollback_quietly();
        return Errf("finish import generation commit: {}", st.error());
      }
      db->close();
      // A library left on disk is searched through its search form; made now, the first search
      // after the import does not have to make it.
      if (handle.disk_only->load() && count >= search::kDiskSearchFormMinRows)
        (void)search::write_disk_search_form(db_path);
      return {};
    }();
  }
  handle.import_active->store(false);
  return result;
}

Status remove_document_chunks_from_memory(const LibraryHandle& handle, std::string_view document_id) {
  std::unique_lock lock(handle.cache->mutex);
  auto& cache = *handle.cache;
  const auto removed =
      std::erase_if(cache.chunks, [&](const auto& entry) { return entry.second.document_id == document_id; });
  if (removed > 0) {
    std::erase_if(cache.row_order, [&](const std::string& id) { return cache.chunks.count(id) == 0; });
    refresh_text_index(cache);
  }
  // The removal's write raised the store's generation; which value it took is not known here, so
  // the next ensure_loaded reads the store again.
  cache.generation.reset();
  return {};
}

Result<std::uint64_t> library_chunk_count(const LibraryHandle& handle) {
  if (handle.disk_only->load() && handle.db_path) return count_vector_chunks(*handle.db_path);
  PAPYREL_CHECK(ensure_loaded(handle));
  if (handle.disk_only->load() && handle.db_path) return count_vector_chunks(*handle.db_path);
  std::shared_lock lock(handle.cache->mutex);
  return static_cast<std::uint64_t>(handle.cache->chunks.size());
}

}  // namespace papyrel::store
