// The host side of the PDF workers: where the program is, the pool of waiting workers, the memory
// gate all jobs pass, and one job's run from its frame to its outcome.
//
// Workers are started on one thread of the pool's own that lives as long as the host: the system
// ties a child's parent-death signal to the thread that started it, and the host's task threads
// come and go. A worker serves jobs of one memory budget (its limits are set before it runs); a
// job of another budget gets a worker of its own. Killed workers are reaped before their job's
// caller returns; idle ones beyond a few are let go.
//
// While a job runs, the host looks at its worker at least every kPoll: the processor time it used
// since the job began (the job's limit), its resident memory, the wall-clock backstop, the caller's
// cancel and the global stop. Reading the processor time from the system costs a few microseconds.
#include "pdf/pdf_worker.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "embedding/provisioning.h"
#include "kernel/resource_paths.h"
#include "pdf/mupdf_context.h"
#include "pdf/worker/frames.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/process.h"

extern char** environ;

namespace papyrel::pdf {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using worker::Frame;
using worker::FrameKind;
using worker::FrameReader;

namespace {

// Workers kept waiting for the next job; more are started when jobs run side by side.
constexpr std::size_t kMaxIdleWorkers = 2;
// How often a running job's worker is looked at (processor time, memory, cancel, stop).
constexpr auto kPoll = std::chrono::milliseconds(100);
// A worker's answer beyond its budget is refused (its results count against the budget).
constexpr std::size_t kAnswerBeyondBudget = std::size_t{64} << 20;
// Address space a worker reserves without holding it: its libraries and their data, thread stacks,
// the allocator's arenas. Measured at about 300 MiB for the program with every library loaded.
constexpr std::uint64_t kWorkerMappedRoom = std::uint64_t{640} << 20;
// Workers a job is offered in all when the one it was given dies before it began its job.
constexpr int kStartAttempts = 3;
// What a waiting worker may hold (its program and the heap it keeps between jobs, 64 MiB at most);
// one that holds more after its job is let go rather than kept.
constexpr std::uint64_t kIdleWorkerRoom = std::uint64_t{128} << 20;

thread_local std::function<bool()> t_cancel;
std::atomic<bool> g_stopped{false};

struct Worker {
  int pid = -1;
  utils::UniqueFd to_worker;
  utils::UniqueFd from_worker;
  std::uint64_t budget = 0;
  std::string program;
};

// Starts workers on a thread that outlives them (see the file comment).
class Starter {
 public:
  Result<utils::PipedChild> start(const std::vector<std::string>& argv, const utils::PipedChildOptions& options) {
    std::unique_lock lock(mutex_);
    if (!thread_started_) {
      std::thread([this] { serve(); }).detach();
      thread_started_ = true;
    }
    auto request = std::make_shared<Request>();
    request->argv = argv;
    request->options = options;
    queue_.push_back(request);
    changed_.notify_all();
    changed_.wait(lock, [&] { return request->done; });
    return std::move(request->result);
  }

 private:
  struct Request {
    std::vector<std::string> argv;
    utils::PipedChildOptions options;
    Result<utils::PipedChild> result = Err("not started");
    bool done = false;
  };

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty(); });
      auto request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto result = utils::start_piped_child(request->argv, request->options);
      lock.lock();
      request->result = std::move(result);
      request->done = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Request>> queue_;
  bool thread_started_ = false;
};

// ---- the memory gate ------------------------------------------------------------------------

