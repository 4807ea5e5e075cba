// A library of a thousand real papers, imported and then searched from disk:
//   - BM_ImportLargeLibrary: the sample papers copied to PAPYREL_LARGE_LIBRARY_PDFS PDFs (default
//     200; 1000 for the full figure), each copy made distinct by bytes appended after its %%EOF,
//     imported into one new library. Counters: seconds per hundred PDFs for the first, the second
//     and the last hundred and the ratios of the last to the other two, pages per second over the whole run, peak resident memory (MB).
//   - BM_TitleSearch/{hybrid,keyword,fts5}: the papers' titles as queries over that library served
//     from disk, p50 and p99 in ms, beside the same queries on an SQLite FTS5 table of the same
//     chunk texts built in the same run.
// The library stays under $TMPDIR/papyrel-large-library and is reused by the search benchmarks
// while it holds the asked-for number of PDFs. Full run (about five minutes on four cores):
//   PAPYREL_LARGE_LIBRARY_PDFS=1000 taskset -c 0-3 build/bench/bench_large_library \
//     --benchmark_counters_tabular=true
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_support.h"
#include "kernel/app_handle.h"
#include "search/hybrid_search.h"
#include "library/pdf_identity.h"
#include "import/pdf/folder_import.h"
#include "embedding/embedder.h"
#include "embedding/provisioning.h"
#include "utils/app_data_dir.h"
#include "store/library_manager.h"
#include "store/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace papyrel;

constexpr const char* kLibrary = "large";

std::size_t pdf_count() {
  if (const char* v = std::getenv("PAPYREL_LARGE_LIBRARY_PDFS")) {
    const long n = std::atol(v);
    if (n >= 100) return static_cast<std::size_t>(n);
  }
  return 200;
}

fs::path root() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp ? tmp : "/tmp") / "papyrel-large-library";
}
fs::path app_dir() { return root() / "app"; }
fs::path folder() { return root() / "papers"; }
fs::path store() { return app_dir() / fmt::format("vector_db_{}.sqlite", kLibrary); }
fs::path done_marker() { return root() / "imported.txt"; }

