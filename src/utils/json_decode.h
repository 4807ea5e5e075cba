// Strict decoding of JSON values into typed values, with the messages that command arguments and
// stored records report on a mismatch: "invalid type: string \"5\", expected u32",
// "invalid value: integer `-1`, expected u32", "missing field `title`".
//
// Records take part by declaring, in their own namespace (found by argument-dependent lookup):
//   papyrel::Status decode_value(const nlohmann::json& j, MyRecord& out);
//   const char* json_type_name(const MyRecord*);   // "struct MyRecord" (used in messages)
// and usually build the body from the field helpers below.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::utils {

using json = nlohmann::json;

// Describes a JSON value the way the messages quote it: string "x", integer `5`,
// floating point `1.5`, boolean `true`, null, sequence, map.
std::string describe_json_value(const json& j);

tl::unexpected<Error> invalid_type(const json& found, std::string_view expected);
tl::unexpected<Error> invalid_value(const json& found, std::string_view expected);

// Primitive decoders.
Status decode_value(const json& j, std::string& out);
Status decode_value(const json& j, bool& out);
Status decode_value(const json& j, std::uint32_t& out);
Status decode_value(const json& j, std::uint64_t& out);
Status decode_value(const json& j, std::int64_t& out);
Status decode_value(const json& j, std::int32_t& out);
Status decode_value(const json& j, double& out);
Status decode_value(const json& j, float& out);
Status decode_value(const json& j, json& out);  // any JSON value, null included

inline const char* json_type_name(const std::string*) { return "a string"; }
inline const char* json_type_name(const bool*) { return "a boolean"; }
inline const char* json_type_name(const std::uint32_t*) { return "u32"; }
inline const char* json_type_name(const std::uint64_t*) { return "u64"; }
inline const char* json_type_name(const std::int64_t*) { return "i64"; }
inline const char* json_type_name(const std::int32_t*) { return "i32"; }
inline const char* json_type_name(const double*) { return "f64"; }
inline const char* json_type_name(const float*) { return "f32"; }
inline const char* json_type_name(const json*) { return "any value"; }
template <class T>
const char* json_type_name(const std::vector<T>*) { return "a sequence"; }
template <class T>
const char* json_type_name(const std::optional<T>*) {
  return json_type_name(static_cast<const T*>(nullptr));
}

// Declared before their definitions so that each container decoder finds the others.
template <class T>
Status decode_value(const json& j, std::optional<T>& out);
template <class T>
Status decode_value(const json& j, std::vector<T>& out);
template <class T>
Status decode_value(const json& j, std::map<std::string, T>& out);

template <class T>
Status decode_value(const json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  PAPYREL_CHECK(decode_value(j, value));
  out = std::move(value);
  return {};
}

template <class T>
Status decode_value(const json& j, std::vector<T>& out) {
  if (!j.is_array()) return invalid_type(j, "a sequence");
  out.clear();
  out.reserve(j.size());
  for (const auto& element : j) {
    T value{};
    PAPYREL_CHECK(decode_value(element, value));
    out.push_back(std::move(value));
  }
  return {};
}

template <class T>
Status decode_value(const json& j, std::map<std::string, T>& out) {
  if (!j.is_object()) return invalid_type(j, "a map");
  out.clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    T value{};
    PAPYREL_CHECK(decode_value(it.value(), value));
    out.emplace(it.key(), std::move(value));
  }
  return {};
}

// Record field helpers. `obj` must already be known to be an object (see expect_object).
Status expect_object(const json& j, std::string_view record_name);

// Required field: absent is "missing field `name`"; null is a type error unless T accepts null.
template <class T>
Status required_field(const json& obj, const char* name, T& out) {
  auto it = obj.find(name);
  if (it == obj.end()) return Errf("missing field `{}`", name);
  return decode_value(*it, out);
}

// Optional field: absent or null leaves `out` empty.
template <class T>
Status optional_field(const json& obj, const char* name, std::optional<T>& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    out.reset();
    return {};
  }
  T value{};
  PAPYREL_CHECK(decode_value(*it, value));
  out = std::move(value);
  return {};
}

// Field with a default when absent or null.
template <class T>
Status defaulted_field(const json& obj, const char* name, T& out, T fallback) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    out = std::move(fallback);
    return {};
  }
  return decode_value(*it, out);
}

// Decodes a whole value of type T.
template <class T>
Result<T> decode_as(const json& j) {
  T value{};
  PAPYREL_CHECK(decode_value(j, value));
  return value;
}

}  // namespace papyrel::utils
