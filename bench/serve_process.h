// A `papyrel serve` child on a fresh temporary app-data folder, driven over its pipes by the
// benchmarks that measure the host's protocol.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace papyrel::bench {

struct ServeProcess {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string pending;

  // `binary` defaults to the host built beside the benchmarks.
  explicit ServeProcess(const char* binary = PAPYREL_BINARY) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
    char app_data[] = "/tmp/papyrel-bench-XXXXXX";
    if (!mkdtemp(app_data)) std::abort();
    pid = fork();
    if (pid == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      close(to_child[1]);
      close(from_child[0]);
      // The build's resources without the first-run templates: the protocol is measured, not a cold start.
      execl(binary, binary, "--app-data", app_data, "--resources", PAPYREL_RESOURCES_DIR, "serve",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
  }

  ~ServeProcess() {
    close(in);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
  }

  void write_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(in, s.data() + off, s.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<std::size_t>(n);
    }
  }

  std::string read_line() {
    for (;;) {
      auto nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      char buf[65536];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) std::abort();
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
};

}  // namespace papyrel::bench
