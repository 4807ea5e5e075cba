// The memory limits of PDF jobs: the engine contexts' counting budget, the per-page character cap
// in both engines, the verdict that ends the whole extraction, page counts the file cannot back,
// and a worker killed with its memory leaving the host as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "pdf/mupdf_context.h"
#include "pdf/native_text.h"
#include "pdf/page_work.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_worker.h"
#include "pdf/plain_text.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/text_extract.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"
#include "utils/process.h"

namespace papyrel::pdf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using mupdf::MemoryBudget;
using mupdf::ScopedMemoryBudget;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Sets an environment variable for the scope (unset when `value` is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::size_t resident_kb() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

std::string write_file(const testing::TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = (dir / name).string();
  testing::write_bytes(path, bytes);
  return path;
}

TEST(PdfMemoryBudget, ConfiguredLimit) {
  struct Case {
    const char* value;
    std::size_t bytes;
  };
  const Case cases[] = {
      {nullptr, std::size_t{1} << 30}, {"256", 256 * kMiB}, {"1", kMiB},           {"", std::size_t{1} << 30},
      {"0", std::size_t{1} << 30},     {"-5", std::size_t{1} << 30}, {"12x", std::size_t{1} << 30},
      {"+8", std::size_t{1} << 30},    {"99999999999999999999", std::size_t{1} << 30},
  };
  for (const auto& c : cases) {
    ScopedEnv env(mupdf::kMemoryBudgetVariable, c.value);
    EXPECT_EQ(mupdf::configured_memory_budget_bytes(), c.bytes) << (c.value ? c.value : "(unset)");
  }
}

TEST(PdfMemoryBudget, TakesUpToTheLimitAndNotesTheLowestPage) {
  MemoryBudget budget(10);
  EXPECT_TRUE(budget.take(6));
  EXPECT_FALSE(budget.take(5));
  EXPECT_EQ(budget.in_use(), 6u);
  EXPECT_TRUE(budget.take(4));
  budget.give(10);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.peak(), 10u);
  EXPECT_FALSE(budget.take(SIZE_MAX));
  EXPECT_EQ(budget.page_over_limit(), std::nullopt);
  for (std::uint32_t page : {5u, 3u, 7u}) budget.note_page_over_limit(page);
  EXPECT_EQ(budget.page_over_limit(), 3u);
}

TEST(PdfMemoryBudget, ContextsChargeTheirJobAndGiveEverythingBack) {
  testing::TempDir dir;
  const auto path = write_file(dir, "two.pdf", testing::make_pdf_bytes(testing::two_column_pdf()));
  const std::size_t before = mupdf::engine_bytes_in_use();
  auto budget = std::make_shared<MemoryBudget>(256 * kMiB);
  {
    ScopedMemoryBudget scope(budget);
    auto binding = bind_pdfium();
    ASSERT_TRUE(binding) << binding.error();
    auto pages = extract_native_pdfium_pages(*binding, path);
    ASSERT_TRUE(pages) << pages.error();
    auto document = load_pdf_document(path);
    ASSERT_TRUE(document);
    EXPECT_GT(budget->in_use(), 0u);
    EXPECT_EQ(mupdf::engine_bytes_in_use() - before, budget->in_use());
  }
  // The contexts gave back all they took; what stays is the charge for the pages the job built,
  // held until the job's budget goes.
  EXPECT_GT(budget->charged(), 0u);
  EXPECT_EQ(budget->in_use(), budget->charged());
  EXPECT_GT(budget->peak(), 0u);
  EXPECT_EQ(mupdf::engine_bytes_in_use(), before + budget->charged());
  EXPECT_EQ(budget->page_over_limit(), std::nullopt);
  EXPECT_FALSE(budget->document_over_limit());
  budget.reset();
  EXPECT_EQ(mupdf::engine_bytes_in_use(), before);
}

