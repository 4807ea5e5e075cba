#include "store/search/disk_search_form.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/text.h"
#include "store/search/disk_keyword_scan.h"
#include "store/storage.h"

namespace papyrel::vector_db::search {

namespace fs = std::filesystem;

// Layout (host byte order): the magic, then eight 64-bit fields: the state key's length, the row
// count n, and where each part starts and how long it is: the text (each chunk's lower-cased
// content followed by a NUL byte), the embedding values (each row's decoded embedding as floats),
// and the row tables (n rowids, n + 1 offsets into the text, n + 1 offsets into the values, n
// context marks). The key follows the fields; every part starts on 8 bytes.
struct DiskSearchForm {
  std::string key;
  std::size_t rows = 0;
  const std::int64_t* rowids = nullptr;
  const std::uint64_t* offsets = nullptr;
  std::vector<std::uint32_t> with_context;
  std::string_view text;
  const std::uint64_t* vector_offsets = nullptr;
  const float* values = nullptr;

  void* map = nullptr;
  std::size_t map_size = 0;

  DiskSearchForm() = default;
  DiskSearchForm(const DiskSearchForm&) = delete;
  DiskSearchForm& operator=(const DiskSearchForm&) = delete;
  ~DiskSearchForm() {
    if (map) ::munmap(map, map_size);
  }

  std::string_view lower_of(std::size_t k) const {
    return text.substr(offsets[k], offsets[k + 1] - 1 - offsets[k]);
  }
};

namespace {

constexpr char kMagic[8] = {'P', 'P', 'R', 'L', 'S', 'R', 'C', '2'};

std::size_t padded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }


// What identifies the rows of the store: the index generation (raised by every write of chunk
// rows), the row count and the first and last rows. Read on a connection inside a transaction.
Result<std::string> store_state(Connection& db) {
  std::string generation = "none";
  {
    PAPYREL_TRY(Statement stmt, db.prepare("SELECT value FROM library_kv WHERE key = 'index_generation'"));
    PAPYREL_TRY(bool row, stmt.step());
    if (row) generation = "g" + std::string(stmt.column_text(0));
  }
  std::int64_t count = 0;
  {
    PAPYREL_TRY(Statement stmt, db.prepare("SELECT COUNT(*) FROM vector_chunks"));
    PAPYREL_TRY(bool row, stmt.step());
    if (row) count = stmt.column_int64(0);
  }
  std::string ends;
  for (std::string_view sql : {"SELECT rowid, id FROM vector_chunks ORDER BY rowid ASC LIMIT 1",
                               "SELECT rowid, id FROM vector_chunks ORDER BY rowid DESC LIMIT 1"}) {
    PAPYREL_TRY(Statement stmt, db.prepare(sql));
    PAPYREL_TRY(bool row, stmt.step());
    if (row) ends += fmt::format("\n{}:{}", stmt.column_int64(0), stmt.column_text(1));
  }
  return fmt::format("{}\n{}{}", generation, count, ends);
}

// A read transaction, ended when the guard goes.
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& db) : db_(db) { ok_ = static_cast<bool>(db_.exec("BEGIN")); }
  ~ReadTransaction() {
    if (ok_) (void)db_.exec("COMMIT");
  }
  bool ok() const { return ok_; }

 private:
  Connection& db_;
  bool ok_ = false;
};

constexpr std::size_t kHeaderFields = 8;
constexpr std::size_t kHeaderSize = sizeof kMagic + kHeaderFields * 8;

