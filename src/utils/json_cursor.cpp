/*
 * Walks JSON text once from left to right, with pos_ as the one reading position shared by the
 * methods. Token readers consume strings, numbers and literals; read_value and skip_value choose
 * among them by the next character and recurse into containers through read_members and
 * read_elements, which hand each member or element to a callback. read_object, read_array and
 * read_record wrap the same loops in type, depth and duplicate checks. A callback must consume
 * exactly one value, because the loop then looks for a comma or closing bracket. pos_ only moves
 * forward, so a failed read cannot be retried on the same cursor.
 */
#include "utils/json_cursor.h"

#include <charconv>
#include <limits>

#include "utils/text.h"

namespace papyrel::utils {

// Linear scan in declared order; a name listed twice would resolve to its first position.
int JsonFields::index(std::string_view key) const {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == key) return static_cast<int>(i);
  return -1;
}

// text_ is a view, so the caller's buffer must outlive the cursor and the Number tokens cut from
// it.
JsonCursor::JsonCursor(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

tl::unexpected<Error> JsonCursor::fail(std::string_view description) const {
  std::size_t line = 1;
  std::size_t column = 0;
  const std::size_t end = std::min(pos_, text_.size());
  for (std::size_t k = 0; k < end; ++k) {
    if (text_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Errf("{} at line {} column {}", description, line, column);
}

void JsonCursor::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

Status JsonCursor::finish() {
  skip_ws();
  if (pos_ < text_.size()) {
    ++pos_;
    return fail("trailing characters");
  }
  return Ok();
}

// '\0' may also be a NUL byte in the text, which is why callers ask at_end() before choosing an
// EOF message.
char JsonCursor::peek() {
  skip_ws();
  return at_end() ? '\0' : text_[pos_];
}

bool JsonCursor::take_null() {
  skip_ws();
  // substr throws if its start lies past the end, so every method must keep pos_ at or below
  // text_.size(); at the end itself it yields an empty view and no match.
  if (text_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

Status JsonCursor::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail("expected value");
  pos_ += word.size();
  return Ok();
}

Status JsonCursor::expect_colon() {
  skip_ws();
  if (peek() != ':') return fail(at_end() ? "EOF while parsing an object" : "expected `:`");
  ++pos_;
  return Ok();
}

Result<char32_t> JsonCursor::read_hex4() {
  if (pos_ + 4 > text_.size()) {
    // Moves to the end so that the error points at where the input ran out, not at the start of
    // the digits.
    pos_ = text_.size();
    return fail("EOF while parsing a string");
  }
  char32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = ascii_hex_value(text_[pos_++]);
    if (digit < 0) return fail("invalid escape");
    v = (v << 4) | static_cast<char32_t>(digit);
  }
  return v;
}

// Alternates between copying a plain run and decoding one escape until the closing quote. The
// caller must have seen the opening quote, since it is stepped over unchecked.
Result<std::string> JsonCursor::read_string_token() {
  ++pos_;  // opening quote
  std::string out;
  for (;;) {
    // Runs without escapes are copied at once.
    std::size_t run = pos_;
    // The cast matters where char is signed: bytes of multi-byte UTF-8 sequences would otherwise
    // be negative and count as control characters. Such bytes are copied without checking their
    // encoding.
    while (run < text_.size() && text_[run] != '"' && text_[run] != '\\' &&
           static_cast<unsigned char>(text_[run]) >= 0x20)
      ++run;
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (at_end()) return fail("EOF while parsing a string");
    const char c = text_[pos_++];
    if (c == '"') return out;
    if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (at_end()) return fail("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        PAPYREL_TRY(char32_t cp, read_hex4());
        // Characters above U+FFFF arrive as two escapes, a high surrogate and then a low one, and
        // neither half is accepted alone.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
          pos_ += 2;
          PAPYREL_TRY(char32_t low, read_hex4());
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail("lone leading surrogate in hex escape");
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail("invalid escape");
    }
  }
}

// Only finds the extent of the number and notes its form; number_value does the conversion. start
// is taken before peek() can skip anything, so white space must already be consumed.
Result<JsonCursor::Number> JsonCursor::read_number_token() {
  const std::size_t start = pos_;
  auto digit = [&] { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  if (!digit()) return fail("invalid number");
  // A leading zero stands alone: "012" yields the token "0" and leaves "12", which the caller then
  // rejects as trailing characters or a missing separator.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  bool integer = true;
  if (!at_end() && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (!digit()) return fail("invalid number");
    while (digit()) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) return fail("invalid number");
    while (digit()) ++pos_;
  }
  return Number{text_.substr(start, pos_ - start), integer, negative};
}

// Tries the 64-bit integer types first and falls back to double when the literal does not fit:
// 18446744073709551615 stays an integer, while 18446744073709551616 becomes a double and may lose
// digits.
Result<nlohmann::json> JsonCursor::number_value(const Number& n) const {
  const char* first = n.text.data();
  const char* last = first + n.text.size();
  if (n.integer) {
    if (n.negative) {
      std::int64_t v = 0;
      auto res = std::from_chars(first, last, v);
      // "-0" reads as the double -0.0, like any integer below the signed range.
      if (res.ec == std::errc() && res.ptr == last && v != 0) return nlohmann::json(v);
    } else {
      std::uint64_t v = 0;
      auto res = std::from_chars(first, last, v);
      if (res.ec == std::errc() && res.ptr == last) return nlohmann::json(v);
    }
  }
  double d = 0;
  auto res = std::from_chars(first, last, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the double range: the value is infinite or zero, which JSON cannot carry on.
    return fail("number out of range");
  }
  return nlohmann::json(d);
}

// A refused level is taken back at once, so callers return on failure without calling leave(), and
// call it exactly once after success.
Status JsonCursor::enter() {
  if (++depth_ > max_depth_) {
    --depth_;
    return fail("recursion limit exceeded");
  }
  return Ok();
}

Result<nlohmann::json> JsonCursor::read_value() {
  const char c = peek();
  if (c == '"') {
    PAPYREL_TRY(std::string s, read_string_token());
    return nlohmann::json(std::move(s));
  }
  if (c == 't' || c == 'f') {
    PAPYREL_CHECK(expect_literal(c == 't' ? "true" : "false"));
    return nlohmann::json(c == 't');
  }
  if (c == 'n') {
    PAPYREL_CHECK(expect_literal("null"));
    return nlohmann::json(nullptr);
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    PAPYREL_TRY(Number n, read_number_token());
    return number_value(n);
  }
  if (c == '[') {
    ++pos_;
    PAPYREL_CHECK(enter());
    nlohmann::json array = nlohmann::json::array();
    // The result is held instead of returned at once so that leave() also runs when an element
    // fails.
    auto count = read_elements([&](std::size_t) -> Status {
      PAPYREL_TRY(nlohmann::json element, read_value());
      array.push_back(std::move(element));
      return Ok();
    });
    leave();
    if (!count) return Err(std::move(count).error());
    return array;
  }
  if (c == '{') {
    ++pos_;
    PAPYREL_CHECK(enter());
    nlohmann::json object = nlohmann::json::object();
    auto st = read_members([&](std::string key) -> Status {
      PAPYREL_TRY(nlohmann::json member, read_value());
      // Assignment makes the last of several equal keys win; only read_record refuses repeats.
      object[std::move(key)] = std::move(member);
      return Ok();
    });
    leave();
    if (!st) return Err(std::move(st).error());
    return object;
  }
  return fail(at_end() ? "EOF while parsing a value" : "expected value");
}

// Checks syntax and depth like read_value but builds no JSON value. Strings are still decoded, so
// a bad escape fails, whereas numbers are not converted, so a skipped 1e999 passes where
// read_value reports it out of range.
Status JsonCursor::skip_value() {
  const char c = peek();
  if (c == '"') return read_string_token().map([](auto&&) {});
  if (c == 't') return expect_literal("true");
  if (c == 'f') return expect_literal("false");
  if (c == 'n') return expect_literal("null");
  if (c == '-' || (c >= '0' && c <= '9')) return read_number_token().map([](auto&&) {});
  if (c == '[' || c == '{') {
    ++pos_;
    PAPYREL_CHECK(enter());
    Status st = c == '[' ? read_elements([&](std::size_t) { return skip_value(); }).map([](std::size_t) {})
                         : read_members([&](std::string) { return skip_value(); });
    leave();
    return st;
  }
  return fail(at_end() ? "EOF while parsing a value" : "expected value");
}

// Reads the whole value in order to describe it, so the position reported is the one after it. If
// the value is itself malformed, that syntax error is returned instead.
tl::unexpected<Error> JsonCursor::type_error(std::string_view expected) {
  auto value = read_value();
  if (!value) return tl::unexpected<Error>(std::move(value).error());
  return fail(fmt::format("invalid type: {}, expected {}", describe_json_value(*value), expected));
}

Status JsonCursor::read_members(const std::function<Status(std::string key)>& member) {
  skip_ws();
  if (peek() == '}') {
    ++pos_;
    return Ok();
  }
  for (;;) {
    skip_ws();
    // Also reached after a comma, which is how a trailing one is refused: {"a":1,} fails with "key
    // must be a string".
    if (peek() != '"') return fail(at_end() ? "EOF while parsing an object" : "key must be a string");
    PAPYREL_TRY(std::string key, read_string_token());
    PAPYREL_CHECK(expect_colon());
    PAPYREL_CHECK(member(std::move(key)));
    skip_ws();
    if (peek() == ',') {
      ++pos_;
      continue;
    }
    if (peek() == '}') {
      ++pos_;
      return Ok();
    }
    return fail(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
  }
}

Result<std::size_t> JsonCursor::read_elements(const std::function<Status(std::size_t index)>& element) {
  std::size_t count = 0;
  skip_ws();
  if (peek() == ']') {
    ++pos_;
    return count;
  }
  for (;;) {
    // After a comma the callback runs even if `]` follows, so [1,] is refused by the callback's
    // own read.
    PAPYREL_CHECK(element(count));
    ++count;
    skip_ws();
    if (peek() == ',') {
      ++pos_;
      continue;
    }
    if (peek() == ']') {
      ++pos_;
      return count;
    }
    return fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
  }
}

Status JsonCursor::read_object(std::string_view expected, const std::function<Status(std::string key)>& member) {
  // peek() does not consume the bracket, so type_error can still read the value from its first
  // character.
  if (peek() != '{') return type_error(expected);
  ++pos_;
  PAPYREL_CHECK(enter());
  Status st = read_members(member);
  leave();
  return st;
}

Status JsonCursor::read_array(std::string_view expected, const std::function<Status(std::size_t index)>& element) {
  if (peek() != '[') return type_error(expected);
  ++pos_;
  PAPYREL_CHECK(enter());
  auto count = read_elements(element);
  leave();
  if (!count) return Err(std::move(count).error());
  return Ok();
}

// Each listed member owns one bit of a 64-bit mask, so a record may list at most 64 names. Absent
// members raise no error here; the caller finds them through `seen`. With the first and third
// names present, it receives binary 101, which is 5.
Status JsonCursor::read_record(std::string_view expected, const JsonFields& fields,
                               const std::function<Status(int index)>& member, std::uint64_t* seen) {
  std::uint64_t mask = 0;
  PAPYREL_CHECK(read_object(expected, [&](std::string key) -> Status {
    const int index = fields.index(key);
    // Unlisted keys leave before the mask is touched, so they may repeat freely.
    if (index < 0) return skip_value();
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (mask & bit) return fail(fmt::format("duplicate field `{}`", key));
    mask |= bit;
    return member(index);
  }));
  // Written only on success; after an error the caller's variable keeps its old value.
  if (seen) *seen = mask;
  return Ok();
}

}  // namespace papyrel::utils
