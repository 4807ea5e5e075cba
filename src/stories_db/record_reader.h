// Reading records whose fields are listed in a table: from a JSON object (keys in any order,
// unknown keys skipped, the first missing required key in table order reported) or from a JSON
// array of the field values in table order. Used by the document store's records only.
#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/json_decode.h"
#include "utils/result.h"

namespace papyrel::stories_db {

enum class Presence { Required, Optional, Defaulted };

// One field of a record: its key, whether it must appear, and how its value is read (null is
// absent for optional members and a type error for the others, as their decoders decide).
template <class R>
struct Field {
  const char* key;
  Presence presence;
  Status (*read)(const nlohmann::json&, R&);
};

// A table entry: PAPYREL_STORY_FIELD(Record, "jsonKey", member, Required|Optional|Defaulted).
#define PAPYREL_STORY_FIELD(R, key, member, presence)                        \
  ::papyrel::stories_db::Field<R> {                                         \
    key, ::papyrel::stories_db::Presence::presence,                         \
        [](const nlohmann::json& j, R& r) -> ::papyrel::Status {            \
          using ::papyrel::utils::decode_value;                             \
          return decode_value(j, r.member);                                 \
        }                                                                   \
  }

// Reads an object (keys in any order, unknown keys skipped, the first missing required key in
// declared order reported) or an array of the field values in declared order.
template <class R, std::size_t N>
Status read_record(const nlohmann::json& j, R& out, const std::array<Field<R>, N>& fields, std::string_view name) {
  out = R{};
  if (j.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = j.begin(); it != j.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (it.key() != fields[i].key) continue;
        seen[i] = true;
        PAPYREL_CHECK(fields[i].read(it.value(), out));
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && fields[i].presence == Presence::Required) return Errf("missing field `{}`", fields[i].key);
    return Ok();
  }
  if (j.is_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i < j.size()) {
        PAPYREL_CHECK(fields[i].read(j[i], out));
      } else if (fields[i].presence != Presence::Defaulted) {
        return Errf("invalid length {}, expected struct {} with {} elements", i, name, N);
      }
    }
    if (j.size() > N) return Errf("invalid length {}, expected fewer elements in array", j.size());
    return Ok();
  }
  return utils::invalid_type(j, fmt::format("struct {}", name));
}

}  // namespace papyrel::stories_db