std::shared_ptr<DiskSearchForm> load_form(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < kHeaderSize) {
    ::close(fd);
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return nullptr;
  auto form = std::make_shared<DiskSearchForm>();
  form->map = map;
  form->map_size = size;
  const char* base = static_cast<const char*>(map);
  if (std::memcmp(base, kMagic, sizeof kMagic) != 0) return nullptr;
  std::uint64_t h[kHeaderFields];
  std::memcpy(h, base + sizeof kMagic, sizeof h);
  const auto [key_size, rows, text_at, text_size, values_at, value_count, tables_at, tables_size] =
      std::array<std::uint64_t, kHeaderFields>{h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
  // Every part inside the file, on 8 bytes, and the tables as long as n rows need.
  auto inside = [&](std::uint64_t at, std::uint64_t bytes) { return at <= size && bytes <= size - at && at % 8 == 0; };
  if (key_size > size || !inside(kHeaderSize, key_size) || rows > size / 25 || !inside(text_at, text_size) ||
      value_count > size / 4 || !inside(values_at, value_count * 4) || !inside(tables_at, tables_size) ||
      tables_size != rows * 8 + (rows + 1) * 16 + rows)
    return nullptr;
  form->key.assign(base + kHeaderSize, key_size);
  form->rows = rows;
  form->text = std::string_view(base + text_at, text_size);
  form->values = reinterpret_cast<const float*>(base + values_at);
  form->rowids = reinterpret_cast<const std::int64_t*>(base + tables_at);
  form->offsets = reinterpret_cast<const std::uint64_t*>(base + tables_at + rows * 8);
  form->vector_offsets = reinterpret_cast<const std::uint64_t*>(base + tables_at + rows * 8 + (rows + 1) * 8);
  const char* context = base + tables_at + rows * 8 + (rows + 1) * 16;
  // Offsets must rise and end at their part's end, each text followed by its NUL byte.
  if (form->offsets[0] != 0 || form->offsets[rows] != text_size || form->vector_offsets[0] != 0 ||
      form->vector_offsets[rows] != value_count)
    return nullptr;
  for (std::size_t k = 0; k < rows; ++k) {
    if (form->offsets[k + 1] <= form->offsets[k] || form->text[form->offsets[k + 1] - 1] != '\0') return nullptr;
    if (form->vector_offsets[k + 1] < form->vector_offsets[k]) return nullptr;
    if (context[k]) form->with_context.push_back(static_cast<std::uint32_t>(k));
  }
  return form;
}

// Appends to a file through a buffer of its own; remembers the first failure.
class FileAppender {
 public:
  explicit FileAppender(int fd) : fd_(fd) {}
  void put(const void* data, std::size_t size) {
    buffer_.append(static_cast<const char*>(data), size);
    at_ += size;
    if (buffer_.size() >= (1u << 20)) flush();
  }
  void pad() {
    static const char zeros[8] = {};
    put(zeros, padded(at_) - at_);
  }
  std::uint64_t at() const { return at_; }
  bool flush() {
    const char* p = buffer_.data();
    std::size_t left = buffer_.size();
    while (error_ == 0 && left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : EIO;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return error_ == 0;
  }
  int error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  std::uint64_t at_ = 0;
  int error_ = 0;
};

// The row count recorded in a state key (its second line).
std::uint64_t state_rows(const std::string& key) {
  const std::size_t line = key.find('\n');
  if (line == std::string::npos) return 0;
  return std::strtoull(key.c_str() + line + 1, nullptr, 10);
}

std::string select_by_rowid() {
  std::string sql(kChunkSelectNoEmbedding);
  return sql + " WHERE rowid = ?1";
}

struct FormCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const DiskSearchForm>> forms;
  std::mutex build;  // one form is made at a time
};

FormCache& form_cache() {
  static FormCache cache;
  return cache;
}

}  // namespace

std::uint64_t disk_search_form_rows(const DiskSearchForm& form) { return form.rows; }

fs::path disk_search_form_path(const fs::path& db_path) { return fs::path(db_path.native() + ".search"); }

