// Throughput of a full library import (with the follow-up steps the host installs, cover OCR and
// figures; no enrichment), and of a folder of byte-identical copies, beside the raw text-extraction rate of the same PDFs and pdftotext on the
// same files in the same run, so that runs on differently loaded machines compare by their ratio
// to pdftotext. Run it through bench/import_bench.sh to get the figures on one core and on all
// cores.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.h"
#include "import/commands.h"
#include "kernel/app_handle.h"
#include "kernel/command_registry.h"
#include "library/pdf_identity.h"
#include "import/pdf/folder_import.h"
#include "embedding/provisioning.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_jobs.h"
#include "pdf/pdf_worker.h"
#include "pdf/text_extract.h"
#include "utils/app_data_dir.h"
#include "utils/process.h"
#include "store/library_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace papyrel;

fs::path corpus_dir() {
  if (const char* dir = std::getenv("PAPYREL_IMPORT_BENCH_DIR")) return dir;
  return fs::path(PAPYREL_TESTDATA_DIR) / "rvignettes-jss" / "pdf";
}

std::vector<std::string> corpus() {
  auto paths = library::scan_pdf_files(corpus_dir());
  return paths ? *paths : std::vector<std::string>{};
}

unsigned allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

class SilentHandle : public kernel::AppHandle {
 public:
  void emit(std::string_view, const kernel::ordered_json&) override {}
};

void set_rates(benchmark::State& state, double pdfs, double pages) {
  state.counters["pdfs_per_min"] = benchmark::Counter(pdfs * 60.0, benchmark::Counter::kIsRate);
  state.counters["time_per_pdf"] =
      benchmark::Counter(pdfs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["pages_per_s"] = benchmark::Counter(pages, benchmark::Counter::kIsRate);
  state.counters["cores"] = allowed_cores();
}

// The page texts of every PDF, one PDF after another (the engine the import uses).
void BM_RawExtraction(benchmark::State& state) {
  const auto paths = corpus();
  if (paths.empty()) return state.SkipWithError("no PDFs (set PAPYREL_IMPORT_BENCH_DIR or provide the test data)");
  double pdfs = 0, pages = 0;
  for (auto _ : state) {
    for (const auto& p : paths) {
      auto texts = pdf::extract_text_by_pages(p);
      if (texts) pages += static_cast<double>(texts->size());
      pdfs += 1;
    }
  }
  set_rates(state, pdfs, pages);
}

// The same extraction as the import runs it, in a PDF worker.
void BM_RawExtractionInWorker(benchmark::State& state) {
  const auto paths = corpus();
  if (paths.empty()) return state.SkipWithError("no PDFs");
  double pdfs = 0, pages = 0;
  for (auto _ : state) {
    for (const auto& p : paths) {
      auto texts = pdf::extract_text_by_pages_with_timeout(p, 120);
      if (texts) pages += static_cast<double>(texts->size());
      pdfs += 1;
    }
  }
  set_rates(state, pdfs, pages);
}

// The same extraction spread over one thread per allowed core.
void BM_RawExtractionParallel(benchmark::State& state) {
  const auto paths = corpus();
  if (paths.empty()) return state.SkipWithError("no PDFs");
  double pdfs = 0;
  std::atomic<double> pages{0};
  for (auto _ : state) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < allowed_cores(); ++t)
      threads.emplace_back([&] {
        for (std::size_t i; (i = next++) < paths.size();) {
          auto texts = pdf::extract_text_by_pages(paths[i]);
          if (texts) pages = pages + static_cast<double>(texts->size());
        }
      });
    for (auto& t : threads) t.join();
    pdfs += static_cast<double>(paths.size());
  }
  set_rates(state, pdfs, pages);
}

// pdftotext over the same files, one after another: the yardstick the import is measured against.
void BM_Pdftotext(benchmark::State& state) {
  const auto paths = corpus();
  if (paths.empty()) return state.SkipWithError("no PDFs");
  double pdfs = 0, pages = 0;
  for (auto _ : state) {
    for (const auto& p : paths) {
      auto run = utils::run_process({"pdftotext", "-enc", "UTF-8", p, "-"});
      if (!run || !run->success()) return state.SkipWithError("pdftotext is missing or failed");
      pages += static_cast<double>(std::count(run->stdout_text.begin(), run->stdout_text.end(), '\f'));
      pdfs += 1;
    }
  }
  set_rates(state, pdfs, pages);
}

