// Search latency over real paper text: the 28 sample papers are read, chunked and embedded as the
// import does it, and stored as libraries of three sizes: the papers once each, four times (112
// papers under fresh document ids, about the size of a researcher's reading list) and again and
// again until the library holds 50,000 chunks (with their full texts, which hybrid results read
// for context). Measured on the calling thread (one core), each library held in memory:
//   - semantic search (semantic_search_library),
//   - keyword search (strict, no embedding, as keyword_search runs it),
//   - hybrid search (partial matches, with the query's embedding, as hybrid_search runs it),
// each as p50 and p99 over the papers' titles and ten natural queries of a few words, embedded
// beforehand; and, on the papers' titles alone, hybrid search beside SQLite FTS5 ranking by BM25
// over the same chunk texts in the same run (an FTS5 table in memory, the title's words required
// all, or any of them). The load of the 50,000 chunks into memory with their search form (lower-
// cased texts, word postings, the small vector copy) is timed too. The stores are built once under
// $TMPDIR/papyrel-paper-search-bench and reused by later runs.
// Run: bench_paper_search --benchmark_counters_tabular=true
#include <algorithm>
#include <cctype>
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
#include <sqlite3.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "search/hybrid_search.h"
#include "search/semantic_search.h"
#include "import/pdf/pdf_commands.h"
#include "embedding/embedder.h"
#include "pdf/text_extract.h"
#include "utils/app_data_dir.h"
#include "utils/sqlite.h"
#include "store/library_manager.h"
#include "store/storage.h"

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
  std::vector<store::VectorChunk> chunks;  // document id "<id>", embedded
};

