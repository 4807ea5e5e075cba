/*
 * Serves HTTP on a loopback port from one background thread, taking one connection at a time. The
 * constructor listens before it starts the thread, so clients can connect as soon as it returns.
 * serve() reads a request's head, passes the path to the handler, then sends the reply and closes
 * the connection, or parks it in held_ until destruction.
 */
#include "http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace papyrel::embedding {

HttpStub::HttpStub(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname reads it back for url().
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpStub::~HttpStub() {
  // While idle, serve() looks at stop_ about every 50 ms, which lets the join finish; held_
  // belongs to that thread until then.
  stop_ = true;
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
}

std::string HttpStub::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void HttpStub::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    std::string path;
    if (auto sp = request.find(' '); sp != std::string::npos) {
      auto sp2 = request.find(' ', sp + 1);
      path = request.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
    }
    auto response = handler_(path);
    if (!response) {
      held_.push_back(fd);
      continue;
    }
    std::string out = fmt::format("HTTP/1.1 {} Stub\r\nContent-Length: {}\r\nConnection: close\r\n", response->status,
                                  response->body.size());
    for (const auto& h : response->headers) out += h + "\r\n";
    out += "\r\n" + response->body;
    for (size_t sent = 0; sent < out.size();) {
      // MSG_NOSIGNAL turns a client that has gone away into an error return instead of SIGPIPE.
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(fd);
  }
}

}  // namespace papyrel::embedding
