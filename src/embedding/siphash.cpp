/*
 * Computes 64-bit SipHash-1-3 values: one mixing round per 8-byte block and three at the end. The
 * two fixed-width functions build their blocks directly and match siphash13 over the value's
 * little-endian bytes.
 */
#include "embedding/siphash.h"

namespace papyrel::embedding {

namespace {

// Needs b from 1 to 63, as a shift by 64 would be undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  std::uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Assembles bytes by shifting, so the result does not depend on the host's byte order; n may be 0
// to 8.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> message) {
  SipState s;
  const std::size_t n = message.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.compress(load_le(message.data() + i, 8));
  // The closing block holds the 0 to 7 leftover bytes and the length in its top byte. For 11 bytes
  // that is 3 bytes plus 11 << 56.
  s.compress(load_le(message.data() + i, n - i) | (static_cast<std::uint64_t>(n & 0xff) << 56));
  return s.finish();
}

std::uint64_t siphash13_u32(std::uint32_t value) {
  SipState s;
  s.compress(static_cast<std::uint64_t>(value) | (std::uint64_t{4} << 56));
  return s.finish();
}

std::uint64_t siphash13_u64(std::uint64_t value) {
  SipState s;
  s.compress(value);
  // Eight bytes fill a whole block, so the length needs a block of its own.
  s.compress(std::uint64_t{8} << 56);
  return s.finish();
}

}  // namespace papyrel::embedding
