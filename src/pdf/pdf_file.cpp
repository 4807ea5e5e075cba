#include "pdf/pdf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <mupdf/fitz.h>

#include "utils/files.h"
#include "utils/unique_fd.h"

namespace papyrel::pdf {

namespace {

// A regular file opened for reading and its size; nothing for anything else (a FIFO is never
// opened, so the open cannot wait on a writer).
struct OpenFile {
  utils::UniqueFd fd;
  std::uint64_t size = 0;
};

std::optional<OpenFile> open_regular(const std::string& path) {
  if (!utils::check_regular_file(path)) return std::nullopt;
  OpenFile file;
  file.fd = utils::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// Reads exactly `size` bytes at `offset` (fewer at the end of the file); false on a read error.
bool read_at(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

// The state of a file stream: the open file, the bytes it may read, and the piece last read (kept
// across seeks: the reader seeks back and forth within a few kilobytes as it parses objects).
struct WindowStream {
  int fd = -1;
  std::uint64_t length = 0;
  std::uint64_t buffer_start = 0;  // the file offset of buffer[0]
  std::size_t buffer_length = 0;
  // Small: the reader reads objects here and there, a few hundred bytes each.
  unsigned char buffer[16384];
};

int next_window(fz_context* ctx, fz_stream* stm, std::size_t) {
  auto* state = static_cast<WindowStream*>(stm->state);
  const auto pos = static_cast<std::uint64_t>(stm->pos);
  if (pos >= state->length) return EOF;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof state->buffer, state->length - pos));
  ssize_t n;
  while ((n = ::pread(state->fd, state->buffer, want, static_cast<off_t>(pos))) < 0 && errno == EINTR) {
  }
  if (n < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "read error: %s", std::strerror(errno));
  state->buffer_start = pos;
  state->buffer_length = static_cast<std::size_t>(n);
  if (n == 0) return EOF;
  stm->rp = state->buffer;
  stm->wp = state->buffer + n;
  stm->pos += n;
  return *stm->rp++;
}

void seek_window(fz_context* ctx, fz_stream* stm, int64_t offset, int whence) {
  auto* state = static_cast<WindowStream*>(stm->state);
  const int64_t target = whence == SEEK_END ? static_cast<int64_t>(state->length) + offset : offset;
  if (target < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek before the start of the file");
  const auto at = static_cast<std::uint64_t>(target);
  if (at >= state->buffer_start && at < state->buffer_start + state->buffer_length) {
    // Within the piece already read: no new read.
    stm->rp = state->buffer + (at - state->buffer_start);
    stm->wp = state->buffer + state->buffer_length;
    stm->pos = static_cast<int64_t>(state->buffer_start + state->buffer_length);
    return;
  }
  stm->pos = target;
  stm->rp = state->buffer;
  stm->wp = state->buffer;
}

void drop_window(fz_context*, void* state) {
  auto* window = static_cast<WindowStream*>(state);
  ::close(window->fd);
  delete window;
}

}  // namespace

namespace {

// The stream state for the file, or null with the reason in `why` (kept apart from the engine
// call, whose error jump must not pass live C++ objects).
WindowStream* open_window(const std::string& path, std::optional<std::uint64_t> length, char (&why)[512]) {
  auto file = open_regular(path);
  if (!file) {
    const int error = errno;
    auto regular = utils::check_regular_file(path);
    std::snprintf(why, sizeof why, "%s",
                  !regular ? regular.error().message().c_str()
                           : ("cannot open file '" + path + "': " + std::strerror(error)).c_str());
    return nullptr;
  }
  // Default-initialised: the buffer is not cleared.
  auto* state = new (std::nothrow) WindowStream;
  if (state == nullptr) {
    std::snprintf(why, sizeof why, "cannot hold the file stream");
    return nullptr;
  }
  state->fd = file->fd.release();
  state->length = length ? std::min(*length, file->size) : file->size;
  return state;
}

}  // namespace

fz_stream* open_pdf_file_stream(fz_context* ctx, const std::string& path, std::optional<std::uint64_t> length) {
  char why[512] = {};
  WindowStream* state = open_window(path, length, why);
  if (state == nullptr) fz_throw(ctx, FZ_ERROR_GENERIC, "%s", why);
  fz_stream* stm = nullptr;
  fz_try(ctx) { stm = fz_new_stream(ctx, state, next_window, drop_window); }
  fz_catch(ctx) {
    drop_window(ctx, state);
    fz_rethrow(ctx);
  }
  stm->seek = seek_window;
  return stm;
}

namespace {

// The last place of `needle` in `hay`. std::string::rfind compares at every place; a file's tail of
// a gigabyte of anything is searched here at the speed of memrchr instead.
std::optional<std::size_t> last_place(std::string_view hay, std::string_view needle) {
  if (hay.size() < needle.size()) return std::nullopt;
  std::size_t candidates = hay.size() - needle.size() + 1;  // the places [0, candidates)
  while (candidates > 0) {
    const void* hit = ::memrchr(hay.data(), needle.front(), candidates);
    if (hit == nullptr) return std::nullopt;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
    if (std::memcmp(hay.data() + at, needle.data(), needle.size()) == 0) return at;
    candidates = at;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> find_last_in_file(int fd, std::string_view needle, std::uint64_t end) {
  if (needle.empty() || end < needle.size()) return std::nullopt;
  std::string piece;
  // Pieces overlap by the needle's length less one, so a needle across two pieces is found.
  std::uint64_t piece_end = end;
  for (;;) {
    const std::uint64_t start = piece_end > kPdfFilePiece ? piece_end - kPdfFilePiece : 0;
    if (!read_at(fd, start, static_cast<std::size_t>(piece_end - start), piece)) return std::nullopt;
    if (const auto at = last_place(piece, needle)) return start + *at;
    if (start == 0) return std::nullopt;
    piece_end = start + needle.size() - 1;
  }
}

bool file_range_contains(int fd, std::string_view needle, std::uint64_t from, std::uint64_t to) {
  if (needle.empty()) return true;
  std::string piece;
  for (std::uint64_t start = from; start < to && to - start >= needle.size();) {
    const std::uint64_t piece_end = std::min<std::uint64_t>(to, start + kPdfFilePiece);
    if (!read_at(fd, start, static_cast<std::size_t>(piece_end - start), piece)) return false;
    if (piece.find(needle) != std::string::npos) return true;
    if (piece_end == to || piece.size() < piece_end - start) return false;
    start = piece_end - (needle.size() - 1);
  }
  return false;
}

namespace {

std::optional<std::uint64_t> eof_cut_of_open_file(const OpenFile& file) {
  const std::uint64_t n = file.size;
  const auto pos = find_last_in_file(file.fd.get(), "%%EOF", n);
  if (!pos) return std::nullopt;
  std::uint64_t e = *pos + 5;
  if (e == n) return std::nullopt;
  std::string after;
  if (!read_at(file.fd.get(), e, 2, after)) return std::nullopt;
  std::size_t k = 0;
  if (k < after.size() && after[k] == '\r') ++k;
  if (k < after.size() && after[k] == '\n') ++k;
  e += k;
  if (e < n) return e;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> eof_cut_of_file(const std::string& path) {
  auto file = open_regular(path);
  if (!file) return std::nullopt;
  return eof_cut_of_open_file(*file);
}

std::optional<std::uint64_t> outweighing_tail_cut(const std::string& path) {
  auto file = open_regular(path);
  if (!file) return std::nullopt;
  const auto cut = eof_cut_of_open_file(*file);
  if (!cut || file->size - *cut <= *cut) return std::nullopt;
  // Objects after the cut (a later save whose end was lost) are the file's newest text: the whole
  // file is read then, as the engines recover them.
  if (file_range_contains(file->fd.get(), "endobj", *cut, file->size)) return std::nullopt;
  return cut;
}

bool file_looks_encrypted(const std::string& path) {
  auto file = open_regular(path);
  if (!file) return false;
  const int fd = file->fd.get();
  const std::uint64_t n = eof_cut_of_open_file(*file).value_or(file->size);
  if (const auto t = find_last_in_file(fd, "trailer", n)) {
    const auto eof = find_last_in_file(fd, "%%EOF", n);
    std::optional<std::uint64_t> section_end;
    if (!eof) {
      section_end = n;
    } else if (*eof > *t) {
      section_end = *eof;
    }
    if (section_end) {
      if (*section_end - *t < 8) return false;
      return file_range_contains(fd, "/Encrypt", *t, *section_end);
    }
  }
  if (n < 8) return false;
  const std::uint64_t tail = std::min<std::uint64_t>(n, 16384);
  return file_range_contains(fd, "/Encrypt", n - tail, n);
}

Result<PdfFileHead> PdfFileHead::copy(const std::string& path, std::uint64_t length) {
  auto file = open_regular(path);
  if (!file) return Errf("cannot read {}", path);
  PAPYREL_TRY(auto folder, utils::ScopedTempFolder::create("papyrel-pdf-head-"));
  const std::string target = (folder.path() / "head.pdf").string();
  utils::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return Err(std::strerror(errno));
  std::string piece;
  for (std::uint64_t at = 0; at < length;) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kPdfFilePiece, length - at));
    if (!read_at(file->fd.get(), at, size, piece)) return Err(std::strerror(errno));
    if (piece.empty()) break;
    for (std::size_t written = 0; written < piece.size();) {
      const ssize_t w = ::write(out.get(), piece.data() + written, piece.size() - written);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Err(std::strerror(errno));
      written += static_cast<std::size_t>(w);
    }
    at += piece.size();
  }
  return PdfFileHead(std::move(folder), target);
}

}  // namespace papyrel::pdf
