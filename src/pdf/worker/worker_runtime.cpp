#include "pdf/worker/worker_runtime.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "embedding/provisioning.h"
#include "kernel/resource_paths.h"
#include "pdf/mupdf_context.h"
#include "pdf/pdf_job_abort.h"
#include "pdf/pdf_worker.h"
#include "pdf/worker/frames.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"

extern char** environ;

namespace papyrel::pdf::worker {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, JobHandler>& registry() {
  static std::map<std::string, JobHandler> jobs;
  return jobs;
}

std::atomic<bool> g_allocation_refused{false};
// The page read alone when the job's first allocation was refused (0: none, or several at once).
std::atomic<std::uint32_t> g_refused_page{0};
std::atomic<std::size_t> g_heap_limit{SIZE_MAX};
// Signed: a block the dynamic loader allocated before this count began may be freed through it.
std::atomic<std::int64_t> g_heap_in_use{0};
std::atomic<bool> g_work_left_running{false};

// What a waiting worker keeps of what its jobs freed: above this it gives the rest back to the
// system (trimming after every job would make each job fault its memory in afresh).
constexpr std::size_t kTrimAboveResidentBytes = std::size_t{96} << 20;
// The heap a worker may still hold when its job has ended and keep serving jobs.
constexpr std::size_t kHeapKeptBetweenJobs = std::size_t{64} << 20;
// The allocator's arenas: threads share these few instead of one each, so the memory a worker
// reserves and keeps is the same on every machine.
constexpr int kAllocatorArenas = 8;
// Blocks from this size on are mapped on their own and unmapped when freed, so a job's large
// buffers are given back at once rather than kept in an arena.
constexpr int kMapBlocksFrom = 1 << 20;
// The stack of every thread the worker starts (its engines' readers, the OCR line workers).
constexpr std::size_t kThreadStackBytes = std::size_t{4} << 20;
// Processor time a job may use past its limit before the system stops a worker the host failed to
// kill.
constexpr std::uint64_t kProcessorTimeMargin = 30;

std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
int g_out_fd = -1;

// A worker that dies of a fault after its memory ran out (a library that aborts or follows a null
// pointer when an allocation fails) tells the host why before it goes: the memory frame, with the
// page that was read alone when memory was refused (four bytes, little-endian) when there was one.
// Built on the stack: the handler calls nothing but write.
void on_fatal_signal(int sig) {
  if (g_allocation_refused.load(std::memory_order_relaxed) && g_out_fd >= 0) {
    const std::uint32_t page = g_refused_page.load(std::memory_order_relaxed);
    const char length = page != 0 ? 5 : 1;
    const char frame[9] = {length,
                           0,
                           0,
                           0,
                           static_cast<char>(FrameKind::memory),
                           static_cast<char>(page & 0xFF),
                           static_cast<char>((page >> 8) & 0xFF),
                           static_cast<char>((page >> 16) & 0xFF),
                           static_cast<char>((page >> 24) & 0xFF)};
    (void)!::write(g_out_fd, frame, page != 0 ? 9 : 5);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_fatal_signal_handlers() {
  // Its own stack, so that a stack overflow still reaches the handler.
  static char alternate_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alternate_stack;
  ss.ss_size = sizeof alternate_stack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE}) ::sigaction(sig, &action, nullptr);
}

// Takes over the host's environment: variables it no longer has are removed, the others set.
void apply_environment(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> wanted;
  for (const auto& entry : entries) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    wanted.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  std::set<std::string> present;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    present.emplace(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : present)
    if (wanted.count(name) == 0) ::unsetenv(name.c_str());
  for (const auto& [name, value] : wanted) {
    const char* current = std::getenv(name.c_str());
    if (current == nullptr || value != current) ::setenv(name.c_str(), value.c_str(), 1);
  }
}

// The allocator and thread set-up that makes a worker's memory the same on every machine (see the
// constants above).
void set_up_memory() {
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMapBlocksFrom);
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_setstacksize(&attr, kThreadStackBytes);
    ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
  }
}

