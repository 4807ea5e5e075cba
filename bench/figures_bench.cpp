// Figures of the sample papers: embedded image extraction (figures per second), the render
// pipeline of the document import (seconds per rendered page), and the library import's pages per
// second with the figure step off and on, measured in one run. The figure step must not cost the
// import more than a quarter of its pages per second.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "kernel/app_handle.h"
#include "bench_support.h"
#include "documents/document_assets.h"
#include "library/pdf_identity.h"
#include "import/pdf/folder_import.h"
#include "import/pdf/import_follow_ups.h"
#include "import/pdf_document/figure_import.h"
#include "embedding/provisioning.h"
#include "pdf/figure_render.h"
#include "pdf/text_extract.h"
#include "utils/app_data_dir.h"
#include "figures/figure_placements.h"
#include "figures/embedded_figures.h"
#include "figures/figure_jobs.h"
#include "store/library_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace papyrel;

// A folder given in the environment replaces both default folders and is then the only one
// scanned; the BM_LibraryImport loop therefore runs once per iteration instead of twice.
std::vector<fs::path> corpus_dirs() {
  if (const char* dir = std::getenv("PAPYREL_FIGURES_BENCH_DIR")) return {dir};
  const fs::path data(PAPYREL_TESTDATA_DIR);
  return {data / "rvignettes-jss" / "pdf", data / "publisher-templates" / "pdf"};
}

// A folder that can't be scanned adds nothing and raises no error, so the benchmarks treat an
// empty result as the sign that there is nothing to measure and skip themselves.
std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (const auto& dir : corpus_dirs()) {
    auto paths = library::scan_pdf_files(dir);
    if (paths) out.insert(out.end(), paths->begin(), paths->end());
  }
  return out;
}

// The import reports through an AppHandle; dropping the events keeps their delivery out of the
// measured time.
class SilentHandle : public kernel::AppHandle {
 public:
  void emit(std::string_view, const kernel::ordered_json&) override {}
};

// A fresh app-data folder with the library database pointed at it.
fs::path fresh_app_data(const std::string& name) {
  // The same name gives the same folder below the temp root, so whatever an earlier call left
  // there is deleted first.
  const fs::path app = bench::temp_root("papyrel-figures-bench") / name;
  fs::remove_all(app);
  fs::create_directories(app);
  // Both resets come before the new folder is set, so that state held for the previous folder is
  // not carried into this one.
  store::reset_library_state_for_tests();
  utils::reset_app_data_dir_for_tests();
  utils::set_app_data_dir(app);
  return app;
}

void BM_EmbeddedExtraction(benchmark::State& state) {
  const auto paths = corpus();
  if (paths.empty()) return state.SkipWithError("no PDFs (set PAPYREL_FIGURES_BENCH_DIR or provide the test data)");
  const fs::path out = bench::temp_root("papyrel-figures-bench") / "embedded";
  double figures = 0, pdfs = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // The index gives each PDF an output folder of its own; later iterations write into the same
      // folders again.
      auto count = figures::extract_pdf_figures_to_dir(paths[i], out / std::to_string(i), "bench");
      // A PDF whose extraction fails adds no figures but still counts as a PDF handled.
      if (count) figures += static_cast<double>(*count);
      pdfs += 1;
    }
  }
  state.counters["figures_per_s"] = benchmark::Counter(figures, benchmark::Counter::kIsRate);
  state.counters["pdfs_per_s"] = benchmark::Counter(pdfs, benchmark::Counter::kIsRate);
  // The sum covers all iterations, so it is divided back to one pass: 3 passes with 40 figures
  // each add up to 120 and are shown as 40.
  state.counters["figures"] = figures / static_cast<double>(state.iterations());
}

