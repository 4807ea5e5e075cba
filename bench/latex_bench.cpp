// LaTeX benchmarks on real material: sanitiser and import-repair throughput over every LaTeX source
// of the sample data (MB/s), the whole preparation of main.tex, and the time of a warm preview
// compile of a ten-page document through TeX Live (the engine and font caches already warm from a
// first compile outside the timing), beside plain `latexmk -xelatex` on the same file in a fresh
// folder each time, as the preview compiles in one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "latex/compile/compile_driver.h"
#include "latex/compile/compile_state.h"
#include "latex/preview_fix/preview_source.h"
#include "latex/sanitize/sanitizer.h"
#include "utils/app_data_dir.h"
#include "utils/process.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string>& sample_sources() {
  static const std::vector<std::string> sources = [] {
    std::vector<std::string> out;
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(PAPYREL_TESTDATA_DIR, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      if (it->is_regular_file() && (ext == ".tex" || ext == ".ltx" || ext == ".Rnw")) files.push_back(it->path());
    }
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
    state.SkipWithError("no LaTeX sources found in the sample data");
    return;
  }
  std::size_t bytes = 0;
  for (const auto& s : sources) bytes += s.size();
  // What TeX Live's files define is read once per process; the timing is that of every later call.
  for (const auto& s : sources) benchmark::DoNotOptimize(pass(s));
  for (auto _ : state)
    for (const auto& s : sources) benchmark::DoNotOptimize(pass(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["files"] = static_cast<double>(sources.size());
}

// The first document that loads common packages pays for finding and reading them (kpsewhich and
// the package files, with everything they load); one iteration, as it happens once per process.
void BM_FirstPackageLookup(benchmark::State& state) {
  const std::string doc =
      "\\documentclass{article}\n\\usepackage{amsmath,amssymb,bm,booktabs,siunitx,tikz,numprint,natbib,hyperref}\n"
      "\\begin{document}\n$\\alphai$\n\\end{document}\n";
  for (auto _ : state) benchmark::DoNotOptimize(papyrel::latex::sanitize_latex(doc));
}
BENCHMARK(BM_FirstPackageLookup)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SanitizeLatex(benchmark::State& state) { run_over_sources(state, papyrel::latex::sanitize_latex); }
BENCHMARK(BM_SanitizeLatex)->Unit(benchmark::kMillisecond);

void BM_RepairImportedLatex(benchmark::State& state) { run_over_sources(state, papyrel::latex::repair_imported_latex); }
BENCHMARK(BM_RepairImportedLatex)->Unit(benchmark::kMillisecond);

void BM_PreparePreviewSource(benchmark::State& state) {
  run_over_sources(state, [](const std::string& s) { return papyrel::latex::prepare_preview_source(s, false); });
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
    const std::uint64_t ticket = ++papyrel::latex::COMPILE_TICKET;
    return papyrel::latex::compile_latex_document(doc, std::nullopt, ticket, false);
  };
  const auto warm = compile();  // fills the font and format caches
  if (warm.status != papyrel::latex::CompileResult::Status::Ok) {
    state.SkipWithError(("compile failed: " + warm.message).c_str());
    return;
  }
  for (auto _ : state) {
    auto r = compile();
    if (r.status != papyrel::latex::CompileResult::Status::Ok) state.SkipWithError(r.message.c_str());
  }
}
BENCHMARK(BM_WarmPreviewCompileTenPages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same document through plain latexmk, as a user would run it.
void BM_PlainLatexmkTenPages(benchmark::State& state) {
  if (!papyrel::utils::find_executable("latexmk")) {
    state.SkipWithError("latexmk is not installed (scripts/install-deps.sh)");
    return;
  }
  const fs::path root = papyrel::bench::temp_root("papyrel-latex-bench") / "plain";
  const std::string doc = ten_page_document();
  int run = 0;
  auto compile = [&] {
    const fs::path dir = root / std::to_string(run++);
    std::error_code ec;
    fs::remove_all(dir, ec);  // a fresh folder, as a repetition of the benchmark reuses the names
    fs::create_directories(dir);
    std::ofstream(dir / "main.tex", std::ios::binary) << doc;
    papyrel::utils::ProcessOptions options;
    options.working_dir = dir;
    options.stdin_from_dev_null = true;
    options.timeout = std::chrono::minutes(5);
    auto r = papyrel::utils::run_process(
        {"latexmk", "-norc", "-xelatex", "-interaction=nonstopmode", "-halt-on-error", "-no-shell-escape", "main.tex"},
        options);
    return r && r->exit_code == 0 && fs::exists(dir / "main.pdf");
  };
  if (!compile()) {
    state.SkipWithError("plain latexmk failed on the benchmark document");
    return;
  }
  for (auto _ : state) {
    if (!compile()) state.SkipWithError("plain latexmk failed");
  }
}
BENCHMARK(BM_PlainLatexmkTenPages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
