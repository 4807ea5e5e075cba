#include "utils/path_lock.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace papyrel::utils {

// One path's lock. `updates` and `file` belong to the thread holding `mutex`.
struct PathLockSlot {
  std::recursive_mutex mutex;
  int updates = 0;                // nested updates of the holding thread
  std::optional<FileLock> file;   // the lock file's flock while `updates` > 0
};

namespace {

PathLockSlot& slot_of(const std::filesystem::path& path) {
  // Slots live for the process: a handful of library files, never removed while someone may wait;
  // never destroyed either, since a writer's thread may still update a file while the process exits.
  static auto* registry_mutex = new std::mutex();
  static auto* slots = new std::unordered_map<std::string, std::unique_ptr<PathLockSlot>>();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  std::string key = (ec ? path : absolute).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  std::lock_guard guard(*registry_mutex);
  auto& slot = (*slots)[key];
  if (!slot) slot = std::make_unique<PathLockSlot>();
  return *slot;
}

}  // namespace

PathLock::~PathLock() { release(); }

PathLock::PathLock(PathLock&& other) noexcept : guard_(std::move(other.guard_)), slot_(other.slot_) {
  other.slot_ = nullptr;
}

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  if (this != &other) {
    release();
    guard_ = std::move(other.guard_);
    slot_ = other.slot_;
    other.slot_ = nullptr;
  }
  return *this;
}

void PathLock::release() {
  // The flock goes with the thread's outermost update, before the in-process lock is released.
  if (slot_ != nullptr && --slot_->updates == 0) slot_->file.reset();
  slot_ = nullptr;
  if (guard_.owns_lock()) guard_.unlock();
}

PathLock lock_path(const std::filesystem::path& path) {
  PathLock lock;
  lock.guard_ = std::unique_lock(slot_of(path).mutex);
  return lock;
}

Result<PathLock> lock_path_for_update(const std::filesystem::path& path) {
  PathLockSlot& slot = slot_of(path);
  PathLock lock;
  lock.guard_ = std::unique_lock(slot.mutex);
  // Only the thread holding the in-process lock gets here, so the flock is never asked for twice by
  // this process (flock would make the second ask wait for the first).
  if (slot.updates == 0) {
    PAPYREL_TRY(FileLock file, lock_file(update_lock_file(path)));
    slot.file = std::move(file);
  }
  ++slot.updates;
  lock.slot_ = &slot;
  return lock;
}

std::filesystem::path update_lock_file(const std::filesystem::path& path) {
  return std::filesystem::path(path.native() + ".lock");
}

}  // namespace papyrel::utils