// The render pass as the document import runs it: page texts, embedded pages and placement seeds
// prepared outside the timing; the pass itself (rendering, layout selection, crops, saving) timed.
void BM_RenderPipeline(benchmark::State& state) {
  const auto paths = corpus();
  if (paths.empty()) return state.SkipWithError("no PDFs");
  fresh_app_data("render");
  struct Prepared {
    std::string path;
    std::vector<std::string> texts;
    std::vector<std::uint32_t> embedded_pages;
    std::vector<pdf::VectorFigureSeed> seeds;
  };
  std::vector<Prepared> prepared;
  // All papers share this folder, so each paper's manifest is read before the next paper is
  // extracted.
  const fs::path scratch = bench::temp_root("papyrel-figures-bench") / "render-scratch";
  for (const auto& p : paths) {
    Prepared item{p, {}, {}, {}};
    if (auto texts = pdf::extract_text_by_pages(p)) item.texts = std::move(*texts);
    std::vector<pdf::FigureRecord> figures;
    // The manifest is read only after a successful extraction; otherwise a failing paper could
    // pick up the figures of the one before it.
    if (figures::extract_pdf_figures_to_dir(p, scratch, "bench"))
      if (auto manifest = pdf::read_figure_manifest(scratch / "manifest.json")) figures = manifest->figures;
    // One entry per figure, so a page with two embedded figures is listed twice.
    for (const auto& f : figures) item.embedded_pages.push_back(f.page);
    if (auto placements = figures::find_figure_placements(p, figures))
      item.seeds = import::placements_to_figure_seeds(*placements);
    prepared.push_back(std::move(item));
  }
  double pages = 0, saved = 0;
  int round = 0;
  for (auto _ : state) {
    for (const auto& item : prepared) {
      std::size_t started = 0;
      // The running number gives every call its own document id (bench-0, bench-1 and so on), also
      // when a later iteration renders the same paper again.
      auto result = pdf::render_figures_with_pdfium(
          item.path, "bench-" + std::to_string(round++), item.texts, item.embedded_pages, item.seeds,
          pdf::FigureRenderOptions{}, &documents::save_document_asset_bytes,
          [&](const pdf::PdfImportProgress&) { ++started; });
      // Pages are counted by progress calls, one call taken as one page.
      pages += static_cast<double>(started);
      saved += static_cast<double>(result.figures.size());
    }
  }
  state.counters["pages_rendered"] = pages / static_cast<double>(state.iterations());
  // The rate is pages per second and the invert flag turns it over: 50 pages in 20 s give 2.5,
  // shown as 0.4 s per page.
  state.counters["s_per_page"] =
      benchmark::Counter(pages, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["images_saved"] = saved / static_cast<double>(state.iterations());
}

// The whole corpus imported into a fresh library, with (1) or without (0) the figure step.
void BM_LibraryImport(benchmark::State& state) {
  const auto dirs = corpus_dirs();
  if (corpus().empty()) return state.SkipWithError("no PDFs");
  const bool figures = state.range(0) == 1;
  embedding::set_embedding_resource_dir(fs::path(PAPYREL_RESOURCES_DIR));
  // The installed steps are copied and only the figure step is changed, so both runs share all the
  // others; a null pointer stands for no figure step.
  auto follow_ups = import::import_follow_ups();
  follow_ups.extract_pdf_figures_to_dir = figures ? &figures::figure_extraction_in_worker : nullptr;
  import::set_import_follow_ups(follow_ups);
  SilentHandle handle;
  double pages = 0, pdfs = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The flag in the name keeps the two runs apart, since the round starts at 0 in each:
    // import-0-0, import-1-0.
    const fs::path app = fresh_app_data("import-" + std::to_string(figures) + "-" + std::to_string(round++));
    if (!store::init_vector_db(app / "vector_db.sqlite")) return state.SkipWithError("init_vector_db failed");
    state.ResumeTiming();
    for (std::size_t d = 0; d < dirs.size(); ++d) {
      auto docs = import::import_pdf_directory_complete(handle, dirs[d].string(), "bench",
                                                               "bench" + std::to_string(d), std::nullopt);
      if (!docs) return state.SkipWithError(docs.error().c_str());
      for (const auto& doc : *docs) pages += doc.total_pages;
      pdfs += static_cast<double>(docs->size());
    }
    state.PauseTiming();
    fs::remove_all(app);
    state.ResumeTiming();
  }
  state.counters["pages_per_s"] = benchmark::Counter(pages, benchmark::Counter::kIsRate);
  // The factor turns seconds into minutes: 30 PDFs in 90 s give 1800 / 90 = 20.
  state.counters["pdfs_per_min"] = benchmark::Counter(pdfs * 60.0, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_EmbeddedExtraction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RenderPipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// Argument 0 runs without figures, 1 with them. If the first reaches 100 pages per second, the
// second has to reach 75. Wall time is used because CPU time of the main thread would miss work
// done in a worker.
BENCHMARK(BM_LibraryImport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
