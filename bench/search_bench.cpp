// Search latency over synthetic libraries of 50,000 and 500,000 chunks (384-value embeddings,
// ~600-byte texts like the chunker's), held in memory and served from disk:
//   - semantic scoring throughput (chunks/s, against the memory-bandwidth bound of 1,536 bytes of
//     embedding per chunk) and whole semantic searches;
//   - hybrid and keyword search latency, p50 and p99 over a rotation of queries;
//   - keyword_search_batch with 16 queries.
// The stores are built once under $TMPDIR/papyrel-search-bench (about 1.4 GB for 500,000 chunks)
// and reused by later runs.
// Run e.g.: bench_search --benchmark_filter='/50000(/|$)' --benchmark_counters_tabular=true
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "search/cross_library_search.h"
#include "search/hybrid_search.h"
#include "search/keyword_batch.h"
#include "search/semantic_search.h"
#include "utils/app_data_dir.h"
#include "store/library_manager.h"
#include "store/search/scored_hits.h"
#include "store/storage.h"

namespace {

namespace fs = std::filesystem;
using papyrel::store::LibraryHandle;
using papyrel::store::VectorChunk;

// Length of each stored embedding and of the query. At 4 bytes a float it gives the 1,536 bytes
// per chunk that BM_SemanticScoring counts. A store already on disk is reused on its chunk count
// alone, so after changing this value the folder must be emptied by hand.
constexpr std::size_t kDim = 384;

// A vocabulary with a Zipf-like use: a few very common words, a long tail of rare ones.
std::vector<std::string> make_vocabulary(std::mt19937& rng, std::size_t n) {
  static const char* syllables[] = {"ba", "ce", "di", "fo", "gu", "ha", "ke", "li", "mo", "nu", "pa", "qui",
                                    "ra", "se", "ti", "vo", "wu", "xa", "ye", "zo", "an", "el", "is", "or"};
  // Both bounds are inclusive: 0 to 23 covers the 24 syllables, and a word gets 2 to 4 of them.
  // Adding a syllable means raising the upper bound too.
  std::uniform_int_distribution<int> pick(0, 23), len(2, 4);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < n; ++i) {
    std::string w;
    for (int k = len(rng); k > 0; --k) w += syllables[pick(rng)];
    // The digit suffix, for example 2 for word 9, keeps filler words from ever equalling a word of
    // the planted phrases, which have letters only. Duplicates among the filler words are possible
    // and harmless here.
    words.push_back(w + std::to_string(i % 7));
  }
  return words;
}

// Normally distributed components scaled by their length give a direction with no preferred axis
// and a norm of 1.
std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> dist;
  std::vector<float> v(kDim);
  float norm = 0.0f;
  for (auto& x : v) {
    x = dist(rng);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (auto& x : v) x /= norm;
  return v;
}

// Plants the topic phrases used by the queries at fixed rates among the filler words.
std::string make_text(std::mt19937& rng, const std::vector<std::string>& vocab, std::size_t index) {
  // Draws average about 499, with 0 the likeliest, so words early in the vocabulary dominate and
  // later ones become steadily rarer.
  std::geometric_distribution<std::size_t> zipfish(0.002);
  std::string text;
  while (text.size() < 600) {
    // The distribution has no upper limit, so a draw past the end is folded onto the last word
    // instead of indexing outside the vector.
    std::size_t w = std::min(zipfish(rng), vocab.size() - 1);
    text += vocab[w];
    text += ' ';
  }
  // The remainders fix which chunks match. In 50,000 chunks this phrase lands in 1,000 (7, 57, 107
  // and so on), the next one in 25, and the last term in two, 13 and 40,013. In 500,000 chunks the
  // counts are 10,000, 250 and 13.
  if (index % 50 == 7) text += "finite mixture models ";
  if (index % 2000 == 11) text += "bootstrap confidence intervals ";
  if (index % 40000 == 13) text += "zanquol ";
  return text;
}