// A document whose pages each fit but whose results together do not: the job ends with the
// document's memory error, and a page refused while the results fill the budget is the
// document's fault too.
TEST(PdfMemoryBudget, ResultsOfManyPagesEndTheJob) {
  MemoryBudget budget(10 * kMiB);
  EXPECT_TRUE(budget.charge(4 * kMiB));
  EXPECT_EQ(budget.memory_error(), std::nullopt);
  EXPECT_TRUE(budget.hold(2 * kMiB));
  budget.release(2 * kMiB);
  EXPECT_FALSE(budget.charge(7 * kMiB));
  EXPECT_TRUE(budget.document_over_limit());
  EXPECT_TRUE(budget.over_limit());
  EXPECT_EQ(budget.memory_error(), "PDF needs more memory than allowed");
  EXPECT_FALSE(budget.charge(1));  // nothing more once past

  MemoryBudget small_results(10 * kMiB);
  ASSERT_TRUE(small_results.charge(1 * kMiB));
  small_results.note_page_over_limit(3);
  EXPECT_EQ(small_results.memory_error(), "PDF page 3 needs more memory than allowed");

  MemoryBudget large_results(10 * kMiB);
  ASSERT_TRUE(large_results.charge(4 * kMiB));
  ASSERT_TRUE(large_results.hold(2 * kMiB));
  large_results.note_page_over_limit(7);
  large_results.release(2 * kMiB);
  EXPECT_EQ(large_results.memory_error(), "PDF needs more memory than allowed");

  // A page refused while asking for a small share was crowded out by the pages read beside it; read
  // alone (its two engines may read it at once), it is at fault itself.
  struct Refusal {
    std::size_t need;
    std::vector<std::uint32_t> being_read;
    const char* error;
  };
  for (const Refusal& r : {Refusal{2 * kMiB, {5, 6}, "PDF needs more memory than allowed"},
                           Refusal{2 * kMiB, {5, 5}, "PDF page 5 needs more memory than allowed"},
                           Refusal{2 * kMiB, {}, "PDF page 5 needs more memory than allowed"},
                           Refusal{6 * kMiB, {5, 6}, "PDF page 5 needs more memory than allowed"},
                           Refusal{0, {5, 6}, "PDF page 5 needs more memory than allowed"}}) {
    std::vector<std::unique_ptr<mupdf::PageReading>> readers;
    for (std::uint32_t page : r.being_read) readers.push_back(std::make_unique<mupdf::PageReading>(page));
    EXPECT_EQ(mupdf::sole_page_being_read(), r.being_read.empty() || r.being_read.back() == 6 ? 0u : 5u);
    MemoryBudget crowded(10 * kMiB);
    crowded.note_page_over_limit(5, r.need);
    EXPECT_EQ(crowded.memory_error(), r.error) << r.need << " with " << r.being_read.size() << " readers";
  }
  EXPECT_EQ(mupdf::sole_page_being_read(), 0u);
}

// The bomb sits on page 2 of 3: the native engine stops there with the memory error, whether the
// cap or the budget is met first, and the job's budget notes the page.
TEST(PageTextLimits, NativeEngineStopsAPagePastTheCapOrTheBudget) {
  testing::TempDir dir;
  // The memory limits decide here: a page's work limit far beyond the second or two of processor
  // time a bomb takes to reach them, however the machine's page faults stretch that.
  ScopedEnv work(kPageTextWorkVariable, "600000");
  struct Case {
    const char* what;
    std::size_t content_bytes;
    bool one_text_object;
    std::size_t budget;
    bool fails;
  };
  const Case cases[] = {
      {"ordinary pages under a small budget", 4000, true, 16 * kMiB, false},
      {"past the cap, one text object per line", 1 * kMiB, false, 1024 * kMiB, true},
      {"past the cap, one text object", 1 * kMiB, true, 1024 * kMiB, true},
      {"under the cap, past the budget", 400 * 1024, true, 16 * kMiB, true},
      {"far past both", 10 * kMiB, true, 64 * kMiB, true},
  };
  for (const auto& c : cases) {
    const auto path = write_file(dir, "bomb.pdf", testing::text_bomb_pdf(c.content_bytes, c.one_text_object, 3, 2));
    auto budget = std::make_shared<MemoryBudget>(c.budget);
    ScopedMemoryBudget scope(budget);
    auto binding = bind_pdfium();
    ASSERT_TRUE(binding);
    auto pages = extract_native_pdfium_pages(*binding, path);
    if (!c.fails) {
      ASSERT_TRUE(pages) << c.what << ": " << pages.error();
      EXPECT_EQ(pages->size(), 3u) << c.what;
      continue;
    }
    ASSERT_FALSE(pages) << c.what;
    EXPECT_EQ(pages.error(), "PDF page 2 needs more memory than allowed") << c.what;
    EXPECT_EQ(binding->page_over_limit(), 2u) << c.what;
    EXPECT_LE(budget->peak(), c.budget) << c.what;
  }
}

