// The host side of the PDF workers: where the program is, the pool of waiting workers, and one
// job's run from its frame to its outcome.
//
// Workers are started on one thread of the pool's own that lives as long as the host: the system
// ties a child's parent-death signal to the thread that started it, and the host's task threads
// come and go. A worker serves jobs of one memory budget (its address-space limit is set before it
// runs); a job of another budget gets a worker of its own. Killed workers are reaped before their
// job's caller returns; idle ones beyond a few are let go.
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
// How often a running job looks at its cancel check.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);
// A worker's answer beyond its budget is refused (its results count against the budget).
constexpr std::size_t kAnswerBeyondBudget = std::size_t{64} << 20;

thread_local std::function<bool()> t_cancel;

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

class Pool {
 public:
  Result<Worker> take(std::uint64_t budget, const std::string& program) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->budget != budget || it->program != program) continue;
        Worker w = std::move(*it);
        idle_.erase(it);
        return w;
      }
    }
    utils::PipedChildOptions options;
    options.kill_with_starting_thread = true;
    options.limits.address_space_bytes = budget + worker_address_space_beyond_budget();
    options.limits.no_core_files = true;
    // Until its first job moves it, the processor-time limit allows the longest job on every core.
    options.limits.cpu_seconds = 600ull * std::max(1u, std::thread::hardware_concurrency()) + 60;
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

  // A worker whose job ended normally waits for the next one, unless enough already wait.
  void give_back(Worker w) {
    std::unique_lock lock(mutex_);
    if (idle_.size() < kMaxIdleWorkers) {
      busy_.erase(w.pid);
      idle_.push_back(std::move(w));
      return;
    }
    lock.unlock();
    retire(std::move(w));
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
    for (auto& w : idle) retire(std::move(w));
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

}  // namespace

ScopedPdfJobCancel::ScopedPdfJobCancel(std::function<bool()> stop) : previous_(std::exchange(t_cancel, std::move(stop))) {}
ScopedPdfJobCancel::~ScopedPdfJobCancel() { t_cancel = std::move(previous_); }

std::uint64_t worker_address_space_beyond_budget() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const std::uint64_t cores =
      ::sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : std::max(1u, std::thread::hardware_concurrency());
  return (std::uint64_t{384} << 20) + cores * (std::uint64_t{96} << 20);
}

fs::path pdf_worker_program() {
  if (const char* set = std::getenv(kPdfWorkerProgramVariable); set != nullptr && *set != '\0') return set;
  if (auto dir = kernel::executable_dir()) return *dir / kPdfWorkerProgramName;
  return kPdfWorkerProgramName;
}

std::vector<int> live_pdf_worker_pids() { return pool().live(); }

void end_idle_pdf_workers() { pool().end_idle(); }

