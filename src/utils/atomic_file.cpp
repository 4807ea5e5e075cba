#include "utils/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace papyrel::utils {

namespace fs = std::filesystem;

fs::path temp_path_for(const fs::path& path) {
  static std::atomic<unsigned long> counter{0};
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  std::string unique = fmt::format("{}.{}-{}.tmp", stem, ::getpid(), counter.fetch_add(1));
  return path.parent_path() / unique;
}

Status write_file_atomic(const fs::path& path, std::string_view content) {
  AtomicWriteStep ignored = AtomicWriteStep::Create;
  return write_file_atomic(path, content, ignored);
}

Status write_file_atomic(const fs::path& path, std::string_view content, AtomicWriteStep& failed_step) {
  failed_step = AtomicWriteStep::Create;
  fs::path parent = path.parent_path();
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
  failed_step = AtomicWriteStep::Write;
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Errf("Write temp file {}: {}", tmp.string(), err);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return Errf("Sync temp file {}: {}", tmp.string(), err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Errf("Rename {} -> {}: {}", tmp.string(), path.string(), err);
  }
  // The rename is durable only once the folder entry is on disk.
  int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace papyrel::utils
