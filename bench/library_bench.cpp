// Paper-library hot paths: the pending-PDF computation over a large folder and the full document
// listing of a large library (with its info.json merge).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "library/documents.h"
#include "library/pending.h"
#include "utils/app_data_dir.h"
#include "store/library_manager.h"
#include "store/storage.h"

namespace fs = std::filesystem;
using namespace papyrel;

namespace {

// The function-local static runs the setup once, on the first call, and later calls only return
// the path. The lambda's explicit return type keeps a reference to the path temp_root returns;
// without it the lambda would return a copy.
const fs::path& bench_root() {
  static const fs::path& root = []() -> const fs::path& {
    const fs::path& r = bench::temp_root("papyrel-library-bench");
    fs::create_directories(r / "app");
    utils::set_app_data_dir(r / "app");
    return r;
  }();
  return root;
}

void must(const Status& s) { bench::must(s); }

// A library whose folder holds `pdfs` files, of which the first `stored` are documents with their
// recorded size and modification time.
std::string make_library(const std::string& name, int pdfs, int stored) {
  const fs::path folder = bench_root() / name;
  fs::create_directories(folder);
  // The bench_root() call above has already pointed the app data directory at the temporary
  // folder, so keep it ahead of the store calls.
  must(store::ensure_library(name));
  const fs::path store = bench_root() / "app" / ("vector_db_" + name + ".sqlite");
  // Rows below hold paths relative to the library folder, for example sub3/paper-04523.pdf for i =
  // 4523, so the flag and the root are both recorded before any row goes in.
  must(store::set_library_kv(store, store::kPathsRelativeKey, "1"));
  must(store::set_library_root(store, folder.string(), name));
  auto db = store::open_db(store);
  // The error is rewrapped as a Status so that opening goes through the same check as the other
  // steps, before db is dereferenced.
  must(db ? Status{} : Err(db.error()));
  // One transaction spans all inserts; otherwise SQLite would commit each row separately, which
  // makes a setup of 10,000 documents very slow.
  must(db->exec("BEGIN"));
  auto stmt = db->prepare(
      "INSERT INTO document_metadata (document_id, file_path, title, total_pages, file_fingerprint, file_size, "
      "file_mtime_ms) VALUES (?1, ?2, ?3, 10, 'f', ?4, ?5)");
  auto chunk = db->prepare(
      "INSERT INTO vector_chunks (id, document_id, content, page_number, chunk_index, embedding) VALUES (?1, ?2, 'x', 1, 0, x'')");
  nlohmann::json info = nlohmann::json::object();
  for (int i = 0; i < pdfs; ++i) {
    const std::string rel = fmt::format("sub{}/paper-{:05}.pdf", i % 20, i);
    const fs::path file = folder / rel;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "%PDF-1.4 paper " << i;
    // Files from index `stored` onwards exist on disk but get no row or info entry. With 5000 and
    // 4500, indexes 4500 to 4999 make the 500 that BM_PendingTenPercentNew expects.
    if (i >= stored) continue;
    struct stat st {};
    ::stat(file.c_str(), &st);
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345. The temporary stream
    // above closes at the end of its statement, so stat sees the final size and time.
    const std::int64_t mtime_ms = st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000;
    const std::string id = fmt::format("lib-{}", i);
    must(stmt->bind_text(1, id));
    must(stmt->bind_text(2, rel));
    must(stmt->bind_text(3, fmt::format("Paper {}", i)));
    must(stmt->bind_int64(4, st.st_size));
    must(stmt->bind_int64(5, mtime_ms));
    must(stmt->run());
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    must(stmt->reset());
    must(chunk->bind_text(1, id + "-c"));
    must(chunk->bind_text(2, id));
    must(chunk->run());
    must(chunk->reset());
    // The key equals the row's file_path. The DOI is written only here, not in the database.
    info[rel] = {{"title", fmt::format("Paper title {}", i)}, {"doi", fmt::format("10.1000/{}", i)}, {"publication_year", 2020}};
  }
  must(db->exec("COMMIT"));
  fs::create_directories(bench_root() / "app" / "libraries" / name);
  std::ofstream(bench_root() / "app" / "libraries" / name / "info.json") << info.dump(2);
  return name;
}

void BM_PendingAllUnchanged(benchmark::State& state) {
  // The library is static because the benchmark function may be called several times while the
  // iteration count is chosen; the files are built once, outside the timed loop.
  static const std::string name = make_library("unchanged", 5000, 5000);
  for (auto _ : state) {
    auto pending = library::compute_library_pending(name);
    if (!pending || pending->pending_count != 0) state.SkipWithError("unexpected pending result");
    benchmark::DoNotOptimize(pending);
  }
  state.counters["pdfs"] = 5000;
}
BENCHMARK(BM_PendingAllUnchanged)->Unit(benchmark::kMillisecond);

void BM_PendingTenPercentNew(benchmark::State& state) {
  static const std::string name = make_library("tenpercent", 5000, 4500);
  for (auto _ : state) {
    auto pending = library::compute_library_pending(name);
    if (!pending || pending->pending_count != 500) state.SkipWithError("unexpected pending result");
    benchmark::DoNotOptimize(pending);
  }
  state.counters["pdfs"] = 5000;
}
BENCHMARK(BM_PendingTenPercentNew)->Unit(benchmark::kMillisecond);

void BM_GetLibraryDocuments10k(benchmark::State& state) {
  static const std::string name = make_library("listing", 10000, 10000);
  for (auto _ : state) {
    auto docs = library::query_library_documents(name);
    // A DOI on the first document shows that info.json was merged in, since the inserted rows
    // carry none.
    if (!docs || docs->size() != 10000 || !(*docs)[0].doi) state.SkipWithError("unexpected listing");
    benchmark::DoNotOptimize(docs);
  }
  state.counters["docs"] = 10000;
}
BENCHMARK(BM_GetLibraryDocuments10k)->Unit(benchmark::kMillisecond);

void BM_GetLibraryDocumentsPage10k(benchmark::State& state) {
  static const std::string name = make_library("paging", 10000, 10000);
  for (auto _ : state) {
    auto docs = library::query_library_documents_page(name, 5000, 50, std::string("paper 12"));
    benchmark::DoNotOptimize(docs);
  }
}
BENCHMARK(BM_GetLibraryDocumentsPage10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