// The total that all PDF workers share: a running job's worker holds its budget and the room
// beyond it (JobShare), a waiting worker its idle room. A job that finds no room lets waiting
// workers go, then waits; one whose share alone is the total runs when nothing else does.
class MemoryGate {
 public:
  // Takes `bytes` once they fit within `total`, calling `make_room` (a waiting worker let go) each
  // time they do not; false (nothing taken) once `give_up` says so.
  bool take(std::uint64_t bytes, std::uint64_t total, const std::function<bool()>& give_up,
            const std::function<bool()>& make_room) {
    std::unique_lock lock(mutex_);
    while (in_use_ != 0 && in_use_ + bytes > total) {
      if (give_up()) return false;
      lock.unlock();
      const bool freed = make_room();
      lock.lock();
      if (!freed) changed_.wait_for(lock, kPoll);
    }
    in_use_ += bytes;
    return true;
  }
  // Takes `bytes` when they fit now.
  bool try_take(std::uint64_t bytes, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    if (in_use_ + bytes > total) return false;
    in_use_ += bytes;
    return true;
  }
  void give(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      in_use_ -= bytes;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t in_use_ = 0;
};

MemoryGate& memory_gate() {
  static MemoryGate* gate = new MemoryGate();
  return *gate;
}

// What a running job's worker holds of the total: its budget and the room beyond it, or the
// whole total when that is less. Given back once, when the worker waits again or is gone.
struct JobShare {
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  bool held = false;
  void release() {
    if (held) memory_gate().give(bytes);
    held = false;
  }
  ~JobShare() { release(); }
};

class Pool {
 public:
  // A waiting worker of this budget and program, checked first: one that ended or was stopped
  // while it waited is let go and the next one tried; else a new worker.
  Result<Worker> take(std::uint64_t budget, const std::string& program) {
    for (;;) {
      std::optional<Worker> waiting;
      {
        std::lock_guard lock(mutex_);
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
          if (it->budget != budget || it->program != program) continue;
          waiting = std::move(*it);
          idle_.erase(it);
          busy_.insert(waiting->pid);
          break;
        }
      }
      if (!waiting) break;
      // Its memory is counted in the job's share from now on.
      memory_gate().give(kIdleWorkerRoom);
      if (usable(*waiting)) return std::move(*waiting);
    }
    utils::PipedChildOptions options;
    options.kill_with_starting_thread = true;
    options.limits.address_space_bytes = budget + worker_address_space_beyond_budget();
    options.limits.no_core_files = true;
    // Until its first job moves it, the processor-time limit allows the longest job and its margin.
    options.limits.cpu_seconds = 600 + 60;
    auto child = starter_.start({program}, options);
    if (!child) return Err(child.error());
    Worker w;
    w.pid = child->pid;
    w.to_worker = std::move(child->to_child);
    w.from_worker = std::move(child->from_child);
    w.budget = budget;
    w.program = program;
    {
      std::lock_guard lock(mutex_);
      busy_.insert(w.pid);
    }
    return w;
  }

  // A worker whose job ended normally waits for the next one, unless enough already wait, it holds
  // more than a waiting worker may, or the total has no room for it beside the running jobs.
  void give_back(Worker w, JobShare& share) {
    share.release();
    const auto usage = utils::read_process_usage(w.pid);
    const bool small = usage && usage->resident_bytes <= kIdleWorkerRoom;
    std::unique_lock lock(mutex_);
    if (small && idle_.size() < kMaxIdleWorkers && memory_gate().try_take(kIdleWorkerRoom, share.total)) {
      busy_.erase(w.pid);
      idle_.push_back(std::move(w));
      return;
    }
    lock.unlock();
    retire(std::move(w));
  }