// One store file opened twice. Both handles have the same path and differ only in the memory limit
// that was in force when library() loaded them.
struct Library {
  fs::path db_path;
  LibraryHandle memory;
  LibraryHandle disk;
};

fs::path bench_root() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp ? tmp : "/tmp") / "papyrel-search-bench";
}

// Fills the store in batches, so that at most 10,000 chunks with their embeddings are held here at
// once. The fixed seed makes the data repeatable, but one generator feeds vocabulary, texts and
// embeddings in turn, so an added or reordered draw changes everything after it. A failed insert
// ends the process.
void build_store(const fs::path& path, std::size_t n) {
  std::mt19937 rng(12345);
  const auto vocab = make_vocabulary(rng, 20000);
  papyrel::store::ChunkCache scratch;
  constexpr std::size_t kBatch = 10000;
  for (std::size_t begin = 0; begin < n; begin += kBatch) {
    std::vector<VectorChunk> chunks;
    for (std::size_t i = begin; i < std::min(n, begin + kBatch); ++i) {
      VectorChunk c;
      // Sixty chunks make a document, four to a page, which gives pages 1 to 15. Chunk 130 becomes
      // document doc-2, page 3 (1 + 10 / 4), index 2, with the id chunk-doc-2-3-2. Page and index
      // together keep ids unique within a document.
      c.document_id = "doc-" + std::to_string(i / 60);
      c.page_number = static_cast<std::uint32_t>(1 + (i % 60) / 4);
      c.chunk_index = static_cast<std::uint32_t>(i % 4);
      c.id = "chunk-" + c.document_id + "-" + std::to_string(c.page_number) + "-" + std::to_string(c.chunk_index);
      c.content = make_text(rng, vocab, i);
      c.start_index = i * 600;
      c.end_index = c.start_index + c.content.size();
      c.embedding = random_unit(rng);
      chunks.push_back(std::move(c));
    }
    auto st = papyrel::store::insert_chunks(path, scratch, std::move(chunks), false);
    if (!st) {
      std::fprintf(stderr, "building the bench store failed: %s\n", st.error().c_str());
      std::exit(1);
    }
  }
}

// Returns the library of n chunks, building or reusing its file on the first call and keeping both
// loaded handles until exit. Benchmark bodies run several times, so later calls must be cheap.
// References handed out stay valid when another size is added, because the map owns each Library
// through a pointer.
Library& library(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Library>> libraries;
  auto& slot = libraries[n];
  if (slot) return *slot;
  fs::create_directories(bench_root());
  papyrel::utils::set_app_data_dir(bench_root());
  const fs::path path = bench_root() / ("vector_db_bench" + std::to_string(n) + ".sqlite");
  auto count = papyrel::store::count_vector_chunks(path);
  // A missing, unreadable or half-built store fails this check and is built again. Only the count
  // is compared, so a change to the text or embedding generator doesn't replace an existing file.
  if (!count || *count != n) {
    // The write-ahead log and shared-memory files belong to the old database and must go with it,
    // or SQLite could find a stale log beside the new file. Removing a file that doesn't exist is
    // no error.
    fs::remove(path);
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
    build_store(path, n);
  }
  slot = std::make_unique<Library>();
  slot->db_path = path;
  slot->memory = papyrel::store::new_library_handle(path);
  slot->disk = papyrel::store::new_library_handle(path);
  ::setenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", "1000000", 1);
  // The limit set just before, one million, is above the largest size used here, so it leaves room
  // for the whole library in memory. The variable has to be set before each load, which is why the
  // two loads can't be merged or reordered.
  if (!papyrel::store::ensure_loaded(slot->memory)) std::exit(1);
  ::setenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", "1", 1);
  // A limit of one chunk forces the disk-only mode. The mode is checked as well, so that the disk
  // benchmarks can't silently measure a library held in memory.
  if (!papyrel::store::ensure_loaded(slot->disk) || !slot->disk.is_disk_only()) std::exit(1);
  ::unsetenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX");
  return *slot;
}

