/*
 * Serves scripted HTTP replies on loopback with one accepting thread and one worker thread per
 * connection. A worker reads the request, records it, looks up the reply for its path and sends
 * that in paced or bulk pieces. Routes, recorded requests and the worker list share one mutex,
 * which is not held while a worker waits or sends. The helpers return false once the client has
 * gone or the stop flag is set, and the worker then gives up the connection.
 */
#include "support/fake_pdf_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "support/deflate.h"

namespace papyrel::testing {

namespace {

// Sends everything unless the peer has gone or the server stops.
bool send_all(int fd, std::string_view data, const std::atomic<bool>& stopping) {
  // A send may take only part of the data, so the loop drops what was accepted and continues with
  // the rest.
  while (!data.empty()) {
    if (stopping.load()) return false;
    pollfd p{fd, POLLOUT, 0};
    // The short timeout brings the loop back to the stop flag when the client has stopped reading.
    if (::poll(&p, 1, 50) <= 0) continue;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default end the whole test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends `count` spaces in large blocks (or `drip_bytes` at a time with pauses when dripping).
bool send_filler(int fd, std::uint64_t count, const FakeReply& r, const std::atomic<bool>& stopping) {
  static const std::string kSpaces(1 << 16, ' ');
  while (count > 0) {
    const std::size_t block = r.drip_interval.count() > 0 ? r.drip_bytes : kSpaces.size();
    // Without dripping, 100000 spaces go out as 65536 and then 34464.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, block));
    if (!send_all(fd, std::string_view(kSpaces).substr(0, n), stopping)) return false;
    count -= n;
    if (r.drip_interval.count() > 0) std::this_thread::sleep_for(r.drip_interval);
  }
  return true;
}

bool send_dripping(int fd, std::string_view data, const FakeReply& r, const std::atomic<bool>& stopping) {
  if (r.drip_interval.count() == 0) return send_all(fd, data, stopping);
  while (!data.empty()) {
    // With `drip_bytes` 32, a 40-byte text goes out as 32 bytes, a pause, 8 bytes and a pause.
    const std::size_t n = std::min(data.size(), r.drip_bytes);
    if (!send_all(fd, data.substr(0, n), stopping)) return false;
    data.remove_prefix(n);
    std::this_thread::sleep_for(r.drip_interval);
  }
  return true;
}

// `body` and `zeros` zero bytes in gzip, sent as chunks while they are compressed.
bool send_gzip_chunked(int fd, std::string_view body, std::uint64_t zeros, const std::atomic<bool>& stopping) {
  static const std::string kZeros(1 << 20, '\0');
  Deflater deflater(6, DeflateFormat::gzip);
  auto send_chunk = [&](const std::string& data) {
    // An empty piece must be skipped, because a chunk of size zero ends a chunked body. Sizes are
    // in hex: 255 bytes are announced as "ff".
    return data.empty() || send_all(fd, fmt::format("{:x}\r\n{}\r\n", data.size(), data), stopping);
  };
  deflater.feed(body, zeros == 0);
  if (!send_chunk(deflater.take())) return false;
  for (std::uint64_t left = zeros; left > 0;) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, kZeros.size()));
    left -= take;
    // The last block carries the final flag, which lets the deflater finish the stream; the
    // closing zero chunk follows only after that.
    deflater.feed(std::string_view(kZeros).substr(0, take), left == 0);
    if (!send_chunk(deflater.take())) return false;
  }
  return send_all(fd, "0\r\n\r\n", stopping);
}

}  // namespace

FakeReply redirect_reply(std::string location, int status) {
  FakeReply r;
  r.status = status;
  r.content_type = "text/plain";
  r.headers = {{"Location", std::move(location)}};
  r.body = "moved";
  return r;
}

FakeReply json_reply(std::string body, int status) {
  FakeReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

FakeReply endless_json_reply(int status, std::string start) {
  FakeReply r = json_reply(std::move(start), status);
  // The drip interval stays zero, so this sets only how much `serve` asks of `send_filler` per
  // round, not a pace.
  r.drip_bytes = 64 * 1024;
  r.endless = true;
  return r;
}

FakeReply endless_pdf_reply() {
  FakeReply r;
  r.body = "%PDF-1.4\n";
  r.drip_interval = std::chrono::milliseconds(10);
  // The 9-byte header fits into one drip; the rounds after it carry 32 spaces and a 10 ms pause.
  r.drip_bytes = 32;
  r.endless = true;
  return r;
}

std::string minimal_pdf_body(std::size_t bytes) {
  std::string head = "%PDF-1.4\n";
  std::string tail = "\n%%EOF\n";
  // The frame takes 9 + 7 = 16 bytes. Raising smaller sizes to that keeps the unsigned subtraction
  // below from wrapping; 200 gives 184 filler characters.
  if (bytes < head.size() + tail.size()) bytes = head.size() + tail.size();
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

FakePdfServer::FakePdfServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one, and `getsockname` below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1024) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket already listens and the port is known.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakePdfServer::~FakePdfServer() {
  stopping_ = true;
  // The acceptor must end first: after that no worker can be added, so the list can be walked
  // without the mutex.
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& w : workers_) w.thread.join();
}

