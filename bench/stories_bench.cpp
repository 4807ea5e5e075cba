// Writing-document hot paths on real LaTeX: a content save of a 200 KB document that also keeps
// an automatic version of the text before it, and the document listing at 1,000 documents (which
// shows each document's word count, kept with the document when it was saved).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "stories_db/documents.h"
#include "stories_db/saves.h"
#include "stories_db/store.h"
#include "stories_db/text_rules.h"
#include "utils/app_data_dir.h"
#include "utils/files.h"

namespace fs = std::filesystem;
using namespace papyrel;

namespace {

const fs::path& bench_root() { return bench::temp_root("papyrel-stories-bench"); }

void must(const Status& s) { bench::must(s); }

// The LaTeX sources of the sample data, in name order.
std::vector<std::string> real_latex_sources() {
  std::vector<std::string> texts;
  const fs::path testdata = PAPYREL_TESTDATA_DIR;
  for (const char* dir : {"publisher-templates/src", "rvignettes-jss/src"}) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(testdata / dir, ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      if (auto text = utils::read_file(f)) texts.push_back(std::move(*text));
  }
  return texts;
}

// A document of about `bytes` bytes: the first source's preamble, then the bodies of the sources
// one after another.
std::string real_document(const std::vector<std::string>& sources, std::size_t bytes) {
  std::string doc = "\\documentclass{article}\n\\title{Benchmark Paper}\n\\begin{document}\n";
  for (std::size_t i = 0; doc.size() < bytes; ++i) {
    const std::string& s = sources[i % sources.size()];
    const auto begin = s.find("\\begin{document}");
    const auto end = s.find("\\end{document}");
    const std::size_t from = begin == std::string::npos ? 0 : begin + 16;
    doc += s.substr(from, (end == std::string::npos || end < from ? s.size() : end) - from);
  }
  doc.resize(bytes);
  return doc + "\n\\end{document}";
}

// Points the store at its own folder; true when the folder was new (the caller fills it once,
// since a benchmark body runs several times).
bool use_app_data(const std::string& name) {
  const bool fresh = !fs::exists(bench_root() / name);
  fs::create_directories(bench_root() / name);
  utils::set_app_data_dir(bench_root() / name);
  return fresh;
}

void BM_UpdateDocumentContent200KBWithAutomaticVersion(benchmark::State& state) {
  const auto sources = real_latex_sources();
  if (sources.empty()) {
    state.SkipWithError("sample LaTeX sources not found under PAPYREL_TESTDATA_DIR");
    return;
  }
  const bool fresh = use_app_data("save");
  const std::string base = real_document(sources, 200 * 1024);
  const std::string texts[2] = {base + "\n% a", base + "\n% b"};
  std::int64_t now = 1'700'000'000;
  stories_db::set_clock_for_tests([&] { return now; });
  if (fresh) must(stories_db::create_document(std::string("paper")).map([](auto) {}));
  std::size_t i = 0;
  for (auto _ : state) {
    now += 300;  // every save is due an automatic version
    must(stories_db::update_document_content("paper", texts[i++ % 2]));
  }
  stories_db::set_clock_for_tests({});
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["doc_bytes"] = static_cast<double>(texts[0].size());
}
BENCHMARK(BM_UpdateDocumentContent200KBWithAutomaticVersion)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The word count alone, which every save pays (and a listing, for a document whose count is not
// kept: one written by an older release or by plain SQL).
void BM_CountWords200KB(benchmark::State& state) {
  const auto sources = real_latex_sources();
  if (sources.empty()) {
    state.SkipWithError("sample LaTeX sources not found under PAPYREL_TESTDATA_DIR");
    return;
  }
  const std::string text = real_document(sources, 200 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(stories_db::count_words(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountWords200KB)->Unit(benchmark::kMillisecond);

// 1,000 documents: real sources cut to `bytes_per_document` bytes each (0: each source whole).
void BM_ListDocuments1000(benchmark::State& state) {
  const auto sources = real_latex_sources();
  if (sources.empty()) {
    state.SkipWithError("sample LaTeX sources not found under PAPYREL_TESTDATA_DIR");
    return;
  }
  const auto bytes_per_document = static_cast<std::size_t>(state.range(0));
  const bool fresh = use_app_data("list-" + std::to_string(bytes_per_document));
  std::size_t total = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "doc-" + std::to_string(i);
    std::string text = sources[static_cast<std::size_t>(i) % sources.size()];
    if (bytes_per_document > 0 && text.size() > bytes_per_document) text.resize(bytes_per_document);
    total += text.size();
    if (!fresh) continue;
    must(stories_db::create_document(id).map([](auto) {}));
    must(stories_db::update_document_content(id, text));
  }
  for (auto _ : state) {
    auto list = stories_db::list_documents();
    if (!list || list->size() != 1000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
  state.counters["content_bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_ListDocuments1000)->Arg(4096)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