void apply_context(const JobHeader& header) {
  apply_environment(header.environment);
  std::error_code ec;
  if (!header.working_dir.empty() && std::filesystem::current_path(ec) != header.working_dir)
    std::filesystem::current_path(header.working_dir, ec);
  kernel::set_resource_dir(header.resource_dir ? std::optional<std::filesystem::path>(*header.resource_dir)
                                               : std::nullopt);
  embedding::set_embedding_resource_dir(header.tokenizer_resource_dir
                                            ? std::optional<std::filesystem::path>(*header.tokenizer_resource_dir)
                                            : std::nullopt);
  kernel::set_executable_path_override(header.executable ? std::optional<std::filesystem::path>(*header.executable)
                                                     : std::nullopt);
  if (header.app_data_dir) {
    utils::set_app_data_dir(*header.app_data_dir);
  } else {
    utils::reset_app_data_dir_for_tests();
  }
  char name[16] = {};
  std::strncpy(name, header.name.c_str(), sizeof name - 1);
  ::prctl(PR_SET_NAME, name);
}

// The processor time the job may use: its time limit (counted over all the worker's threads, as the
// host counts it) and a margin; the soft limit moves to what the worker has used plus that.
void allow_processor_time(std::uint64_t limit_ms) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const std::uint64_t used = static_cast<std::uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1;
  rlimit limit{};
  if (::getrlimit(RLIMIT_CPU, &limit) != 0) return;
  limit.rlim_cur = used + limit_ms / 1000 + 1 + kProcessorTimeMargin;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_CPU, &limit);
}

// The processor time all the worker's threads have used.
std::chrono::nanoseconds process_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Requests the running job's abort once it has used its time limit in processor time.
class Watchdog {
 public:
  Watchdog() : thread_([this] { run(); }) { thread_.detach(); }

  void arm(std::shared_ptr<PdfJobAbort> abort, std::chrono::nanoseconds cpu_deadline) {
    std::lock_guard lock(mutex_);
    abort_ = std::move(abort);
    cpu_deadline_ = cpu_deadline;
    changed_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    abort_.reset();
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!abort_) {
        changed_.wait(lock);
        continue;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(100));
      if (abort_ && process_cpu_time() >= cpu_deadline_) {
        abort_->request();
        abort_.reset();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<PdfJobAbort> abort_;
  std::chrono::nanoseconds cpu_deadline_{0};
  std::thread thread_;
};

class PipeHost final : public JobHost {
 public:
  PipeHost(int in, int out, FrameReader& reader) : in_(in), out_(out), reader_(reader) {}

  // Events may come from the job's helper threads (a reader's log line) while the job's own thread
  // writes: one frame at a time.
  void emit(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(write_mutex_);
    (void)write_frame(out_, FrameKind::event, wire::encode(name, payload));
  }

  Result<std::string> call(std::string_view name, std::string_view payload) override {
    {
      std::lock_guard lock(write_mutex_);
      PAPYREL_CHECK(write_frame(out_, FrameKind::call, wire::encode(name, payload)));
    }
    auto frame = read_frame_blocking(in_, reader_);
    if (!frame || frame->kind != FrameKind::answer) {
      // The host went away or broke the protocol: nothing this job does matters any more.
      std::_Exit(2);
    }
    wire::Reader r(frame->payload);
    const bool ok = r.take<bool>();
    const auto code = r.take<ErrorCode>();
    std::string text = r.take<std::string>();
    if (!r.done()) std::_Exit(2);
    if (!ok) return Err(code, std::move(text));
    return text;
  }

 private:
  int in_;
  int out_;
  FrameReader& reader_;
  std::mutex write_mutex_;

