// Pages per second of the text extraction over the real papers of the shared test data, beside the
// raw structured-text extraction of the same pages by the native engine alone (no assembly, no
// second engine), measured in the same run; the closing line gives the ratio of the two from the
// interleaved measurement. The two-engine extraction also reports the most engine memory one
// paper held under its job's budget. The page-tree pair reads one document of many pages whose
// page tree is one flat list, and the same pages in a balanced tree, beside pdftotext on both: the
// flat list must cost what the balanced tree costs (page lookup linear in pages). The trailing pair
// reads a one-page PDF followed by a gigabyte of zeros, beside pdftotext. Run:
// build/bench/bench_pdf_extract
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <mupdf/fitz.h>

#include "pdf/mupdf_context.h"
#include "pdf/native_text.h"
#include "pdf/plain_text.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/text_extract.h"
#include "support/hostile_pdfs.h"
#include "support/pdf_fixtures.h"
#include "utils/process.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> paper_paths() {
  std::vector<std::string> paths;
  const fs::path dir = fs::path(PAPYREL_TESTDATA_DIR) / "rvignettes-jss" / "pdf";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".pdf") paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

double g_extract_rate = 0;
double g_raw_rate = 0;

void report_rate(benchmark::State& state, std::size_t pages) {
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}

void BM_ExtractTextByPages(benchmark::State& state) {
  const auto paths = paper_paths();
  if (paths.empty()) {
    state.SkipWithError("shared test data (rvignettes-jss) not present");
    return;
  }
  if (state.range(0) == 1) {
    setenv("PAPYREL_PDF_TEXT_ENGINE", "pdf-extract", 1);
  } else {
    unsetenv("PAPYREL_PDF_TEXT_ENGINE");
  }
  std::size_t pages = 0;
  std::size_t engine_peak = 0;
  for (auto _ : state) {
    for (const auto& path : paths) {
      // Each paper is one job with a budget of its own, as under the import's worker.
      auto budget = std::make_shared<papyrel::pdf::mupdf::MemoryBudget>(
          papyrel::pdf::mupdf::configured_memory_budget_bytes());
      papyrel::pdf::mupdf::ScopedMemoryBudget scope(budget);
      auto texts = papyrel::pdf::extract_text_by_pages(path);
      if (!texts) {
        state.SkipWithError(texts.error().c_str());
        return;
      }
      pages += texts->size();
      engine_peak = std::max(engine_peak, budget->peak());
      benchmark::DoNotOptimize(texts->data());
    }
  }
  unsetenv("PAPYREL_PDF_TEXT_ENGINE");
  report_rate(state, pages);
  // The most engine memory one paper's extraction held.
  state.counters["engine MiB"] = static_cast<double>(engine_peak) / (1 << 20);
}
BENCHMARK(BM_ExtractTextByPages)->Arg(0)->ArgName("plain_engine_only")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractTextByPages)->Arg(1)->ArgName("plain_engine_only")->Unit(benchmark::kMillisecond)->UseRealTime();

