// Waiting in a test for something another thread or process brings about (a file, a request the
// server received, a state a run reached): the condition is asked again every few milliseconds until
// it holds. The limit only keeps a broken run from hanging the test; it lies far beyond what any
// load makes the awaited event take, so a test fails when it is reached, never because the machine
// is busy.
#pragma once

#include <chrono>
#include <thread>

namespace papyrel::testing {

inline constexpr std::chrono::seconds kEventLimit{300};

// True once `condition()` holds; false when it still does not after `limit`. A condition that costs
// the program under test work (a request to it) is asked less often.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = kEventLimit,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(every);
  }
}

}  // namespace papyrel::testing
