// Serialisation of read-modify-write cycles on one file (info.json, an import log, the keyword
// history, config.json, ...), across the threads of this process and across processes on one
// app-data folder (two windows of the program). Every writer of a given file takes the lock of
// the same path, whichever module it lives in, so no writer loses another's changes.
//
// A lock is the in-process lock of the path (re-entrant on one thread) and, for an update, the
// flock (file_lock.h) of "<path>.lock" beside the file, held by the thread's outermost update of
// that path. Readers need no lock across processes: every writer replaces its file atomically
// (atomic_file.h), so a reader meets the old or the new file whole; lock_path serves readers that
// must not interleave with this process's own writers and creates no file.
//
// Lock order: a thread that holds several locks takes them in the order their owners document
// (store/import_lock.h lists the library's); none is ever held while taking a lock of an earlier
// rank.
#pragma once

#include <filesystem>
#include <mutex>

#include "utils/file_lock.h"
#include "utils/result.h"

namespace papyrel::utils {

struct PathLockSlot;

// A held lock of one path; released when it goes (moves keep it held).
class PathLock {
 public:
  PathLock() = default;
  ~PathLock();
  PathLock(PathLock&& other) noexcept;
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  friend PathLock lock_path(const std::filesystem::path& path);
  friend Result<PathLock> lock_path_for_update(const std::filesystem::path& path);
  void release();
  std::unique_lock<std::recursive_mutex> guard_;
  PathLockSlot* slot_ = nullptr;  // set when this lock counts as one of the slot's updates
};

// The in-process lock of `path` (compared after making it absolute and lexically normal).
PathLock lock_path(const std::filesystem::path& path);

// The lock of `path` for a read-modify-write: the in-process lock, and the flock of the lock file
// "<path>.lock" beside it, which waits for as long as another process updates the file. The lock
// file is created when missing, so the file's folder must exist (a writer makes it first); it stays
// behind and goes with the folder. "Open lock file {}: {}" / "Lock file {}: {}" when it cannot be
// taken.
Result<PathLock> lock_path_for_update(const std::filesystem::path& path);

// The lock file of `path`: "<path>.lock".
std::filesystem::path update_lock_file(const std::filesystem::path& path);

}  // namespace papyrel::utils
