#include "store/search/disk_search_form.h"

#include <fcntl.h>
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
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/mapped_file.h"
#include "utils/unique_fd.h"
#include "utils/substring.h"
#include "utils/text.h"
#include "store/chunk_text_index.h"
#include "store/search/disk_keyword_scan.h"
#include "store/storage.h"

namespace papyrel::store::search {

namespace fs = std::filesystem;

// Layout (host byte order): the magic, then kHeaderFields 64-bit fields: the state key's length,
// the row count n, and where each part starts and how long it is: the text (each chunk's
// lower-cased content followed by a NUL byte), the embedding values (each row's decoded embedding
// as floats), the row tables (n rowids, n + 1 offsets into the text, n + 1 offsets into the
// values, n context marks), the vocabulary (every word of the texts once, in byte order, each
// followed by a NUL byte) with the number of its words, the chunk counts of those words (one 32-bit
// count each) and the number of words of all texts together; then the CRC-32 of each part (the
// key, the text, the values, the tables, the vocabulary, the counts), and last the CRC-32 of the
// magic and every field before it (the word total changes rankings, and no other check would see
// it change). The key follows the fields; every part starts on 8 bytes. A part or a header whose
// checksum does not match (damage the sizes and the tables do not show) makes the file unusable,
// and it is made again.
//
// The tables and the vocabulary are read into memory when the file is loaded; the text and the
// values stay mapped, through a mapping that turns a page the file no longer has into zeros and a
// mark (utils/mapped_file.h). A form whose file was cut short is used no more (intact()).
struct DiskSearchForm {
  std::string key;
  std::size_t rows = 0;
  std::vector<std::int64_t> rowids;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> vector_offsets;
  std::vector<std::uint32_t> with_context;
  std::string vocabulary;
  std::vector<std::uint64_t> word_starts;
  std::vector<std::uint32_t> word_chunks;
  std::uint64_t word_total = 0;
  std::string_view text;
  const float* values = nullptr;

  utils::UniqueFd fd;
  std::uint64_t file_size = 0;
  utils::GuardedMapping map;

  std::string_view lower_of(std::size_t k) const {
    return text.substr(offsets[k], offsets[k + 1] - 1 - offsets[k]);
  }
  std::string_view word(std::size_t id) const {
    const std::size_t end = id + 1 < word_starts.size() ? word_starts[id + 1] - 1 : vocabulary.size() - 1;
    return std::string_view(vocabulary).substr(word_starts[id], end - word_starts[id]);
  }
  // How many chunks hold the word (0 when no chunk does).
  std::uint32_t chunk_frequency(std::string_view w) const {
    std::size_t lo = 0;
    std::size_t hi = word_starts.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (word(mid) < w)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < word_starts.size() && word(lo) == w ? word_chunks[lo] : 0;
  }
  // The file is as long as when it was loaded, and no read met a page it lost.
  bool intact() const {
    if (map.damaged()) return false;
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= file_size;
  }
};

namespace {

// CRC-32 (zlib's) of parts that may be larger than one call takes.
class Crc32 {
 public:
  void add(const void* data, std::uint64_t size) {
    // An empty part may have no buffer, and zlib reads a null buffer as a request for the seed.
    if (size > 0) crc_ = crc32_z(crc_, static_cast<const Bytef*>(data), static_cast<z_size_t>(size));
  }
  std::uint64_t value() const { return crc_; }
  static std::uint64_t of(const void* data, std::uint64_t size) {
    Crc32 crc;
    crc.add(data, size);
    return crc.value();
  }

