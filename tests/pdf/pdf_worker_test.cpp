// The PDF worker processes: a job's value, error and exception come back from the worker; a
// worker that runs over its limit, is cancelled, crashes or runs out of memory is gone when the
// caller hears of it, the caller gets a clear error, and the next job gets a fresh worker. The
// machinery is driven through the tests' worker program, whose extra jobs sleep, spin, crash and
// exhaust their memory on request.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pdf/mupdf_context.h"
#include "pdf/native_text.h"
#include "pdf/pdf_jobs.h"
#include "pdf/pdf_worker.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/text_extract.h"
#include "kernel/resource_paths.h"
#include "support/pdf_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace papyrel::pdf {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool process_alive(int pid) { return ::kill(pid, 0) == 0; }

// Runs the jobs of the tests' worker program; the workers it started go with the test.
class WorkerJobs : public ::testing::Test {
 protected:
  WorkerJobs() : program_(kPdfWorkerProgramVariable, PAPYREL_TEST_PDF_WORKER_BINARY) {}
  ~WorkerJobs() override { end_idle_pdf_workers(); }

  template <class T, class... Args>
  PdfWorkerResult<T> run_with(const std::string& kind, std::chrono::nanoseconds limit, const PdfJobHooks& hooks,
                              const Args&... args) {
    return run_pdf_job_as<T>(PdfJob{kind, "pdf-test-job", limit, wire::encode(args...), "/papers/odd one.pdf"}, hooks);
  }
  template <class T, class... Args>
  PdfWorkerResult<T> run(const std::string& kind, const Args&... args) {
    return run_with<T>(kind, 30s, PdfJobHooks{}, args...);
  }

  struct Identity {
    std::int64_t pid = 0;
    std::string name;
    std::uint64_t address_space = 0;
    std::uint64_t cpu_seconds = 0;
    std::optional<std::string> variable;
  };
  Identity identity(const std::string& variable = "HOME", const std::string& name = "pdf-test-job") {
    auto bytes = run_pdf_job(PdfJob{"test.identity", name, 30s, wire::encode(variable), ""});
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    Identity id;
    if (!bytes) return id;
    wire::Reader r(*bytes);
    r(id.pid, id.name, id.address_space, id.cpu_seconds, id.variable);
    EXPECT_TRUE(r.done());
    return id;
  }

  // The hooks of a job that reports its worker's process id first.
  PdfJobHooks pid_hooks(std::atomic<int>& pid) {
    PdfJobHooks hooks;
    hooks.on_event = [&pid](std::string_view name, std::string_view payload) {
      if (name == "pid") pid = static_cast<int>(wire::decode<std::int64_t>(payload).value_or(-1));
    };
    return hooks;
  }

  testing::ScopedEnv program_;
};

TEST_F(WorkerJobs, ValueErrorAndPanic) {
  EXPECT_EQ(run<std::string>("test.echo", std::string("forty-two")).value(), "forty-two");

  auto failed = run<std::string>("test.fail", std::string("Failed to read PDF: x"), ErrorCode::not_found);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PdfWorkerError::Kind::JobFailed);
  EXPECT_EQ(failed.error().to_string(), "Failed to read PDF: x");
  EXPECT_EQ(failed.error().code, ErrorCode::not_found);

  auto panicked = run<std::string>("test.throw", std::string("index 7 out of range"));
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().kind, PdfWorkerError::Kind::Panicked);
  EXPECT_EQ(panicked.error().to_string(), "index 7 out of range");
  EXPECT_EQ(run<std::string>("test.throw_int").error().to_string(), "Unknown panic");

  auto unknown = run<std::string>("test.no-such-job");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "unknown PDF job: test.no-such-job");
}

// Jobs run in another process, which takes the worker's name (cut to the 15 bytes Linux allows), is
// kept for the next job, and sees the host's environment of the moment the job was sent.
TEST_F(WorkerJobs, RunsInANamedProcessThatIsKeptAndFollowsTheEnvironment) {
  const auto first = identity("HOME", kPdfHybridTextExtractWorker);
  EXPECT_NE(first.pid, ::getpid());
  EXPECT_EQ(first.name, "pdf-hybrid-text");
  testing::ScopedEnv set("PAPYREL_WORKER_TEST_VARIABLE", "set in the host");
  const auto second = identity("PAPYREL_WORKER_TEST_VARIABLE");
  EXPECT_EQ(second.pid, first.pid);
  EXPECT_EQ(second.variable, std::optional<std::string>("set in the host"));
  {
    testing::ScopedEnv unset("PAPYREL_WORKER_TEST_VARIABLE", nullptr);
    EXPECT_EQ(identity("PAPYREL_WORKER_TEST_VARIABLE").variable, std::nullopt);
  }
}

