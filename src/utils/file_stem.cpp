#include "utils/file_stem.h"

#include "utils/text.h"

namespace papyrel::utils {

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

}  // namespace papyrel::utils
