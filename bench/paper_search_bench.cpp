// Search latency over real paper text: the 28 sample papers are read, chunked and embedded as the
// import does it, and their documents are stored again and again under fresh document ids until
// the library holds 50,000 chunks (with their full texts, which hybrid results read for context).
// The queries are the papers' titles and ten natural queries of a few words, embedded beforehand.
// Measured on the calling thread (one core), the library held in memory:
//   - semantic search (semantic_search_library),
//   - keyword search (strict, no embedding, as keyword_search runs it),
//   - hybrid search (partial matches, with the query's embedding, as hybrid_search runs it),
// each as p50 and p99 over all queries; and the load of the library into memory with its search
// form (lower-cased texts, word postings, the small vector copy). The store is built once under
// $TMPDIR/papyrel-paper-search-bench and reused by later runs.
// Run: bench_paper_search --benchmark_counters_tabular=true
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/pdf/pdf_commands.h"
#include "commands/search/hybrid_search.h"
#include "commands/search/semantic_search.h"
#include "embedding/embedder.h"
#include "pdf_import/text_extract.h"
#include "utils/app_data_dir.h"
#include "vector_db/library_manager.h"
#include "vector_db/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace papyrel;

constexpr std::uint64_t kLibraryChunks = 50000;
constexpr std::uint64_t kTopK = 10;

const fs::path& corpus_dir() {
  static const fs::path dir = fs::path(PAPYREL_TESTDATA_DIR) / "rvignettes-jss";
  return dir;
}

fs::path bench_root() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp ? tmp : "/tmp") / "papyrel-paper-search-bench";
}

bool ensure_tokenizer() {
  static const bool ready = [] {
    for (const fs::path& p : {fs::path(PAPYREL_RESOURCES_DIR) / "tokenizer.json",
                              fs::path(PAPYREL_TESTDATA_DIR) / "models" / "all-MiniLM-L6-v2" / "tokenizer.json"}) {
      if (fs::exists(p) && embedding::load_tokenizer_file(p, std::chrono::steady_clock::now())) return true;
    }
    return false;
  }();
  return ready;
}

struct Paper {
  std::string id;
  std::string title;
  std::vector<std::string> pages;
  std::vector<vector_db::VectorChunk> chunks;  // document id "<id>", embedded
};

std::vector<Paper> read_papers() {
  std::vector<Paper> papers;
  std::ifstream in(corpus_dir() / "groundtruth.json");
  if (!in) return papers;
  for (const auto& record : nlohmann::json::parse(in)) {
    Paper paper;
    paper.id = record.at("id").get<std::string>();
    paper.title = record.value("title_plain", "");
    auto pages = pdf_import::extract_text_by_pages((corpus_dir() / record.at("pdf").get<std::string>()).string());
    if (!pages) continue;
    paper.pages = std::move(*pages);
    std::vector<std::string> texts;
    for (auto& chunk : commands::pdf::chunk_document_pages(paper.pages, paper.id)) {
      vector_db::VectorChunk c;
      c.id = chunk.id;
      c.document_id = paper.id;
      c.content = std::move(chunk.content);
      c.page_number = chunk.page_number;
      c.chunk_index = chunk.chunk_index;
      c.start_index = chunk.start_index;
      c.end_index = chunk.end_index;
      texts.push_back(c.content);
      paper.chunks.push_back(std::move(c));
    }
    auto vectors = embedding::embed_texts(texts);
    if (!vectors) continue;
    for (std::size_t k = 0; k < paper.chunks.size(); ++k) paper.chunks[k].embedding = std::move((*vectors)[k]);
    papers.push_back(std::move(paper));
  }
  return papers;
}

// The papers stored round after round, each round under fresh document ids, up to the target.
void build_store(const fs::path& path, const std::vector<Paper>& papers) {
  std::uint64_t stored = 0;
  for (int round = 0; stored < kLibraryChunks; ++round) {
    for (const auto& paper : papers) {
      if (stored >= kLibraryChunks) break;
      vector_db::StoreDocumentArgs args;
      args.db_path = path;
      args.library_root = (corpus_dir() / "pdf").string();
      args.document_id = fmt::format("r{}-{}", round, paper.id);
      args.file_path = (corpus_dir() / "pdf" / (paper.id + ".pdf")).string();
      args.title = paper.title;
      args.total_pages = static_cast<std::uint32_t>(paper.pages.size());
      for (const auto& chunk : paper.chunks) {
        if (stored >= kLibraryChunks) break;
        vector_db::VectorChunk c = chunk;
        c.document_id = args.document_id;
        c.id = fmt::format("chunk-{}-{}-{}", args.document_id, c.page_number, c.chunk_index);
        args.chunks.push_back(std::move(c));
        ++stored;
      }
      for (std::size_t k = 0; k < paper.pages.size(); ++k) {
        if (k) args.full_text += "\n\n";
        args.full_text += paper.pages[k];
      }
      if (auto st = vector_db::store_document_atomic(args); !st) {
        std::fprintf(stderr, "building the bench store failed: %s\n", st.error().c_str());
        std::exit(1);
      }
    }
  }
}