Status write_disk_search_form(const fs::path& db_path) {
  PAPYREL_TRY(Connection db, open_db(db_path));
  ReadTransaction txn(db);
  if (!txn.ok()) return Err("search form: cannot begin a read");
  PAPYREL_TRY(std::string key, store_state(db));

  // Written as the rows are read, through a temporary sibling renamed into place once synced: a
  // large library's form runs to a hundred megabytes and more and is never held in memory whole.
  // The texts and the embeddings are two passes over the rows of one snapshot.
  const fs::path path = disk_search_form_path(db_path);
  const fs::path tmp = utils::temp_path_for(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errf("search form: create {}: {}", tmp.string(), std::strerror(errno));
  auto fail = [&](const std::string& why) -> Status {
    ::close(fd);
    std::error_code ec;
    fs::remove(tmp, ec);
    return Errf("search form: write {}: {}", path.string(), why);
  };
  FileAppender out(fd);
  std::uint64_t header[kHeaderFields] = {};
  out.put(kMagic, sizeof kMagic);
  out.put(header, sizeof header);
  out.put(key.data(), key.size());
  out.pad();

  std::vector<std::int64_t> rowids;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint64_t> vector_offsets{0};
  std::string context;
  const std::uint64_t text_at = out.at();
  {
    std::string sql(kChunkSelectNoEmbedding);
    sql.replace(sql.find(" FROM vector_chunks"), 0, ", rowid");
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    std::string lower;
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto chunk = read_vector_chunk_row(*stmt, false);
      if (!chunk) return fail(chunk.error());
      rowids.push_back(stmt->column_int64(9));
      lower_into(lower, chunk->content);
      lower.push_back('\0');
      out.put(lower.data(), lower.size());
      offsets.push_back(offsets.back() + lower.size());
      context.push_back(chunk->context_before || chunk->context_after ? 1 : 0);
    }
  }
  const std::uint64_t text_size = out.at() - text_at;
  out.pad();
  const std::uint64_t values_at = out.at();
  {
    std::string sql(kChunkSelectWithEmbedding);
    sql.replace(sql.find(" FROM vector_chunks"), 0, ", rowid");
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    std::size_t k = 0;
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto chunk = read_vector_chunk_row(*stmt, true);
      if (!chunk) return fail(chunk.error());
      if (k >= rowids.size() || stmt->column_int64(10) != rowids[k]) return fail("the rows moved while read");
      out.put(chunk->embedding.data(), chunk->embedding.size() * 4);
      vector_offsets.push_back(vector_offsets.back() + chunk->embedding.size());
      ++k;
    }
    if (k != rowids.size()) return fail("the rows moved while read");
  }
  const std::uint64_t value_count = vector_offsets.back();
  out.pad();
  const std::uint64_t tables_at = out.at();
  out.put(rowids.data(), rowids.size() * 8);
  out.put(offsets.data(), offsets.size() * 8);
  out.put(vector_offsets.data(), vector_offsets.size() * 8);
  out.put(context.data(), context.size());
  const std::uint64_t tables_size = out.at() - tables_at;
  out.pad();
  if (!out.flush()) return fail(std::strerror(out.error()));

  const std::uint64_t fields[kHeaderFields] = {key.size(), rowids.size(), text_at,   text_size,
                                               values_at,  value_count,   tables_at, tables_size};
  if (::pwrite(fd, fields, sizeof fields, sizeof kMagic) != static_cast<ssize_t>(sizeof fields) || ::fsync(fd) != 0)
    return fail(std::strerror(errno));
  ::close(fd);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    std::error_code ec;
    fs::remove(tmp, ec);
    return Errf("search form: write {}: {}", path.string(), why);
  }
  return {};
}

void forget_disk_search_form(const fs::path& db_path) {
  auto& cache = form_cache();
  std::lock_guard lock(cache.mutex);
  cache.forms.erase(db_path.string());
}