  // Lets the worker that has waited longest go, giving its room back; false when none waits.
  bool retire_one_idle() {
    std::optional<Worker> oldest;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) return false;
      oldest = std::move(idle_.front());
      idle_.erase(idle_.begin());
      busy_.insert(oldest->pid);
    }
    retire(std::move(*oldest));
    memory_gate().give(kIdleWorkerRoom);
    return true;
  }

  // Ends a worker that was killed or is not kept: its input closes (it exits at the end of its
  // input), it is killed in case it does not, and reaped.
  void retire(Worker w, bool kill = false) {
    w.to_worker.reset();
    if (kill) utils::kill_child(w.pid);
    if (!kill) {
      // A worker between jobs ends at once when its input closes; one that does not is killed.
      const auto deadline = Clock::now() + std::chrono::seconds(2);
      while (!utils::try_wait_child(w.pid)) {
        if (Clock::now() >= deadline) {
          utils::kill_child(w.pid);
          utils::wait_child(w.pid);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      utils::wait_child(w.pid);
    }
    std::lock_guard lock(mutex_);
    busy_.erase(w.pid);
  }

  // Whether a worker that waited may be given a job; one that may not is reaped (killed first when
  // it is only stopped) and forgotten.
  bool usable(Worker& w) {
    const auto usage = utils::read_process_usage(w.pid);
    if (usage && !usage->ended() && !usage->stopped()) return true;
    if (usage && usage->stopped()) utils::kill_child(w.pid);
    // Gone (reaped elsewhere cannot happen: only this pool reaps its workers) or ended: reap it.
    if (!usage || usage->ended()) utils::kill_child(w.pid);
    reap(w);
    return false;
  }

  // Reaps a worker that has ended on its own; the status tells how.
  utils::ProcessResult reap(Worker& w) {
    w.to_worker.reset();
    auto status = utils::wait_child(w.pid);
    std::lock_guard lock(mutex_);
    busy_.erase(w.pid);
    return status;
  }

  std::vector<int> live() {
    std::lock_guard lock(mutex_);
    std::vector<int> pids(busy_.begin(), busy_.end());
    for (const auto& w : idle_) pids.push_back(w.pid);
    return pids;
  }

  void end_idle() {
    std::vector<Worker> idle;
    {
      std::lock_guard lock(mutex_);
      idle.swap(idle_);
      for (const auto& w : idle) busy_.insert(w.pid);
    }
    for (auto& w : idle) {
      retire(std::move(w));
      memory_gate().give(kIdleWorkerRoom);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Worker> idle_;
  std::set<int> busy_;
  Starter starter_;
};

Pool& pool() {
  // Never destroyed: jobs may still run on other threads while the process exits.
  static Pool* p = new Pool();
  return *p;
}

worker::JobHeader job_header(const PdfJob& job, std::uint64_t budget) {
  worker::JobHeader h;
  h.kind = job.kind;
  h.name = job.name;
  h.limit_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(job.limit).count());
  h.budget_bytes = budget;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) h.environment.emplace_back(*e);
  std::error_code ec;
  h.working_dir = fs::current_path(ec).string();
  if (auto dir = kernel::get_resource_dir()) h.resource_dir = dir->string();
  if (auto dir = embedding::embedding_resource_dir()) h.tokenizer_resource_dir = dir->string();
  if (auto dir = utils::app_data_dir_if_set()) h.app_data_dir = dir->string();
  if (auto exe = kernel::executable_path()) h.executable = exe->string();
  return h;
}

std::string describe_end(const utils::ProcessResult& end) {
  if (end.signal != 0) {
    const char* name = sigabbrev_np(end.signal);
    return name != nullptr ? fmt::format("killed by signal {} (SIG{})", end.signal, name)
                           : fmt::format("killed by signal {}", end.signal);
  }
  return fmt::format("exit status {}", end.exit_code);
}


// What one job's limit ended, for the app log: a slow machine that loses titles or text to a
// limit says so.
void log_limit(const PdfJob& job, std::string_view what) {
  utils::append_app_log(fmt::format("[pdf-worker] job={} pdf={} ended by its limit: {}", job.name,
                                    job.pdf_path.empty() ? std::string("-") : job.pdf_path, what));
}

// How one attempt to run the job ended: with the job's outcome, or before the worker began it.
struct Attempt {
  bool began = false;
  PdfWorkerResult<std::string> result = tl::unexpected(PdfWorkerError::worker_failed("not run"));
};

Attempt run_in_worker(Worker w, const PdfJob& job, const PdfJobHooks& hooks, std::uint64_t budget,
                      const std::function<bool()>& cancel, JobShare& share) {
  Attempt attempt;
  const std::uint64_t seconds = std::max<std::uint64_t>(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(job.limit).count()), 1);
  const auto started_at = Clock::now();
  const auto backstop = started_at + wall_backstop(job.limit);
  const auto usage_at_start = utils::read_process_usage(w.pid);
  const std::chrono::nanoseconds cpu_at_start = usage_at_start ? usage_at_start->cpu_time : std::chrono::nanoseconds(0);
  const std::uint64_t resident_limit = budget + kWorkerResidentBeyondBudget;
  auto fail = [&](PdfWorkerError error) {
    attempt.result = tl::unexpected(std::move(error));
    return attempt;
  };
  auto kill_and_fail = [&](PdfWorkerError error) {
    pool().retire(std::move(w), true);
    return fail(std::move(error));
  };

  ::fcntl(w.to_worker.get(), F_SETFL, ::fcntl(w.to_worker.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(w.from_worker.get(), F_SETFL, ::fcntl(w.from_worker.get(), F_GETFL) | O_NONBLOCK);
  {
    std::string payload = wire::encode(job_header(job, budget));
    payload += job.args;
    if (auto sent = worker::write_frame(w.to_worker.get(), FrameKind::job, payload, backstop); !sent) {
      // A worker that cannot take the job has not begun it: the caller offers it to a fresh one.
      pool().retire(std::move(w), true);
      return fail(PdfWorkerError::worker_failed(fmt::format("sending the job: {}", sent.error())));
    }
  }

  FrameReader reader(budget + kAnswerBeyondBudget);
  bool out_of_memory = false;
  std::uint32_t memory_page = 0;  // the page read alone when the worker's memory ran out
  auto next_look = Clock::now();
  for (;;) {
    if ((cancel && cancel()) || g_stopped.load(std::memory_order_acquire))
      return kill_and_fail(PdfWorkerError::cancelled());
    const auto now = Clock::now();
    if (now >= next_look) {
      next_look = now + kPoll;
      if (const auto usage = utils::read_process_usage(w.pid); usage && !usage->ended()) {
        // Stopped before it took the job (between the check and the job): it has not begun.
        if (usage->stopped() && !attempt.began)
          return kill_and_fail(PdfWorkerError::worker_failed("the PDF worker was stopped before it began the job"));
        if (usage->cpu_time - cpu_at_start >= job.limit) {
          log_limit(job, fmt::format("{} s of processor time", seconds));
          return kill_and_fail(PdfWorkerError::timed_out(seconds));
        }
        if (usage->resident_bytes > resident_limit) {
          log_limit(job, fmt::format("resident memory of {} MiB past {} MiB", usage->resident_bytes >> 20,
                                     resident_limit >> 20));
          return kill_and_fail(PdfWorkerError::job_failed(mupdf::kDocumentMemoryError));
        }
      }
      if (now >= backstop) {
        log_limit(job, fmt::format("no answer after {} s of wall-clock time (the worker was blocked)",
                                   std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count()));
        return kill_and_fail(PdfWorkerError::timed_out(seconds));
      }
    }
    Frame frame;
    FrameReader::Status status = reader.next(frame) ? FrameReader::Status::frame : FrameReader::Status::more;
    if (status != FrameReader::Status::frame) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_look - Clock::now());
      pollfd p{w.from_worker.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(wait.count(), 0, kPoll.count())));
      if (ready < 0 && errno != EINTR)
        return kill_and_fail(PdfWorkerError::worker_failed("waiting for the PDF worker failed"));
      if (ready <= 0) continue;
      status = reader.read_from(w.from_worker.get(), frame);
    }
    if (status == FrameReader::Status::more) continue;
    if (status == FrameReader::Status::too_large)
      return kill_and_fail(PdfWorkerError::job_failed(mupdf::kDocumentMemoryError));
    if (status == FrameReader::Status::closed || status == FrameReader::Status::failed) {
      const auto end = pool().reap(w);
      if (out_of_memory)
        return fail(PdfWorkerError::job_failed(memory_page != 0 ? mupdf::page_memory_error(memory_page)
                                                                : std::string(mupdf::kDocumentMemoryError)));
      if (end.signal == SIGXCPU) {
        log_limit(job, fmt::format("{} s of processor time", seconds));
        return fail(PdfWorkerError::timed_out(seconds));
      }
      return fail(PdfWorkerError::crashed(
          fmt::format("The PDF worker ended without a result while reading {} ({})", job.pdf_path, describe_end(end))));
    }
    switch (frame.kind) {
      case FrameKind::started:
        attempt.began = true;
        break;
      case FrameKind::memory:
        out_of_memory = true;
        if (frame.payload.size() == 4)
          for (int k = 3; k >= 0; --k) memory_page = (memory_page << 8) | static_cast<unsigned char>(frame.payload[k]);
        break;
      case FrameKind::event: {
        wire::Reader r(frame.payload);
        const auto name = r.take<std::string>();
        const auto body = r.take<std::string>();
        if (!r.done()) break;
        if (name == worker::kLogEvent) {
          utils::append_app_log(body);
          break;
        }
        // A host hook that throws must not leave the worker without an owner.
        if (hooks.on_event) {
          try {
            hooks.on_event(name, body);
          } catch (...) {
          }
        }
        break;
      }
      case FrameKind::call: {
        wire::Reader r(frame.payload);
        const auto name = r.take<std::string>();
        const auto body = r.take<std::string>();
        Result<std::string> answer = Err(fmt::format("the host does not answer {}", name));
        if (r.done() && hooks.on_call) {
          try {
            answer = hooks.on_call(name, body);
          } catch (...) {
            answer = Err(panic_payload_message(std::current_exception()));
          }
        }
        const std::string reply = answer ? wire::encode(true, ErrorCode::unknown, *answer)
                                         : wire::encode(false, answer.error().code, answer.error().message());
        if (!worker::write_frame(w.to_worker.get(), FrameKind::answer, reply, backstop))
          return kill_and_fail(PdfWorkerError::worker_failed("answering the PDF worker failed"));
        break;
      }
      case FrameKind::outcome: {
        wire::Reader r(frame.payload);
        const auto kind = r.take<worker::OutcomeKind>();
        const auto code = r.take<ErrorCode>();
        std::string bytes = r.take<std::string>();
        const bool worker_ends = r.take<bool>();
        if (!r.done() || reader.has_partial())
          return kill_and_fail(PdfWorkerError::worker_failed("the PDF worker's answer could not be read"));
        // A worker that left work running (a page an engine gave up on) ends after its answer.
        if (worker_ends) {
          pool().retire(std::move(w), true);
        } else {
          pool().give_back(std::move(w), share);
        }
        switch (kind) {
          case worker::OutcomeKind::value:
            attempt.result = std::move(bytes);
            return attempt;
          case worker::OutcomeKind::error:
            return fail(PdfWorkerError::job_failed(std::move(bytes), code));
          case worker::OutcomeKind::panic:
            return fail(PdfWorkerError::panicked(std::move(bytes)));
          case worker::OutcomeKind::memory:
            return fail(PdfWorkerError::job_failed(mupdf::kDocumentMemoryError));
        }
        return fail(PdfWorkerError::worker_failed("the PDF worker's answer could not be read"));
      }
      default:
        return kill_and_fail(PdfWorkerError::worker_failed("the PDF worker broke the protocol"));
    }
  }
}

}  // namespace

