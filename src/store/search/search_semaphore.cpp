/*
 * Admits callers by ticket: acquire draws a number and sleeps until that number is served and a
 * permit is free.
 */
#include "store/search/search_semaphore.h"

namespace papyrel::store::search {

FifoSemaphore::Permit& FifoSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Gives back the permit already held, which overwriting owner_ would lose.
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void FifoSemaphore::Permit::release() {
  if (owner_) owner_->give_back();
  owner_ = nullptr;
}

FifoSemaphore::Permit FifoSemaphore::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return ticket == serving_ && available_ > 0; });
  --available_;
  ++serving_;
  // The next ticket may be servable as well when more permits are free.
  cv_.notify_all();
  return Permit(this);
}

void FifoSemaphore::give_back() {
  {
    std::lock_guard lock(mutex_);
    ++available_;
  }
  // Wakes every waiter, since notify_one could pick one whose ticket is not next.
  cv_.notify_all();
}

std::size_t FifoSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t FifoSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

FifoSemaphore& search_semaphore() {
  // Never deleted, so permits released during process exit still find it alive.
  static FifoSemaphore* semaphore = new FifoSemaphore(3);
  return *semaphore;
}

}  // namespace papyrel::store::search
