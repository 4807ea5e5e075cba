/*
 * Identifies PDFs by content hash, size and modification time, and uses that identity to find them
 * again in a library's index. A scan lists the PDF paths under a folder, the identity functions
 * check and hash a file, and the index functions compare the result with the stored rows. The
 * index comparisons turn stored paths into full paths through the library root before matching
 * them, because one file can be recorded under a different text. Errors with the code not_ready
 * mark a file that may still be being written, while other errors are plain failures. The only
 * state shared between calls is the replaceable wait, which a mutex guards.
 */
#include "library/pdf_identity.h"

#include "library/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "library/path_terms.h"
#include "utils/app_log.h"
#include "utils/encoding.h"
#include "utils/text.h"
#include "utils/unique_fd.h"
#include "store/library_paths.h"

namespace papyrel::library {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Keeps seconds and nanoseconds apart so that two looks at a file can be compared at full
// precision; in milliseconds, two quick writes could look like one.
struct StatResult {
  std::uint64_t size = 0;
  bool regular = false;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
};

Result<StatResult> stat_following_links(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(errno_text(errno));
  return StatResult{static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode), st.st_mtim.tv_sec,
                    st.st_mtim.tv_nsec};
}

// 12 s and 345,678,901 ns give 12345 ms: the part below a millisecond is cut off, not rounded.
std::optional<std::uint64_t> epoch_ms(const StatResult& st) {
  if (st.mtime_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.mtime_sec) * 1000 + static_cast<std::uint64_t>(st.mtime_nsec) / 1000000;
}

constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The database columns hold signed 64-bit integers, so a larger value is stored as the largest one
// instead of turning negative.
std::int64_t capped(std::uint64_t v) { return static_cast<std::int64_t>(std::min(v, kInt64Max)); }

std::mutex g_copy_wait_mutex;
std::function<void()> g_copy_wait_for_tests;

// The pause between the two looks at a file that may still be copied.
void wait_for_copy_progress() {
  std::function<void()> wait;
  {
    std::lock_guard lock(g_copy_wait_mutex);
    // The function is copied under the lock and called after it is released, so a wait that takes
    // long, or that sets a new wait itself, does not block on this mutex.
    wait = g_copy_wait_for_tests;
  }
  if (wait) {
    wait();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
  }
}

// Shorter text first, then bytewise: the order in which an indexed copy may stand for a candidate.
bool sorts_after(std::string_view a, std::string_view b) {
  // "/a/b.pdf" has 8 bytes and "/a/copy.pdf" has 11, so the second sorts after the first. Equal
  // texts sort after neither way.
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

}  // namespace

// Hashes the whole file without judging whether it is a PDF or still growing;
// `compute_pdf_identity_async` makes those checks before it calls this. The size and time returned
// are those seen just before the file was opened.
Result<PdfIdentity> compute_pdf_identity(const fs::path& path) {
  const std::string shown = path_text(path);
  auto st = stat_following_links(path);
  if (!st) return Errf("Read PDF metadata {}: {}", shown, st.error());
  // Refuses directories and devices before anything is read from them.
  if (!st->regular) return Errf("PDF path is not a file: {}", shown);
  auto mtime = epoch_ms(*st);
  if (!mtime) return Errf("PDF mtime is before Unix epoch: {}", shown);
  // Non-blocking, so that a FIFO put in the file's place never blocks.
  utils::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return Errf("Open PDF {}: {}", shown, errno_text(errno));
  utils::Sha256 hash;
  // The file passes through one fixed 128 KiB buffer, so memory use does not grow with its size.
  std::string buffer(131072, '\0');
  while (true) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal can interrupt a read without any data being lost, so the read is simply repeated.
      if (errno == EINTR) continue;
      return Errf("Hash PDF {}: {}", shown, errno_text(errno));
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return PdfIdentity{hash.hex_digest(), st->size, *mtime};
}

