// The PDF worker processes: a job's value, error and exception come back from the worker; a
// worker that runs over its limit, is cancelled, crashes or runs out of memory is gone when the
// caller hears of it, the caller gets a clear error, and the next job gets a fresh worker. The
// machinery is driven through the tests' worker program, whose extra jobs sleep, spin, crash and
// exhaust their memory on request.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <fstream>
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
#include "utils/process.h"

namespace papyrel::pdf {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Alive and not ended (a child of ours that ended but was not reaped yet is not alive).
bool process_alive(int pid) {
  const auto usage = utils::read_process_usage(pid);
  return usage && !usage->ended();
}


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

  // Starts `count` jobs of 300 ms at once; each one's start and end as its worker saw them.
  std::vector<std::pair<std::int64_t, std::int64_t>> run_side_by_side(std::size_t count) {
    std::vector<std::pair<std::int64_t, std::int64_t>> spans(count);
    std::vector<std::thread> jobs;
    for (std::size_t k = 0; k < count; ++k)
      jobs.emplace_back([&spans, k] {
        auto bytes = run_pdf_job(PdfJob{"test.interval", "pdf-test-job", 30s, wire::encode(std::uint64_t{300}), ""});
        ASSERT_TRUE(bytes) << bytes.error().to_string();
        wire::Reader r(*bytes);
        r(spans[k].first, spans[k].second);
      });
    for (auto& t : jobs) t.join();
    return spans;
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
  auto result = run_with<std::string>("test.spin", 300ms, pid_hooks(pid), std::uint64_t{600'000});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PdfWorkerError::Kind::TimedOut);
  EXPECT_EQ(result.error().to_string(), "extract timeout (1s)");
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

// A job's limit is the processor time its worker uses, so what the machine does beside it changes
// nothing: a job that waits past its limit without working finishes; one that works past it is
// stopped (TimedOutWorkerIsKilledAndReplaced).
TEST_F(WorkerJobs, TheLimitCountsProcessorTimeNotTheClock) {
  auto slept = run_with<std::string>("test.sleep", 1s, PdfJobHooks{}, std::uint64_t{2500});
  ASSERT_TRUE(slept) << slept.error().to_string();
  EXPECT_EQ(*slept, "slept");
}

// A worker that is blocked (it uses no processor time) still ends, at the wall-clock backstop.
TEST_F(WorkerJobs, ABlockedWorkerEndsAtTheBackstop) {
  std::atomic<int> pid{-1};
  auto blocked = run_with<std::string>("test.sleep", 1s, pid_hooks(pid), std::uint64_t{3'600'000});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(), "extract timeout (1s)");
  ASSERT_GT(pid.load(), 0);
  EXPECT_FALSE(process_alive(pid.load()));
}

// A worker's memory is its budget and a fixed room, whatever the machine: its heap is refused past
// them, in large blocks and in small ones alike, and its resident memory never passed them.
TEST_F(WorkerJobs, HeapStopsAtTheBudgetAndAFixedRoom) {
  testing::ScopedEnv budget(mupdf::kMemoryBudgetVariable, "64");
  constexpr std::uint64_t kBudget = std::uint64_t{64} << 20;
  for (const std::uint64_t block : {std::uint64_t{16} << 20, std::uint64_t{4} << 10}) {
    auto bytes = run_pdf_job(PdfJob{"test.exhaust_and_report", "pdf-test-job", 60s, wire::encode(block), ""});
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    std::uint64_t peak = 0, taken = 0;
    wire::Reader r(*bytes);
    r(peak, taken);
    EXPECT_GT(taken, kBudget) << block;
    EXPECT_LE(taken, kBudget + kWorkerHeapBeyondBudget) << block;
    EXPECT_LE(peak, kBudget + kWorkerResidentBeyondBudget) << block;
  }
  // A job that meets the limit as an exception gets the memory error.
  auto exhausted = run<std::string>("test.exhaust");
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().to_string(), "PDF needs more memory than allowed");
  // The room does not grow with the cores the worker may use.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const std::uint64_t room = worker_address_space_beyond_budget();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(worker_address_space_beyond_budget(), room);
  ::sched_setaffinity(0, sizeof all, &all);
}

// A worker that died or was stopped while it waited for a job is replaced before it gets one: the
// next job runs at once in a fresh worker, and the old one is reaped.
TEST_F(WorkerJobs, AWorkerThatDiedOrStoppedWhileIdleIsReplaced) {
  for (const int sig : {SIGKILL, SIGSTOP}) {
    const auto first = identity();
    ASSERT_GT(first.pid, 0);
    ASSERT_EQ(::kill(static_cast<int>(first.pid), sig), 0) << sig;
    const auto second = identity();
    EXPECT_GT(second.pid, 0) << sig;
    EXPECT_NE(second.pid, first.pid) << sig;
    EXPECT_FALSE(process_alive(static_cast<int>(first.pid))) << sig;
    const auto live = live_pdf_worker_pids();
    EXPECT_EQ(std::count(live.begin(), live.end(), static_cast<int>(first.pid)), 0) << sig;
  }
}

// All jobs together hold at most the total: with room for one budget, jobs started side by side
// run one after the other.
TEST_F(WorkerJobs, JobsWaitForRoomInTheTotal) {
  testing::ScopedEnv budget(mupdf::kMemoryBudgetVariable, "64");
  testing::ScopedEnv total(kPdfMemoryTotalVariable, "64");
  auto spans = run_side_by_side(3);
  std::sort(spans.begin(), spans.end());
  for (std::size_t k = 1; k < spans.size(); ++k) EXPECT_GE(spans[k].first, spans[k - 1].second) << k;
}

// The total bounds what the workers hold, not only their budgets: each running job's worker
// counts its budget and the room beyond it, so a total of two such shares runs at most two jobs
// at once (counting budgets alone, all five would run), and a total too small for the budget and
// the room cuts the budget instead of letting the worker pass the total.
TEST_F(WorkerJobs, TheTotalCountsWhatWorkersHold) {
  const std::uint64_t budget_mib = 32;
  const std::uint64_t share_mib = budget_mib + (kWorkerResidentBeyondBudget >> 20);
  testing::ScopedEnv budget(mupdf::kMemoryBudgetVariable, std::to_string(budget_mib));
  testing::ScopedEnv total(kPdfMemoryTotalVariable, std::to_string(2 * share_mib + 64));
  EXPECT_EQ(pdf_job_budget_bytes(), budget_mib << 20);
  auto spans = run_side_by_side(5);
  std::size_t most = 0;
  for (const auto& span : spans) {
    std::size_t running = 0;
    for (const auto& other : spans) running += other.first <= span.first && span.first < other.second ? 1 : 0;
    most = std::max(most, running);
  }
  EXPECT_LE(most, 2u) << "jobs running at once";
  // Two waiting workers would not fit beside two running ones; what waits now fits in the total.
  EXPECT_LE(live_pdf_worker_pids().size(), 2u);

  struct Cut {
    const char* budget_mib;
    const char* total_mib;
    std::uint64_t job_budget_mib;
  };
  for (const Cut& c : {Cut{"256", "300", 300 - (kWorkerResidentBeyondBudget >> 20)}, Cut{"256", "1024", 256},
                       Cut{"64", "64", kSmallestJobBudget >> 20}}) {
    testing::ScopedEnv cut_budget(mupdf::kMemoryBudgetVariable, c.budget_mib);
    testing::ScopedEnv cut_total(kPdfMemoryTotalVariable, c.total_mib);
    EXPECT_EQ(pdf_job_budget_bytes(), c.job_budget_mib << 20) << c.budget_mib << " in " << c.total_mib;
    EXPECT_EQ(identity().address_space, (c.job_budget_mib << 20) + worker_address_space_beyond_budget())
        << c.budget_mib << " in " << c.total_mib;
  }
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
  EXPECT_EQ(read_pdf_info_fields_with_timeout(path, 10).value().title, std::optional<std::string>("Worker Title"));
  EXPECT_EQ(read_pdf_info_fields_with_timeout((dir / "none.pdf").string(), 10).value().title, std::nullopt);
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

// Waits until `n` threads wait for the engine lock (a bounded wait that fails the test only when
// they never come).
void wait_for_lock_waiters(std::size_t n) {
  for (int i = 0; i < 30000 && engine_lock_waiters() < n; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(engine_lock_waiters(), n);
}

TEST(PdfEngineLock, SecondBindingWaitsForTheFirst) {
  auto first = bind_pdfium();
  ASSERT_TRUE(first);
  std::atomic<bool> bound{false};
  std::thread other([&] {
    auto second = bind_pdfium();
    bound.store(second.has_value());
  });
  wait_for_lock_waiters(1);
  EXPECT_FALSE(bound.load());
  { auto released = std::move(*first); }
  other.join();
  EXPECT_TRUE(bound.load());
}

// Inside a worker, a job whose abort is requested (its time limit passed) sees it at its next check
// and releases the engine lock; one still waiting for the lock gives up.
TEST(PdfEngineLock, AbortedJobReleasesTheLock) {
  auto abort = std::make_shared<PdfJobAbort>();
  std::atomic<bool> holding{false};
  std::atomic<bool> saw_abort{false};
  std::thread job([&] {
    ScopedPdfJobAbort scope(abort);
    auto binding = bind_pdfium();
    if (!binding) return;
    holding = true;
    // Bounded only so that a broken abort fails the test instead of hanging it.
    for (int i = 0; i < 60000 && !binding->abort_requested(); ++i) std::this_thread::sleep_for(10ms);
    saw_abort = binding->abort_requested();
  });
  for (int i = 0; i < 30000 && !holding.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(holding.load());
  abort->request();
  auto next = bind_pdfium();
  EXPECT_TRUE(next);
  job.join();
  EXPECT_TRUE(saw_abort.load());

  auto holder = std::move(*next);
  auto waiting_abort = std::make_shared<PdfJobAbort>();
  std::atomic<int> outcome{0};
  std::thread waiter([&] {
    ScopedPdfJobAbort scope(waiting_abort);
    auto binding = bind_pdfium();
    outcome = binding ? 1 : 2;
  });
  wait_for_lock_waiters(1);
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
