/*
 * Turns parsed JSON values into typed C++ values without converting between kinds, and words the
 * errors for those that do not fit. Each decode_value overload checks the kind first and assigns
 * `out` last, so a failed call leaves `out` as it was. The integer overloads share decode_integer,
 * which adds a range check. Failures go through invalid_type or invalid_value, which quote the
 * value found by way of describe_json_value.
 */
#include "utils/json_decode.h"

#include <cmath>
#include <limits>

namespace papyrel::utils {

std::string describe_json_value(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>() ? "true" : "false");
    // A string the lenient readers let through may hold bytes that are not UTF-8; the description
    // shows them as U+FFFD rather than throwing.
    case json::value_t::string:
      // dump() supplies the surrounding quotes and escapes inner ones, keeping the message on one
      // line.
      return fmt::format("string {}", j.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case json::value_t::number_float: {
      double d = j.get<double>();
      // Whole numbers keep one decimal, so 12.0 is shown as `12.0` and not mistaken for an
      // integer; from 1e16 on the shortest form is used.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16)
        return fmt::format("floating point `{:.1f}`", d);
      return fmt::format("floating point `{}`", d);
    }
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    default: return "unknown";
  }
}

tl::unexpected<Error> invalid_type(const json& found, std::string_view expected) {
  return Errf("invalid type: {}, expected {}", describe_json_value(found), expected);
}

// For a value of the right kind but out of range: 4294967296 read as u32 gives "invalid value:
// integer `4294967296`, expected u32".
tl::unexpected<Error> invalid_value(const json& found, std::string_view expected) {
  return Errf("invalid value: {}, expected {}", describe_json_value(found), expected);
}

Status decode_value(const json& j, std::string& out) {
  if (!j.is_string()) return invalid_type(j, "a string");
  out = j.get_ref<const std::string&>();
  return {};
}

Status decode_value(const json& j, bool& out) {
  if (!j.is_boolean()) return invalid_type(j, "a boolean");
  out = j.get<bool>();
  return {};
}

namespace {

template <class T>
Status decode_integer(const json& j, T& out, std::string_view name) {
  // Must come before the signed test: is_number_integer() is true for unsigned values too, and
  // reading a large one as int64 would turn it negative.
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(j, name);
    out = static_cast<T>(v);
    return {};
  }
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    // A JSON value built in code from a signed int is stored signed even when positive, so the
    // upper bound is needed here too. Negatives are refused first, which makes the cast to uint64
    // exact.
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return invalid_value(j, name);
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return invalid_value(j, name);
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return invalid_value(j, name);
    }
    out = static_cast<T>(v);
    return {};
  }
  return invalid_type(j, name);
}

}  // namespace

Status decode_value(const json& j, std::uint32_t& out) { return decode_integer(j, out, "u32"); }
Status decode_value(const json& j, std::uint64_t& out) { return decode_integer(j, out, "u64"); }
Status decode_value(const json& j, std::int64_t& out) { return decode_integer(j, out, "i64"); }
Status decode_value(const json& j, std::int32_t& out) { return decode_integer(j, out, "i32"); }

// Integers are accepted as well; beyond 2^53 they may round, so 9007199254740993 becomes
// 9007199254740992.
Status decode_value(const json& j, double& out) {
  if (!j.is_number()) return invalid_type(j, "f64");
  out = j.get<double>();
  return {};
}

// Narrowed by way of double, so digits beyond float precision are lost: 16777217 becomes 16777216.
Status decode_value(const json& j, float& out) {
  if (!j.is_number()) return invalid_type(j, "f32");
  out = static_cast<float>(j.get<double>());
  return {};
}

Status decode_value(const json& j, json& out) {
  out = j;
  return {};
}

// Call this before the field helpers: their lookup on a non-object finds nothing, which would be
// reported as a missing field or pass for an absent optional one.
Status expect_object(const json& j, std::string_view record_name) {
  if (!j.is_object()) return invalid_type(j, fmt::format("struct {}", record_name));
  return {};
}

}  // namespace papyrel::utils