 public:
  std::mutex& write_mutex() { return write_mutex_; }
};

// The host of the job now running, for log lines sent from any of its threads.
std::atomic<JobHost*> g_current_host{nullptr};

struct Outcome {
  OutcomeKind kind = OutcomeKind::value;
  ErrorCode code = ErrorCode::unknown;
  std::string bytes;
};

Outcome run_job(const JobHeader& header, wire::Reader& args, JobHost& host) {
  JobHandler handler;
  {
    std::lock_guard lock(registry_mutex());
    const auto it = registry().find(header.kind);
    if (it == registry().end()) return {OutcomeKind::error, ErrorCode::unsupported, "unknown PDF job: " + header.kind};
    handler = it->second;
  }
  // Never destroyed: its thread waits on it until the worker ends.
  static Watchdog* watchdog = new Watchdog();
  auto abort = std::make_shared<PdfJobAbort>();
  auto budget = std::make_shared<mupdf::MemoryBudget>(header.budget_bytes);
  watchdog->arm(abort, process_cpu_time() + std::chrono::milliseconds(header.limit_ms));
  g_allocation_refused.store(false);
  g_refused_page.store(0);
  Outcome outcome;
  {
    ScopedPdfJobAbort abort_scope(abort);
    mupdf::ScopedMemoryBudget budget_scope(budget);
    try {
      Result<std::string> result = handler(args, host);
      if (result) {
        outcome.bytes = std::move(*result);
      } else {
        outcome.kind = OutcomeKind::error;
        outcome.code = result.error().code;
        outcome.bytes = std::move(result).error();
      }
    } catch (const std::bad_alloc&) {
      outcome = {OutcomeKind::memory, ErrorCode::unknown, {}};
    } catch (...) {
      outcome = {OutcomeKind::panic, ErrorCode::unknown, panic_payload_message(std::current_exception())};
    }
  }
  watchdog->disarm();
  // A job that failed after the address-space limit refused it memory failed for want of memory;
  // the budget's own verdict (which names the page) comes first.
  if (outcome.kind != OutcomeKind::value) {
    if (auto memory = budget->memory_error()) {
      outcome = {OutcomeKind::error, ErrorCode::unknown, std::move(*memory)};
    } else if (outcome.kind != OutcomeKind::memory && g_allocation_refused.load()) {
      outcome = {OutcomeKind::memory, ErrorCode::unknown, {}};
    }
  }
  if (outcome.kind == OutcomeKind::memory)
    outcome = {OutcomeKind::error, ErrorCode::unknown,
               allocation_refusal_error().value_or(std::string(mupdf::kDocumentMemoryError))};
  return outcome;
}

}  // namespace

void register_worker_job(std::string kind, JobHandler handler) {
  std::lock_guard lock(registry_mutex());
  registry()[std::move(kind)] = std::move(handler);
}

void note_allocation_refused() noexcept {
  if (!g_allocation_refused.exchange(true, std::memory_order_acq_rel))
    g_refused_page.store(mupdf::sole_page_being_read(), std::memory_order_release);
}

std::optional<std::string> allocation_refusal_error() {
  if (!g_allocation_refused.load(std::memory_order_acquire)) return std::nullopt;
  const std::uint32_t page = g_refused_page.load(std::memory_order_acquire);
  return page != 0 ? mupdf::page_memory_error(page) : std::string(mupdf::kDocumentMemoryError);
}

void set_heap_limit(std::size_t bytes) noexcept { g_heap_limit.store(bytes, std::memory_order_relaxed); }

std::size_t heap_in_use() noexcept {
  return static_cast<std::size_t>(std::max<std::int64_t>(g_heap_in_use.load(std::memory_order_relaxed), 0));
}

// Each thread keeps what it took and gave since it last settled with the shared count, up to a
// small slack either way: the shared count is touched once per slack's worth of allocations rather
// than on each (threads that allocate side by side would otherwise fight over its cache line on
// every block). The count is then exact to the slack per thread, far below the program's room.
namespace {
constexpr std::int64_t kHeapSlack = std::int64_t{256} << 10;
thread_local std::int64_t t_heap_unsettled = 0;
}  // namespace