void FakePdfServer::route(const std::string& path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(reply);
}

std::vector<RecordedRequest> FakePdfServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakePdfServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool FakePdfServer::idle() const {
  std::lock_guard lock(mutex_);
  for (const auto& w : workers_)
    if (!w.done->load()) return false;
  return true;
}

std::string FakePdfServer::endpoint() const { return fmt::format("127.0.0.1:{}", port_); }

std::optional<FakeReply> FakePdfServer::reply_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(path);
  if (it == routes_.end()) return std::nullopt;
  // The caller gets a copy, so a worker can send it without the mutex while a test replaces the
  // route.
  return it->second;
}

void FakePdfServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Finished workers are joined as new ones arrive, so long benchmark runs keep few threads.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        // Joining under the mutex cannot deadlock: the flag is the worker's last step, after its
        // final use of the mutex.
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // Shared between worker and list entry, so the flag stays put when the vector moves its
    // entries.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          serve(fd);
                          ::close(fd);
                          done->store(true);
                        }),
                        done});
  }
}

void FakePdfServer::serve(int fd) {
  std::string head;
  char buffer[4096];
  // The request head, within a bounded wait.
  for (int waits = 0; head.find("\r\n\r\n") == std::string::npos && waits < 100 && !stopping_.load();) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      // Only silent polls count, so the limit is about 100 x 50 ms = 5 s of silence, however
      // slowly the bytes arrive.
      ++waits;
      continue;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
    if (head.size() > (1 << 16)) return;
  }
  const auto line_end = head.find("\r\n");
  if (line_end == std::string::npos) return;
  // A body announced by Content-Length, within the same bounded wait.
  const auto head_end = head.find("\r\n\r\n");
  // The last read may have run past the blank line; those bytes already belong to the body.
  std::string body = head_end == std::string::npos ? std::string() : head.substr(head_end + 4);
  if (head_end != std::string::npos) head.resize(head_end + 4);
  std::size_t body_length = 0;
  // Starts at the end of the request line and steps from one line end to the next, stopping at the
  // blank line's own. Names are lowercased since HTTP header names ignore case.
  for (std::size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos && pos + 2 < head.size();) {
    pos += 2;
    std::string name = head.substr(pos, head.find(':', pos) - pos);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") body_length = std::strtoull(head.c_str() + head.find(':', pos) + 1, nullptr, 10);
  }
  for (int waits = 0; body.size() < body_length && waits < 100 && !stopping_.load();) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      ++waits;
      continue;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string line = head.substr(0, line_end);
  // "GET /a.pdf?x=1 HTTP/1.1" has its spaces at 3 and 14, giving the method "GET", the target
  // "/a.pdf?x=1" and the route "/a.pdf".
  const auto s1 = line.find(' ');
  const auto s2 = line.find(' ', s1 + 1);
  if (s1 == std::string::npos || s2 == std::string::npos) return;
  RecordedRequest request{line.substr(0, s1), line.substr(s1 + 1, s2 - s1 - 1), head, body};
  {
    std::lock_guard lock(mutex_);
    // Recorded before the reply starts, so a client that has its answer can already find its
    // request in `requests()`.
    requests_.push_back(request);
  }
  const std::string path = request.target.substr(0, request.target.find('?'));
  FakeReply reply;
  if (auto scripted = reply_for(path)) {
    reply = std::move(*scripted);
  } else {
    reply.status = 404;
    reply.content_type = "text/plain";
    reply.body = "not found";
  }

  // Silence before the head, ended early when the server stops or the client has gone away.
  for (auto waited = std::chrono::milliseconds(0); waited < reply.head_delay && !stopping_.load();
       waited += std::chrono::milliseconds(20)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char probe;
      // Peeking yields 0 when the client has closed its side. Other pending bytes make poll return
      // at once, hence the sleep that keeps the step at 20 ms.
      if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string out = reply.status_line.empty() ? fmt::format("HTTP/1.1 {} Scripted", reply.status) : reply.status_line;
  out += "\r\nConnection: close\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  // A body of 10, filler of 100 and tail of 5 announce 115, unless `announced_length` replaces the
  // figure; the bytes sent stay the same.
  const std::uint64_t size = reply.body.size() + reply.filler_bytes + reply.tail.size();
  if (reply.announce_length && !reply.endless)
    out += fmt::format("Content-Length: {}\r\n", reply.announced_length.value_or(size));
  out += "\r\n";
  if (!send_all(fd, out, stopping_)) return;
  // HEAD gets the same headers, length included, but no body.
  if (request.method == "HEAD") return;
  if (reply.gzip_zero_bytes > 0) {
    send_gzip_chunked(fd, reply.body, reply.gzip_zero_bytes, stopping_);
    ::shutdown(fd, SHUT_WR);
    return;
  }
  if (!send_dripping(fd, reply.body, reply, stopping_)) return;
  if (!send_filler(fd, reply.filler_bytes, reply, stopping_)) return;
  if (!send_dripping(fd, reply.tail, reply, stopping_)) return;
  // The work is in the condition: it repeats until a send fails or the server stops.
  while (reply.endless && send_filler(fd, reply.drip_bytes, reply, stopping_)) {
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace papyrel::testing