 private:
  uLong crc_ = crc32_z(0L, Z_NULL, 0);
};

constexpr char kMagic[8] = {'P', 'P', 'R', 'L', 'S', 'R', 'C', '5'};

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
  // A store made again in the place of a deleted one counts up the same generations from the same
  // first ids: its library id tells it apart.
  {
    PAPYREL_TRY(Statement stmt, db.prepare("SELECT value FROM library_kv WHERE key = 'library_id'"));
    PAPYREL_TRY(bool row, stmt.step());
    if (row) generation += " id" + std::string(stmt.column_text(0));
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

constexpr std::size_t kHeaderFields = 20;

// The header's own checksum: of the magic and the fields before the last, which holds it.
std::uint64_t header_crc(const std::uint64_t* fields) {
  Crc32 crc;
  crc.add(kMagic, sizeof kMagic);
  crc.add(fields, (kHeaderFields - 1) * 8);
  return crc.value();
}
constexpr std::size_t kHeaderSize = sizeof kMagic + kHeaderFields * 8;

// Reads `bytes` bytes at `at` into `out`; false on a short read.
bool read_exactly(int fd, std::uint64_t at, std::uint64_t bytes, void* out) {
  auto* p = static_cast<char*>(out);
  std::uint64_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pread(fd, p + done, static_cast<std::size_t>(bytes - done), static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

template <class T>
bool read_array(int fd, std::uint64_t at, std::uint64_t count, std::vector<T>& out) {
  out.resize(static_cast<std::size_t>(count));
  return read_exactly(fd, at, count * sizeof(T), out.data());
}

// The form in the file, checked part by part before anything of it is used: every part inside
// the file and on 8 bytes, tables as long as n rows need, offsets rising to their part's end, each
// text followed by its NUL byte, the vocabulary in byte order. None for anything else.
std::shared_ptr<DiskSearchForm> load_form(const fs::path& path) {
  auto form = std::make_shared<DiskSearchForm>();
  form->fd = utils::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!form->fd.valid()) return nullptr;
  const int fd = form->fd.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kHeaderSize) return nullptr;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  char magic[sizeof kMagic];
  std::uint64_t h[kHeaderFields];
  if (!read_exactly(fd, 0, sizeof magic, magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0) return nullptr;
  if (!read_exactly(fd, sizeof kMagic, sizeof h, h) || h[kHeaderFields - 1] != header_crc(h)) return nullptr;
  const auto [key_size, rows, text_at, text_size, values_at, value_count, tables_at, tables_size, vocab_at,
              vocab_size, vocab_words, counts_at, word_total] =
      std::array<std::uint64_t, 13>{h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[10], h[11], h[12]};
  const std::uint64_t* sums = h + 13;  // key, text, values, tables, vocabulary, counts
  auto inside = [&](std::uint64_t at, std::uint64_t bytes) { return at <= size && bytes <= size - at && at % 8 == 0; };
  if (key_size > size || !inside(kHeaderSize, key_size) || rows > size / 25 || !inside(text_at, text_size) ||
      value_count > size / 4 || !inside(values_at, value_count * 4) || !inside(tables_at, tables_size) ||
      tables_size != rows * 8 + (rows + 1) * 16 + rows || vocab_words > size || !inside(vocab_at, vocab_size) ||
      !inside(counts_at, vocab_words * 4) || (vocab_words == 0) != (vocab_size == 0))
    return nullptr;
  form->file_size = std::max({text_at + text_size, values_at + value_count * 4, tables_at + tables_size,
                              vocab_at + vocab_size, counts_at + vocab_words * 4});
  form->key.resize(static_cast<std::size_t>(key_size));
  std::string context(static_cast<std::size_t>(rows), '\0');
  if (!read_exactly(fd, kHeaderSize, key_size, form->key.data()) || !read_array(fd, tables_at, rows, form->rowids) ||
      !read_array(fd, tables_at + rows * 8, rows + 1, form->offsets) ||
      !read_array(fd, tables_at + rows * 8 + (rows + 1) * 8, rows + 1, form->vector_offsets) ||
      !read_exactly(fd, tables_at + rows * 8 + (rows + 1) * 16, rows, context.data()) ||
      !read_array(fd, counts_at, vocab_words, form->word_chunks))
    return nullptr;
  form->vocabulary.resize(static_cast<std::size_t>(vocab_size));
  if (!read_exactly(fd, vocab_at, vocab_size, form->vocabulary.data())) return nullptr;
  {
    Crc32 tables;
    tables.add(form->rowids.data(), rows * 8);
    tables.add(form->offsets.data(), (rows + 1) * 8);
    tables.add(form->vector_offsets.data(), (rows + 1) * 8);
    tables.add(context.data(), rows);
    if (Crc32::of(form->key.data(), key_size) != sums[0] || tables.value() != sums[3] ||
        Crc32::of(form->vocabulary.data(), vocab_size) != sums[4] ||
        Crc32::of(form->word_chunks.data(), vocab_words * 4) != sums[5])
      return nullptr;
  }
  form->rows = static_cast<std::size_t>(rows);
  form->word_total = word_total;
  if (form->offsets[0] != 0 || form->offsets[rows] != text_size || form->vector_offsets[0] != 0 ||
      form->vector_offsets[rows] != value_count)
    return nullptr;
  for (std::size_t k = 0; k < form->rows; ++k) {
    if (form->offsets[k + 1] <= form->offsets[k] || form->vector_offsets[k + 1] < form->vector_offsets[k]) return nullptr;
    if (context[k]) form->with_context.push_back(static_cast<std::uint32_t>(k));
  }
  if (!form->vocabulary.empty() && form->vocabulary.back() != '\0') return nullptr;
  for (std::size_t at = 0; at < form->vocabulary.size(); at = form->vocabulary.find('\0', at) + 1)
    form->word_starts.push_back(at);
  if (form->word_starts.size() != vocab_words) return nullptr;
  for (std::size_t id = 1; id < form->word_starts.size(); ++id)
    if (!(form->word(id - 1) < form->word(id))) return nullptr;

  auto map = utils::GuardedMapping::map(fd, static_cast<std::size_t>(size));
  if (!map) return nullptr;
  form->map = std::move(*map);
  form->text = std::string_view(form->map.data() + text_at, static_cast<std::size_t>(text_size));
  form->values = reinterpret_cast<const float*>(form->map.data() + values_at);
  for (std::size_t k = 0; k < form->rows; ++k)
    if (form->text[form->offsets[k + 1] - 1] != '\0') return nullptr;
  if (Crc32::of(form->text.data(), text_size) != sums[1] ||
      Crc32::of(form->map.data() + values_at, value_count * 4) != sums[2])
    return nullptr;
  if (!form->intact()) return nullptr;
  return form;
}

// Appends to a file through a buffer of its own; remembers the first failure. The CRC-32 of what
// was put since the last take_crc() is kept on the way.
class FileAppender {
 public:
  explicit FileAppender(int fd) : fd_(fd) {}
  void put(const void* data, std::size_t size) {
    buffer_.append(static_cast<const char*>(data), size);
    crc_.add(data, size);
    at_ += size;
    if (buffer_.size() >= (1u << 20)) flush();
  }
  std::uint64_t take_crc() { return std::exchange(crc_, Crc32()).value(); }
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
  Crc32 crc_;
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

// The form's file was cut short while it was in use: it is removed, so that it is made again.
void retire_file(const fs::path& db_path) {
  std::error_code ec;
  fs::remove(disk_search_form_path(db_path), ec);
  utils::append_app_log(fmt::format("[search] disk search form {} was cut short; made again",
                                    utils::to_valid_utf8(disk_search_form_path(db_path).filename().native())));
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
  PAPYREL_TRY(Connection db, open_db_for_reading(db_path));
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
  out.take_crc();
  out.put(key.data(), key.size());
  const std::uint64_t key_crc = out.take_crc();
  out.pad();

  std::vector<std::int64_t> rowids;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint64_t> vector_offsets{0};
  std::string context;
  // The word statistics of the library, as its index in memory counts them (chunk_text_index.h):
  // how many chunks hold each word, and how many words all chunks hold.
  std::unordered_map<std::string, std::uint32_t> word_chunks;
  std::uint64_t word_total = 0;
  const std::uint64_t text_at = out.at();
  out.take_crc();
  {
    // The rows a load into memory would read; the others are left out, as there.
    auto stmt = db.prepare(kChunkScanSelect);
    if (!stmt) return fail(stmt.error());
    std::string lower;
    std::vector<std::string_view> words;
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto chunk = read_scanned_chunk_row(*stmt);
      if (!chunk) continue;
      rowids.push_back(stmt->column_int64(9));
      lower_into(lower, chunk->content);
      words.clear();
      for_each_word(lower, [&](std::string_view w) { words.push_back(w); });
      word_total += words.size();
      std::sort(words.begin(), words.end());
      words.erase(std::unique(words.begin(), words.end()), words.end());
      for (const auto w : words) ++word_chunks[std::string(w)];
      lower.push_back('\0');
      out.put(lower.data(), lower.size());
      offsets.push_back(offsets.back() + lower.size());
      context.push_back(chunk->context_before || chunk->context_after ? 1 : 0);
    }
  }
  const std::uint64_t text_size = out.at() - text_at;
  const std::uint64_t text_crc = out.take_crc();
  out.pad();
  const std::uint64_t values_at = out.at();
  out.take_crc();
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
      if (!chunk) continue;
      if (k >= rowids.size() || stmt->column_int64(10) != rowids[k]) return fail("the rows moved while read");
      out.put(chunk->embedding.data(), chunk->embedding.size() * 4);
      vector_offsets.push_back(vector_offsets.back() + chunk->embedding.size());
      ++k;
    }
    if (k != rowids.size()) return fail("the rows moved while read");
  }
  const std::uint64_t value_count = vector_offsets.back();
  const std::uint64_t values_crc = out.take_crc();
  out.pad();
  const std::uint64_t tables_at = out.at();
  out.take_crc();
  out.put(rowids.data(), rowids.size() * 8);
  out.put(offsets.data(), offsets.size() * 8);
  out.put(vector_offsets.data(), vector_offsets.size() * 8);
  out.put(context.data(), context.size());
  const std::uint64_t tables_size = out.at() - tables_at;
  const std::uint64_t tables_crc = out.take_crc();
  out.pad();
  std::vector<std::pair<std::string, std::uint32_t>> vocabulary(word_chunks.begin(), word_chunks.end());
  word_chunks.clear();
  std::sort(vocabulary.begin(), vocabulary.end());
  const std::uint64_t vocab_at = out.at();
  out.take_crc();
  for (const auto& [w, n] : vocabulary) {
    out.put(w.data(), w.size());
    out.put("", 1);
  }
  const std::uint64_t vocab_size = out.at() - vocab_at;
  const std::uint64_t vocab_crc = out.take_crc();
  out.pad();
  const std::uint64_t counts_at = out.at();
  out.take_crc();
  for (const auto& [w, n] : vocabulary) out.put(&n, sizeof n);
  const std::uint64_t counts_crc = out.take_crc();
  out.pad();
  if (!out.flush()) return fail(std::strerror(out.error()));

  std::uint64_t fields[kHeaderFields] = {key.size(), rowids.size(), text_at,     text_size,         values_at,
                                         value_count, tables_at,    tables_size, vocab_at,          vocab_size,
                                         vocabulary.size(), counts_at, word_total, key_crc,   text_crc,
                                         values_crc,  tables_crc,   vocab_crc,   counts_crc, 0};
  fields[kHeaderFields - 1] = header_crc(fields);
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

namespace {

// The store's state read in a read transaction that stays open on the connection.
struct StoreSnapshot {
  Connection db;
  std::string state;
  bool importing = false;
};

std::optional<StoreSnapshot> snapshot_of(const fs::path& db_path) {
  auto db = open_db_for_reading(db_path);
  if (!db || !db->exec("BEGIN")) return std::nullopt;
  auto state = store_state(*db);
  if (!state) return std::nullopt;
  bool importing = false;
  if (auto stmt = db->prepare("SELECT value FROM library_kv WHERE key = 'folder_import_in_progress'")) {
    auto row = stmt->step();
    importing = row && *row && stmt->column_text(0) == "1";
  }
  return StoreSnapshot{std::move(*db), std::move(*state), importing};
}

// usable_disk_search_form, with the snapshot of the store the form was found current in.
std::shared_ptr<const DiskSearchForm> usable_form(const fs::path& db_path, std::optional<StoreSnapshot>& snapshot) {
  std::error_code ec;
  if (!fs::is_regular_file(db_path, ec)) return nullptr;
  auto& cache = form_cache();
  const std::string name = db_path.string();
  snapshot = snapshot_of(db_path);
  if (!snapshot) return nullptr;
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.forms.find(name);
    if (it != cache.forms.end() && it->second->key == snapshot->state) {
      if (it->second->intact()) return it->second;
      cache.forms.erase(it);
      retire_file(db_path);
    }
  }
  std::shared_ptr<const DiskSearchForm> form = load_form(disk_search_form_path(db_path));
  if (!form || form->key != snapshot->state) {
    form = nullptr;
    if (snapshot->importing || state_rows(snapshot->state) < kDiskSearchFormMinRows) return nullptr;
    const std::string wanted = snapshot->state;
    snapshot.reset();  // the form is made from a read of its own
    std::lock_guard build(cache.build);
    // Another search may have made it meanwhile.
    form = load_form(disk_search_form_path(db_path));
    if (!form || form->key != wanted) {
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
    }
    // The store may have moved on meanwhile; the form then serves no search.
    snapshot = snapshot_of(db_path);
    if (!snapshot || form->key != snapshot->state) return nullptr;
  }
  if (form->rows < kDiskSearchFormMinRows || form->rows >= kDiskKeywordScanCap) return nullptr;
  std::lock_guard lock(cache.mutex);
  cache.forms[name] = form;
  return form;
}

}  // namespace

std::shared_ptr<const DiskSearchForm> usable_disk_search_form(const fs::path& db_path) {
  std::optional<StoreSnapshot> snapshot;
  return usable_form(db_path, snapshot);
}

std::optional<UsableForm> usable_disk_search_form_snapshot(const fs::path& db_path) {
  std::optional<StoreSnapshot> snapshot;
  auto form = usable_form(db_path, snapshot);
  if (!form || !snapshot) return std::nullopt;
  return UsableForm{std::move(form), std::move(snapshot->db)};
}

Result<std::string> disk_store_state(const fs::path& db_path) {
  PAPYREL_TRY(Connection db, open_db_for_reading(db_path));
  if (auto begun = db.exec("BEGIN"); !begun) return Err(begun.error());
  return store_state(db);
}

Result<std::optional<Connection>> form_snapshot(const DiskSearchForm& form, const fs::path& db_path) {
  PAPYREL_TRY(Connection db, open_db_for_reading(db_path));
  // The read transaction ends with the connection.
  if (!db.exec("BEGIN")) return std::optional<Connection>();
  PAPYREL_TRY(std::string state, store_state(db));
  if (state != form.key) return std::optional<Connection>();
  return std::optional<Connection>(std::move(db));
}

Result<std::optional<std::vector<std::size_t>>> form_matching_rows(const DiskSearchForm& form, Connection& db,
                                                                  const KeywordQuery& query, bool all_words) {
  using Rows = std::optional<std::vector<std::size_t>>;
  // Every chunk without a context that can match holds the required literal; those with a context
  // are tested whatever they hold.
  std::vector<std::uint32_t> found;
  const std::string_view literal = query.required_literal;
  if (literal.empty()) {
    found.resize(form.rows);
    for (std::uint32_t k = 0; k < form.rows; ++k) found[k] = k;
  } else {
    const std::uint64_t* ends = form.offsets.data() + 1;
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
  const VectorChunk no_context;
  ChunkMatchText text;
  std::vector<std::size_t> rows;
  for (const std::uint32_t k : found) {
    std::optional<VectorChunk> row;
    if (std::binary_search(form.with_context.begin(), form.with_context.end(), k)) {
      PAPYREL_CHECK(fetch.reset());
      PAPYREL_CHECK(fetch.bind_int64(1, form.rowids[k]));
      PAPYREL_TRY(bool present, fetch.step());
      if (!present) return Rows();
      PAPYREL_TRY(row, read_vector_chunk_row(fetch, false));
      text.reset(*row);
    } else {
      text.reset_lower(no_context, form.lower_of(k));
    }
    const bool hit = all_words ? chunk_holds_all_words(query, text) : chunk_matches_keyword_query(query, text);
    if (hit) rows.push_back(k);
  }
  // A page of the text that was lost while it was read read as zeros: the answer is not used.
  if (!form.intact()) return Rows();
  return Rows(std::move(rows));
}

std::string_view form_row_lower(const DiskSearchForm& form, std::size_t position) { return form.lower_of(position); }

WordStatistics form_word_statistics(const DiskSearchForm& form, const std::vector<std::string>& words) {
  WordStatistics stats;
  stats.chunk_count = form.rows;
  stats.average_words = form.rows == 0 ? 0.0 : static_cast<double>(form.word_total) / static_cast<double>(form.rows);
  for (const auto& w : words) stats.frequencies.push_back(form.chunk_frequency(w));
  return stats;
}

bool disk_search_form_intact(const DiskSearchForm& form) { return form.intact(); }

void retire_damaged_form(const fs::path& db_path, const DiskSearchForm& form) {
  auto& cache = form_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.forms.find(db_path.string());
    if (it == cache.forms.end() || it->second.get() != &form) return;
    cache.forms.erase(it);
  }
  retire_file(db_path);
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
  PAPYREL_TRY(auto snapshot, form_snapshot(form, db_path));
  if (!snapshot) return std::optional<std::vector<VectorChunk>>();
  return read_form_rows(form, *snapshot, positions);
}

Result<std::optional<std::vector<VectorChunk>>> read_form_rows(const DiskSearchForm& form, Connection& db,
                                                               const std::vector<std::size_t>& positions) {
  using Rows = std::optional<std::vector<VectorChunk>>;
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

}  // namespace papyrel::store::search