ScopedPdfJobCancel::ScopedPdfJobCancel(std::function<bool()> stop) : previous_(std::exchange(t_cancel, std::move(stop))) {}
ScopedPdfJobCancel::~ScopedPdfJobCancel() { t_cancel = std::move(previous_); }

std::uint64_t worker_address_space_beyond_budget() { return kWorkerHeapBeyondBudget + kWorkerMappedRoom; }

std::uint64_t pdf_job_budget_bytes() {
  const std::uint64_t budget = mupdf::configured_memory_budget_bytes();
  const std::uint64_t total = configured_pdf_memory_total_bytes();
  if (budget + kWorkerResidentBeyondBudget <= total) return budget;
  if (total >= kWorkerResidentBeyondBudget + kSmallestJobBudget) return total - kWorkerResidentBeyondBudget;
  return kSmallestJobBudget;
}

std::uint64_t configured_pdf_memory_total_bytes() {
  const std::uint64_t budget = mupdf::configured_memory_budget_bytes();
  const char* value = std::getenv(kPdfMemoryTotalVariable);
  if (value == nullptr || *value == '\0' || value[0] == '-' || value[0] == '+') return 4 * budget;
  errno = 0;
  char* end = nullptr;
  const unsigned long long mib = std::strtoull(value, &end, 10);
  if (errno != 0 || *end != '\0' || mib == 0 || mib > (UINT64_MAX >> 21)) return 4 * budget;
  return static_cast<std::uint64_t>(mib) << 20;
}