namespace {

// A file with fewer bytes than a PDF's header: still being written when it changed in the last two
// seconds (code not_ready), else a file that stays as it is and fails.
Error short_file(const fs::path& path, std::size_t got, std::string_view read_error) {
  // Looks again, because the file may have changed since the short read. If this look fails, the
  // answer is not_ready.
  auto st = stat_following_links(path);
  const auto now_ms = static_cast<std::int64_t>(current_time_ms());
  if (st) {
    const std::int64_t mtime_ms = st->mtime_sec * 1000 + st->mtime_nsec / 1000000;
    // A file changed 3000 ms ago is settled and gets a final error; one changed 500 ms ago gets
    // not_ready. A time in the future is also answered with not_ready.
    if (mtime_ms <= now_ms && now_ms - mtime_ms >= 2000) {
      // Both must be zero: a file that was empty when read but has bytes now is reported with its
      // present size.
      if (got == 0 && st->size == 0) return Error("PDF file is empty (0 bytes)");
      return Error(fmt::format("PDF is incomplete: {} byte(s), too few for a PDF", st->size));
    }
  }
  return Error(ErrorCode::not_ready, fmt::format("PDF is incomplete: {}", read_error));
}

}  // namespace

// Checks run from cheap to costly: path length, header, age of the last change, and only then the
// full hash. A recently changed file is looked at twice with a pause between, and is hashed only
// if both looks agree.
Result<PdfIdentity> compute_pdf_identity_async(const fs::path& path) {
  const std::string shown = path_text(path);
  // The reason first: the failed list keeps an error's first 800 characters, and the path is long.
  if (auto too_long = path_too_long(path)) return Errf("PDF {}: {}", *too_long, shown);
  {
    // Non-blocking, so that a FIFO put in the file's place never blocks.
  utils::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) return Errf("Open PDF {}: {}", shown, errno_text(errno));
    char header[5];
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop continues at `got` until it has
    // five bytes or reaches the end.
    while (got < sizeof header) {
      ssize_t n = ::read(file.get(), header + got, sizeof header - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(ErrorCode::not_ready, fmt::format("PDF is incomplete: {}", errno_text(errno)));
      }
      if (n == 0) return Err(short_file(path, got, "failed to fill whole buffer"));
      got += static_cast<std::size_t>(n);
    }
    // The mark must stand at the very first byte. This is a final error, not not_ready, since five
    // bytes were there to judge.
    if (std::string_view(header, 5) != "%PDF-") return Err("File does not start with %PDF-");
  }
  auto first = stat_following_links(path);
  if (!first) return Errf("Read PDF metadata {}: {}", shown, first.error());
  const auto now_ms = static_cast<std::int64_t>(current_time_ms());
  const std::int64_t mtime_ms = first->mtime_sec * 1000 + first->mtime_nsec / 1000000;
  const bool in_future = mtime_ms > now_ms;
  // At a clock of 10,000 ms, a file changed at 8,000 is hashed at once and one changed at 8,500
  // goes through the wait. A time in the future also skips the wait, as its age cannot be
  // measured.
  if (in_future || now_ms - mtime_ms >= 2000) return compute_pdf_identity(path);

  wait_for_copy_progress();
  auto second = stat_following_links(path);
  if (!second) return Errf("Read PDF metadata {}: {}", shown, second.error());
  // A difference in size or time means that something wrote to the file during the pause, so
  // hashing now could fix the identity of half a file.
  if (second->size != first->size || second->mtime_sec != first->mtime_sec || second->mtime_nsec != first->mtime_nsec)
    return Err(ErrorCode::not_ready, "PDF file is still being copied");
  return compute_pdf_identity(path);
}

// An empty function brings back the normal pause, because the wait is tested before it is called.
void set_copy_wait_for_tests(std::function<void()> wait) {
  std::lock_guard lock(g_copy_wait_mutex);
  g_copy_wait_for_tests = std::move(wait);
}

