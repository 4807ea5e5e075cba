// Runs one of the fake HTTP servers of tests/support/ (a Python script that listens on 127.0.0.1
// only and prints "PORT <n>" once it does) for one test or benchmark, and stops it at the end: the
// script exits when its standard input closes. Header-only so that benchmarks can use it without
// the test support library.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace papyrel::testing {

class FakeServerProcess {
 public:
  // `script`: a file name below tests/support/.
  explicit FakeServerProcess(const std::string& script) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string path = std::string(PAPYREL_SOURCE_DIR) + "/tests/support/" + script;
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      execlp("python3", "python3", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    std::string line;
    char c = 0;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(from_child[0]);
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("fake server did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  ~FakeServerProcess() {
    close(in_);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  FakeServerProcess(const FakeServerProcess&) = delete;
  FakeServerProcess& operator=(const FakeServerProcess&) = delete;

  int port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on. The socket stays bound without listening for the
// life of the test program, so a connection is refused and no server of a test running beside this
// one can be handed the same port (a port closed again could be, and then answers).
inline int closed_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace papyrel::testing
