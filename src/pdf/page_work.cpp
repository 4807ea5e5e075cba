#include "pdf/page_work.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <mupdf/fitz.h>

#include "pdf/engine_streams/stream_stop.h"

namespace papyrel::pdf {

namespace {

// How often the watch thread looks at the watched threads.
constexpr auto kLookEvery = std::chrono::milliseconds(20);

std::chrono::nanoseconds clock_time(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return std::chrono::nanoseconds(-1);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

struct PageWorkWatch::State {
  clockid_t clock{};
  std::chrono::nanoseconds deadline{0};  // on the thread's clock
  fz_cookie* cookie = nullptr;
  std::shared_ptr<PdfJobAbort> abort;
  std::function<void()> on_over;
  std::atomic<bool> over{false};
  // Set once the watch is over or the job is aborted: the thread's streams stop.
  std::atomic<bool> stop{false};
  const std::atomic<bool>* previous_stop = nullptr;
};

namespace {

void set_cookie_abort(fz_cookie* cookie) {
  // The engine polls this plain int from the page's thread.
  if (cookie != nullptr) __atomic_store_n(&cookie->abort, 1, __ATOMIC_SEQ_CST);
}

// The one watch thread and the watches it looks at. A watch is removed under the lock before its
// cookie goes away, and the thread writes a cookie only under the lock.
class Watcher {
 public:
  void add(const std::shared_ptr<PageWorkWatch::State>& state) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    watched_.push_back(state);
    // Woken only from its wait for a first watch: pages read one after another (tens of thousands
    // of short ones) find it looking every few milliseconds already.
    if (idle_) changed_.notify_all();
  }

  void remove(const std::shared_ptr<PageWorkWatch::State>& state) {
    std::lock_guard lock(mutex_);
    std::erase(watched_, state);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (watched_.empty()) {
        idle_ = true;
        changed_.wait(lock);
        idle_ = false;
        continue;
      }
      changed_.wait_for(lock, kLookEvery);
      for (const auto& state : watched_) {
        if (state->abort && state->abort->requested()) {
          state->stop.store(true, std::memory_order_relaxed);
          set_cookie_abort(state->cookie);
        }
        if (state->over.load(std::memory_order_relaxed)) continue;
        const auto now = clock_time(state->clock);
        if (now.count() >= 0 && now >= state->deadline) {
          state->over.store(true, std::memory_order_release);
          state->stop.store(true, std::memory_order_relaxed);
          set_cookie_abort(state->cookie);
          if (state->on_over) state->on_over();
        }
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<PageWorkWatch::State>> watched_;
  bool started_ = false;
  bool idle_ = false;  // waiting for a first watch
};

Watcher& watcher() {
  // Never destroyed: its thread outlives every watch.
  static Watcher* w = new Watcher();
  return *w;
}

}  // namespace

std::chrono::nanoseconds thread_cpu_time() { return clock_time(CLOCK_THREAD_CPUTIME_ID); }

std::chrono::milliseconds page_text_work_limit() {
  const char* value = std::getenv(kPageTextWorkVariable);
  if (value == nullptr || *value < '0' || *value > '9') return kDefaultPageTextWorkLimit;
  errno = 0;
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(value, &end, 10);
  if (errno != 0 || *end != '\0' || ms == 0 || ms > 24ull * 3600 * 1000) return kDefaultPageTextWorkLimit;
  return std::chrono::milliseconds(ms);
}

bool page_work_stopped_on_this_thread() { return engine_streams::thread_stopped(); }

PageWorkWatch::PageWorkWatch(std::chrono::nanoseconds limit, void* cookie, std::shared_ptr<PdfJobAbort> abort)
    : state_(std::make_shared<State>()) {
  if (::pthread_getcpuclockid(::pthread_self(), &state_->clock) != 0) state_->clock = CLOCK_THREAD_CPUTIME_ID;
  state_->deadline = thread_cpu_time() + limit;
  state_->cookie = static_cast<fz_cookie*>(cookie);
  state_->abort = std::move(abort);
  state_->previous_stop = engine_streams::set_thread_stop(&state_->stop);
  watcher().add(state_);
}

PageWorkWatch::PageWorkWatch(std::chrono::nanoseconds limit, std::function<void()> on_over)
    : state_(std::make_shared<State>()) {
  if (::pthread_getcpuclockid(::pthread_self(), &state_->clock) != 0) state_->clock = CLOCK_THREAD_CPUTIME_ID;
  state_->deadline = thread_cpu_time() + limit;
  state_->on_over = std::move(on_over);
  state_->previous_stop = engine_streams::set_thread_stop(&state_->stop);
  watcher().add(state_);
}

PageWorkWatch::~PageWorkWatch() {
  watcher().remove(state_);
  engine_streams::set_thread_stop(state_->previous_stop);
}

bool PageWorkWatch::over() const { return state_->over.load(std::memory_order_acquire); }

bool PageWorkWatch::over_now() const {
  if (over()) return true;
  if (thread_cpu_time() < state_->deadline) return false;
  state_->over.store(true, std::memory_order_release);
  state_->stop.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace papyrel::pdf