std::chrono::nanoseconds wall_backstop(std::chrono::nanoseconds limit) {
  return std::max<std::chrono::nanoseconds>(limit * kWallBackstopFactor, std::chrono::minutes(1));
}

void stop_all_pdf_jobs() {
  g_stopped.store(true, std::memory_order_release);
  pool().end_idle();
}

bool pdf_jobs_stopped() { return g_stopped.load(std::memory_order_acquire); }

fs::path pdf_worker_program() {
  if (const char* set = std::getenv(kPdfWorkerProgramVariable); set != nullptr && *set != '\0') return set;
  if (auto dir = kernel::executable_dir()) return *dir / kPdfWorkerProgramName;
  return kPdfWorkerProgramName;
}

std::vector<int> live_pdf_worker_pids() { return pool().live(); }

void end_idle_pdf_workers() { pool().end_idle(); }

PdfWorkerResult<std::string> run_pdf_job(const PdfJob& job, const PdfJobHooks& hooks) {
  const std::uint64_t total = configured_pdf_memory_total_bytes();
  const std::uint64_t budget = pdf_job_budget_bytes();
  const std::string program = pdf_worker_program().string();
  const std::function<bool()> cancel = t_cancel;
  const auto give_up = [&] { return g_stopped.load(std::memory_order_acquire) || (cancel && cancel()); };
  if (give_up()) return tl::unexpected(PdfWorkerError::cancelled());

  JobShare share;
  share.bytes = std::min(budget + kWorkerResidentBeyondBudget, total);
  share.total = total;
  if (!memory_gate().take(share.bytes, total, give_up, [] { return pool().retire_one_idle(); }))
    return tl::unexpected(PdfWorkerError::cancelled());
  share.held = true;

  Attempt attempt;
  for (int k = 0; k < kStartAttempts; ++k) {
    auto taken = pool().take(budget, program);
    if (!taken) return tl::unexpected(PdfWorkerError::worker_failed(taken.error()));
    attempt = run_in_worker(std::move(*taken), job, hooks, budget, cancel, share);
    if (attempt.began || attempt.result || attempt.result.error().kind == PdfWorkerError::Kind::Cancelled ||
        attempt.result.error().kind == PdfWorkerError::Kind::TimedOut)
      break;
  }
  return std::move(attempt.result);
}

}  // namespace papyrel::pdf
