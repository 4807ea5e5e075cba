// Keys that order floats by the IEEE-754 total order when compared as signed integers: negative
// zero before positive zero, and NaNs at the ends instead of comparing as unordered (a positive NaN
// above every number). Used where a sort or a maximum must not be thrown off by a NaN.
#pragma once

#include <cstdint>
#include <cstring>

namespace papyrel::pdf {

inline std::int32_t total_order_key(float f) {
  std::int32_t i = 0;
  std::memcpy(&i, &f, sizeof i);
  return i ^ ((i >> 31) & 0x7fffffff);
}

inline std::int64_t total_order_key(double d) {
  std::int64_t i = 0;
  std::memcpy(&i, &d, sizeof i);
  return i ^ ((i >> 63) & 0x7fffffffffffffffLL);
}

}  // namespace papyrel::pdf