// Walks the tree with its own stack instead of recursion, so deep nesting does not use up the call
// stack. The result follows directory order and is not sorted.
Result<std::vector<std::string>> scan_pdf_files(const fs::path& folder) {
  std::vector<std::string> found;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) {
      // Only the starting folder's failure ends the scan; returning an empty list for it would
      // look like a folder without PDFs. An unreadable subfolder costs only its own contents.
      if (current == folder) return Errf("Error reading library folder: {}", ec.message());
      utils::append_app_log(
          fmt::format("[pdf_scan] skipped unreadable subdirectory {}: {}", path_text(current), ec.message()));
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      std::error_code entry_ec;
      // Built from the folder being walked and the entry's name, so the listed paths keep the
      // spelling of the folder passed in.
      const fs::path named = current / entry.path().filename();
      // A PDF whose path the system cannot look up is listed all the same: the import records it
      // among the failed files with the reason, rather than it being seen nowhere.
      if (path_too_long(named) && utils::ascii_lower(named.extension().native()) == ".pdf") {
        found.push_back(named.native());
        continue;
      }
      // This status does not follow links, which lets the next test see the link itself.
      auto link_status = entry.symlink_status(entry_ec);
      if (entry_ec) {
        utils::append_app_log(fmt::format("[pdf_scan] skipped unreadable directory entry in {}: {}",
                                          path_text(current), entry_ec.message()));
        continue;
      }
      // Links are skipped for files and folders alike, so a link back to a parent cannot make the
      // walk endless.
      if (fs::is_symlink(link_status)) continue;
      if (fs::is_directory(link_status)) {
        stack.push_back(current / entry.path().filename());
        continue;
      }
      const fs::path full = current / entry.path().filename();
      auto facts = examine_path(full);
      // An entry that vanished since it was listed has no facts and is dropped without a log line.
      if (!facts || !facts->is_regular) continue;
      const std::string ext = full.extension().native();
      // The path as its bytes, so that a name that is not UTF-8 opens.
      if (utils::ascii_lower(ext) == ".pdf") found.push_back(full.native());
    }
    // A failure while moving to the next entry ends this folder only; the PDFs already found in it
    // are kept.
    if (ec) {
      utils::append_app_log(fmt::format("[pdf_scan] skipped unreadable directory entry in {}: {}",
                                        path_text(current), ec.message()));
    }
  }
  return found;
}

bool paths_refer_to_same_file(std::string_view a, std::string_view b) {
  CanonicalPathCache once;
  return paths_refer_to_same_file(a, b, once);
}

// A path that cannot be resolved is remembered too, so it is not looked up again. Answers are not
// refreshed, so a cache should live no longer than one pass over files that stay in place.
const std::optional<fs::path>& CanonicalPathCache::of(std::string_view path) {
  auto it = forms_.find(std::string(path));
  if (it == forms_.end()) it = forms_.emplace(std::string(path), canonical_form(fs::path(path))).first;
  return it->second;
}

bool paths_refer_to_same_file(std::string_view a, std::string_view b, CanonicalPathCache& cache) {
  // Equal texts need no look at the disk, so this holds for missing files as well.
  if (a == b) return true;
  // Both references are in use at once, so adding the second entry must not move the first.
  const auto& ca = cache.of(a);
  const auto& cb = cache.of(b);
  // Resolved paths are compared, not inodes: a symbolic link matches its target, but two hard
  // links count as different files. When either side cannot be resolved, the texts decide, and
  // "/a/x.pdf/" still matches "/a/x.pdf".
  if (ca && cb) return *ca == *cb;
  return normalized_path_text(a) == normalized_path_text(b);
}