// The worker's address space is limited to the job's budget and the room its program needs; a
// budget of another size gets a worker of its own. Its processor time is limited too.
TEST_F(WorkerJobs, LimitsFollowTheBudget) {
  std::int64_t first_pid = 0;
  {
    testing::ScopedEnv budget(mupdf::kMemoryBudgetVariable, "256");
    const auto id = identity();
    first_pid = id.pid;
    EXPECT_EQ(id.address_space, (std::uint64_t{256} << 20) + worker_address_space_beyond_budget());
    EXPECT_NE(id.cpu_seconds, static_cast<std::uint64_t>(RLIM_INFINITY));
  }
  testing::ScopedEnv budget(mupdf::kMemoryBudgetVariable, "512");
  const auto id = identity();
  EXPECT_NE(id.pid, first_pid);
  EXPECT_EQ(id.address_space, (std::uint64_t{512} << 20) + worker_address_space_beyond_budget());
}

// At its limit the worker is killed and reaped before the caller returns: it is gone, no core is
// busy with it, and the next job runs in a new worker. A limit under a second reports one second.
TEST_F(WorkerJobs, TimedOutWorkerIsKilledAndReplaced) {
  std::atomic<int> pid{-1};
  const auto start = Clock::now();
  auto result = run_with<std::string>("test.spin", 300ms, pid_hooks(pid), std::uint64_t{600'000});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PdfWorkerError::Kind::TimedOut);
  EXPECT_EQ(result.error().to_string(), "extract timeout (1s)");
  EXPECT_LT(took, 10s);
  ASSERT_GT(pid.load(), 0);
  EXPECT_FALSE(process_alive(pid.load()));
  const auto live = live_pdf_worker_pids();
  EXPECT_EQ(std::count(live.begin(), live.end(), pid.load()), 0);
  EXPECT_NE(identity().pid, pid.load());
}

// A cancel of the caller's import kills the worker at once.
TEST_F(WorkerJobs, CancelKillsTheWorker) {
  std::atomic<int> pid{-1};
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && pid.load() <= 0; ++i) std::this_thread::sleep_for(10ms);
    cancelled = true;
  });
  ScopedPdfJobCancel scope([&] { return cancelled.load(); });
  const auto start = Clock::now();
  auto result = run_with<std::string>("test.sleep", 60s, pid_hooks(pid), std::uint64_t{60'000});
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PdfWorkerError::Kind::Cancelled);
  EXPECT_EQ(result.error().code, ErrorCode::cancelled);
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_FALSE(process_alive(pid.load()));
}

// A worker that dies gives an error naming the PDF and how it ended; the next job is served.
TEST_F(WorkerJobs, CrashNamesThePdf) {
  std::atomic<int> pid{-1};
  auto crashed = run_with<std::string>("test.crash", 30s, pid_hooks(pid));
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().kind, PdfWorkerError::Kind::Crashed);
  EXPECT_EQ(crashed.error().to_string(),
            "The PDF worker ended without a result while reading /papers/odd one.pdf (killed by signal 11 (SIGSEGV))");
  EXPECT_FALSE(process_alive(pid.load()));
  EXPECT_EQ(run<std::string>("test.echo", std::string("after")).value(), "after");
}