struct Library {
  vector_db::LibraryHandle handle;
  std::vector<std::string> queries;
  std::vector<std::vector<float>> embeddings;
};

Library* library() {
  static std::unique_ptr<Library> lib = []() -> std::unique_ptr<Library> {
    if (!fs::exists(corpus_dir() / "groundtruth.json") || !ensure_tokenizer()) return nullptr;
    fs::create_directories(bench_root());
    utils::set_app_data_dir(bench_root());
    const fs::path path = bench_root() / "vector_db_papers50k.sqlite";
    auto out = std::make_unique<Library>();
    auto count = vector_db::count_vector_chunks(path);
    std::vector<Paper> papers = read_papers();
    if (!count || *count != kLibraryChunks) {
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
      build_store(path, papers);
    }
    for (const auto& paper : papers) out->queries.push_back(paper.title);
    for (const char* q : {"bootstrap confidence intervals", "finite mixture regression",
                          "linear mixed models with random effects", "clustered covariance estimator",
                          "traveling salesperson problem heuristics", "text mining corpus", "rasch model item response",
                          "time series with irregular time stamps", "solving stiff differential equations",
                          "zero inflated count data regression"})
      out->queries.push_back(q);
    auto vectors = embedding::embed_texts(out->queries);
    if (!vectors) return nullptr;
    out->embeddings = std::move(*vectors);
    out->handle = vector_db::new_library_handle(path);
    ::setenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", "1000000", 1);
    const bool loaded = static_cast<bool>(vector_db::ensure_loaded(out->handle)) && !out->handle.is_disk_only();
    ::unsetenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX");
    if (!loaded) return nullptr;
    return out;
  }();
  return lib.get();
}

// Runs every query once per round; reports p50 and p99 over all calls, in milliseconds.
template <class Search>
void measure(benchmark::State& state, Search&& search) {
  Library* lib = library();
  if (lib == nullptr) {
    state.SkipWithError("sample papers or tokenizer not found");
    return;
  }
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t q = i++ % lib->queries.size();
    const auto t0 = std::chrono::steady_clock::now();
    auto result = search(*lib, q);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
    state.SetIterationTime(s);
    ms.push_back(s * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["chunks"] = static_cast<double>(kLibraryChunks);
}

void BM_Semantic(benchmark::State& state) {
  measure(state, [](Library& lib, std::size_t q) {
    return commands::search::semantic_search_library(lib.handle, lib.embeddings[q], kTopK);
  });
}

void BM_Keyword(benchmark::State& state) {
  measure(state, [](Library& lib, std::size_t q) {
    return commands::search::hybrid_search_library(lib.handle, std::nullopt, lib.queries[q], kTopK, true, std::nullopt);
  });
}

void BM_Hybrid(benchmark::State& state) {
  measure(state, [](Library& lib, std::size_t q) {
    return commands::search::hybrid_search_library(lib.handle, lib.embeddings[q], lib.queries[q], kTopK, false,
                                                   std::nullopt);
  });
}

// Reading the 50,000 chunks from the store into a fresh cache, with the search form built.
void BM_LoadIntoMemory(benchmark::State& state) {
  Library* lib = library();
  if (lib == nullptr) {
    state.SkipWithError("sample papers or tokenizer not found");
    return;
  }
  ::setenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", "1000000", 1);
  for (auto _ : state) {
    auto fresh = vector_db::new_library_handle(*lib->handle.db_path);
    const auto t0 = std::chrono::steady_clock::now();
    if (!vector_db::ensure_loaded(fresh)) state.SkipWithError("load failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  ::unsetenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX");
}

// 38 queries, five rounds each.
BENCHMARK(BM_Semantic)->UseManualTime()->Iterations(190)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keyword)->UseManualTime()->Iterations(190)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hybrid)->UseManualTime()->Iterations(190)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadIntoMemory)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