std::shared_ptr<const DiskSearchForm> usable_disk_search_form(const fs::path& db_path) {
  std::error_code ec;
  if (!fs::is_regular_file(db_path, ec)) return nullptr;
  auto& cache = form_cache();
  const std::string name = db_path.string();
  auto current_state = [&]() -> std::optional<std::pair<std::string, bool>> {
    auto db = open_db(db_path);
    if (!db) return std::nullopt;
    ReadTransaction txn(*db);
    if (!txn.ok()) return std::nullopt;
    auto state = store_state(*db);
    if (!state) return std::nullopt;
    bool importing = false;
    if (auto stmt = db->prepare("SELECT value FROM library_kv WHERE key = 'folder_import_in_progress'")) {
      auto row = stmt->step();
      importing = row && *row && stmt->column_text(0) == "1";
    }
    return std::make_pair(std::move(*state), importing);
  };
  auto state = current_state();
  if (!state) return nullptr;
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.forms.find(name);
    if (it != cache.forms.end() && it->second->key == state->first) return it->second;
  }
  std::shared_ptr<const DiskSearchForm> form = load_form(disk_search_form_path(db_path));
  if (!form || form->key != state->first) {
    form = nullptr;
    if (state->second || state_rows(state->first) < kDiskSearchFormMinRows) return nullptr;
    std::lock_guard build(cache.build);
    // Another search may have made it meanwhile.
    form = load_form(disk_search_form_path(db_path));
    if (!form || form->key != state->first) {
      const auto start = std::chrono::steady_clock::now();
      if (auto written = write_disk_search_form(db_path); !written) {
        utils::append_app_log(fmt::format("[search] disk search form not written: {}", written.error()));
        return nullptr;
      }
      form = load_form(disk_search_form_path(db_path));
      if (!form) return nullptr;
      utils::append_app_log(fmt::format(
          "[search] disk search form written rows={} ms={}", form->rows,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
      // The store may have moved on while the form was made; it then serves no search.
      state = current_state();
      if (!state || form->key != state->first) return nullptr;
    }
  }
  if (form->rows < kDiskSearchFormMinRows || form->rows >= kDiskKeywordScanCap) return nullptr;
  std::lock_guard lock(cache.mutex);
  cache.forms[name] = form;
  return form;
}

Result<bool> collect_hits_with_form(const DiskSearchForm& form, const fs::path& db_path, const KeywordQuery& query,
                                    bool all_words, std::vector<ScoredHit>& hits) {
  if (hits.size() >= query.max_collect) return true;
  PAPYREL_TRY(Connection db, open_db(db_path));
  ReadTransaction txn(db);
  if (!txn.ok()) return false;
  PAPYREL_TRY(std::string state, store_state(db));
  if (state != form.key) return false;

  // Every chunk without a context that can match holds the required literal; those with a context
  // are tested whatever they hold.
  std::vector<std::uint32_t> found;
  const std::string_view literal = query.required_literal;
  if (literal.empty()) {
    found.resize(form.rows);
    for (std::uint32_t k = 0; k < form.rows; ++k) found[k] = k;
  } else {
    const std::uint64_t* ends = form.offsets + 1;
    for (std::size_t from = 0; from < form.text.size();) {
      const std::size_t at = utils::find_substring(form.text, literal, from);
      if (at == std::string_view::npos) break;
      const auto k = static_cast<std::size_t>(std::upper_bound(ends, ends + form.rows, at) - ends);
      if (k >= form.rows) break;
      found.push_back(static_cast<std::uint32_t>(k));
      from = form.offsets[k + 1];
    }
    if (!form.with_context.empty()) {
      std::vector<std::uint32_t> merged;
      std::merge(found.begin(), found.end(), form.with_context.begin(), form.with_context.end(),
                 std::back_inserter(merged));
      merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
      found = std::move(merged);
    }
  }

  PAPYREL_TRY(Statement fetch, db.prepare(select_by_rowid()));
  auto read_row = [&](std::uint32_t k) -> Result<std::optional<VectorChunk>> {
    PAPYREL_CHECK(fetch.reset());
    PAPYREL_CHECK(fetch.bind_int64(1, form.rowids[k]));
    PAPYREL_TRY(bool row, fetch.step());
    if (!row) return std::optional<VectorChunk>();
    PAPYREL_TRY(VectorChunk chunk, read_vector_chunk_row(fetch, false));
    return std::optional<VectorChunk>(std::move(chunk));
  };
  const VectorChunk no_context;
  ChunkMatchText text;
  for (const std::uint32_t k : found) {
    if (hits.size() >= query.max_collect) break;
    std::optional<VectorChunk> row;
    if (std::binary_search(form.with_context.begin(), form.with_context.end(), k)) {
      PAPYREL_TRY(row, read_row(k));
      if (!row) return false;
      text.reset(*row);
    } else {
      text.reset_lower(no_context, form.lower_of(k));
    }
    const bool hit = all_words ? chunk_holds_all_words(query, text) : chunk_matches_keyword_query(query, text);
    if (!hit) continue;
    if (!row) {
      PAPYREL_TRY(row, read_row(k));
      if (!row) return false;
    }
    hits.push_back(ScoredHit{kKeywordHitScore, std::move(*row)});
  }
  return true;
}

std::vector<float> score_rows_with_form(const DiskSearchForm& form, const std::vector<float>& query,
                                        std::uint64_t limit) {
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(form.rows, limit));
  std::vector<const float*> rows(count);
  std::vector<std::size_t> lengths(count);
  for (std::size_t k = 0; k < count; ++k) {
    rows[k] = form.values + form.vector_offsets[k];
    lengths[k] = form.vector_offsets[k + 1] - form.vector_offsets[k];
  }
  std::vector<float> scores(count);
  cosine_similarity_rows(query, rows.data(), lengths.data(), count, scores.data());
  return scores;
}

Result<std::optional<std::vector<VectorChunk>>> read_form_rows(const DiskSearchForm& form, const fs::path& db_path,
                                                               const std::vector<std::size_t>& positions) {
  using Rows = std::optional<std::vector<VectorChunk>>;
  PAPYREL_TRY(Connection db, open_db(db_path));
  ReadTransaction txn(db);
  if (!txn.ok()) return Rows();
  PAPYREL_TRY(std::string state, store_state(db));
  if (state != form.key) return Rows();
  PAPYREL_TRY(Statement fetch, db.prepare(std::string(kChunkSelectWithEmbedding) + " WHERE rowid = ?1"));
  std::vector<VectorChunk> out;
  out.reserve(positions.size());
  for (const std::size_t k : positions) {
    if (k >= form.rows) return Rows();
    PAPYREL_CHECK(fetch.reset());
    PAPYREL_CHECK(fetch.bind_int64(1, form.rowids[k]));
    PAPYREL_TRY(bool row, fetch.step());
    if (!row) return Rows();
    PAPYREL_TRY(VectorChunk chunk, read_vector_chunk_row(fetch, true));
    out.push_back(std::move(chunk));
  }
  return Rows(std::move(out));
}

}  // namespace papyrel::vector_db::search
