// Reading the argument records of the download and evidence commands: a record arrives as an
// object (fields by key, unknown keys ignored) or as an array of its fields in declaration order.
#pragma once

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/json_decode.h"
#include "utils/result.h"

namespace papyrel::downloads {

struct RecordField {
  const char* key;
  bool required;
};

// Calls `assign(key, value)` for every field, with nullptr for a field that is absent (an array
// shorter than the field list leaves the last fields absent). A missing required field fails with
// "missing field `{}`"; an array longer than the field list with "invalid length {}, expected
// {record} with {n} elements".
template <class Assign>
Status read_record(const nlohmann::json& j, std::string_view record, std::initializer_list<RecordField> fields,
                   Assign assign) {
  if (!j.is_array() && !j.is_object()) return utils::invalid_type(j, record);
  if (j.is_array() && j.size() > fields.size())
    return Errf("invalid length {}, expected {} with {} elements", j.size(), record, fields.size());
  std::size_t index = 0;
  for (const auto& field : fields) {
    const nlohmann::json* value = nullptr;
    if (j.is_array()) {
      if (index < j.size()) value = &j[index];
    } else if (auto it = j.find(field.key); it != j.end()) {
      value = &*it;
    }
    ++index;
    if (value == nullptr && field.required) return Errf("missing field `{}`", field.key);
    PAPYREL_CHECK(assign(std::string_view(field.key), value));
  }
  return Ok();
}

// An optional string field: absent or null is none.
inline Status read_optional_string(const nlohmann::json* value, std::optional<std::string>& out) {
  out.reset();
  if (value == nullptr || value->is_null()) return Ok();
  std::string text;
  PAPYREL_CHECK(utils::decode_value(*value, text));
  out = std::move(text);
  return Ok();
}

// A list of strings that may be absent (empty) but not null.
inline Status read_string_list(const nlohmann::json* value, std::vector<std::string>& out) {
  out.clear();
  if (value == nullptr) return Ok();
  return utils::decode_value(*value, out);
}

}  // namespace papyrel::downloads
