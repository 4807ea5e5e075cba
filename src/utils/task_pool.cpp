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
class Pool {
 public:
  Pool(unsigned fixed, bool elastic, const char* name) : fixed_(fixed), elastic_(elastic), name_(name) {}

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (elastic_) {
      if (idle_ == 0 && threads_ < kMaxBlockingThreads) start_thread_locked();
    } else if (threads_ < fixed_) {
      while (threads_ < fixed_) start_thread_locked();
    }
    cv_.notify_one();
  }

 private:
  static constexpr unsigned kMaxBlockingThreads = 512;

  void start_thread_locked() {
    ++threads_;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    pthread_setname_np(pthread_self(), name_);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool woke = true;
      if (elastic_) {
        woke = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !queue_.empty(); });
      } else {
        cv_.wait(lock, [this] { return !queue_.empty(); });
      }
      --idle_;
      if (!woke) {
        --threads_;
        return;  // idle blocking thread retires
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

  unsigned fixed_;
  bool elastic_;
  const char* name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

Pool& task_pool() {
  static Pool* pool = new Pool(task_worker_count(), false, "papyrel-task");
  return *pool;
}

Pool& blocking_pool() {
  static Pool* pool = new Pool(0, true, "papyrel-block");
  return *pool;
}

}  // namespace

unsigned task_worker_count() { return std::max(4u, std::thread::hardware_concurrency()); }

void spawn_task(std::function<void()> task) { task_pool().submit(std::move(task)); }

void spawn_blocking(std::function<void()> job) { blocking_pool().submit(std::move(job)); }

}  // namespace papyrel::utils
