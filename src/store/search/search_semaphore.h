// The process-wide admission gate of the heavy searches (hybrid, keyword and keyword-batch): at most
// three hold a permit at once, and waiting callers are served in the order they asked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace papyrel::store::search {

// A counting semaphore that grants permits strictly first come, first served.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::size_t permits) : available_(permits) {}

  // Holds one permit until destroyed.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(FifoSemaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();

   private:
    FifoSemaphore* owner_ = nullptr;
  };

  // Waits for a permit behind every earlier caller.
  Permit acquire();
  std::size_t available() const;
  // Callers waiting for a permit now.
  std::size_t waiting() const;

 private:
  void give_back();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t available_;
  std::uint64_t next_ticket_ = 0;   // handed to the next caller
  std::uint64_t serving_ = 0;       // the oldest ticket still waiting
};

// `search_semaphore`: 3 permits, created on first use, never closed.
FifoSemaphore& search_semaphore();

}  // namespace papyrel::store::search