// One fixed query vector, made on first use and shared by the benchmarks, so that their timings
// refer to the same search.
const std::vector<float>& query_embedding() {
  static const std::vector<float> q = [] {
    std::mt19937 rng(99);
    return random_unit(rng);
  }();
  return q;
}

// Latency percentiles of the iterations, as counters (milliseconds).
class Latencies {
 public:
  void add(double seconds) { samples_.push_back(seconds * 1000.0); }
  // Sorts the samples in place and sets the counters, so it belongs after the timing loop. With no
  // samples it leaves the counters out.
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    // Takes the sample at the truncated position p * n. With 50 samples p50 is index 25 and p99
    // index 49; with 10 samples p99 is index 9. In runs this short p99 is simply the slowest
    // iteration.
    auto at = [&](double p) { return samples_[std::min(samples_.size() - 1, static_cast<std::size_t>(p * samples_.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
  }

 private:
  std::vector<double> samples_;
};

// Runs f once and gives the same duration to the benchmark library and to the percentiles.
// SetIterationTime counts only for benchmarks registered with UseManualTime, so a new caller needs
// that flag.
template <class F>
void timed(benchmark::State& state, Latencies& lat, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.SetIterationTime(s);
  lat.add(s);
}

// ---- semantic ------------------------------------------------------------------------------

// Pure scoring of every cached embedding against the query (one core), in memory order as the
// semantic search scores them.
void BM_SemanticScoring(benchmark::State& state) {
  auto& lib = library(static_cast<std::size_t>(state.range(0)));
  std::vector<const std::vector<float>*> embeddings;
  // The pointers lead into the cached chunks, so the cache must stay unchanged while they are in
  // use.
  for (const auto& e : lib.memory.cache->chunks) embeddings.push_back(&e.second.embedding);
  std::sort(embeddings.begin(), embeddings.end(), [](const std::vector<float>* a, const std::vector<float>* b) {
    // std::less gives a total order even for pointers into separate allocations, which the plain <
    // operator doesn't promise.
    return std::less<const float*>()(a->data(), b->data());
  });
  std::vector<float> scores(embeddings.size());
  for (auto _ : state) {
    papyrel::store::search::cosine_similarity_batch(query_embedding(), embeddings.data(), embeddings.size(),
                                                        scores.data());
    benchmark::DoNotOptimize(scores.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(embeddings.size()));
  // One pass over 50,000 chunks counts as 76.8 MB, the embeddings alone without pointers or
  // scores.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(embeddings.size() * kDim * sizeof(float)));
}

void BM_SemanticSearchMemory(benchmark::State& state) {
  auto& lib = library(static_cast<std::size_t>(state.range(0)));
  Latencies lat;
  for (auto _ : state) timed(state, lat, [&] {
      auto r = papyrel::search::semantic_search_library(lib.memory, query_embedding(), 10);
      benchmark::DoNotOptimize(r);
    });
  lat.report(state);
  // Items are the chunks of the library, not the 10 results, so the rate can be set beside that of
  // BM_SemanticScoring.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SemanticSearchDisk(benchmark::State& state) {
  // The search below takes the path rather than a handle, but this call is still needed because it
  // makes sure the store exists.
  auto& lib = library(static_cast<std::size_t>(state.range(0)));
  Latencies lat;
  for (auto _ : state) timed(state, lat, [&] {
      auto r = papyrel::search::semantic_search_sqlite(lib.db_path, query_embedding(), 10, std::nullopt);
      benchmark::DoNotOptimize(r);
    });
  lat.report(state);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- hybrid and keyword --------------------------------------------------------------------

const std::vector<std::string>& queries() {
  // Common phrase, rarer phrase, a term found once in 40,000 chunks, a term found nowhere, and a
  // filler word that is everywhere.
  static const std::vector<std::string> q = {"finite mixture models", "bootstrap confidence intervals", "zanquol",
                                             "nowhereword", "mixture"};
  return q;
}

void BM_Hybrid(benchmark::State& state, bool on_disk) {
  auto& lib = library(static_cast<std::size_t>(state.range(0)));
  const LibraryHandle& handle = on_disk ? lib.disk : lib.memory;
  Latencies lat;
  std::size_t i = 0;
  for (auto _ : state) timed(state, lat, [&] {
      // Rotates through the five queries from the first one in each run, so the percentiles
      // describe the mix and not a single query.
      const auto& q = queries()[i++ % queries().size()];
      auto r = papyrel::search::hybrid_search_library(handle, query_embedding(), q, 10, false,
                                                      papyrel::search::disk_source(handle));
      if (!r) state.SkipWithError(r.error().c_str());
      benchmark::DoNotOptimize(r);
    });
  lat.report(state);
}

void BM_Keyword(benchmark::State& state, bool on_disk) {
  auto& lib = library(static_cast<std::size_t>(state.range(0)));
  const LibraryHandle& handle = on_disk ? lib.disk : lib.memory;
  Latencies lat;
  std::size_t i = 0;
  for (auto _ : state) timed(state, lat, [&] {
      const auto& q = queries()[i++ % queries().size()];
      // The same entry point as in BM_Hybrid, with no query embedding and the flag after the
      // result count set to true.
      auto r = papyrel::search::hybrid_search_library(handle, std::nullopt, q, 10, true,
                                                      papyrel::search::disk_source(handle));
      if (!r) state.SkipWithError(r.error().c_str());
      benchmark::DoNotOptimize(r);
    });
  lat.report(state);
}

void BM_KeywordBatch16(benchmark::State& state, bool on_disk) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto& lib = library(n);
  const std::string name = on_disk ? "bench_disk" : "bench_memory";
  {
    auto& manager = papyrel::store::library_manager();
    std::unique_lock lock(manager.mutex);
    // keyword_batch is given library names, so the handle has to be registered first. Both sizes
    // use the same name, and a plain insert would leave the 50,000-chunk handle in place for the
    // 500,000-chunk run. The lock ends with this block, before the timing starts.
    manager.libraries.insert_or_assign(name, on_disk ? lib.disk : lib.memory);
  }
  std::vector<std::string> batch;
  // The first five entries are the plain queries; later ones get their position appended, such as
  // "finite mixture models 5" for k = 5, which makes all 16 different.
  for (int k = 0; k < 16; ++k) batch.push_back(queries()[k % queries().size()] + (k >= 5 ? " " + std::to_string(k) : ""));
  Latencies lat;
  for (auto _ : state) timed(state, lat, [&] {
      auto r = papyrel::search::keyword_batch(batch, 10, {name}, true);
      if (!r) state.SkipWithError(r.error().c_str());
      benchmark::DoNotOptimize(r);
    });
  lat.report(state);
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(50000)->Arg(500000)->Unit(benchmark::kMillisecond); }

// Has no UseManualTime because its loop never calls timed().
BENCHMARK(BM_SemanticScoring)->Apply(sizes);
BENCHMARK(BM_SemanticSearchMemory)->Apply(sizes)->UseManualTime();
BENCHMARK(BM_SemanticSearchDisk)->Apply(sizes)->UseManualTime()->Iterations(3);
// The fixed iteration counts here and for the next three are multiples of five, so each query runs
// equally often: ten times in memory, twice from disk.
BENCHMARK_CAPTURE(BM_Hybrid, memory, false)->Apply(sizes)->UseManualTime()->Iterations(50);
BENCHMARK_CAPTURE(BM_Hybrid, disk, true)->Apply(sizes)->UseManualTime()->Iterations(10);
BENCHMARK_CAPTURE(BM_Keyword, memory, false)->Apply(sizes)->UseManualTime()->Iterations(50);
BENCHMARK_CAPTURE(BM_Keyword, disk, true)->Apply(sizes)->UseManualTime()->Iterations(10);
BENCHMARK_CAPTURE(BM_KeywordBatch16, memory, false)->Apply(sizes)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_KeywordBatch16, disk, true)->Apply(sizes)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
