// A strict, streaming JSON reader for records that are decoded straight from the text of a reply
// or a file: every fault is reported with the line and column where the reader stood, a record can
// refuse a member given twice, members a record does not list are skipped without being stored,
// and nesting is bounded.
//
// Kinds never convert: a quoted number is no number and 12.0 is no integer. Scalars are decoded
// through utils::decode_value, so their messages are the ones every record reports
// ("invalid type: string \"12\", expected u64", "invalid value: integer `-1`, expected u64").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_decode.h"
#include "utils/result.h"

namespace papyrel::utils {

// The member names of one record, in declared order; a member's index is its position here.
class JsonFields {
 public:
  JsonFields(std::initializer_list<std::string_view> names) : names_(names) {}
  // The index of `key` (exact comparison), or -1 when the record does not list it.
  int index(std::string_view key) const;
  std::string_view name(int index) const { return names_[static_cast<std::size_t>(index)]; }
  std::size_t size() const { return names_.size(); }

 private:
  std::vector<std::string_view> names_;
};

class JsonCursor {
 public:
  // `max_depth` objects and arrays may be nested; one more fails with "recursion limit exceeded".
  explicit JsonCursor(std::string_view text, int max_depth = 127);

  // `description` followed by " at line {} column {}" of the reader's position.
  tl::unexpected<Error> fail(std::string_view description) const;
  // After the document only white space may follow; anything else is "trailing characters".
  Status finish();

  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  std::size_t position() const { return pos_; }
  // The next character after white space, '\0' at the end.
  char peek();
  // Consumes `null` when it is the next value.
  bool take_null();

  // --- tokens ---
  // A string whose opening quote is the next character (escapes decoded).
  Result<std::string> read_string_token();
  struct Number {
    std::string_view text;
    bool integer = true;  // no fraction and no exponent
    bool negative = false;
  };
  // A number whose first character is the next character.
  Result<Number> read_number_token();
  Status expect_literal(std::string_view word);
  Status expect_colon();

  // --- values ---
  // Any value as a JSON value: an integer literal within the 64-bit ranges stays an integer, any
  // other number becomes a double ("-0" too).
  Result<nlohmann::json> read_value();
  Status skip_value();
  // Consumes the value at the reader and fails with "invalid type: {found}, expected {expected}".
  tl::unexpected<Error> type_error(std::string_view expected);

  // A value decoded by utils::decode_value; its message gets the reader's position.
  template <class T>
  Status read(T& out) {
    PAPYREL_TRY(nlohmann::json value, read_value());
    using utils::decode_value;
    if (auto st = decode_value(value, out); !st) return fail(st.error());
    return Ok();
  }
  // null (or nothing) leaves `out` empty.
  template <class T>
  Status read_optional(std::optional<T>& out) {
    if (take_null()) {
      out.reset();
      return Ok();
    }
    T value{};
    PAPYREL_CHECK(read(value));
    out = std::move(value);
    return Ok();
  }

  // --- containers ---
  // An object: `member` is called with each key once the reader stands on its value and must
  // consume that value. A value that is no object is a type error naming `expected`.
  Status read_object(std::string_view expected, const std::function<Status(std::string key)>& member);
  // An array: `element` is called with each element's index and must consume the element.
  Status read_array(std::string_view expected, const std::function<Status(std::size_t index)>& element);
  // Members of an object or elements of an array whose opening bracket was just consumed (the
  // depth already counted), through the closing one.
  Status read_members(const std::function<Status(std::string key)>& member);
  Result<std::size_t> read_elements(const std::function<Status(std::size_t index)>& element);
  // Accounts one more level of nesting; fails past the limit. Paired with leave().
  Status enter();
  void leave() { --depth_; }

  // A record: an object whose listed members are handed to `member` by index (each at most once,
  // a second time fails with "duplicate field `{}`"); other members are skipped. `seen`, when
  // given, receives one bit per listed member that occurred.
  Status read_record(std::string_view expected, const JsonFields& fields, const std::function<Status(int index)>& member,
                     std::uint64_t* seen = nullptr);

 private:
  Result<char32_t> read_hex4();
  Result<nlohmann::json> number_value(const Number& number) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
};

// An optional record: null leaves `out` empty, anything else is read by `read`.
template <class T, class Read>
Status read_optional_record(JsonCursor& c, std::optional<T>& out, Read&& read) {
  if (c.take_null()) {
    out.reset();
    return Ok();
  }
  T value{};
  PAPYREL_CHECK(read(c, value));
  out = std::move(value);
  return Ok();
}

// An optional array of records: null leaves `out` empty; a null element is a type error.
template <class T, class Read>
Status read_optional_list(JsonCursor& c, std::optional<std::vector<T>>& out, Read&& read) {
  if (c.take_null()) {
    out.reset();
    return Ok();
  }
  std::vector<T> list;
  PAPYREL_CHECK(c.read_array("a sequence", [&](std::size_t) -> Status {
    T value{};
    PAPYREL_CHECK(read(c, value));
    list.push_back(std::move(value));
    return Ok();
  }));
  out = std::move(list);
  return Ok();
}

// Reads a whole document with `read` and requires nothing but white space after it.
template <class T, class Read>
Result<T> read_json_document(std::string_view text, Read&& read) {
  JsonCursor c(text);
  T value{};
  PAPYREL_CHECK(read(c, value));
  PAPYREL_CHECK(c.finish());
  return value;
}

}  // namespace papyrel::utils