// One short job (the Info title) in a PDF worker against the same read in this process: what
// running PDF work in a worker costs a job.
void BM_InfoTitle(benchmark::State& state) {
  const auto paths = corpus();
  if (paths.empty()) return state.SkipWithError("no PDFs");
  const bool in_worker = state.range(0) == 1;
  double jobs = 0;
  for (auto _ : state) {
    for (const auto& p : paths) {
      if (in_worker) {
        benchmark::DoNotOptimize(pdf::read_pdf_info_fields_with_timeout(p, 10));
      } else {
        benchmark::DoNotOptimize(pdf::read_pdf_info_fields(p));
      }
      jobs += 1;
    }
  }
  state.counters["time_per_pdf"] = benchmark::Counter(jobs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The follow-up steps of an import as the host installs them with its commands.
void install_host_follow_ups() {
  static const bool installed = [] {
    kernel::CommandRegistry registry;
    import::register_import_commands(registry);
    return true;
  }();
  (void)installed;
}

// The whole folder imported into a new library of a fresh app-data folder.
void BM_FullImport(benchmark::State& state) {
  const auto paths = corpus();
  if (paths.empty()) return state.SkipWithError("no PDFs");
  embedding::set_embedding_resource_dir(fs::path(PAPYREL_RESOURCES_DIR));
  install_host_follow_ups();
  SilentHandle handle;
  double pdfs = 0, pages = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path app = fs::temp_directory_path() / ("papyrel-import-bench-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(round++));
    fs::remove_all(app);
    fs::create_directories(app);
    store::reset_library_state_for_tests();
    utils::reset_app_data_dir_for_tests();
    if (!store::init_vector_db(app / "vector_db.sqlite")) return state.SkipWithError("init_vector_db failed");
    state.ResumeTiming();
    auto docs = import::import_pdf_directory_complete(handle, corpus_dir().string(), "bench",
                                                             std::string("bench"), std::nullopt);
    state.PauseTiming();
    if (!docs) return state.SkipWithError(docs.error().c_str());
    for (const auto& d : *docs) pages += d.total_pages;
    pdfs += static_cast<double>(docs->size());
    fs::remove_all(app);
    state.ResumeTiming();
  }
  set_rates(state, pdfs, pages);
}

// A folder of `copies` hard links of one PDF (byte-identical copies) imported into a new library,
// then imported again with nothing left to do. The first copy is stored and every other one is
// logged as its duplicate, in time linear in the number of copies; the answers must match the
// store (one document, then none).
void BM_DuplicateCopies(benchmark::State& state) {
  const auto paths = corpus();
  if (paths.empty()) return state.SkipWithError("no PDFs");
  embedding::set_embedding_resource_dir(fs::path(PAPYREL_RESOURCES_DIR));
  install_host_follow_ups();
  const auto copies = static_cast<std::size_t>(state.range(0));
  const fs::path& root = bench::temp_root("papyrel-duplicates-bench");
  const fs::path folder = root / ("copies-" + std::to_string(copies));
  fs::create_directories(folder);
  for (std::size_t i = 0; i < copies; ++i) {
    const fs::path link = folder / fmt::format("copy-{:05}.pdf", i);
    std::error_code ec;
    if (!fs::exists(link)) fs::create_hard_link(paths.front(), link, ec);
    if (ec) return state.SkipWithError(("hard link: " + ec.message()).c_str());
  }
  SilentHandle handle;
  double imported = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path app = root / ("app-" + std::to_string(copies) + "-" + std::to_string(round++));
    fs::create_directories(app);
    store::reset_library_state_for_tests();
    utils::reset_app_data_dir_for_tests();
    if (!store::init_vector_db(app / "vector_db.sqlite")) return state.SkipWithError("init_vector_db failed");
    state.ResumeTiming();
    auto first = import::import_pdf_directory_complete(handle, folder.string(), "dup", std::string("dup"), std::nullopt);
    auto again = import::import_pdf_directory_complete(handle, folder.string(), "dup", std::string("dup"), std::nullopt);
    state.PauseTiming();
    if (!first || !again) return state.SkipWithError((first ? again.error() : first.error()).c_str());
    if (first->size() != 1 || !again->empty()) return state.SkipWithError("the answers do not match the store");
    imported += 2.0 * static_cast<double>(copies);
    fs::remove_all(app);
    state.ResumeTiming();
  }
  state.counters["copies_per_s"] = benchmark::Counter(imported, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_InfoTitle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Pdftotext)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_RawExtraction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_RawExtractionInWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_RawExtractionParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FullImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_DuplicateCopies)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
