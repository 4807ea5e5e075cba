// Request pacing for NCBI's E-utilities: the starts of PubMed requests are spaced at least 110 ms
// apart when an API key is configured and 340 ms apart otherwise, across the whole process.
//
// The pacer keeps the moment the latest paced request was let go (at first use: one second in
// the past, so the first request never waits). Callers take turns in the order they arrived; a
// caller waits for the rest of the interval while it holds its turn, stamps the new time and lets
// the next one in. The request itself runs outside the turn, so requests may overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace papyrel::scholarly {

// The time source of a pacer; tests give one that only pretends to sleep.
class PacingClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~PacingClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::steady_clock::duration duration) = 0;
};
PacingClock& system_pacing_clock();

class RequestPacer {
 public:
  explicit RequestPacer(PacingClock& clock);
  RequestPacer(const RequestPacer&) = delete;
  RequestPacer& operator=(const RequestPacer&) = delete;

  // Returns when the caller may send: at least `interval` after the previous caller was let go. A
  // caller whose `stopped` answers true at its turn sends nothing: it passes the turn on at once.
  void pace(std::chrono::milliseconds interval, const std::function<bool()>& stopped = {});

 private:
  PacingClock& clock_;
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  PacingClock::time_point last_request_at_;
};

// 110 ms with an NCBI API key, 340 ms without (the key is read anew each time).
std::chrono::milliseconds pubmed_pacing_interval();

// The process's PubMed pacer (created on first use) paced by pubmed_pacing_interval(); a call
// stopped by `stop` (or by the host stopping every outward request) does not wait its interval.
void pace_pubmed_request(const std::atomic<bool>* stop = nullptr);

}  // namespace papyrel::scholarly
