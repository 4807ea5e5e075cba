// Elapsed-time helper for the timing figures in log lines: whole milliseconds on the monotonic
// clock, so a wall-clock change never shows as a negative or huge duration.
#pragma once

#include <chrono>

namespace papyrel::utils {

// Milliseconds from `start` until now, rounded down.
inline long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace papyrel::utils
