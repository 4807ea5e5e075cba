#include "scholarly/pubmed_pacing.h"

#include <thread>

#include "scholarly/pubmed_requests.h"
#include "utils/http_client.h"

namespace papyrel::scholarly {

namespace {

class SystemPacingClock final : public PacingClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  // The runtime's workers grow while one sleeps here, so a paced call blocks no other task.
  void sleep_for(std::chrono::steady_clock::duration duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

PacingClock& system_pacing_clock() {
  static SystemPacingClock clock;
  return clock;
}

RequestPacer::RequestPacer(PacingClock& clock)
    : clock_(clock), last_request_at_(clock.now() - std::chrono::seconds(1)) {}

void RequestPacer::pace(std::chrono::milliseconds interval, const std::function<bool()>& stopped) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_changed_.wait(lock, [&] { return serving_ == ticket; });
  if (stopped && stopped()) {
    ++serving_;
    lock.unlock();
    turn_changed_.notify_all();
    return;
  }
  // This caller holds the turn: the stamp below is its alone until it hands the turn on.
  lock.unlock();
  const auto elapsed = clock_.now() - last_request_at_;
  if (elapsed < interval) clock_.sleep_for(interval - std::max(elapsed, PacingClock::time_point::duration::zero()));
  const auto stamp = clock_.now();
  lock.lock();
  last_request_at_ = stamp;
  ++serving_;
  lock.unlock();
  turn_changed_.notify_all();
}

std::chrono::milliseconds pubmed_pacing_interval() {
  return std::chrono::milliseconds(ncbi_api_key() ? 110 : 340);
}

void pace_pubmed_request(const std::atomic<bool>* stop) {
  static RequestPacer pacer(system_pacing_clock());  // PUBMED_LAST_REQUEST_AT
  pacer.pace(pubmed_pacing_interval(), [stop] {
    return (stop != nullptr && stop->load(std::memory_order_acquire)) || utils::http::all_transfers_stopped();
  });
}

}  // namespace papyrel::scholarly
