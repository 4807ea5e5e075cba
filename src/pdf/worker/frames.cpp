/*
 * Turns payloads into frames and a byte stream back into frames. Outgoing, the length, the kind
 * byte and the payload go to the pipe in a loop that survives short writes. Incoming, each read
 * appends to one buffer held by the reader, and a frame is cut from its front once whole, so
 * partial frames and bytes of the next one carry over between calls. One reader must therefore
 * stay with one pipe for the pipe's whole life.
 */
#include "pdf/worker/frames.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include "utils/process.h"

namespace papyrel::pdf::worker {

namespace {

using Clock = std::chrono::steady_clock;

void put_length(std::string& out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
}

std::uint32_t get_length(std::string_view bytes) {
  std::uint32_t n = 0;
  // The step through unsigned char stops a byte such as 0x80 from sign-extending and setting the
  // higher bits. The caller makes sure four bytes are there.
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return n;
}

}  // namespace

std::string frame_bytes(FrameKind kind, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  // The length counts the kind byte too: a payload of 3 bytes gives 4, and the frame takes 8 bytes
  // in all.
  put_length(out, static_cast<std::uint32_t>(payload.size() + 1));
  out.push_back(static_cast<char>(kind));
  out.append(payload);
  return out;
}

Status write_frame(int fd, FrameKind kind, std::string_view payload, std::optional<Clock::time_point> deadline) {
  if (payload.size() + 1 > UINT32_MAX) return Err("frame too large");
  char head[5];
  const auto length = static_cast<std::uint32_t>(payload.size() + 1);
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>(length >> (8 * i));
  head[4] = static_cast<char>(kind);
  // Head and payload go out separately to spare copying a large payload; an empty payload skips
  // the inner loop.
  for (std::string_view part : {std::string_view(head, 5), payload}) {
    std::size_t written = 0;
    while (written < part.size()) {
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return Err("timed out");
        pollfd p{fd, POLLOUT, 0};
        // Waits at most a second at a time, which also keeps the value within int; the deadline is
        // checked again on each round.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) return Err(std::strerror(errno));
        if (ready <= 0) continue;
      }
      const ssize_t n = utils::write_no_sigpipe(fd, part.data() + written, part.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        return Err(std::strerror(errno));
      }
    }
  }
  return {};
}

bool FrameReader::next(Frame& out) {
  if (buffer_.size() < 4) return false;
  const std::uint32_t length = get_length(buffer_);
  // Zero is refused because even an empty payload has its kind byte. The bytes stay in the buffer
  // and the flag is never cleared, so the reader cannot go on to a later frame.
  if (length == 0 || length > max_frame_bytes_) {
    too_large_ = true;
    return false;
  }
  if (buffer_.size() - 4 < length) return false;
  out.kind = static_cast<FrameKind>(buffer_[4]);
  out.payload.assign(buffer_, 5, length - 1);
  buffer_.erase(0, 4 + static_cast<std::size_t>(length));
  return true;
}

FrameReader::Status FrameReader::read_from(int fd, Frame& out) {
  // Buffered frames come first: one read may have brought several, and poll on the pipe would not
  // report those.
  if (next(out)) return Status::frame;
  if (too_large_) return Status::too_large;
  char chunk[65536];
  // Reads straight into the buffer once the frame's length is known and large.
  std::size_t want = sizeof chunk;
  if (buffer_.size() >= 4) {
    // The sum is 64-bit so that adding 4 cannot wrap. With a length of 200000 and 10 bytes
    // buffered, 199994 are wanted, and the read stops exactly at the frame's end.
    const std::uint64_t total = 4 + static_cast<std::uint64_t>(get_length(buffer_));
    if (total > buffer_.size() && total - buffer_.size() > want) want = static_cast<std::size_t>(total - buffer_.size());
  }
  if (want > sizeof chunk) {
    const std::size_t before = buffer_.size();
    buffer_.resize(before + want);
    const ssize_t n = ::read(fd, buffer_.data() + before, want);
    // Drops the filler that resize added past what arrived, or it would be taken for frame bytes.
    buffer_.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) return Status::closed;
    if (n < 0) return errno == EINTR || errno == EAGAIN ? Status::more : Status::failed;
  } else {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return Status::closed;
    if (n < 0) return errno == EINTR || errno == EAGAIN ? Status::more : Status::failed;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  if (next(out)) return Status::frame;
  return too_large_ ? Status::too_large : Status::more;
}

std::optional<Frame> read_frame_blocking(int fd, FrameReader& reader) {
  Frame frame;
  for (;;) {
    switch (reader.read_from(fd, frame)) {
      case FrameReader::Status::frame:
        return frame;
      case FrameReader::Status::more:
        continue;
      default:
        return std::nullopt;
    }
  }
}

}  // namespace papyrel::pdf::worker
