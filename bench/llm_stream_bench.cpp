// Streamed chat through `papyrel serve` from the fake endpoint on 127.0.0.1: pieces delivered
// per second on the `onChunk` channel, and how soon an abort silences a running stream.
// Targets: at least 10,000 pieces per second; an abort that ends the stream within 100 ms.
#include <algorithm>
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "serve_process.h"
#include "support/fake_openai_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using papyrel::bench::ServeProcess;
using papyrel::testing::FakeOpenAiServer;

std::string stream_request(long id, const std::string& base, const std::string& request_id) {
  return "{\"id\":" + std::to_string(id) + R"(,"cmd":"llm_openai_chat_stream","args":{"baseUrl":")" + base +
         R"(","body":{"model":"bench"},"onChunk":1,"requestId":")" + request_id + "\"}}\n";
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Pieces per second: one stream of `range(0)` pieces per iteration, read to its answer.
void BM_ServeStreamedPieces(benchmark::State& state) {
  FakeOpenAiServer server;
  ServeProcess p;
  const long pieces = state.range(0);
  const std::string base = server.base("bench-" + std::to_string(pieces));
  long id = 0;
  long delivered = 0;
  for (auto _ : state) {
    ++id;
    p.write_all(stream_request(id, base, "bench"));
    const std::string channel = "{\"id\":" + std::to_string(id) + ",\"channel\"";
    const std::string answer = "{\"id\":" + std::to_string(id) + ",\"ok\"";
    for (;;) {
      std::string line = p.read_line();
      if (starts_with(line, channel)) {
        ++delivered;
      } else if (starts_with(line, answer)) {
        break;
      } else if (starts_with(line, "{\"id\":" + std::to_string(id) + ",\"err\"")) {
        state.SkipWithError(line.c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(delivered);
  state.counters["pieces_per_stream"] = static_cast<double>(delivered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ServeStreamedPieces)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// From writing the abort request to the stream's null answer, with the last channel message of
// the stream counted too (the endpoint sends a piece every 20 ms, so a stream that ignored the
// abort would keep talking). Manual time: only the abort's span is measured.
void BM_ServeAbortToSilence(benchmark::State& state) {
  FakeOpenAiServer server;
  ServeProcess p;
  const std::string base = server.base("slow");
  long id = 0;
  double worst_last_message_ms = 0;
  for (auto _ : state) {
    const long stream_id = ++id;
    const std::string request_id = "abort-" + std::to_string(stream_id);
    p.write_all(stream_request(stream_id, base, request_id));
    const std::string channel = "{\"id\":" + std::to_string(stream_id) + ",\"channel\"";
    const std::string answer = "{\"id\":" + std::to_string(stream_id) + ",\"ok\"";
    for (int seen = 0; seen < 3;)
      if (starts_with(p.read_line(), channel)) ++seen;

    const long abort_id = ++id;
    const auto abort_sent = Clock::now();
    p.write_all("{\"id\":" + std::to_string(abort_id) + R"(,"cmd":"llm_openai_chat_stream_abort","args":{"requestId":")" +
                request_id + "\"}}\n");
    auto last_message = abort_sent;
    for (;;) {
      std::string line = p.read_line();
      if (starts_with(line, channel)) last_message = Clock::now();
      if (starts_with(line, answer)) break;
    }
    const auto silent = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(silent - abort_sent).count());
    worst_last_message_ms =
        std::max(worst_last_message_ms, std::chrono::duration<double, std::milli>(last_message - abort_sent).count());
  }
  state.counters["worst_abort_to_last_message_ms"] = worst_last_message_ms;
}
BENCHMARK(BM_ServeAbortToSilence)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