// Each engine alone, for seeing where the time of the two-engine extraction goes.
void BM_NativeEngineOnly(benchmark::State& state) {
  const auto paths = paper_paths();
  std::size_t pages = 0;
  for (auto _ : state) {
    for (const auto& path : paths) {
      auto binding = papyrel::pdf::bind_pdfium();
      auto native = papyrel::pdf::extract_native_pdfium_pages(*binding, path);
      if (native) pages += native->size();
    }
  }
  report_rate(state, pages);
}
BENCHMARK(BM_NativeEngineOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The binding's text pages without assembly: the engine's share of the native path.
void BM_BindingTextPagesOnly(benchmark::State& state) {
  const auto paths = paper_paths();
  std::size_t pages = 0;
  for (auto _ : state) {
    for (const auto& path : paths) {
      auto binding = papyrel::pdf::bind_pdfium();
      auto doc = binding->load_document(path);
      if (!doc) continue;
      for (std::uint32_t i = 0; i < doc->page_count(); ++i) {
        auto page = doc->load_page(i);
        if (!page) continue;
        auto text = page->load_text_page();
        if (text) pages += 1;
        benchmark::DoNotOptimize(text);
      }
    }
  }
  report_rate(state, pages);
}
BENCHMARK(BM_BindingTextPagesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainEngineOnly(benchmark::State& state) {
  const auto paths = paper_paths();
  std::size_t pages = 0;
  for (auto _ : state) {
    for (const auto& path : paths) {
      auto plain = papyrel::pdf::plain_text_pages(path);
      if (plain) pages += plain->size();
    }
  }
  report_rate(state, pages);
}
BENCHMARK(BM_PlainEngineOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The native engine's own structured-text extraction of every page of one file: the baseline.
std::size_t raw_mupdf_pages(fz_context* ctx, const std::string& path) {
  std::size_t pages = 0;
  fz_document* doc = nullptr;
  fz_var(doc);
  fz_var(pages);
  fz_try(ctx) {
    doc = fz_open_document(ctx, path.c_str());
    const int n = fz_count_pages(ctx, doc);
    for (int i = 0; i < n; ++i) {
      fz_stext_page* text = fz_new_stext_page_from_page_number(ctx, doc, i, nullptr);
      fz_buffer* buf = fz_new_buffer_from_stext_page(ctx, text);
      benchmark::DoNotOptimize(fz_buffer_storage(ctx, buf, nullptr));
      fz_drop_buffer(ctx, buf);
      fz_drop_stext_page(ctx, text);
      ++pages;
    }
  }
  fz_always(ctx) { fz_drop_document(ctx, doc); }
  fz_catch(ctx) {}
  return pages;
}

// Both measured paper by paper, alternating, so that a change in the machine's load during the run
// affects both rates alike; this pair gives the printed ratio.
void BM_InterleavedComparison(benchmark::State& state) {
  const auto paths = paper_paths();
  if (paths.empty()) {
    state.SkipWithError("shared test data (rvignettes-jss) not present");
    return;
  }
  unsetenv("PAPYREL_PDF_TEXT_ENGINE");
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  fz_register_document_handlers(ctx);
  double extract_seconds = 0, raw_seconds = 0;
  std::size_t extract_pages = 0, raw_pages = 0;
  for (auto _ : state) {
    for (const auto& path : paths) {
      auto t0 = std::chrono::steady_clock::now();
      auto texts = papyrel::pdf::extract_text_by_pages(path);
      auto t1 = std::chrono::steady_clock::now();
      raw_pages += raw_mupdf_pages(ctx, path);
      auto t2 = std::chrono::steady_clock::now();
      if (texts) extract_pages += texts->size();
      extract_seconds += std::chrono::duration<double>(t1 - t0).count();
      raw_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
  }
  fz_drop_context(ctx);
  g_extract_rate = static_cast<double>(extract_pages) / extract_seconds;
  g_raw_rate = static_cast<double>(raw_pages) / raw_seconds;
  state.counters["extract pages/s"] = g_extract_rate;
  state.counters["raw pages/s"] = g_raw_rate;
  state.counters["ratio"] = g_extract_rate / g_raw_rate;
}
BENCHMARK(BM_InterleavedComparison)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RawMupdfStructuredText(benchmark::State& state) {
  const auto paths = paper_paths();
  if (paths.empty()) {
    state.SkipWithError("shared test data (rvignettes-jss) not present");
    return;
  }
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  fz_register_document_handlers(ctx);
  std::size_t pages = 0;
  for (auto _ : state)
    for (const auto& path : paths) pages += raw_mupdf_pages(ctx, path);
  fz_drop_context(ctx);
  report_rate(state, pages);
}
BENCHMARK(BM_RawMupdfStructuredText)->Unit(benchmark::kMillisecond)->UseRealTime();

// One document of `pages` pages in a flat list (0) or a balanced tree (1), written once.
const std::string& page_tree_file(std::int64_t pages, bool balanced) {
  static std::map<std::pair<std::int64_t, bool>, std::string> files;
  auto& path = files[{pages, balanced}];
  if (path.empty()) {
    path = (fs::temp_directory_path() / ("papyrel-bench-pages-" + std::to_string(pages) + (balanced ? "-tree" : "-flat") +
                                         ".pdf"))
               .string();
    papyrel::testing::write_bytes(path, papyrel::testing::page_list_pdf(static_cast<std::uint32_t>(pages), balanced));
  }
  return path;
}

// Seconds of one extraction, by page count and shape (flat, balanced).
std::map<std::int64_t, std::array<double, 2>> g_tree_seconds;

void BM_PageTreeShape(benchmark::State& state) {
  const bool balanced = state.range(1) != 0;
  const std::string& path = page_tree_file(state.range(0), balanced);
  unsetenv("PAPYREL_PDF_TEXT_ENGINE");
  double seconds = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    auto budget = std::make_shared<papyrel::pdf::mupdf::MemoryBudget>(papyrel::pdf::mupdf::configured_memory_budget_bytes());
    papyrel::pdf::mupdf::ScopedMemoryBudget scope(budget);
    const auto t0 = std::chrono::steady_clock::now();
    auto texts = papyrel::pdf::extract_text_by_pages(path);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
    if (!texts || static_cast<std::int64_t>(texts->size()) != state.range(0)) {
      state.SkipWithError("the pages were not all read");
      return;
    }
  }
  auto& by_shape = g_tree_seconds[state.range(0)];
  by_shape[balanced ? 1 : 0] = seconds / static_cast<double>(runs);
  if (by_shape[0] > 0 && by_shape[1] > 0) state.counters["flat/balanced"] = by_shape[0] / by_shape[1];
}
BENCHMARK(BM_PageTreeShape)->Args({5000, 0})->Args({5000, 1})->Args({20000, 0})->Args({20000, 1})
    ->ArgNames({"pages", "balanced"})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PdftotextPageTree(benchmark::State& state) {
  const std::string& path = page_tree_file(state.range(0), state.range(1) != 0);
  for (auto _ : state) {
    auto run = papyrel::utils::run_process({"pdftotext", "-enc", "UTF-8", path, "-"});
    if (!run || !run->success()) return state.SkipWithError("pdftotext is missing or failed");
  }
}
BENCHMARK(BM_PdftotextPageTree)->Args({5000, 0})->Args({5000, 1})->Args({20000, 0})->Args({20000, 1})
    ->ArgNames({"pages", "balanced"})->Unit(benchmark::kMillisecond)->UseRealTime();

// 100,000 one-letter pages sharing one font, written once: a long document whose text is small.
const std::string& one_letter_pages_file() {
  static const std::string path = [] {
    const std::string p = (fs::temp_directory_path() / "papyrel-bench-one-letter-pages.pdf").string();
    papyrel::testing::write_bytes(p, papyrel::testing::one_letter_pages_pdf(100000));
    return p;
  }();
  return path;
}

// The page texts of such a document under a budget of 256 MiB: what its text costs, against
// pdftotext on the same file.
void BM_OneLetterPages(benchmark::State& state) {
  const std::string& path = one_letter_pages_file();
  unsetenv("PAPYREL_PDF_TEXT_ENGINE");
  for (auto _ : state) {
    auto budget = std::make_shared<papyrel::pdf::mupdf::MemoryBudget>(std::size_t{256} << 20);
    papyrel::pdf::mupdf::ScopedMemoryBudget scope(budget);
    auto texts = papyrel::pdf::extract_text_by_pages(path);
    if (!texts || texts->size() != 100000) return state.SkipWithError("the pages were not all read");
    state.counters["budget_peak_MiB"] = static_cast<double>(budget->peak() >> 20);
  }
}
BENCHMARK(BM_OneLetterPages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_PdftotextOneLetterPages(benchmark::State& state) {
  const std::string& path = one_letter_pages_file();
  for (auto _ : state) {
    auto run = papyrel::utils::run_process({"pdftotext", "-enc", "UTF-8", path, "-"});
    if (!run || !run->success()) return state.SkipWithError("pdftotext is missing or failed");
  }
}
BENCHMARK(BM_PdftotextOneLetterPages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A one-page PDF followed by a gigabyte of zeros (a sparse file: it takes no disk), written once.
const std::string& trailing_tail_file() {
  static const std::string path = [] {
    const std::string p = (fs::temp_directory_path() / "papyrel-bench-trailing-gigabyte.pdf").string();
    const std::string pdf = papyrel::testing::claimed_pages_pdf("1");
    papyrel::testing::write_bytes(p, pdf);
    fs::resize_file(p, pdf.size() + (std::uintmax_t{1} << 30));
    return p;
  }();
  return path;
}

// Reading such a file must cost what reading the PDF alone costs, not a search of the tail.
void BM_TrailingGigabyte(benchmark::State& state) {
  const std::string& path = trailing_tail_file();
  unsetenv("PAPYREL_PDF_TEXT_ENGINE");
  for (auto _ : state) {
    auto budget = std::make_shared<papyrel::pdf::mupdf::MemoryBudget>(papyrel::pdf::mupdf::configured_memory_budget_bytes());
    papyrel::pdf::mupdf::ScopedMemoryBudget scope(budget);
    auto texts = papyrel::pdf::extract_text_by_pages(path);
    if (!texts || texts->size() != 1) return state.SkipWithError("the page was not read");
  }
}
BENCHMARK(BM_TrailingGigabyte)->Unit(benchmark::kMillisecond)->UseRealTime();

// pdftotext on the same file (it reports no page: it finds no cross-reference table).
void BM_PdftotextTrailingGigabyte(benchmark::State& state) {
  const std::string& path = trailing_tail_file();
  for (auto _ : state) {
    auto run = papyrel::utils::run_process({"pdftotext", "-enc", "UTF-8", path, "-"});
    if (!run) return state.SkipWithError("pdftotext is missing");
  }
}
BENCHMARK(BM_PdftotextTrailingGigabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_extract_rate > 0 && g_raw_rate > 0)
    std::printf("interleaved: extract_text_by_pages (both engines) %.1f pages/s; raw MuPDF structured text "
                "%.1f pages/s; ratio %.2f (target >= 0.5)\n",
                g_extract_rate, g_raw_rate, g_extract_rate / g_raw_rate);
  return 0;
}