// The plain engine never starts laying out a page past the cap; both entries of the extraction end
// with the memory error, with either engine choice.
TEST(PageTextLimits, PlainEngineRefusesThePageAndTheExtractionEnds) {
  testing::TempDir dir;
  const auto bomb = write_file(dir, "bomb.pdf", testing::text_bomb_pdf(2 * kMiB, false, 3, 2));
  // Processor time, which a busy machine does not stretch: laying the page out would take minutes.
  const auto start = utils::read_process_usage(::getpid()).value().cpu_time;
  auto plain = plain_text_pages(bomb);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "Failed to extract text by pages: PDF page 2 needs more memory than allowed");
  EXPECT_LT(utils::read_process_usage(::getpid()).value().cpu_time - start, 10s)
      << "the page was laid out before it was refused";

  for (const char* engine : {static_cast<const char*>(nullptr), kPlainTextEngineName}) {
    ScopedEnv env("PAPYREL_PDF_TEXT_ENGINE", engine);
    auto texts = extract_text_by_pages(bomb);
    ASSERT_FALSE(texts);
    EXPECT_EQ(texts.error(), "PDF page 2 needs more memory than allowed");
    auto structured = extract_structured_pages(bomb, false);
    ASSERT_FALSE(structured);
    EXPECT_EQ(structured.error(), "PDF page 2 needs more memory than allowed");
  }

  // A file under the cap reads as before.
  const auto fine = write_file(dir, "fine.pdf", testing::text_bomb_pdf(20000, false, 3, 2));
  auto texts = extract_text_by_pages(fine);
  ASSERT_TRUE(texts) << texts.error();
  ASSERT_EQ(texts->size(), 3u);
  EXPECT_NE((*texts)[2].find("Ordinary text on page 3"), std::string::npos);
}

TEST(PageTextLimits, CountsTextShownThroughFormsAndStopsPastTheLimit) {
  testing::TempDir dir;
  // A form that draws itself and shows three bytes each time.
  const std::string self_drawing =
      "%PDF-1.4\n1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n"
      "2 0 obj <</Type/Pages/Kids[3 0 R]/Count 1>> endobj\n"
      "3 0 obj <</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Resources<</XObject<</X 5 0 R>>"
      "/Font<</F1 6 0 R>>>>/Contents 4 0 R>> endobj\n"
      "4 0 obj <</Length 5>> stream\n/X Do\nendstream endobj\n"
      "5 0 obj <</Type/XObject/Subtype/Form/BBox[0 0 595 842]/Resources<</XObject<</X 5 0 R>>/Font<</F1 6 0 R>>>>"
      "/Length 35>> stream\nBT /F1 1 Tf (abc) Tj ET /X Do /X Do\nendstream endobj\n"
      "6 0 obj <</Type/Font/Subtype/Type1/BaseFont/Helvetica>> endobj\n"
      "trailer <</Root 1 0 R>>\n%%EOF\n";
  // Each page shows `shown` bytes of text: a limit one below is exceeded, a limit of exactly that
  // many is not.
  struct Case {
    const char* what;
    std::string pdf;
    std::uint64_t shown;
  };
  const std::vector<Case> cases = {
      {"forms drawn 100 times", testing::nested_forms_pdf(3, 10), 100},
      {"forms drawn 100,000 times", testing::nested_forms_pdf(6, 10), 100000},
      {"a form that draws itself", self_drawing, 3},
      {"one line of text in a longer content", testing::text_bomb_pdf(10, true, 1, 1), 49},
  };
  for (const auto& c : cases) {
    const auto path = write_file(dir, "forms.pdf", c.pdf);
    auto document = load_pdf_document(path);
    ASSERT_TRUE(document) << c.what;
    // A limit above the content's whole length is answered without interpreting the page.
    for (const std::uint64_t limit : {c.shown - 1, c.shown, std::uint64_t{1} << 20}) {
      auto exceeds = page_text_exceeds(*document, 0, limit);
      ASSERT_TRUE(exceeds) << c.what << ": " << exceeds.error();
      EXPECT_EQ(*exceeds, limit < c.shown) << c.what << ", limit " << limit;
    }
  }
}