std::vector<Paper> read_papers() {
  std::vector<Paper> papers;
  std::ifstream in(corpus_dir() / "groundtruth.json");
  if (!in) return papers;
  for (const auto& record : nlohmann::json::parse(in)) {
    Paper paper;
    paper.id = record.at("id").get<std::string>();
    paper.title = record.value("title_plain", "");
    auto pages = pdf::extract_text_by_pages((corpus_dir() / record.at("pdf").get<std::string>()).string());
    if (!pages) continue;
    paper.pages = std::move(*pages);
    std::vector<std::string> texts;
    for (auto& chunk : import::chunk_document_pages(paper.pages, paper.id)) {
      store::VectorChunk c;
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

// The papers stored round after round, each round under fresh document ids, for `rounds` rounds
// or until the store holds `max_chunks`, whichever comes first.
std::uint64_t build_store(const fs::path& path, const std::vector<Paper>& papers, int rounds,
                          std::uint64_t max_chunks) {
  std::uint64_t stored = 0;
  for (int round = 0; round < rounds && stored < max_chunks; ++round) {
    for (const auto& paper : papers) {
      if (stored >= max_chunks) break;
      store::StoreDocumentArgs args;
      args.db_path = path;
      args.library_root = (corpus_dir() / "pdf").string();
      args.document_id = fmt::format("r{}-{}", round, paper.id);
      args.file_path = (corpus_dir() / "pdf" / (paper.id + ".pdf")).string();
      args.title = paper.title;
      args.total_pages = static_cast<std::uint32_t>(paper.pages.size());
      for (const auto& chunk : paper.chunks) {
        if (stored >= max_chunks) break;
        store::VectorChunk c = chunk;
        c.document_id = args.document_id;
        c.id = fmt::format("chunk-{}-{}-{}", args.document_id, c.page_number, c.chunk_index);
        args.chunks.push_back(std::move(c));
        ++stored;
      }
      for (std::size_t k = 0; k < paper.pages.size(); ++k) {
        if (k) args.full_text += "\n\n";
        args.full_text += paper.pages[k];
      }
      if (auto st = store::store_document_atomic(args); !st) {
        std::fprintf(stderr, "building the bench store failed: %s\n", st.error().c_str());
        std::exit(1);
      }
    }
  }
  return stored;
}

// The library sizes: the sample papers once, four times, and up to 50,000 chunks.
enum class Size { Papers, Papers4, Chunks50k };

struct SizePlan {
  const char* store;
  int rounds;
  std::uint64_t max_chunks;
};

SizePlan plan_of(Size size) {
  switch (size) {
    case Size::Papers: return {"vector_db_papers1.sqlite", 1, UINT64_MAX};
    case Size::Papers4: return {"vector_db_papers4.sqlite", 4, UINT64_MAX};
    case Size::Chunks50k: break;
  }
  return {"vector_db_papers50k.sqlite", 1000, kLibraryChunks};
}

struct Query {
  std::string text;
  std::vector<float> embedding;
  std::string fts_all;  // the query's words, each quoted, all required (FTS5's implicit AND)
  std::string fts_any;  // the same words, any of them (OR)
};

struct Corpus {
  std::vector<Paper> papers;
  std::vector<Query> titles;
  std::vector<Query> queries;  // the titles, then ten natural queries
};

Query make_query(std::string text) {
  Query q;
  q.text = std::move(text);
  std::string word;
  for (char c : q.text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || (static_cast<unsigned char>(c) & 0x80)) {
      word += c;
    } else if (!word.empty()) {
      q.fts_all += (q.fts_all.empty() ? "\"" : " \"") + word + "\"";
      q.fts_any += (q.fts_any.empty() ? "\"" : " OR \"") + word + "\"";
      word.clear();
    }
  }
  return q;
}

const Corpus* corpus() {
  static std::unique_ptr<Corpus> c = []() -> std::unique_ptr<Corpus> {
    if (!fs::exists(corpus_dir() / "groundtruth.json") || !ensure_tokenizer()) return nullptr;
    auto out = std::make_unique<Corpus>();
    out->papers = read_papers();
    for (const auto& paper : out->papers) out->titles.push_back(make_query(paper.title));
    out->queries = out->titles;
    for (const char* q : {"bootstrap confidence intervals", "finite mixture regression",
                          "linear mixed models with random effects", "clustered covariance estimator",
                          "traveling salesperson problem heuristics", "text mining corpus", "rasch model item response",
                          "time series with irregular time stamps", "solving stiff differential equations",
                          "zero inflated count data regression"})
      out->queries.push_back(make_query(q));
    for (auto* list : {&out->titles, &out->queries})
      for (auto& q : *list) {
        auto v = embedding::embed_text(q.text);
        if (!v) return nullptr;
        q.embedding = std::move(*v);
      }
    return out;
  }();
  return c.get();
}

struct Library {
  store::LibraryHandle handle;
  std::uint64_t chunks = 0;
  utils::Connection fts;  // the same chunk texts in an FTS5 table, in memory
};

Library* library(Size size) {
  static std::map<Size, std::unique_ptr<Library>> libraries;
  auto& slot = libraries[size];
  if (slot) return slot.get();
  const Corpus* c = corpus();
  if (c == nullptr) return nullptr;
  fs::create_directories(bench_root());
  utils::set_app_data_dir(bench_root());
  const SizePlan plan = plan_of(size);
  const fs::path path = bench_root() / plan.store;
  auto out = std::make_unique<Library>();
  // A store of another size (or a half-built one) is built again.
  const fs::path built = path.string() + ".built";
  std::uint64_t expected = 0;
  if (std::ifstream in(built); in) in >> expected;
  auto count = store::count_vector_chunks(path);
  if (!count || expected == 0 || *count != expected) {
    for (const char* suffix : {"", "-wal", "-shm", ".built"}) fs::remove(path.string() + suffix);
    expected = build_store(path, c->papers, plan.rounds, plan.max_chunks);
    std::ofstream(built) << expected;
  }
  out->chunks = expected;
  out->handle = store::new_library_handle(path);
  ::setenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", "1000000", 1);
  const bool loaded = static_cast<bool>(store::ensure_loaded(out->handle)) && !out->handle.is_disk_only();
  ::unsetenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX");
  if (!loaded) return nullptr;

  sqlite3* raw = nullptr;
  if (sqlite3_open(":memory:", &raw) != SQLITE_OK) return nullptr;
  out->fts = utils::Connection(raw);
  if (!out->fts.exec("CREATE VIRTUAL TABLE chunks USING fts5(content)")) return nullptr;
  if (!out->fts.exec(fmt::format("ATTACH DATABASE '{}' AS lib", path.string()))) return nullptr;
  if (!out->fts.exec("INSERT INTO chunks(rowid, content) SELECT rowid, content FROM lib.vector_chunks")) return nullptr;
  if (!out->fts.exec("DETACH DATABASE lib")) return nullptr;
  slot = std::move(out);
  return slot.get();
}

// Runs each query once per round; reports p50 and p99 over all calls, in milliseconds, and the
// machine's load when the run ends.
template <class Search>
void measure(benchmark::State& state, Size size, const std::vector<Query> Corpus::*list, Search&& search) {
  Library* lib = library(size);
  const Corpus* c = corpus();
  if (lib == nullptr || c == nullptr) {
    state.SkipWithError("sample papers or tokenizer not found");
    return;
  }
  const auto& queries = c->*list;
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const Query& q = queries[i++ % queries.size()];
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
  state.counters["chunks"] = static_cast<double>(lib->chunks);
  state.counters["queries"] = static_cast<double>(queries.size());
  double load[1] = {0.0};
  if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

Result<std::vector<store::VectorChunk>> semantic(Library& lib, const Query& q) {
  return search::semantic_search_library(lib.handle, q.embedding, kTopK);
}

Result<std::vector<store::VectorChunk>> keyword(Library& lib, const Query& q) {
  return search::hybrid_search_library(lib.handle, std::nullopt, q.text, kTopK, true, std::nullopt);
}

Result<std::vector<store::VectorChunk>> hybrid(Library& lib, const Query& q) {
  return search::hybrid_search_library(lib.handle, q.embedding, q.text, kTopK, false, std::nullopt);
}

// The best kTopK chunks by FTS5's BM25 ranking, with their texts.
Result<std::vector<std::string>> fts5(Library& lib, const std::string& match) {
  PAPYREL_TRY(auto stmt, lib.fts.prepare("SELECT content FROM chunks WHERE chunks MATCH ?1 ORDER BY rank LIMIT 10"));
  PAPYREL_CHECK(stmt.bind_text(1, match));
  std::vector<std::string> out;
  while (true) {
    PAPYREL_TRY(const bool row, stmt.step());
    if (!row) break;
    out.emplace_back(stmt.column_text(0));
  }
  return out;
}

void BM_Semantic(benchmark::State& state, Size size) { measure(state, size, &Corpus::queries, semantic); }
void BM_Keyword(benchmark::State& state, Size size) { measure(state, size, &Corpus::queries, keyword); }
void BM_Hybrid(benchmark::State& state, Size size) { measure(state, size, &Corpus::queries, hybrid); }

// The papers' titles alone: hybrid search, and FTS5 over the same chunk texts.
void BM_TitleHybrid(benchmark::State& state, Size size) { measure(state, size, &Corpus::titles, hybrid); }
void BM_TitleFts5AllWords(benchmark::State& state, Size size) {
  measure(state, size, &Corpus::titles, [](Library& lib, const Query& q) { return fts5(lib, q.fts_all); });
}
void BM_TitleFts5AnyWord(benchmark::State& state, Size size) {
  measure(state, size, &Corpus::titles, [](Library& lib, const Query& q) { return fts5(lib, q.fts_any); });
}

// Reading the 50,000 chunks from the store into a fresh cache, with the search form built.
void BM_LoadIntoMemory(benchmark::State& state) {
  Library* lib = library(Size::Chunks50k);
  if (lib == nullptr) {
    state.SkipWithError("sample papers or tokenizer not found");
    return;
  }
  ::setenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", "1000000", 1);
  for (auto _ : state) {
    auto fresh = store::new_library_handle(*lib->handle.db_path);
    const auto t0 = std::chrono::steady_clock::now();
    if (!store::ensure_loaded(fresh)) state.SkipWithError("load failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  ::unsetenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX");
}

// 38 queries (28 titles), five rounds each.
#define PAPER_SEARCH(fn, size, iterations) \
  BENCHMARK_CAPTURE(fn, size, Size::size)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond)
PAPER_SEARCH(BM_TitleHybrid, Papers, 140);
PAPER_SEARCH(BM_TitleFts5AllWords, Papers, 140);
PAPER_SEARCH(BM_TitleFts5AnyWord, Papers, 140);
PAPER_SEARCH(BM_TitleHybrid, Papers4, 140);
PAPER_SEARCH(BM_TitleFts5AllWords, Papers4, 140);
PAPER_SEARCH(BM_TitleFts5AnyWord, Papers4, 140);
PAPER_SEARCH(BM_TitleHybrid, Chunks50k, 140);
PAPER_SEARCH(BM_TitleFts5AllWords, Chunks50k, 140);
PAPER_SEARCH(BM_TitleFts5AnyWord, Chunks50k, 140);
PAPER_SEARCH(BM_Semantic, Papers4, 190);
PAPER_SEARCH(BM_Keyword, Papers4, 190);
PAPER_SEARCH(BM_Hybrid, Papers4, 190);
PAPER_SEARCH(BM_Semantic, Chunks50k, 190);
PAPER_SEARCH(BM_Keyword, Chunks50k, 190);
PAPER_SEARCH(BM_Hybrid, Chunks50k, 190);
BENCHMARK(BM_LoadIntoMemory)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
