// Round trips per second of a trivial synchronous command through `papyrel serve`.
#include <string>

#include <benchmark/benchmark.h>

#include "serve_process.h"

namespace {

using papyrel::bench::ServeProcess;

// One request, then wait for its answer: latency-bound round trips.
void BM_ServeGreetRoundTrip(benchmark::State& state) {
  ServeProcess p;
  long id = 0;
  for (auto _ : state) {
    p.write_all("{\"id\":" + std::to_string(++id) + ",\"cmd\":\"greet\",\"args\":{\"name\":\"Ann\"}}\n");
    benchmark::DoNotOptimize(p.read_line());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServeGreetRoundTrip)->UseRealTime();

// 500 requests written at once, then all answers read: throughput.
void BM_ServeGreetPipelined(benchmark::State& state) {
  ServeProcess p;
  long id = 0;
  for (auto _ : state) {
    std::string batch;
    for (int i = 0; i < 500; ++i)
      batch += "{\"id\":" + std::to_string(++id) + ",\"cmd\":\"greet\",\"args\":{\"name\":\"Ann\"}}\n";
    p.write_all(batch);
    for (int i = 0; i < 500; ++i) benchmark::DoNotOptimize(p.read_line());
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_ServeGreetPipelined)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
