#include "utils/app_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <string>

#include "utils/app_data_dir.h"
#include "utils/secret_mask.h"

namespace papyrel::utils {

namespace {

std::atomic<bool> g_echo{true};

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return "[" + std::string(stamp) + "] ";
}

void write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

void set_diagnostics_echo(bool echo) { g_echo.store(echo, std::memory_order_release); }

void log_stderr(std::string_view message) {
  std::string line = mask_secrets(message);
  for (auto& c : line)
    if (c == '\n') c = ' ';
  line.push_back('\n');
  // One write per line so concurrent writers never interleave inside a line.
  write_all(STDERR_FILENO, g_echo.load(std::memory_order_acquire) ? line : timestamp() + line);
}

void append_app_log(std::string_view message) {
  std::string copy = mask_secrets(message);
  for (auto& c : copy)
    if (c == '\n') c = ' ';
  const bool echo = g_echo.load(std::memory_order_acquire);
  auto dir = app_data_dir_if_set();
  if (echo) write_all(STDERR_FILENO, copy + "\n");
  // Before the folder is known, standard error is the log file when nothing is echoed.
  if (!dir) {
    if (!echo) write_all(STDERR_FILENO, timestamp() + copy + "\n");
    return;
  }
  std::error_code ec;
  auto logs = *dir / "logs";
  std::filesystem::create_directories(logs, ec);
  int fd = ::open((logs / "app.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line so concurrent writers never interleave inside a line.
  write_all(fd, timestamp() + copy + "\n");
  ::close(fd);
}

}  // namespace papyrel::utils
