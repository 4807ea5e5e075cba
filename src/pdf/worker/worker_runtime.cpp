#include "pdf/worker/worker_runtime.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

constexpr std::size_t kTrimAboveResidentBytes = std::size_t{192} << 20;

std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
int g_out_fd = -1;

// The memory frame, ready to be written from a signal handler.
constexpr char kMemoryFrame[5] = {1, 0, 0, 0, static_cast<char>(FrameKind::memory)};

// A worker that dies of a fault after its memory ran out (a library that aborts or follows a null
// pointer when an allocation fails) tells the host why before it goes.
void on_fatal_signal(int sig) {
  if (g_allocation_refused.load(std::memory_order_relaxed) && g_out_fd >= 0)
    (void)!::write(g_out_fd, kMemoryFrame, sizeof kMemoryFrame);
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

// The processor time the job may use: its time limit on every core the worker may run on, and a
// little more; the soft limit moves to what the worker has used plus that.
void allow_processor_time(std::uint64_t limit_ms) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const std::uint64_t used = static_cast<std::uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  rlimit limit{};
  if (::getrlimit(RLIMIT_CPU, &limit) != 0) return;
  limit.rlim_cur = used + (limit_ms / 1000 + 1) * cores + 10;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_CPU, &limit);
}

// Requests the running job's abort once its time limit has passed.
class Watchdog {
 public:
  Watchdog() : thread_([this] { run(); }) { thread_.detach(); }

  void arm(std::shared_ptr<PdfJobAbort> abort, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    abort_ = std::move(abort);
    deadline_ = deadline;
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
      if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && abort_ && Clock::now() >= deadline_) {
        abort_->request();
        abort_.reset();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<PdfJobAbort> abort_;
  Clock::time_point deadline_;
  std::thread thread_;
};

class PipeHost final : public JobHost {
 public:
  PipeHost(int in, int out, FrameReader& reader) : in_(in), out_(out), reader_(reader) {}

  void emit(std::string_view name, std::string_view payload) override {
    (void)write_frame(out_, FrameKind::event, wire::encode(name, payload));
  }

  Result<std::string> call(std::string_view name, std::string_view payload) override {
    PAPYREL_CHECK(write_frame(out_, FrameKind::call, wire::encode(name, payload)));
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
};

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
  watchdog->arm(abort, Clock::now() + std::chrono::milliseconds(header.limit_ms));
  g_allocation_refused.store(false);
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
  if (outcome.kind == OutcomeKind::memory) outcome.bytes = mupdf::kDocumentMemoryError;
  return outcome;
}

}  // namespace

void register_worker_job(std::string kind, JobHandler handler) {
  std::lock_guard lock(registry_mutex());
  registry()[std::move(kind)] = std::move(handler);
}

void note_allocation_refused() noexcept { g_allocation_refused.store(true, std::memory_order_relaxed); }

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

  FrameReader reader(kMaxJobFrameBytes);
  PipeHost host(in, out, reader);
  while (auto frame = read_frame_blocking(in, reader)) {
    if (frame->kind != FrameKind::job) return 2;
    wire::Reader args(frame->payload);
    JobHeader header;
    args.get(header);
    if (!args.ok()) return 2;
    apply_context(header);
    allow_processor_time(header.limit_ms);
    Outcome outcome = run_job(header, args, host);
    frame.reset();
    const std::string payload = wire::encode(outcome.kind, outcome.code, outcome.bytes);
    outcome.bytes.clear();
    outcome.bytes.shrink_to_fit();
    if (!write_frame(out, FrameKind::outcome, payload)) return 2;
    // A worker that kept much of what its job freed gives it back while it waits for the next job;
    // trimming after every job would make each job fault its memory in afresh.
    if (resident_bytes() > kTrimAboveResidentBytes) ::malloc_trim(0);
  }
  // The end of the input: nothing the worker holds needs tearing down (the model runtime's threads
  // would only delay the host that waits for this exit).
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace papyrel::pdf::worker
