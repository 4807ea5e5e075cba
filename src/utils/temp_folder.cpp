#include "utils/temp_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace papyrel::utils {

namespace fs = std::filesystem;

namespace {

// The lock file of the preview compile's folders of earlier versions.
constexpr const char* kLegacyOwnerFile = ".owner";
constexpr int kCreateAttempts = 8;
// The unique part mkdtemp adds to the prefix.
constexpr std::size_t kUniqueChars = 6;

// The folder itself, opened without following a link, for its lock.
UniqueFd open_folder(const fs::path& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// True when nobody holds the lock of an earlier version's ".owner" file (or there is none).
bool legacy_owner_free(const fs::path& dir) {
  UniqueFd fd(::open((dir / kLegacyOwnerFile).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return errno == ENOENT;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

bool is_unique_part(std::string_view text) {
  if (text.size() != kUniqueChars) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

Result<ScopedTempFolder> ScopedTempFolder::create(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return Err(ec.message());
  for (int attempt = 0;; ++attempt) {
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return Err(std::strerror(errno));
    UniqueFd lock = open_folder(pattern);
    if (!lock.valid()) return Err(std::strerror(errno));
    // A sweep of another host that starts right now may take the new folder for a stale one
    // before it is locked; then it is gone (or going) and another name is made.
    struct stat st {};
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(lock.get(), &st) == 0 && st.st_nlink > 0)
      return ScopedTempFolder(fs::path(pattern), std::move(lock));
    if (attempt + 1 >= kCreateAttempts) return Err("the new folder was removed by another process");
  }
}

ScopedTempFolder::ScopedTempFolder(ScopedTempFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

ScopedTempFolder::~ScopedTempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::size_t remove_stale_temp_folders(std::string_view prefix) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kUniqueChars || name.compare(0, prefix.size(), prefix) != 0 ||
        !is_unique_part(std::string_view(name).substr(prefix.size())))
      continue;
    const UniqueFd lock = open_folder(it->path());
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || !legacy_owner_free(it->path())) continue;
    std::error_code entry_ec;
    if (fs::remove_all(it->path(), entry_ec) > 0 && !entry_ec) ++removed;
  }
  return removed;
}

Status empty_private_folder(const fs::path& dir) {
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  if (status.type() == fs::file_type::directory) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      fs::remove_all(it->path(), entry_ec);  // a link inside goes as a link
      if (entry_ec) return Err(entry_ec.message());
    }
    if (ec) return Err(ec.message());
    return {};
  }
  if (status.type() != fs::file_type::not_found) {
    fs::remove(dir, ec);
    if (ec) return Err(ec.message());
  }
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return Err(ec.message());
  // mkdir never follows a link: a name planted after the removal makes it fail instead.
  if (::mkdir(dir.c_str(), 0700) != 0) return Err(std::strerror(errno));
  return {};
}

}  // namespace papyrel::utils
