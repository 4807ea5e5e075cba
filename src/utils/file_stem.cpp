/*
 * The unique stem is built on the sanitized one and gains a digest of the raw key when replaced
 * characters, "_", emptiness or length could let two keys meet.
 */
#include "utils/file_stem.h"

#include "utils/encoding.h"
#include "utils/text.h"

namespace papyrel::utils {

namespace {

constexpr std::size_t kMaxStemBytes = 180;
constexpr std::size_t kHashDigits = 16;

}  // namespace

std::string sanitize_file_stem(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  std::size_t i = 0;
  while (i < key.size()) {
    const char32_t c = next_code_point(key, i);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

std::string unique_file_stem(std::string_view key) {
  std::string stem = sanitize_file_stem(key);
  if (!key.empty() && stem == key && stem.size() <= kMaxStemBytes && stem.find('_') == std::string::npos)
    return stem;
  if (stem.empty()) stem = "unknown";
  // Cutting at a byte is harmless because the stem is pure ASCII; the longest result is 180 + 1 +
  // 16 = 197 bytes.
  if (stem.size() > kMaxStemBytes) stem.resize(kMaxStemBytes);
  return stem + "_" + sha256_hex(key).substr(0, kHashDigits);
}

}  // namespace papyrel::utils
