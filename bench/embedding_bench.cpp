// Chunking and embedding throughput on real paper text.
//   bench_embedding                    chunks embedded per second (1,000-byte chunks, warm cache,
//                                      one thread), milliseconds per query, chunker throughput
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "chunking/chunker.h"
#include "embedding/embedder.h"
#include "pdf/plain_text.h"

namespace {

namespace fs = std::filesystem;
using namespace papyrel;

// The page texts of the sample papers, extracted once.
const std::vector<std::string>& paper_pages() {
  // The first caller pays for the extraction. The benchmarks fetch the pages before their timed
  // loops, so PDF reading stays out of the figures.
  static const std::vector<std::string> pages = [] {
    std::vector<std::string> out;
    const fs::path dir = fs::path(PAPYREL_TESTDATA_DIR) / "rvignettes-jss" / "pdf";
    // With an error code, a missing folder gives an empty range instead of an exception; callers
    // then find no pages and skip.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().extension() != ".pdf") continue;
      auto pages = pdf::plain_text_pages(entry.path().string());
      // A PDF that cannot be read is left out and the rest are still used.
      if (!pages) continue;
      for (auto& p : *pages) out.push_back(std::move(p));
    }
    return out;
  }();
  return pages;
}

// The papers' text cut into pieces of 1,000 bytes (on character boundaries).
const std::vector<std::string>& thousand_byte_chunks() {
  static const std::vector<std::string> chunks = [] {
    std::string all;
    // Pages are joined without a separator, so a piece can run across two pages or two papers.
    for (const auto& p : paper_pages()) all += p;
    std::vector<std::string> out;
    std::size_t pos = 0;
    // A rest shorter than 1,000 bytes is dropped, so every piece has nearly the same size.
    while (pos + 1000 <= all.size()) {
      // Moves back while the cut falls inside a UTF-8 character. If a three-byte character begins
      // at byte 999, byte 1000 is a continuation byte, so the piece ends at 999 and the next
      // begins with the whole character. At the very end of the text the string's terminator is
      // read, which stops the loop.
      std::size_t end = pos + 1000;
      while (end > pos && (static_cast<unsigned char>(all[end]) & 0xC0) == 0x80) --end;
      out.push_back(all.substr(pos, end - pos));
      pos = end;
    }
    return out;
  }();
  return chunks;
}

// Loading is tried once per process and its outcome kept, but each benchmark that calls this
// reports the skip for itself. Callers must return when it gives false.
bool ensure_tokenizer(benchmark::State& state) {
  static const bool ready = [] {
    // The build's own tokenizer comes first; the sample copy is tried only if that is absent or
    // does not load.
    for (const fs::path& p : {fs::path(PAPYREL_RESOURCES_DIR) / "tokenizer.json",
                              fs::path(PAPYREL_TESTDATA_DIR) / "models" / "all-MiniLM-L6-v2" / "tokenizer.json"}) {
      if (fs::exists(p) && embedding::load_tokenizer_file(p, std::chrono::steady_clock::now())) return true;
    }
    return false;
  }();
  if (!ready) state.SkipWithError("no tokenizer.json in the build resources or the sample data");
  return ready;
}

void BM_EmbedThousandByteChunks(benchmark::State& state) {
  if (!ensure_tokenizer(state)) return;
  const auto& chunks = thousand_byte_chunks();
  if (chunks.empty()) {
    state.SkipWithError("no sample paper text");
    return;
  }
  // Warm cache: every token vector of the corpus computed before timing.
  if (!embedding::embed_texts(chunks)) {
    state.SkipWithError("embedding failed");
    return;
  }
  constexpr std::size_t kBatch = 100;
  std::size_t next = 0;
  for (auto _ : state) {
    std::vector<std::string> batch;
    // Wraps round the corpus. With 250 chunks the batches start at 0, 100, 200 and then 50.
    // Copying the strings is part of the measured time.
    for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(chunks[(next + i) % chunks.size()]);
    next = (next + kBatch) % chunks.size();
    auto vectors = embedding::embed_texts(batch);
    benchmark::DoNotOptimize(vectors);
  }
  // Counted in chunks, not batches: 10 passes make 1,000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.counters["chunks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmbedThousandByteChunks)->Unit(benchmark::kMillisecond);

void BM_EmbedQuery(benchmark::State& state) {
  if (!ensure_tokenizer(state)) return;
  const std::vector<std::string> queries = {"generalized linear mixed models", "structural change test",
                                            "bootstrap confidence intervals for regression",
                                            "finite mixture model EM algorithm", "kernel methods"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = embedding::embed_text(queries[i++ % queries.size()]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EmbedQuery)->Unit(benchmark::kMicrosecond);

// Calls the vector function directly, so no tokenizer is needed.
void BM_EmbedQueryColdVector(benchmark::State& state) {
  // One new token vector per call: the cost of an id seen for the first time.
  std::uint32_t id = 0;
  for (auto _ : state) {
    auto v = embedding::hashed_token_vector(id++, embedding::kEmbeddingDimension);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_EmbedQueryColdVector)->Unit(benchmark::kMicrosecond);

void BM_ChunkPages(benchmark::State& state) {
  const auto& pages = paper_pages();
  if (pages.empty()) {
    state.SkipWithError("no sample paper text");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Byte offset of the page within the pass: pages of 3,000 and 2,500 bytes get 0 and 3,000. It
    // starts again at zero on each pass, so all passes do the same work.
    std::uint64_t base = 0;
    for (const auto& p : pages) {
      auto chunks = chunking::chunk_page_text(p, 1, "doc", base, std::nullopt);
      benchmark::DoNotOptimize(chunks);
      base += p.size();
    }
    // After the last page `base` is the size of the whole text, so this adds one full pass.
    bytes += base;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * pages.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkPages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
