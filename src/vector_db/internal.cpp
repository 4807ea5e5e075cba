/*
 * Small text helpers: a strict decimal parser that reports failure as an absent value, and
 * formatters that make paths and names printable.
 */
#include "vector_db/internal.h"

#include <limits>

#include "utils/text.h"

namespace papyrel::vector_db::internal {

// Accepts one leading "+" and then digits only: "+7" and "007" give 7, while "+", "++7" and "-1"
// give nothing.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 still fits, giving 18446744073709551615, and digit 6 is
    // refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string path_text(const std::filesystem::path& path) { return utils::to_valid_utf8(path.native()); }

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(names[i]);
  }
  out += "]";
  return out;
}

}  // namespace papyrel::vector_db::internal