TEST(PageTreeShortfall, ClaimedPagesTheTreeDoesNotHold) {
  testing::TempDir dir;
  struct Case {
    const char* what;
    std::string pdf;
    std::optional<std::uint64_t> claimed;  // absent: no shortfall
  };
  const std::vector<Case> cases = {
      {"two billion claimed, one held", testing::claimed_pages_pdf("2000000000"), 2000000000},
      {"three claimed, one held", testing::claimed_pages_pdf("3"), 3},
      {"a kid that is the tree itself", testing::claimed_pages_pdf("5", "2 0 R"), 5},
      {"a sound tree", testing::claimed_pages_pdf("1"), std::nullopt},
      {"not a PDF", testing::not_a_pdf(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = write_file(dir, "tree.pdf", c.pdf);
    auto shortfall = find_page_tree_shortfall(path);
    ASSERT_EQ(shortfall.has_value(), c.claimed.has_value()) << c.what;
    if (!shortfall) continue;
    EXPECT_EQ(shortfall->claimed, *c.claimed) << c.what;
    EXPECT_EQ(shortfall->found, 1u) << c.what;
  }

  // The native engine sizes its work by a count no larger than the file's objects.
  const auto claims = write_file(dir, "claims.pdf", testing::claimed_pages_pdf("2000000000"));
  auto binding = bind_pdfium();
  ASSERT_TRUE(binding);
  auto document = binding->load_document(claims);
  ASSERT_TRUE(document);
  EXPECT_LE(document->page_count(), 6u);
}

// A job killed at its time limit while its engine holds much memory leaves the host as it was: the
// memory was the worker's, and the worker is gone.
TEST(PdfWorkerMemory, KilledJobLeavesTheHostAsItWas) {
  testing::TempDir dir;
  // Long strings in one text object: the engine gathers characters until the budget's end, which
  // takes far longer than the time limit below.
  ScopedEnv env(mupdf::kMemoryBudgetVariable, nullptr);
  const auto bomb = write_file(dir, "bomb.pdf", testing::text_bomb_pdf(250 * kMiB, true, 1, 1, 4000));
  const std::size_t resident_before = resident_kb();
  std::atomic<std::size_t> resident_peak{resident_before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      resident_peak = std::max(resident_peak.load(), resident_kb());
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto before = live_pdf_worker_pids();
  auto result = extract_text_by_pages_with_timeout(bomb, 4);
  sampling = false;
  sampler.join();
  ASSERT_FALSE(result);
  // Under a heavy load the engine may reach the budget's end first; either way the host held none of it.
  EXPECT_TRUE(result.error().kind == PdfWorkerError::Kind::TimedOut ||
              result.error().to_string() == "PDF page 1 needs more memory than allowed")
      << result.error().to_string();
  EXPECT_LT(resident_peak.load(), resident_before + 32 * 1024)
      << "KiB resident before " << resident_before << ", at the peak " << resident_peak.load();
  for (int pid : live_pdf_worker_pids()) EXPECT_EQ(::kill(pid, 0), 0) << "a worker listed as alive is gone";
  if (result.error().kind == PdfWorkerError::Kind::TimedOut) {
    EXPECT_LE(live_pdf_worker_pids().size(), before.size());
  }
  end_idle_pdf_workers();
}

}  // namespace
}  // namespace papyrel::pdf
