/*
 * Writes content to a temporary file beside the target, syncs it, then renames it over the target
 * and syncs the folder. A PreparedFile owns the temporary file between these two halves: a
 * non-empty temp_ means there is still a file to remove, and a commit, a discard or being moved
 * from empties it. Temporary names come from one generator and the sweep for stale files matches
 * their shape, so the two must change together. place_new_file takes such a file by name and
 * refuses to replace an existing target.
 */
#include "utils/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace papyrel::utils {

namespace fs = std::filesystem;

// The process id separates processes and the counter separates calls within one: config.json in
// process 4711 gives config.4711-0.tmp, then config.4711-1.tmp. A name whose only dot leads, such
// as .env, is kept whole as the stem.
fs::path temp_path_for(const fs::path& path) {
  static std::atomic<unsigned long> counter{0};
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  std::string unique = fmt::format("{}.{}-{}.tmp", stem, ::getpid(), counter.fetch_add(1));
  return path.parent_path() / unique;
}

namespace {

// "<stem>.<pid>-<n>.tmp", as temp_path_for makes them.
bool is_temp_sibling_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  name.remove_suffix(kSuffix.size());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view unique = name.substr(dot + 1);
  const std::size_t dash = unique.find('-');
  // Both sides of the dash must hold something, since all_of accepts an empty range.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == unique.size()) return false;
  auto all_digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return all_digits(unique.substr(0, dash)) && all_digits(unique.substr(dash + 1));
}

}  // namespace

std::size_t remove_stale_temp_files(const fs::path& folder, std::chrono::seconds min_age) {
  std::size_t removed = 0;
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - min_age;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // is_regular_file follows links, so a link to a regular file needs the second test to be left
    // alone.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (!is_temp_sibling_name(it->path().filename().string())) continue;
    const auto modified = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec || modified > cutoff) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

Status write_file_atomic(const fs::path& path, std::string_view content) {
  AtomicWriteStep ignored = AtomicWriteStep::Create;
  return write_file_atomic(path, content, ignored);
}

Status write_file_atomic(const fs::path& path, std::string_view content, AtomicWriteStep& failed_step) {
  PAPYREL_TRY(PreparedFile prepared, PreparedFile::prepare(path, content, &failed_step));
  return prepared.commit();
}

Result<PreparedFile> PreparedFile::prepare(const fs::path& path, std::string_view content, AtomicWriteStep* failed_step) {
  AtomicWriteStep ignored = AtomicWriteStep::Create;
  AtomicWriteStep& step = failed_step ? *failed_step : ignored;
  step = AtomicWriteStep::Create;
  fs::path parent = path.parent_path();
  // Rejects an empty path, one ending in a slash and the root; a bare name such as config.json
  // passes and lands in the working directory.
  if (path.empty() || path.filename().empty() || path == path.root_path())
    return Errf("Invalid path (no parent): {}", path.string());
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Errf("Create dir {}: {}", parent.string(), ec.message());
  }
  fs::path tmp = temp_path_for(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errf("Create temp file {}: {}", tmp.string(), std::strerror(errno));
  step = AtomicWriteStep::Write;
  // From here each early return removes the temporary file through this object's destructor; only
  // fd must be closed by hand.
  PreparedFile prepared(path, tmp);
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = std::strerror(errno);
      ::close(fd);
      return Errf("Write temp file {}: {}", tmp.string(), err);
    }
    off += static_cast<std::size_t>(n);
  }
  // Synced before any rename, or a crash could leave the target's name on missing data.
  if (::fsync(fd) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return Errf("Sync temp file {}: {}", tmp.string(), err);
  }
  ::close(fd);
  return prepared;
}

// The source's temp_ must end up empty, which a plain move does not promise; otherwise its
// destructor would unlink the file now owned here.
PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::exchange(other.temp_, fs::path())) {}

PreparedFile& PreparedFile::operator=(PreparedFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, fs::path());
  }
  return *this;
}

PreparedFile::~PreparedFile() { discard(); }

void PreparedFile::discard() {
  if (temp_.empty()) return;
  ::unlink(temp_.c_str());
  temp_.clear();
}

namespace {

// A rename is durable only once the folder entry is on disk.
void sync_parent_folder(const fs::path& path) {
  const fs::path parent = path.parent_path();
  int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

Status PreparedFile::commit() {
  if (temp_.empty()) return Errf("Rename {} -> {}: {}", "(none)", path_.string(), "nothing prepared");
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    // discard clears temp_ and may change errno, so both are copied for the message first.
    std::string err = std::strerror(errno);
    const std::string tmp = temp_.string();
    discard();
    return Errf("Rename {} -> {}: {}", tmp, path_.string(), err);
  }
  temp_.clear();
  sync_parent_folder(path_);
  return {};
}

Result<bool> place_new_file(const fs::path& temp, const fs::path& path) {
  int error = 0;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    error = errno;
    // A file system without the flag: a hard link is made only where no entry is either.
    if (error == EINVAL || error == ENOSYS) {
      // link fails with EEXIST when the target exists, like the rename; on success both names
      // share one file, so dropping the temporary one keeps the content.
      error = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
      if (error == 0) ::unlink(temp.c_str());
    }
  }
  if (error != 0) {
    ::unlink(temp.c_str());
    if (error == EEXIST) return false;
    return Errf("Rename {} -> {}: {}", temp.string(), path.string(), std::strerror(error));
  }
  sync_parent_folder(path);
  return true;
}

}  // namespace papyrel::utils
