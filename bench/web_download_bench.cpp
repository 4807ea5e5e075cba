// Web PDF downloads and open-access evidence against the scripted server on 127.0.0.1:
//   - download throughput (MB/s): one PDF body of 1, 16 and 80 MiB fetched through the guarded
//     client, checked in memory, written to a temporary sibling, flushed and renamed;
//   - evidence rows per second: the whole evidence command (download, text extraction, chunking,
//     scoring) over the real papers of the shared test data, three papers per call;
//   - passage scoring alone (pages of already extracted text -> best passages), papers/s.
// Run e.g.: bench_web_download --benchmark_counters_tabular=true
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "downloads/oa_evidence.h"
#include "downloads/pdf_download.h"
#include "downloads/pdf_url_guard.h"
#include "pdf/plain_text.h"
#include "support/fake_pdf_server.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace {

namespace fs = std::filesystem;
using papyrel::testing::FakePdfServer;
using papyrel::testing::FakeReply;

// The .test ending is reserved and never exists in public DNS, so this name leads to the local
// server only through the entry made in seam_for().
constexpr const char* kHost = "oa-bench.test";

// Ties the host name to the scripted server. For port 8080 the resolve entry reads
// oa-bench.test:8080:127.0.0.1. The server picks the port, so a seam fits only the server it was
// made from.
papyrel::downloads::PdfClientSeam seam_for(const FakePdfServer& server) {
  papyrel::downloads::PdfClientSeam seam;
  seam.resolve = {std::string(kHost) + ":" + std::to_string(server.port()) + ":127.0.0.1"};
  seam.allowed_endpoints = {server.endpoint()};
  return seam;
}

// Host and port must match the entry from seam_for(), since the mapping covers just that pair.
std::string url_on(const FakePdfServer& server, const std::string& path) {
  return "http://" + std::string(kHost) + ":" + std::to_string(server.port()) + path;
}

// Returns an empty list when the folder is missing, which the callers turn into a skipped
// benchmark. Directory order is unspecified, so sorting is what gives a paper the same index in
// each run.
std::vector<fs::path> shared_papers() {
  std::vector<fs::path> papers;
  const fs::path dir = fs::path(PAPYREL_TESTDATA_DIR) / "rvignettes-jss" / "pdf";
  if (!fs::exists(dir)) return papers;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".pdf") papers.push_back(entry.path());
  std::sort(papers.begin(), papers.end());
  return papers;
}

const std::vector<std::string> kQueries = {"regression model", "maximum likelihood estimation"};

void BM_DownloadThroughput(benchmark::State& state) {
  // The argument is in MiB: 16 shifted by 20 bits is 16,777,216 bytes.
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  FakePdfServer server;
  FakeReply reply;
  reply.body = "%PDF-1.7\n";
  // The filler makes the whole body exactly the requested size. For 1 MiB it is 1,048,576 - 9 - 6
  // = 1,048,561 bytes, where 6 is the length of the tail set below; changing the tail means
  // changing this number.
  reply.filler_bytes = bytes - reply.body.size() - 6;
  reply.tail = "\n%%EOF";
  server.route("/big.pdf", reply);
  // One client serves all iterations, so creating it isn't part of the measured time.
  auto client = papyrel::downloads::make_pdf_client(std::chrono::seconds(60), 10, seam_for(server));
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  papyrel::testing::TempDir dir;
  const fs::path target = dir.path() / "big.pdf";
  for (auto _ : state) {
    auto done = papyrel::downloads::download_pdf_from_url(**client, {url_on(server, "/big.pdf")}, target, nullptr);
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
    state.PauseTiming();
    // Each download starts without an existing target. The removal is kept out of the timing.
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DownloadThroughput)->Arg(1)->Arg(16)->Arg(80)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EvidenceRows(benchmark::State& state) {
  const auto papers = shared_papers();
  if (papers.empty()) {
    state.SkipWithError("shared test data absent (rvignettes-jss/pdf)");
    return;
  }
  FakePdfServer server;
  for (std::size_t i = 0; i < papers.size(); ++i) {
    FakeReply reply;
    // The papers are loaded before the loop, so reading them from the test data doesn't count
    // towards the evidence time.
    reply.body = papyrel::utils::read_file(papers[i]).value();
    server.route("/paper" + std::to_string(i) + ".pdf", reply);
  }
  std::size_t next = 0, rows = 0, snippets = 0;
  for (auto _ : state) {
    std::vector<papyrel::downloads::EvidencePdfExtractItem> items;
    // The position carries on from one call to the next and wraps around. With seven papers the
    // calls take 0, 1, 2, then 3, 4, 5, then 6, 0, 1. With fewer than three papers, one call
    // contains a paper twice.
    for (int k = 0; k < 3; ++k, ++next) {
      const std::size_t i = next % papers.size();
      items.push_back({"W" + std::to_string(i), papers[i].stem().string(), std::nullopt,
                       url_on(server, "/paper" + std::to_string(i) + ".pdf"), {}});
    }
    auto answer = papyrel::downloads::extract_open_access_evidence_rows(items, kQueries, seam_for(server));
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    rows += answer->size();
    // The outer rows belong to the answer, the inner ones are the passages found for each, and the
    // two totals give the ratio reported below.
    for (const auto& row : *answer) snippets += row.rows.size();
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  // A plain ratio, not divided by time. The test avoids a division by zero when no rows came back.
  state.counters["passages/row"] = rows == 0 ? 0 : static_cast<double>(snippets) / static_cast<double>(rows);
}
BENCHMARK(BM_EvidenceRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_EvidencePassageScoring(benchmark::State& state) {
  const auto papers = shared_papers();
  std::vector<std::vector<std::string>> texts;
  // A paper whose text can't be extracted is left out. The check that follows therefore covers
  // both a missing folder and a folder where no paper could be read.
  for (const auto& p : papers)
    if (auto pages = papyrel::pdf::plain_text_pages(p.string())) texts.push_back(std::move(*pages));
  if (texts.empty()) {
    state.SkipWithError("shared test data absent (rvignettes-jss/pdf)");
    return;
  }
  // Normalized queries and their terms depend only on the fixed queries, so they are prepared once
  // and the loop times the scoring alone. The terms are derived from the normalized form, which
  // fixes the order of these two calls.
  const auto normalized = papyrel::downloads::normalize_evidence_queries(kQueries);
  const auto terms = papyrel::downloads::evidence_query_terms(normalized);
  std::size_t next = 0;
  for (auto _ : state) {
    // One paper is scored per iteration, in turn. Papers differ in length, so the reported time is
    // an average over those visited.
    const auto& pages = texts[next++ % texts.size()];
    benchmark::DoNotOptimize(papyrel::downloads::best_evidence_passages(pages, "W", normalized, terms));
  }
  // Without UseRealTime this rate is based on CPU time, unlike the rates of the two benchmarks
  // above.
  state.counters["papers/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvidencePassageScoring)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
