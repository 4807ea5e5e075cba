#include "utils/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace papyrel::utils {

namespace fs = std::filesystem;

Result<ScopedTempFolder> ScopedTempFolder::create(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return Err(ec.message());
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return Err(std::strerror(errno));
  return ScopedTempFolder(fs::path(pattern));
}

ScopedTempFolder::ScopedTempFolder(ScopedTempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScopedTempFolder::~ScopedTempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace papyrel::utils