bool heap_take(std::size_t bytes) noexcept {
  const auto n = static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX / 4));
  t_heap_unsettled += n;
  if (t_heap_unsettled <= kHeapSlack) return true;
  const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(g_heap_limit.load(std::memory_order_relaxed),
                                                                     INT64_MAX / 4));
  const std::int64_t settle = t_heap_unsettled;
  const std::int64_t before = g_heap_in_use.fetch_add(settle, std::memory_order_relaxed);
  if (before + settle > limit) {
    g_heap_in_use.fetch_sub(settle, std::memory_order_relaxed);
    t_heap_unsettled -= n;
    return false;
  }
  t_heap_unsettled = 0;
  return true;
}

void heap_give(std::size_t bytes) noexcept {
  t_heap_unsettled -= static_cast<std::int64_t>(bytes);
  if (t_heap_unsettled >= -kHeapSlack) return;
  g_heap_in_use.fetch_add(t_heap_unsettled, std::memory_order_relaxed);
  t_heap_unsettled = 0;
}

void heap_force(std::size_t bytes) noexcept { t_heap_unsettled += static_cast<std::int64_t>(bytes); }

void log_to_host(std::string_view line) {
  if (JobHost* host = g_current_host.load(std::memory_order_acquire)) {
    host->emit(kLogEvent, line);
    return;
  }
  utils::append_app_log(line);
}

void note_work_left_running() noexcept { g_work_left_running.store(true, std::memory_order_release); }

int run_worker_loop() {
  // The protocol keeps the pipes; what a library prints goes to standard error, and nothing reads
  // our standard input but the protocol.
  const int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0) return 2;
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::close(null_fd);
  }
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  g_out_fd = out;
  install_fatal_signal_handlers();
  set_up_memory();

  FrameReader reader(kMaxJobFrameBytes);
  PipeHost host(in, out, reader);
  while (auto frame = read_frame_blocking(in, reader)) {
    if (frame->kind != FrameKind::job) return 2;
    wire::Reader args(frame->payload);
    JobHeader header;
    args.get(header);
    if (!args.ok()) return 2;
    if (!write_frame(out, FrameKind::started, {})) return 2;
    apply_context(header);
    allow_processor_time(header.limit_ms);
    set_heap_limit(header.budget_bytes + kWorkerHeapBeyondBudget);
    g_current_host.store(&host, std::memory_order_release);
    Outcome outcome = run_job(header, args, host);
    frame.reset();
    // A worker that leaves work running, was refused memory (a library that meets a refusal may
    // leak what it held) or still holds much of its heap ends after this job: the next job gets
    // all of its room in a fresh worker.
    const bool ends = g_work_left_running.load(std::memory_order_acquire) ||
                      g_allocation_refused.load(std::memory_order_acquire) || heap_in_use() > kHeapKeptBetweenJobs;
    const std::string payload = wire::encode(outcome.kind, outcome.code, outcome.bytes, ends);
    outcome.bytes.clear();
    outcome.bytes.shrink_to_fit();
    // A worker that kept much of what its job freed gives it back before it answers (the host
    // keeps it waiting for the next job only while it holds little); trimming after every job
    // would make each job fault its memory in afresh.
    if (!ends && resident_bytes() > kTrimAboveResidentBytes) ::malloc_trim(0);
    bool written;
    {
      // A reader thread left running may still send a log line.
      std::lock_guard lock(host.write_mutex());
      g_current_host.store(nullptr, std::memory_order_release);
      written = static_cast<bool>(write_frame(out, FrameKind::outcome, payload));
    }
    if (!written) return 2;
    if (ends) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }
  // The end of the input: nothing the worker holds needs tearing down (the model runtime's threads
  // would only delay the host that waits for this exit).
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace papyrel::pdf::worker
