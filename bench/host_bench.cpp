// Round trips per second of a trivial synchronous command through `papyrel serve`: one request at
// a time, many written at once, and long request lines. Run: build/bench/bench_host
// To compare with another build of the host in the same run, name its binary in
// PAPYREL_BENCH_BASELINE_BINARY; every benchmark then also runs against it (binary:1), and
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N spreads the machine's
// changing load over both.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "serve_process.h"

namespace {

// Arg 0: the host built beside this program; arg 1: PAPYREL_BENCH_BASELINE_BINARY.
const char* host_binary(std::int64_t which) {
  if (which == 0) return PAPYREL_BINARY;
  const char* baseline = std::getenv("PAPYREL_BENCH_BASELINE_BINARY");
  return baseline != nullptr && *baseline != '\0' ? baseline : nullptr;
}

using papyrel::bench::ServeProcess;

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