// Finds the row that stands for the candidate's path and tells whether its content is still the
// indexed one. Without such a row the result is a default match. On the way it fills in a missing
// fingerprint or brings the stored size and time up to date, so it writes to the store even though
// it reads like a query.
Result<IndexedFileMatch> refresh_file_identities(const fs::path& db_path, std::string_view candidate,
                                                 const PdfIdentity& identity, CanonicalPathCache* cache) {
  // Runs first, because the query below names the fingerprint, size and time columns.
  PAPYREL_CHECK(store::ensure_schema(db_path));
  auto db = store::open_db(db_path);
  if (!db) return Errf("Open vector DB: {}", db.error());
  const auto root = store::get_library_root(db_path);
  auto stmt = db->prepare(
      "SELECT document_id, file_path, file_fingerprint, file_size, file_mtime_ms FROM document_metadata");
  if (!stmt) return Errf("Read document fingerprints: {}", stmt.error());

  struct Row {
    std::string document_id;
    std::optional<std::string> fingerprint;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> mtime;
  };
  std::optional<Row> own;
  const std::string candidate_text(candidate);
  CanonicalPathCache own_cache;
  while (true) {
    auto step = stmt->step();
    if (!step) return Errf("Read document fingerprints: {}", step.error());
    if (!*step) break;
    if (stmt->column_is_null(0) || stmt->column_is_null(1))
      return Errf("Read document fingerprint row: {}", "Invalid column type Null at index: 1, name: file_path");
    std::string resolved =
        store::resolve_library_file_path(root, std::string(stmt->column_text(1)));
    // A shared cache spares resolving the same stored paths again when a caller checks many
    // candidates in a row.
    if (!paths_refer_to_same_file(resolved, candidate_text, cache ? *cache : own_cache)) continue;
    Row row;
    // The values are copied out because a column's text does not outlive its statement, which is
    // ended before the updates.
    row.document_id = std::string(stmt->column_text(0));
    if (!stmt->column_is_null(2)) row.fingerprint = std::string(stmt->column_text(2));
    if (!stmt->column_is_null(3)) row.size = stmt->column_int64(3);
    if (!stmt->column_is_null(4)) row.mtime = stmt->column_int64(4);
    own = std::move(row);
    break;
  }
  *stmt = utils::Statement();  // finish the read before writing on the same connection
  if (!own) return IndexedFileMatch{};

  const std::int64_t size = capped(identity.file_size);
  const std::int64_t mtime = capped(identity.file_mtime_ms);
  // With no stored fingerprint there is nothing to compare, so the present content is taken as the
  // indexed one. The NULL test in the update keeps a fingerprint that another connection stored in
  // the meantime.
  if (!own->fingerprint) {
    auto update = db->prepare(
        "UPDATE document_metadata SET file_fingerprint = ?1, file_size = ?2, file_mtime_ms = ?3 WHERE document_id = "
        "?4 AND file_fingerprint IS NULL");
    if (!update) return Errf("Backfill document fingerprint: {}", update.error());
    Status bound = update->bind_text(1, identity.file_fingerprint);
    // After the first failure the later steps are skipped, so `bound` still holds the error that
    // came first.
    if (bound) bound = update->bind_int64(2, size);
    if (bound) bound = update->bind_int64(3, mtime);
    if (bound) bound = update->bind_text(4, own->document_id);
    if (bound) bound = update->run();
    if (!bound) return Errf("Backfill document fingerprint: {}", bound.error());
    return IndexedFileMatch{IndexedFileMatch::Kind::Unchanged, own->document_id};
  }
  // The same size and time settle it without comparing fingerprints. If either stored value is
  // NULL, the fingerprints decide.
  if (own->size && own->mtime && *own->size == size && *own->mtime == mtime)
    return IndexedFileMatch{IndexedFileMatch::Kind::Unchanged, own->document_id};
  // The row is left as it is, so the file keeps answering Changed until something else updates its
  // record.
  if (*own->fingerprint != identity.file_fingerprint)
    return IndexedFileMatch{IndexedFileMatch::Kind::Changed, own->document_id};
  // Same content under a new size or time, as after a copy or a touch: storing the new values lets
  // the next check end at the size and time test.
  auto update = db->prepare("UPDATE document_metadata SET file_size = ?1, file_mtime_ms = ?2 WHERE document_id = ?3");
  if (!update) return Errf("Refresh document file metadata: {}", update.error());
  Status bound = update->bind_int64(1, size);
  if (bound) bound = update->bind_int64(2, mtime);
  if (bound) bound = update->bind_text(3, own->document_id);
  if (bound) bound = update->run();
  if (!bound) return Errf("Refresh document file metadata: {}", bound.error());
  return IndexedFileMatch{IndexedFileMatch::Kind::Unchanged, own->document_id};
}

