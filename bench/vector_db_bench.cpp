// Library store hot paths: loading a library's chunks into memory, storing chunks, and
// reserving a document id in a large store.
//
//   bench_vector_db [--benchmark_filter=...]
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "utils/app_data_dir.h"
#include "store/library_manager.h"
#include "store/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace papyrel::store;

// Must stay a multiple of the 5,000-chunk batches in large_store(), or the last batch would
// overshoot and the row rate, computed from this constant, would no longer fit the store.
constexpr int kChunks = 50000;
constexpr int kChunksPerDocument = 50;
constexpr int kDimensions = 384;

// A folder for the run's stores, removed at exit.
struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "papyrel-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer,
    // and the path is taken only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
    papyrel::utils::set_app_data_dir(path);
  }
  ~BenchDir() {
    std::error_code ec;
    // The overload with an error code doesn't report a failed removal by throwing, which would end
    // the program from a destructor.
    fs::remove_all(path, ec);
  }
};

// Created on first use and destroyed at normal exit. std::abort skips that step and leaves the
// folder behind.
BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

// Makes chunks first to first + count - 1. The running number goes into the id, so ranges that
// don't overlap give distinct ids. Chunk 120 belongs to lib-2, has index 20 and the id
// chunk-lib-2-1-120. The caller's generator advances, so successive batches get different
// embeddings.
std::vector<VectorChunk> make_chunks(int first, int count, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<VectorChunk> chunks;
  chunks.reserve(count);
  for (int i = first; i < first + count; ++i) {
    VectorChunk c;
    c.id = "chunk-lib-" + std::to_string(i / kChunksPerDocument) + "-1-" + std::to_string(i);
    c.document_id = "lib-" + std::to_string(i / kChunksPerDocument);
    // About the size of a real chunk of paper text.
    c.content = std::string(900, 'a' + static_cast<char>(i % 26));
    c.page_number = static_cast<std::uint32_t>(i % 20);
    c.chunk_index = static_cast<std::uint32_t>(i % kChunksPerDocument);
    c.embedding.resize(kDimensions);
    for (auto& v : c.embedding) v = dist(rng);
    c.start_index = static_cast<std::uint64_t>(i) * 900;
    c.end_index = c.start_index + 900;
    c.context_before = std::string(100, 'b');
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// The 50,000-chunk store, built once.
const fs::path& large_store() {
  static const fs::path db = [] {
    fs::path p = bench_dir().path / "vector_db_large.sqlite";
    std::mt19937 rng(7);
    ChunkCache scratch;
    for (int first = 0; first < kChunks; first += 5000) {
      if (!insert_chunks(p, scratch, make_chunks(first, 5000, rng), false)) std::abort();
    }
    return p;
  }();
  return db;
}

// Reads the second field of statm, the resident pages, and converts it to bytes: 1,000 pages of
// 4,096 bytes give 4,096,000. If the file can't be read the result is 0.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void BM_LoadChunksFromStore(benchmark::State& state) {
  const fs::path& db = large_store();
  long resident_growth = 0;
  // Gives back heap memory left free by building the store. Otherwise the first load could reuse
  // it and its growth would look too small.
  malloc_trim(0);
  for (auto _ : state) {
    LibraryHandle handle = new_library_handle(db);
    long before = resident_bytes();
    if (!load_from_db(handle, *handle.cache)) state.SkipWithError("load failed");
    // Overwritten on each pass, so the counter reports the last load and not an average.
    resident_growth = resident_bytes() - before;
    benchmark::DoNotOptimize(handle.cache->chunks.size());
    state.PauseTiming();
    // Drops the handle with its loaded chunks while the clock is stopped. It has to come before
    // the trim, which can only return memory already freed.
    handle = LibraryHandle{};
    // Hands the freed cache back to the system so that the next iteration's growth is real.
    malloc_trim(0);
    state.ResumeTiming();
  }
  // A rate counter is divided by the elapsed time, wall-clock time here because of UseRealTime.
  // Five iterations count as 250,000 rows.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kChunks) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
  state.counters["resident_MiB"] = static_cast<double>(resident_growth) / (1024.0 * 1024.0);
}
BENCHMARK(BM_LoadChunksFromStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// insert_chunks in batches of state.range(0) chunks, as store_chunks writes them.
void BM_StoreChunks(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  std::mt19937 rng(11);
  // The batch size is part of the file name, so the runs with 32 and 1,000 chunks don't add to
  // each other's store.
  fs::path db = bench_dir().path / ("vector_db_store_" + std::to_string(batch) + ".sqlite");
  ChunkCache scratch;
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // insert_chunks takes the chunks by move, so each iteration needs a new set, made while the
    // clock is stopped. The store keeps growing during the run.
    auto chunks = make_chunks(next, batch, rng);
    next += batch;
    state.ResumeTiming();
    if (!insert_chunks(db, scratch, std::move(chunks), false)) state.SkipWithError("insert failed");
  }
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(batch) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreChunks)->Arg(32)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One imported PDF: its chunks, full text and metadata in one transaction.
void BM_StoreDocumentAtomic(benchmark::State& state) {
  std::mt19937 rng(13);
  const fs::path root = bench_dir().path / "papers";
  fs::create_directories(root);
  // The temporary stream is closed at the end of this statement, so the small file is complete on
  // disk before the first store call refers to it.
  std::ofstream(root / "paper.pdf") << "%PDF";
  StoreDocumentArgs args;
  args.db_path = bench_dir().path / "vector_db_docs.sqlite";
  args.library_root = root.string();
  args.file_path = (root / "paper.pdf").string();
  args.identity = {"00", 4, 0};
  args.full_text = std::string(50000, 'x');
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Only the chunks and the document id change between iterations; the path, full text and
    // identity set above are used again.
    args.chunks = make_chunks(next, kChunksPerDocument, rng);
    args.document_id = "lib-" + std::to_string(next);
    next += kChunksPerDocument;
    state.ResumeTiming();
    if (!store_document_atomic(args)) state.SkipWithError("store failed");
  }
  state.counters["chunks_per_s"] = benchmark::Counter(static_cast<double>(kChunksPerDocument) * state.iterations(),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreDocumentAtomic)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReserveDocumentIdAt50kChunks(benchmark::State& state) {
  const fs::path& db = large_store();
  for (auto _ : state) {
    // Asks for the same base name each time, in a store whose 1,000 documents are named lib-0 to
    // lib-999 and so share that base.
    auto id = reserve_document_id(db, "lib");
    if (!id) state.SkipWithError("reserve failed");
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_ReserveDocumentIdAt50kChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