// A worker whose address-space limit refuses its memory gives the budget's error, whether the job
// meets the refusal as an exception or a library aborts on it; the host's memory never grows.
TEST_F(WorkerJobs, MemoryExhaustionGivesTheBudgetError) {
  testing::ScopedEnv budget(mupdf::kMemoryBudgetVariable, "64");
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (const char* job : {"test.exhaust", "test.refused_then_abort"}) {
    auto result = run<std::string>(job);
    ASSERT_FALSE(result) << job;
    EXPECT_EQ(result.error().kind, PdfWorkerError::Kind::JobFailed) << job;
    EXPECT_EQ(result.error().to_string(), "PDF needs more memory than allowed") << job;
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB the host grew by";
  EXPECT_EQ(run<std::string>("test.echo", std::string("after")).value(), "after");
}

// A job's calls are answered by the host while the job waits; the answer's error keeps its code.
TEST_F(WorkerJobs, CallsAreAnsweredByTheHost) {
  PdfJobHooks hooks;
  hooks.on_call = [](std::string_view name, std::string_view payload) -> Result<std::string> {
    if (name == "save") return "saved " + std::string(payload);
    return Err(ErrorCode::invalid_argument, "no such call");
  };
  EXPECT_EQ(run_with<std::string>("test.call", 30s, hooks, std::string("save"), std::string("p1.png")).value(),
            "the host answered: saved p1.png");
  auto refused = run_with<std::string>("test.call", 30s, hooks, std::string("other"), std::string("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the host said: no such call");
  EXPECT_EQ(refused.error().code, ErrorCode::invalid_argument);
}

TEST_F(WorkerJobs, MissingProgramIsAClearError) {
  testing::TempDir dir;
  testing::ScopedEnv missing(kPdfWorkerProgramVariable, (dir / "no-worker").string());
  auto result = run<std::string>("test.echo", std::string("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PdfWorkerError::Kind::WorkerFailed);
  EXPECT_EQ(result.error().to_string().rfind("extract spawn failed: Failed to start ", 0), 0u)
      << result.error().to_string();
}

TEST(PdfWorkerProgram, NamedByTheVariableElseBesideThisProgram) {
  {
    testing::ScopedEnv named(kPdfWorkerProgramVariable, "/opt/papyrel/worker");
    EXPECT_EQ(pdf_worker_program(), std::filesystem::path("/opt/papyrel/worker"));
  }
  testing::ScopedEnv unset(kPdfWorkerProgramVariable, nullptr);
  EXPECT_EQ(pdf_worker_program(), *kernel::executable_dir() / kPdfWorkerProgramName);
}

TEST(PdfWorker, ErrorTexts) {
  EXPECT_EQ(PdfWorkerError::timed_out(120).to_string(), "extract timeout (120s)");
  EXPECT_EQ(PdfWorkerError::timed_out(0).to_string(), "extract timeout (1s)");
  EXPECT_EQ(PdfWorkerError::worker_failed("worker thread disconnected without result").to_string(),
            "extract spawn failed: worker thread disconnected without result");
  EXPECT_EQ(PdfWorkerError::cancelled().to_string(), "cancelled");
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
  EXPECT_EQ(*texts, *extract_text_by_pages(path));
  EXPECT_EQ(hybrid_extract_limit_for_file(path), 120u);
  // Structured pages come back whole, the characters (which their JSON form leaves out) included.
  auto structured = extract_structured_pages_with_timeout(path, false, 120);
  ASSERT_TRUE(structured);
  auto direct = extract_structured_pages(path, false);
  ASSERT_TRUE(direct);
  ASSERT_EQ(structured->pages.size(), direct->pages.size());
  EXPECT_EQ(structured->pages[0].text, direct->pages[0].text);
  EXPECT_EQ(structured->pages[0].chars.size(), direct->pages[0].chars.size());
  EXPECT_GT(structured->pages[0].chars.size(), 0u);
  EXPECT_EQ(count_pdf_pages_in_worker(path).value(), 1u);
  EXPECT_EQ(engine_page_count_in_worker(path).value(), 1u);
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

// Inside a worker, a job whose abort is requested (its time limit passed) stops its engine work at
// the next check and releases the engine lock soon; one still waiting for the lock gives up.
TEST(PdfEngineLock, AbortedJobReleasesTheLockSoon) {
  auto abort = std::make_shared<PdfJobAbort>();
  std::atomic<bool> finished{false};
  std::thread job([&] {
    ScopedPdfJobAbort scope(abort);
    auto binding = bind_pdfium();
    if (!binding) return;
    for (int i = 0; i < 600 && !binding->abort_requested(); ++i) std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::this_thread::sleep_for(200ms);
  abort->request();
  const auto start = Clock::now();
  auto next = bind_pdfium();
  EXPECT_TRUE(next);
  EXPECT_LT(Clock::now() - start, 2s);
  job.join();
  EXPECT_TRUE(finished.load());

  auto holder = std::move(*next);
  auto waiting_abort = std::make_shared<PdfJobAbort>();
  std::atomic<int> outcome{0};
  std::thread waiter([&] {
    ScopedPdfJobAbort scope(waiting_abort);
    auto binding = bind_pdfium();
    outcome = binding ? 1 : 2;
  });
  std::this_thread::sleep_for(100ms);
  waiting_abort->request();
  waiter.join();
  EXPECT_EQ(outcome.load(), 2);
}

TEST(FindPdfiumDll, KeepsFoldersHoldingTheLibraryInOrder) {
  testing::TempDir dir;
  for (const char* name : {"A", "B", "C"}) std::filesystem::create_directories(dir / name);
  testing::write_bytes(dir / "B" / kernel::kPdfiumLibraryName, "x");
  std::filesystem::create_directories(dir / "C" / kernel::kPdfiumLibraryName);  // a folder counts too
  EXPECT_EQ(find_pdfium_dll({dir / "A", dir / "B", dir / "C"}),
            (std::vector<std::filesystem::path>{dir / "B", dir / "C"}));
  EXPECT_TRUE(find_pdfium_dll({}).empty());
}

}  // namespace
}  // namespace papyrel::pdf
