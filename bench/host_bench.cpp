// Round trips per second of a trivial synchronous command through `papyrel serve`: one request at
// a time, many written at once, and long request lines. Run: build/bench/bench_host
// To compare with another build of the host in the same run, name its binary in
// PAPYREL_BENCH_BASELINE_BINARY; every benchmark then also runs against it (binary:1), and
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N spreads the machine's
// changing load over both.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

namespace {

// Arg 0: the host built beside this program; arg 1: PAPYREL_BENCH_BASELINE_BINARY.
const char* host_binary(std::int64_t which) {
  if (which == 0) return PAPYREL_BINARY;
  const char* baseline = std::getenv("PAPYREL_BENCH_BASELINE_BINARY");
  return baseline != nullptr && *baseline != '\0' ? baseline : nullptr;
}

struct ServeProcess {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string pending;

  explicit ServeProcess(const char* binary) {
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

bool start_or_skip(benchmark::State& state, const char*& binary) {
  binary = host_binary(state.range(0));
  if (binary == nullptr) state.SkipWithError("PAPYREL_BENCH_BASELINE_BINARY is not set");
  return binary != nullptr;
}

// One request, then wait for its answer: latency-bound round trips.
void BM_ServeGreetRoundTrip(benchmark::State& state) {
  const char* binary;
  if (!start_or_skip(state, binary)) return;
  ServeProcess p(binary);
  long id = 0;
  for (auto _ : state) {
    p.write_all("{\"id\":" + std::to_string(++id) + ",\"cmd\":\"greet\",\"args\":{\"name\":\"Ann\"}}\n");
    benchmark::DoNotOptimize(p.read_line());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServeGreetRoundTrip)->ArgName("binary")->Arg(0)->Arg(1)->UseRealTime();

// Requests of `range(1)` bytes each, 500 written at once, then all answers read: throughput, and
// for long lines the reader's handling of lines that span many reads.
void BM_ServeGreetPipelined(benchmark::State& state) {
  const char* binary;
  if (!start_or_skip(state, binary)) return;
  ServeProcess p(binary);
  const std::string name(static_cast<std::size_t>(std::max<std::int64_t>(state.range(1) - 60, 3)), 'A');
  long id = 0;
  for (auto _ : state) {
    std::string batch;
    for (int i = 0; i < 500; ++i)
      batch += "{\"id\":" + std::to_string(++id) + ",\"cmd\":\"greet\",\"args\":{\"name\":\"" + name + "\"}}\n";
    std::thread writer([&] { p.write_all(batch); });
    for (int i = 0; i < 500; ++i) benchmark::DoNotOptimize(p.read_line());
    writer.join();
  }
  state.SetItemsProcessed(state.iterations() * 500);
  state.SetBytesProcessed(state.iterations() * 500 * static_cast<std::int64_t>(name.size() + 60));
}
BENCHMARK(BM_ServeGreetPipelined)
    ->ArgNames({"binary", "line_bytes"})
    ->ArgsProduct({{0, 1}, {64, 200 * 1024}})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