// Looks for another indexed file with the same content that may stand for the candidate, and
// returns its full path or none.
Result<std::optional<std::string>> find_duplicate_by_fingerprint(const fs::path& db_path, std::string_view candidate,
                                                                 std::string_view fingerprint) {
  auto db = store::open_db(db_path);
  if (!db) return Errf("Open vector DB for duplicate check: {}", db.error());
  const auto root = store::get_library_root(db_path);
  auto stmt = db->prepare("SELECT file_path FROM document_metadata WHERE file_fingerprint = ?1");
  if (!stmt) return Errf("Query duplicate PDF paths: {}", stmt.error());
  if (auto bound = stmt->bind_text(1, fingerprint); !bound) return Errf("Read duplicate PDF paths: {}", bound.error());
  while (true) {
    auto step = stmt->step();
    if (!step) return Errf("Read duplicate PDF path: {}", step.error());
    if (!*step) break;
    if (stmt->column_is_null(0)) return Err("Read duplicate PDF path: Invalid column type Null at index: 0, name: file_path");
    std::string resolved = store::resolve_library_file_path(root, std::string(stmt->column_text(0)));
    if (paths_refer_to_same_file(resolved, candidate)) continue;
    // Only a path that sorts earlier may stand for the candidate, so two equal files never name
    // each other. "/a/copy.pdf" can be a duplicate of "/a/b.pdf", but not the other way round.
    if (sorts_after(resolved, candidate)) continue;
    // The stored fingerprint may be out of date, so the file is hashed again now. One that is gone
    // or unreadable is passed over and the search goes on.
    auto identity = compute_pdf_identity(fs::path(resolved));
    if (!identity) continue;
    if (identity->file_fingerprint == fingerprint) return std::optional<std::string>(resolved);
  }
  return std::optional<std::string>{};
}

// Lists every row with this fingerprint, the candidate's own included, and marks those whose file
// still has the stored size and time. It opens the store for reading and does not hash, so it
// costs one look at each file.
Result<std::vector<IndexedCopy>> indexed_copies(const fs::path& db_path, std::string_view fingerprint) {
  auto db = store::open_db_for_reading(db_path);
  if (!db) return Errf("Open vector DB for duplicate state: {}", db.error());
  auto root = read_library_root(*db);
  if (!root) return Errf("Read indexed duplicate state: {}", root.error());
  auto stmt =
      db->prepare("SELECT file_path, file_size, file_mtime_ms FROM document_metadata WHERE file_fingerprint = ?1");
  if (!stmt) return Errf("Query indexed duplicate state: {}", stmt.error());
  if (auto bound = stmt->bind_text(1, fingerprint); !bound)
    return Errf("Read indexed duplicate state: {}", bound.error());
  std::vector<IndexedCopy> copies;
  while (true) {
    auto step = stmt->step();
    if (!step) return Errf("Read indexed duplicate row: {}", step.error());
    if (!*step) break;
    if (stmt->column_is_null(0))
      return Err("Read indexed duplicate row: Invalid column type Null at index: 0, name: file_path");
    // Starts as not unchanged, and stays so when the file cannot be examined.
    IndexedCopy copy{store::resolve_library_file_path(*root, std::string(stmt->column_text(0))), false};
    if (auto st = stat_following_links(fs::path(copy.path))) {
      std::optional<std::int64_t> disk_size, disk_time;
      if (st->size <= kInt64Max) disk_size = static_cast<std::int64_t>(st->size);
      if (auto ms = epoch_ms(*st); ms && *ms <= kInt64Max) disk_time = static_cast<std::int64_t>(*ms);
      std::optional<std::int64_t> stored_size, stored_time;
      if (!stmt->column_is_null(1)) stored_size = stmt->column_int64(1);
      if (!stmt->column_is_null(2)) stored_time = stmt->column_int64(2);
      // Optionals are compared whole: a stored NULL differs from a value on disk, while two absent
      // values are equal. A stored size of 1000 against 1000 on disk still fails if the times
      // differ by 1 ms.
      copy.unchanged_on_disk = stored_size == disk_size && stored_time == disk_time;
    }
    copies.push_back(std::move(copy));
  }
  return copies;
}

bool another_unchanged_copy(const std::vector<IndexedCopy>& copies, std::string_view candidate) {
  return std::any_of(copies.begin(), copies.end(), [&](const IndexedCopy& copy) {
    // The cheap flag is tested first, so paths are resolved only for copies that could count.
    return copy.unchanged_on_disk && !paths_refer_to_same_file(copy.path, candidate);
  });
}

// Joins the two steps for a single candidate; with several candidates of one fingerprint, calling
// them separately reads the store once.
Result<bool> duplicate_state_for_fingerprint(const fs::path& db_path, std::string_view candidate,
                                             std::string_view fingerprint) {
  PAPYREL_TRY(auto copies, indexed_copies(db_path, fingerprint));
  return another_unchanged_copy(copies, candidate);
}

}  // namespace papyrel::library
