#include "utils/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace papyrel::utils {

namespace fs = std::filesystem;

namespace {

// Attempts before giving up on a path whose file keeps being replaced under us.
constexpr int kAttempts = 16;

// Whether `fd` is still the file at `path` (it may have been deleted or replaced while we locked).
bool is_file_at_path(int fd, const fs::path& path) {
  struct stat held {};
  struct stat current {};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &current) != 0) return false;
  return held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

}  // namespace

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept = default;

FileLock& FileLock::operator=(FileLock&& other) noexcept = default;

Status FileLock::write_note(std::string_view text) {
  if (!fd_.valid()) return Err("Lock file note: the lock is not held");
  if (::ftruncate(fd_.get(), 0) != 0) return Errf("Lock file note: {}", std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Errf("Lock file note: {}", std::strerror(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void FileLock::release() {
  // Closing the only descriptor of the open file releases its lock.
  fd_.reset();
}

namespace {

// The locked descriptor of the file at `path`; without `wait`, -1 when another holder has the lock.
Result<int> take_lock_fd(const fs::path& path, bool wait) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Errf("Open lock file {}: {}", path.string(), std::strerror(errno));
    if (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK && !wait) return -1;
      if (error == EINTR) continue;
      return Errf("Lock file {}: {}", path.string(), std::strerror(error));
    }
    if (is_file_at_path(fd, path)) return fd;
    ::close(fd);  // deleted or replaced since we opened it: lock the file now at the path
  }
  return Errf("Lock file {}: the file keeps being replaced", path.string());
}

}  // namespace

Result<std::optional<FileLock>> try_lock_file(const fs::path& path) {
  PAPYREL_TRY(const int fd, take_lock_fd(path, false));
  if (fd < 0) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(fd));
}

Result<FileLock> lock_file(const fs::path& path) {
  PAPYREL_TRY(const int fd, take_lock_fd(path, true));
  return FileLock(fd);
}

void remove_lock_file_if_free(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  auto lock = try_lock_file(path);
  if (!lock || !*lock) return;
  // Deleted while held, so that a taker who opened the old file finds it gone and starts again.
  ::unlink(path.c_str());
}

}  // namespace papyrel::utils