std::vector<std::string> sample_papers() {
  auto paths = library::scan_pdf_files(fs::path(PAPYREL_TESTDATA_DIR) / "rvignettes-jss" / "pdf");
  std::vector<std::string> out = paths ? *paths : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

// The copies, in subfolders of a hundred: copy k of paper p ends with a comment naming k.
bool make_copies(std::size_t n) {
  const auto papers = sample_papers();
  if (papers.empty()) return false;
  fs::remove_all(folder());
  std::vector<std::string> bytes;
  for (const auto& p : papers) {
    std::ifstream in(p, std::ios::binary);
    bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (std::size_t k = 0; k < n; ++k) {
    const fs::path dir = folder() / fmt::format("batch{:03}", k / 100);
    fs::create_directories(dir);
    const std::size_t p = k % papers.size();
    std::ofstream out(dir / fmt::format("paper{:05}-{}", k, fs::path(papers[p]).filename().string()), std::ios::binary);
    out << bytes[p] << fmt::format("\n% copy {}\n", k);
  }
  return true;
}

void fresh_state() {
  store::reset_library_state_for_tests();
  utils::reset_app_data_dir_for_tests();
  if (!store::init_vector_db(app_dir() / "vector_db.sqlite")) std::abort();
}

// Remembers when each PDF was reported stored.
class TimingHandle : public kernel::AppHandle {
 public:
  std::vector<std::chrono::steady_clock::time_point> stored;
  void emit(std::string_view event, const kernel::ordered_json& payload) override {
    if (event != "import-progress" || !payload.is_object()) return;
    if (payload.value("stage", std::string()) == "storing") stored.push_back(std::chrono::steady_clock::now());
  }
};

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ImportLargeLibrary(benchmark::State& state) {
  const std::size_t n = pdf_count();
  embedding::set_embedding_resource_dir(fs::path(PAPYREL_RESOURCES_DIR));
  for (auto _ : state) {
    fs::remove_all(root());
    fs::create_directories(app_dir());
    if (!make_copies(n)) return state.SkipWithError("no sample papers in the test data");
    fresh_state();
    TimingHandle handle;
    const auto t0 = std::chrono::steady_clock::now();
    auto docs = import::import_pdf_directory_complete(handle, folder().string(), "lib", std::string(kLibrary),
                                                             std::nullopt);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    if (!docs) return state.SkipWithError(docs.error().c_str());
    if (handle.stored.size() < 200) return state.SkipWithError("fewer than 200 PDFs stored");
    auto span = [&](std::size_t from, std::size_t to) {
      const auto begin = from == 0 ? t0 : handle.stored[from - 1];
      return std::chrono::duration<double>(handle.stored[to - 1] - begin).count();
    };
    const std::size_t m = handle.stored.size();
    // The first hundred also pays for warming the embedding model and the caches of words first
    // met; the second hundred shows the steady cost the last one is compared with as well.
    const double first = span(0, 100), second = span(100, 200), last = span(m - 100, m);
    double pages = 0;
    for (const auto& d : *docs) pages += d.total_pages;
    state.counters["pdfs"] = static_cast<double>(m);
    state.counters["first100_s"] = first;
    state.counters["last100_s"] = last;
    state.counters["second100_s"] = second;
    state.counters["last_over_first"] = last / first;
    state.counters["last_over_second"] = last / second;
    state.counters["pages_per_s"] = pages / seconds;
    state.counters["peak_rss_mb"] = peak_rss_mb();
    std::ofstream(done_marker()) << n;
  }
}

// The library of the asked-for size, imported now when an earlier run did not leave it.
bool ensure_library() {
  static const bool ready = [] {
    std::size_t have = 0;
    if (std::ifstream in(done_marker()); in) in >> have;
    if (have != pdf_count() || !fs::exists(store())) {
      embedding::set_embedding_resource_dir(fs::path(PAPYREL_RESOURCES_DIR));
      fs::remove_all(root());
      fs::create_directories(app_dir());
      if (!make_copies(pdf_count())) return false;
      fresh_state();
      TimingHandle handle;
      auto docs = import::import_pdf_directory_complete(handle, folder().string(), "lib",
                                                               std::string(kLibrary), std::nullopt);
      if (!docs) return false;
      std::ofstream(done_marker()) << pdf_count();
    }
    fresh_state();
    embedding::set_embedding_resource_dir(fs::path(PAPYREL_RESOURCES_DIR));
    return true;
  }();
  return ready;
}

struct Query {
  std::string text;
  std::vector<float> embedding;
  std::string fts;  // the title's words, each quoted, all required (FTS5's implicit AND)
};

// Distinct titles of the stored papers.
const std::vector<Query>& title_queries() {
  static const std::vector<Query> queries = [] {
    std::vector<Query> out;
    auto db = store::open_db(store());
    if (!db) return out;
    auto stmt = db->prepare("SELECT DISTINCT title FROM document_metadata WHERE title IS NOT NULL ORDER BY title");
    while (stmt) {
      auto row = stmt->step();
      if (!row || !*row) break;
      Query q;
      q.text = std::string(stmt->column_text(0));
      if (q.text.empty()) continue;
      auto v = embedding::embed_text(q.text);
      if (v) q.embedding = std::move(*v);
      std::string words;
      std::string word;
      for (char c : q.text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || (static_cast<unsigned char>(c) & 0x80)) {
          word += c;
        } else if (!word.empty()) {
          words += (words.empty() ? "\"" : " \"") + word + "\"";
          word.clear();
        }
      }
      q.fts = words;
      out.push_back(std::move(q));
    }
    return out;
  }();
  return queries;
}

// An FTS5 table of every chunk text of the library, in a database of its own.
utils::Connection& fts_table() {
  static utils::Connection db = [] {
    const fs::path path = root() / "fts5.sqlite";
    fs::remove(path);
    auto conn = store::open_db(path);
    if (!conn) std::abort();
    (void)conn->exec("CREATE VIRTUAL TABLE chunks USING fts5(content)");
    (void)conn->exec(fmt::format("ATTACH DATABASE '{}' AS lib", store().string()));
    (void)conn->exec("INSERT INTO chunks(rowid, content) SELECT rowid, content FROM lib.vector_chunks");
    (void)conn->exec("DETACH DATABASE lib");
    return std::move(*conn);
  }();
  return db;
}

enum class Kind { Hybrid, Keyword, Fts5 };

void BM_TitleSearch(benchmark::State& state, Kind kind) {
  if (!ensure_library()) return state.SkipWithError("the library could not be imported");
  const auto& queries = title_queries();
  if (queries.empty()) return state.SkipWithError("no titles");
  ::setenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX", "1", 1);
  auto handle = store::find_library(kLibrary);
  if (!handle || !store::ensure_loaded(*handle) || !handle->is_disk_only())
    return state.SkipWithError("the library is not served from disk");
  ::unsetenv("PAPYREL_VECTOR_CHUNKS_MEMORY_MAX");
  std::optional<utils::Statement> fts;
  if (kind == Kind::Fts5) {
    auto stmt = fts_table().prepare("SELECT rowid, content FROM chunks WHERE chunks MATCH ?1 ORDER BY rank LIMIT 10");
    if (!stmt) return state.SkipWithError(stmt.error().c_str());
    fts = std::move(*stmt);
  }
  std::vector<double> ms, answered_ms;
  std::size_t i = 0, answered = 0;
  for (auto _ : state) {
    const Query& q = queries[i++ % queries.size()];
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t hits = 0;
    if (kind == Kind::Fts5) {
      (void)fts->reset();
      (void)fts->bind_text(1, q.fts);
      while (true) {
        auto row = fts->step();
        if (!row || !*row) break;
        ++hits;
      }
    } else {
      std::optional<std::vector<float>> embedding;
      if (kind == Kind::Hybrid) embedding = q.embedding;
      auto r = search::hybrid_search_library(*handle, embedding, q.text, 10, kind == Kind::Keyword,
                                                       search::disk_source(*handle));
      if (!r) return state.SkipWithError(r.error().c_str());
      hits = r->size();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    ms.push_back(s * 1000.0);
    if (hits > 0) answered_ms.push_back(s * 1000.0);
    answered += hits > 0 ? 1 : 0;
  }
  auto at = [](std::vector<double>& v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
  };
  state.counters["p50_ms"] = at(ms, 0.50);
  state.counters["p99_ms"] = at(ms, 0.99);
  // Over the queries that found something: FTS5 answers a title none of whose chunks holds every
  // word at once with nothing, and quickly.
  state.counters["p50_answered_ms"] = at(answered_ms, 0.50);
  state.counters["queries"] = static_cast<double>(queries.size());
  state.counters["answered"] = static_cast<double>(answered) / static_cast<double>(ms.size());
  if (auto count = store::count_vector_chunks(store())) state.counters["chunks"] = static_cast<double>(*count);
}

BENCHMARK(BM_ImportLargeLibrary)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_TitleSearch, fts5, Kind::Fts5)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
BENCHMARK_CAPTURE(BM_TitleSearch, keyword, Kind::Keyword)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
BENCHMARK_CAPTURE(BM_TitleSearch, hybrid, Kind::Hybrid)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
