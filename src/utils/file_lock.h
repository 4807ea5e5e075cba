// An exclusive lock held across processes through a lock file (flock). The kernel releases it
// when its holder ends in any way, a crash included, so a lock is never left behind by a process
// that is gone. The lock belongs to the open file, not to the process: a second attempt in the
// same process is refused like one from another process. The file is opened close-on-exec, so
// child processes never keep it.
//
// The lock file itself stays after the lock is released (deleting it while another process may be
// opening it would let two holders lock two different files); remove_lock_file_if_free deletes it
// only while taking the lock, and a taker that finds its file deleted or replaced after locking
// starts again on the file now at the path.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "utils/result.h"
#include "utils/unique_fd.h"

namespace papyrel::utils {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_.valid(); }
  // Replaces the lock file's content with `text`: a note on who holds it, for whoever is refused.
  // The lock does not depend on it.
  Status write_note(std::string_view text);
  // Releases the lock early (the destructor does it otherwise).
  void release();

 private:
  friend Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);
  friend Result<FileLock> lock_file(const std::filesystem::path& path);
  explicit FileLock(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// Takes the lock of `path` without waiting, creating the file when missing: the held lock, or
// nothing when another holder has it. Errors: "Open lock file {}: {}", "Lock file {}: {}".
Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);

// Takes the lock of `path`, waiting for as long as another holder has it (a holder of this process
// included: the caller must not hold it already). Errors as try_lock_file's.
Result<FileLock> lock_file(const std::filesystem::path& path);

// Deletes the lock file when nobody holds its lock; a held or missing file is left alone.
void remove_lock_file_if_free(const std::filesystem::path& path);

}  // namespace papyrel::utils
