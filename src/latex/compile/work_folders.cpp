/*
 * Marks a work folder as in use with a lock on a file inside it, and sweeps the temporary folder
 * for folders whose lock is free. The claim lives as long as its open descriptor; the sweep tests
 * it by trying to take the same lock without waiting.
 */
#include "latex/compile/work_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace papyrel::commands::latex {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOwnerFile = ".owner";
constexpr auto kUnclaimedAfter = std::chrono::minutes(1);

// True when nobody holds the folder's lock (its holder ended), or when the folder has no lock file
// and is old enough that no host is about to create it.
bool is_stale(const fs::path& folder) {
  const int fd = ::open((folder / kOwnerFile).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
  // Only a missing file leads to the age test. Other failures, such as a link refused by
  // O_NOFOLLOW or denied access, keep the folder.
  if (errno != ENOENT) return false;
  std::error_code ec;
  const auto written = fs::last_write_time(folder, ec);
  return !ec && fs::file_time_type::clock::now() - written > kUnclaimedAfter;
}

}  // namespace

Result<WorkFolderClaim> WorkFolderClaim::claim(const fs::path& folder) {
  // Without O_CLOEXEC, a program started by the host would inherit the descriptor and could hold
  // the lock after the host ended.
  const int fd = ::open((folder / kOwnerFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Err(std::strerror(e));
  }
  return WorkFolderClaim(fd);
}

WorkFolderClaim::WorkFolderClaim(WorkFolderClaim&& other) noexcept = default;

WorkFolderClaim::~WorkFolderClaim() = default;

std::size_t remove_stale_latex_work_folders() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entry_ec;
    if (name.rfind(kWorkFolderPrefix, 0) != 0 || it->is_symlink(entry_ec) || !it->is_directory(entry_ec)) continue;
    if (!is_stale(it->path())) continue;
    // A folder removed only in part is not counted.
    if (fs::remove_all(it->path(), entry_ec) > 0 && !entry_ec) ++removed;
  }
  return removed;
}

}  // namespace papyrel::commands::latex
