// SipHash-1-3 with both 64-bit keys zero: one compression round per 8-byte block, three
// finalisation rounds, the standard initialisation constants. The token vectors of the hashing
// embedder are defined by it, so it must never change.
#pragma once

#include <cstdint>
#include <span>

namespace papyrel::embedding {

std::uint64_t siphash13(std::span<const std::uint8_t> message);
std::uint64_t siphash13_u32(std::uint32_t value);  // its 4 little-endian bytes
std::uint64_t siphash13_u64(std::uint64_t value);  // its 8 little-endian bytes

}  // namespace papyrel::embedding