PdfWorkerResult<std::string> run_pdf_job(const PdfJob& job, const PdfJobHooks& hooks) {
  const std::uint64_t budget = mupdf::configured_memory_budget_bytes();
  const std::string program = pdf_worker_program().string();
  auto taken = pool().take(budget, program);
  if (!taken) return tl::unexpected(PdfWorkerError::worker_failed(taken.error()));
  Worker w = std::move(*taken);
  const auto deadline = Clock::now() + job.limit;
  const std::uint64_t seconds = std::max<std::uint64_t>(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(job.limit).count()), 1);
  const std::function<bool()> cancel = t_cancel;

  ::fcntl(w.to_worker.get(), F_SETFL, ::fcntl(w.to_worker.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(w.from_worker.get(), F_SETFL, ::fcntl(w.from_worker.get(), F_GETFL) | O_NONBLOCK);
  std::string payload = wire::encode(job_header(job, budget));
  payload += job.args;
  if (auto sent = worker::write_frame(w.to_worker.get(), FrameKind::job, payload, deadline); !sent) {
    pool().retire(std::move(w), true);
    if (Clock::now() >= deadline) return tl::unexpected(PdfWorkerError::timed_out(seconds));
    return tl::unexpected(PdfWorkerError::worker_failed(fmt::format("sending the job: {}", sent.error())));
  }
  payload.clear();
  payload.shrink_to_fit();

  FrameReader reader(budget + kAnswerBeyondBudget);
  bool out_of_memory = false;
  for (;;) {
    if (cancel && cancel()) {
      pool().retire(std::move(w), true);
      return tl::unexpected(PdfWorkerError::cancelled());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      pool().retire(std::move(w), true);
      return tl::unexpected(PdfWorkerError::timed_out(seconds));
    }
    auto wait = cancel ? std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(kCancelPoll)) : left;
    wait = std::min(wait, std::chrono::milliseconds(60'000));
    Frame frame;
    FrameReader::Status status = reader.next(frame) ? FrameReader::Status::frame : FrameReader::Status::more;
    if (status != FrameReader::Status::frame) {
      pollfd p{w.from_worker.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (ready < 0 && errno != EINTR) {
        pool().retire(std::move(w), true);
        return tl::unexpected(PdfWorkerError::worker_failed("waiting for the PDF worker failed"));
      }
      if (ready <= 0) continue;
      status = reader.read_from(w.from_worker.get(), frame);
    }
    if (status == FrameReader::Status::more) continue;
    if (status == FrameReader::Status::too_large) {
      pool().retire(std::move(w), true);
      return tl::unexpected(PdfWorkerError::job_failed(mupdf::kDocumentMemoryError));
    }
    if (status == FrameReader::Status::closed || status == FrameReader::Status::failed) {
      const auto end = pool().reap(w);
      if (out_of_memory) return tl::unexpected(PdfWorkerError::job_failed(mupdf::kDocumentMemoryError));
      if (end.signal == SIGXCPU) return tl::unexpected(PdfWorkerError::timed_out(seconds));
      return tl::unexpected(PdfWorkerError::crashed(
          fmt::format("The PDF worker ended without a result while reading {} ({})", job.pdf_path, describe_end(end))));
    }
    switch (frame.kind) {
      case FrameKind::memory:
        out_of_memory = true;
        break;
      case FrameKind::event: {
        wire::Reader r(frame.payload);
        const auto name = r.take<std::string>();
        const auto body = r.take<std::string>();
        // A host hook that throws must not leave the worker without an owner.
        if (r.done() && hooks.on_event) {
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
        if (!worker::write_frame(w.to_worker.get(), FrameKind::answer, reply, deadline)) {
          pool().retire(std::move(w), true);
          if (Clock::now() >= deadline) return tl::unexpected(PdfWorkerError::timed_out(seconds));
          return tl::unexpected(PdfWorkerError::worker_failed("answering the PDF worker failed"));
        }
        break;
      }
      case FrameKind::outcome: {
        wire::Reader r(frame.payload);
        const auto kind = r.take<worker::OutcomeKind>();
        const auto code = r.take<ErrorCode>();
        std::string bytes = r.take<std::string>();
        if (!r.done() || reader.has_partial()) {
          pool().retire(std::move(w), true);
          return tl::unexpected(PdfWorkerError::worker_failed("the PDF worker's answer could not be read"));
        }
        pool().give_back(std::move(w));
        switch (kind) {
          case worker::OutcomeKind::value:
            return bytes;
          case worker::OutcomeKind::error:
            return tl::unexpected(PdfWorkerError::job_failed(std::move(bytes), code));
          case worker::OutcomeKind::panic:
            return tl::unexpected(PdfWorkerError::panicked(std::move(bytes)));
          case worker::OutcomeKind::memory:
            return tl::unexpected(PdfWorkerError::job_failed(mupdf::kDocumentMemoryError));
        }
        return tl::unexpected(PdfWorkerError::worker_failed("the PDF worker's answer could not be read"));
      }
      default:
        pool().retire(std::move(w), true);
        return tl::unexpected(PdfWorkerError::worker_failed("the PDF worker broke the protocol"));
    }
  }
}

}  // namespace papyrel::pdf
