#include "utils/task_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "utils/app_log.h"

namespace papyrel::utils {

namespace {

// Workers are detached: they live for the process and the process may exit with tasks queued.
// A pool keeps `min_threads` workers and adds one, up to `max_threads`, whenever a job arrives and
// no worker is idle; workers above the minimum retire after 10 s without work. So a body that
// waits (for the blocking pool, a search permit or another task) never leaves the queue stalled.
class Pool {
 public:
  Pool(unsigned min_threads, unsigned max_threads, const char* name)
      : min_threads_(min_threads), max_threads_(max_threads), name_(name) {}

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    while (threads_ < min_threads_) start_thread_locked();
    if (idle_ < queue_.size() && threads_ < max_threads_) start_thread_locked();
    cv_.notify_one();
  }

 private:
  void start_thread_locked() {
    ++threads_;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    pthread_setname_np(pthread_self(), name_);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !queue_.empty(); });
      --idle_;
      if (!woke) {
        if (threads_ > min_threads_) {
          --threads_;
          return;  // a surplus worker retires
        }
        continue;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        log_stderr(std::string("[runtime] task failed: ") + e.what());
      } catch (...) {
        log_stderr("[runtime] task failed with an unknown exception");
      }
      lock.lock();
    }
  }

  unsigned min_threads_;
  unsigned max_threads_;
  const char* name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  unsigned threads_ = 0;
  std::size_t idle_ = 0;
};

Pool& task_pool() {
  static Pool* pool = new Pool(task_worker_count(), 256, "papyrel-task");
  return *pool;
}

Pool& blocking_pool() {
  static Pool* pool = new Pool(0, 512, "papyrel-block");
  return *pool;
}

Pool& network_pool() {
  static Pool* pool = new Pool(0, kMaxNetworkThreads, "papyrel-net");
  return *pool;
}

}  // namespace

unsigned task_worker_count() { return std::max(4u, std::thread::hardware_concurrency()); }

void spawn_task(std::function<void()> task) { task_pool().submit(std::move(task)); }

void spawn_blocking(std::function<void()> job) { blocking_pool().submit(std::move(job)); }

void spawn_network(std::function<void()> call) { network_pool().submit(std::move(call)); }

}  // namespace papyrel::utils
