/*
 * Reads, writes and probes files through POSIX calls and std::filesystem, returning failures as
 * values. The readers and the shared writer loop until the data is done, retrying calls that a
 * signal interrupted. They own plain descriptors, so a new early return must close its own, and
 * must save errno first because close may overwrite it. The JSON writers build the whole text
 * before handing it to write_file_atomic, while the in-place and append writers touch the target
 * directly.
 */
#include "utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "utils/atomic_file.h"
#include "utils/json_strict.h"
#include "utils/text.h"

namespace papyrel::utils {

namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(std::strerror(errno));
  // A folder opens but cannot be read; its reported size is no byte count.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // For a folder fstat succeeded and left no errno, so EISDIR is supplied. If fstat failed, the
    // zeroed st is no folder and errno is used.
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return Err(std::strerror(err));
  }
  std::string data;
  // The size is only a hint for the reservation: files that report 0, such as those under /proc,
  // are still read to their end.
  if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err(std::strerror(err));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Status check_regular_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return Errf("Not a regular file: {}", path.string());
  return {};
}

Status check_replaceable_file(const fs::path& path) { return check_regular_file(path); }

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  PAPYREL_CHECK(check_regular_file(path));
  // O_NONBLOCK: should the path have become a FIFO since the check, the open does not wait for a
  // writer; the check on the opened file below then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Err(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Err(std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errf("Not a regular file: {}", path.string());
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) {
    ::close(fd);
    return Errf("File is too large: {} bytes (limit {})", size, max_bytes);
  }
  std::string data;
  try {
    data.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return Errf("File is too large: {} bytes", size);
  }
  // `done` counts the bytes read; the rest of the buffer is zero filler. done <= data.size() <=
  // max_bytes holds throughout.
  std::size_t done = 0;
  for (;;) {
    // A steady 10-byte file with a limit of 100 fills its buffer, has room 90, grows to 100, reads
    // 0 and is cut back to 10.
    if (done == data.size()) {
      // A file that grew since its size was taken is read on, up to the limit.
      const std::uint64_t room = max_bytes - std::min<std::uint64_t>(max_bytes, data.size());
      char probe;
      // At the limit the buffer may not grow, so a one-byte read tells a file that ends exactly
      // there from a longer one.
      if (room == 0) {
        ssize_t more;
        do {
          more = ::read(fd, &probe, 1);
        } while (more < 0 && errno == EINTR);
        ::close(fd);
        if (more > 0) return Errf("File is too large: more than {} bytes", max_bytes);
        return data;
      }
      data.resize(data.size() + static_cast<std::size_t>(std::min<std::uint64_t>(room, 65536)));
    }
    ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err(std::strerror(err));
    }
    // The read never asks for zero bytes, so 0 means end of file, which comes early if the file
    // shrank.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(done);
  return data;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  PAPYREL_TRY(std::string text, read_file(path));
  if (!is_valid_utf8(text)) return Err("stream did not contain valid UTF-8");
  return text;
}

namespace {

// `opened` (when given) tells whether the failure came after the file was opened.
Status write_to_opened(const fs::path& path, int flags, std::string_view bytes, bool* opened = nullptr) {
  // The mode applies only to a file created here, less the umask. With O_TRUNC the old content is
  // gone at once, so a later failure leaves a partial file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (opened != nullptr) *opened = fd >= 0;
  if (fd < 0) return Err(std::strerror(errno));
  std::size_t done = 0;
  // A short write continues from where it stopped. Empty input skips the loop, yet the file has
  // been created or truncated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems, NFS among them, report a failed write only at close.
  if (::close(fd) != 0) return Err(std::strerror(errno));
  return {};
}

}  // namespace

Status write_file_in_place(const fs::path& path, std::string_view bytes) { return write_to_opened(path, O_TRUNC, bytes); }

Status append_to_file(const fs::path& path, std::string_view bytes, bool* opened) {
  return write_to_opened(path, O_APPEND, bytes, opened);
}

std::string to_pretty_json(const nlohmann::json& value) {
  // With `replace`, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string to_pretty_json(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status write_json_file_atomic(const fs::path& path, const nlohmann::json& value) {
  return write_file_atomic(path, to_pretty_json(value));
}
Status write_json_file_atomic(const fs::path& path, const nlohmann::ordered_json& value) {
  return write_file_atomic(path, to_pretty_json(value));
}

Result<nlohmann::json> parse_json(std::string_view text) { return parse_json_bounded(text); }

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // A failed lookup yields a status of unknown type, which exists() counts as absent without
  // throwing.
  return fs::exists(fs::status(path, ec));
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace papyrel::utils
