#include "utils/f32_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace papyrel::utils {

nlohmann::ordered_json f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest f32 text read back as a double prints with the same digits through the JSON
  // writer's shortest-double formatting; a plain widening would print all the f64 digits.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer) - 1, value);
  if (ec != std::errc()) return static_cast<double>(value);
  *end = '\0';
  return std::strtod(buffer, nullptr);
}

}  // namespace papyrel::utils
