// Paper metadata hot paths: the title and abstract choice per paper (text already extracted,
// providers yielding nothing) and rewriting a library's info.json at 5,000 entries.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pdf/text_extract.h"
#include "utils/app_data_dir.h"
#include "metadata/metadata.h"

namespace {

namespace fs = std::filesystem;
using namespace papyrel;

// Page texts of the sample papers, extracted once.
const std::vector<std::vector<std::string>>& sample_papers() {
  static const std::vector<std::vector<std::string>> papers = [] {
    std::vector<std::vector<std::string>> out;
    for (const char* set : {"rvignettes-jss", "publisher-templates"}) {
      fs::path dir = fs::path(PAPYREL_TESTDATA_DIR) / set / "pdf";
      // directory_iterator throws on a missing folder, so an absent set is passed over; if both
      // are absent the list stays empty and the benchmark skips.
      if (!fs::exists(dir)) continue;
      for (const auto& entry : fs::directory_iterator(dir)) {
        auto pages = pdf::extract_text_by_pages(entry.path().string());
        if (pages) out.push_back(std::move(*pages));
      }
    }
    return out;
  }();
  return papers;
}

void BM_ChooseTitleAndAbstract(benchmark::State& state) {
  const auto& papers = sample_papers();
  if (papers.empty()) {
    state.SkipWithError("sample papers not present");
    return;
  }
  std::size_t k = 0;
  for (auto _ : state) {
    metadata::TitleSources sources;
    // Papers are taken in turn, so with three of them iterations 0 to 3 read 0, 1, 2, 0. The
    // shared list is const, so the pages are copied, and that copy is part of the measured time.
    sources.pages = papers[k++ % papers.size()];
    sources.fallback_title = "paper";
    benchmark::DoNotOptimize(metadata::choose_title_and_abstract(sources));
  }
  state.SetLabel("per paper");
}
BENCHMARK(BM_ChooseTitleAndAbstract)->Unit(benchmark::kMillisecond);

void BM_WriteLibraryInfoJson(benchmark::State& state) {
  // The process id keeps simultaneous runs in separate folders.
  fs::path dir = fs::temp_directory_path() / ("papyrel-metadata-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  utils::set_app_data_dir(dir);
  const auto entries = static_cast<int>(state.range(0));
  metadata::InfoJsonEntries seed;
  for (int k = 0; k < entries; ++k) {
    auto& e = seed["papers/paper-" + std::to_string(k) + ".pdf"];
    e.title = "A reasonably long title of a paper number " + std::to_string(k);
    // At 5,000 entries the abstracts alone come to 4.5 MB, which dominates the size of the file.
    e.abstract = std::string(900, 'a');
    e.doi = "10.1000/" + std::to_string(k);
    e.cited_by_count = static_cast<std::uint64_t>(k);
    e.authors = std::vector<metadata::CitationAuthor>{{"Alice Smith", "Smith", "Alice"}};
  }
  fs::create_directories(dir / "libraries" / "bench");
  // The temporary stream is flushed and closed at the end of this statement, so the seeded file is
  // complete before timing starts.
  std::ofstream(dir / "libraries" / "bench" / "info.json") << metadata::serialize_info_json(seed);
  int k = 0;
  for (auto _ : state) {
    metadata::DocumentSummary e;
    e.title = "New paper";
    // The modulo keeps to keys seeded above, so writes never introduce a new path: with 5,000
    // entries, k = 5000 comes back to paper-0.
    auto r = metadata::write_library_info_json("bench", "papers/paper-" + std::to_string(k++ % entries) + ".pdf", e);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  // Removal comes after the timed loop, and a further call of this function seeds the folder
  // afresh.
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteLibraryInfoJson)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
