// Base64 (RFC 4648, padded), SHA-256 and random UUIDs (version 4, lower-case, hyphenated).
#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace papyrel::utils {

// Standard alphabet with "=" padding. Decoding is strict: exactly the padding a whole quantum needs,
// no other character (no white space, no data-URL prefix), zero unused bits. Errors: "Invalid
// symbol {byte}, offset {i}.", "Invalid input length.", "Invalid padding", "Invalid last symbol
// {byte}, offset {i}.".
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);
// Lower-case hex digest.
std::string sha256_hex(std::string_view bytes);
std::string to_hex(std::string_view bytes);
std::string new_uuid_v4();

// Incremental SHA-256 for large files.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();

 private:
  void* ctx_;
};

}  // namespace papyrel::utils
