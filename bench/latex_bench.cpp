// LaTeX benchmarks on real material: sanitiser and import-repair throughput over the vignette
// sources of the sample data (MB/s), the whole preparation of main.tex, and the time of a warm
// preview compile of a ten-page document through TeX Live (the engine and font caches already
// warm from a first compile outside the timing).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "commands/latex/compile/compile_driver.h"
#include "commands/latex/compile/compile_state.h"
#include "commands/latex/preview_fix/preview_source.h"
#include "commands/latex/sanitize/sanitizer.h"
#include "utils/app_data_dir.h"
#include "utils/process.h"

namespace {

namespace fs = std::filesystem;
namespace latex = papyrel::commands::latex;

const std::vector<std::string>& sample_sources() {
  static const std::vector<std::string> sources = [] {
    std::vector<std::string> out;
    const fs::path dir = fs::path(PAPYREL_TESTDATA_DIR) / "rvignettes-jss" / "src";
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out.push_back(ss.str());
    }
    return out;
  }();
  return sources;
}

template <class Pass>
void run_over_sources(benchmark::State& state, Pass pass) {
  const auto& sources = sample_sources();
  if (sources.empty()) {
    state.SkipWithError("sample sources not found under rvignettes-jss/src");
    return;
  }
  std::size_t bytes = 0;
  for (const auto& s : sources) bytes += s.size();
  for (auto _ : state)
    for (const auto& s : sources) benchmark::DoNotOptimize(pass(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["files"] = static_cast<double>(sources.size());
}

void BM_SanitizeLatex(benchmark::State& state) { run_over_sources(state, latex::sanitize_latex); }
BENCHMARK(BM_SanitizeLatex)->Unit(benchmark::kMillisecond);

void BM_RepairImportedLatex(benchmark::State& state) { run_over_sources(state, latex::repair_imported_latex); }
BENCHMARK(BM_RepairImportedLatex)->Unit(benchmark::kMillisecond);

void BM_PreparePreviewSource(benchmark::State& state) {
  run_over_sources(state, [](const std::string& s) { return latex::prepare_preview_source(s, false); });
}
BENCHMARK(BM_PreparePreviewSource)->Unit(benchmark::kMillisecond);

// Ten pages: sections, running text, inline and display maths, a table and a citation.
std::string ten_page_document() {
  std::string doc =
      "\\documentclass{article}\n\\usepackage{amsmath}\n\\begin{document}\n\\title{Preview benchmark}\n"
      "\\maketitle\n";
  for (int page = 1; page <= 10; ++page) {
    doc += "\\section{Part " + std::to_string(page) + "}\n";
    for (int p = 0; p < 4; ++p)
      doc +=
          "Mixed models estimate fixed effects $\\beta$ and random effects $b_i \\sim N(0, \\sigma^2)$ for each "
          "group, as described in \\cite{bates}. The likelihood is maximised over the variance components.\n"
          "\\begin{equation}\ny_{ij} = x_{ij}^\\top \\beta + z_{ij}^\\top b_i + \\varepsilon_{ij}\n"
          "\\end{equation}\n";
    doc += "\\begin{tabular}{lrr}\nterm & estimate & se\\\\\nintercept & 1.25 & 0.10\\\\\n\\end{tabular}\n\\newpage\n";
  }
  doc += "\\begin{thebibliography}{9}\n\\bibitem{bates} D. Bates. Mixed models. 2015.\n\\end{thebibliography}\n"
         "\\end{document}\n";
  return doc;
}

void BM_WarmPreviewCompileTenPages(benchmark::State& state) {
  if (!papyrel::utils::find_executable("latexmk")) {
    state.SkipWithError("latexmk is not installed (scripts/install-deps.sh)");
    return;
  }
  papyrel::utils::set_app_data_dir(papyrel::bench::temp_root("papyrel-latex-bench"));
  const std::string doc = ten_page_document();
  auto compile = [&] {
    const std::uint64_t ticket = ++latex::COMPILE_TICKET;
    return latex::compile_latex_document(doc, std::nullopt, ticket, false);
  };
  const auto warm = compile();  // fills the font and format caches
  if (warm.status != latex::CompileResult::Status::Ok) {
    state.SkipWithError(("compile failed: " + warm.message).c_str());
    return;
  }
  for (auto _ : state) {
    auto r = compile();
    if (r.status != latex::CompileResult::Status::Ok) state.SkipWithError(r.message.c_str());
  }
}
BENCHMARK(BM_WarmPreviewCompileTenPages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
