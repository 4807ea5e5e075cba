#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pdf/pdf_worker.h"
#include "kernel/resource_paths.h"
#include "pdf/native_text.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/text_extract.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace papyrel::pdf_import {
namespace {

using namespace std::chrono_literals;

TEST(PdfWorker, ValueErrorAndPanic) {
  auto value = run_pdf_worker_with_timeout<int>("test-worker", 5s, []() -> Result<int> { return 42; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  auto failed = run_pdf_worker_with_timeout<int>("test-worker", 5s, []() -> Result<int> { return Err("Failed to read PDF: x"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PdfWorkerError::Kind::JobFailed);
  EXPECT_EQ(failed.error().to_string(), "Failed to read PDF: x");

  auto panicked = run_pdf_worker_with_timeout<int>("test-worker", 5s, []() -> Result<int> {
    throw std::runtime_error(fmt::format("index {} out of range", 7));
  });
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().kind, PdfWorkerError::Kind::Panicked);
  EXPECT_EQ(panicked.error().to_string(), "index 7 out of range");

  auto opaque = run_pdf_worker_with_timeout<int>("test-worker", 5s, []() -> Result<int> { throw 17; });
  EXPECT_EQ(opaque.error().to_string(), "Unknown panic");
}

TEST(PdfWorker, RunsOnANamedThread) {
  auto name = run_pdf_worker_with_timeout<std::string>("pdf-hybrid-text-extract", 5s, []() -> Result<std::string> {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    return std::string(buf);
  });
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "pdf-hybrid-text");  // cut to the 15 bytes Linux allows
}

TEST(PdfWorker, SubSecondTimeoutReportsOneSecondAndDropsTheLateValue) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  auto result = run_pdf_worker_with_timeout<int>("slow-worker", std::chrono::milliseconds(100), [done]() -> Result<int> {
    std::this_thread::sleep_for(400ms);
    done->store(true);
    return 1;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PdfWorkerError::Kind::TimedOut);
  EXPECT_EQ(result.error().seconds, 1u);
  EXPECT_EQ(result.error().to_string(), "extract timeout (1s)");
  while (!done->load()) std::this_thread::sleep_for(10ms);  // the abandoned job ends on its own
}

TEST(PdfWorker, ErrorTexts) {
  EXPECT_EQ(PdfWorkerError::timed_out(120).to_string(), "extract timeout (120s)");
  EXPECT_EQ(PdfWorkerError::timed_out(0).to_string(), "extract timeout (1s)");
  EXPECT_EQ(PdfWorkerError::worker_failed("worker thread disconnected without result").to_string(),
            "extract spawn failed: worker thread disconnected without result");
}

TEST(PdfWorker, HybridExtractLimit) {
  EXPECT_EQ(hybrid_extract_limit_seconds(std::nullopt), 120u);
  EXPECT_EQ(hybrid_extract_limit_seconds(0), 120u);
  EXPECT_EQ(hybrid_extract_limit_seconds(20), 120u);
  EXPECT_EQ(hybrid_extract_limit_seconds(21), 126u);
  EXPECT_EQ(hybrid_extract_limit_seconds(99), 594u);
  EXPECT_EQ(hybrid_extract_limit_seconds(100), 600u);
  EXPECT_EQ(hybrid_extract_limit_seconds(70000), 600u);  // page counts are not cut to 16 bits
}

TEST(PdfWorker, TitleAndPlainTextWorkers) {
  testing::TempDir dir;
  auto spec = testing::single_page_pdf(testing::sample_lines(4));
  spec.info_title = testing::utf16be_with_bom("Worker Title");
  const std::string path = testing::write_pdf(dir / "w.pdf", spec).string();
  EXPECT_EQ(read_pdf_title_with_timeout(path, 10).value(), std::optional<std::string>("Worker Title"));
  EXPECT_EQ(read_pdf_title_with_timeout((dir / "none.pdf").string(), 10).value(), std::nullopt);
  auto pages = plain_text_pages_with_timeout(path, 20);
  ASSERT_TRUE(pages);
  EXPECT_EQ(pages->size(), 1u);
  auto missing = plain_text_pages_with_timeout((dir / "none.pdf").string(), 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PdfWorkerError::Kind::JobFailed);
  EXPECT_EQ(missing.error().to_string().rfind("Failed to read PDF: ", 0), 0u);
  auto texts = extract_text_by_pages_with_timeout(path, 120);
  ASSERT_TRUE(texts);
  EXPECT_EQ(hybrid_extract_limit_for_file(path), 120u);
}

TEST(PdfEngineLock, SecondBindingWaitsForTheFirst) {
  auto first = bind_pdfium();
  ASSERT_TRUE(first);
  std::atomic<bool> bound{false};
  std::thread other([&] {
    auto second = bind_pdfium();
    bound.store(second.has_value());
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(bound.load());
  { auto released = std::move(*first); }
  other.join();
  EXPECT_TRUE(bound.load());
}

// A job abandoned at its time limit while it holds the engine lock is told to abort, so later
// engine users get the lock soon instead of waiting for the abandoned job's natural end.
TEST(PdfEngineLock, TimedOutJobReleasesTheLockSoon) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto result = run_pdf_worker_with_timeout<int>("pdf-text-extract", std::chrono::milliseconds(200), [finished]() -> Result<int> {
    auto binding = bind_pdfium();
    if (!binding) return Err(binding.error());
    // A long engine job: polls the abort signal the way engine work does between pages.
    for (int i = 0; i < 600 && !binding->abort_requested(); ++i) std::this_thread::sleep_for(50ms);
    finished->store(true);
    return 0;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PdfWorkerError::Kind::TimedOut);
  const auto start = std::chrono::steady_clock::now();
  auto next = bind_pdfium();
  EXPECT_TRUE(next);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(finished->load());
}

// The same with real engine work: a hostile page that keeps the engine busy for many seconds is
// cut short once its worker times out, and the next engine user binds within moments.
TEST(PdfEngineLock, TimedOutNativeExtractionOfHostileFileReleasesTheLock) {
  testing::TempDir dir;
  const std::string path = (dir / "nested.pdf").string();
  testing::write_bytes(path, testing::nested_forms_pdf(7));
  auto job_error = std::make_shared<std::string>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto result = run_pdf_worker_with_timeout<std::size_t>(
      "pdf-text-extract", std::chrono::milliseconds(500), [path, job_error, done]() -> Result<std::size_t> {
        auto binding = bind_pdfium();
        if (!binding) return Err(binding.error());
        auto pages = extract_native_pdfium_pages(*binding, path);
        if (!pages) *job_error = pages.error();
        done->store(true);
        if (!pages) return Err(pages.error());
        return pages->size();
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PdfWorkerError::Kind::TimedOut);
  const auto start = std::chrono::steady_clock::now();
  auto next = bind_pdfium();
  EXPECT_TRUE(next);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(done->load());
  EXPECT_EQ(*job_error, "pdfium page text 1: job aborted");
}

// A job abandoned while it still waits for the engine lock gives up waiting instead of running
// its whole job later.
TEST(PdfEngineLock, TimedOutJobStopsWaitingForTheLock) {
  auto holder = bind_pdfium();
  ASSERT_TRUE(holder);
  auto outcome = std::make_shared<std::atomic<int>>(0);
  auto result = run_pdf_worker_with_timeout<int>("pdf-text-extract", std::chrono::milliseconds(100), [outcome]() -> Result<int> {
    auto binding = bind_pdfium();
    outcome->store(binding ? 1 : 2);
    if (!binding) return Err(binding.error());
    return 0;
  });
  ASSERT_FALSE(result);
  for (int i = 0; i < 100 && outcome->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome->load(), 2);
}

TEST(FindPdfiumDll, KeepsFoldersHoldingTheLibraryInOrder) {
  testing::TempDir dir;
  for (const char* name : {"A", "B", "C"}) std::filesystem::create_directories(dir / name);
  testing::write_bytes(dir / "B" / app::kPdfiumLibraryName, "x");
  std::filesystem::create_directories(dir / "C" / app::kPdfiumLibraryName);  // a folder counts too
  EXPECT_EQ(find_pdfium_dll({dir / "A", dir / "B", dir / "C"}),
            (std::vector<std::filesystem::path>{dir / "B", dir / "C"}));
  EXPECT_TRUE(find_pdfium_dll({}).empty());
}

}  // namespace
}  // namespace papyrel::pdf_import
