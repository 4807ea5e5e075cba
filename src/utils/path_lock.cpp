#include "utils/path_lock.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace papyrel::utils {

PathLock lock_path(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  // Locks live for the process: a handful of library files, never removed while someone may wait.
  static std::unordered_map<std::string, std::unique_ptr<std::recursive_mutex>> locks;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  std::string key = (ec ? path : absolute).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  std::recursive_mutex* lock = nullptr;
  {
    std::lock_guard guard(registry_mutex);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    lock = slot.get();
  }
  return PathLock(*lock);
}

}  // namespace papyrel::utils
