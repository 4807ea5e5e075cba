/*
 * Carries JSON values as text while an object is read and written again. A JsonCursor walks the
 * object, and each value is cut out of the source by its start and end positions. For writing, the
 * caller appends each value, often laid out by relayout_json_value, to the string that
 * JsonObjectWriter::member returns. The writer and its caller share that one output string, so a
 * value must be complete before the next member or the final close.
 */
#include "utils/json_text.h"

#include "utils/json_cursor.h"

namespace papyrel::utils {

Result<std::vector<JsonMemberText>> read_object_member_texts(std::string_view text) {
  std::vector<JsonMemberText> members;
  JsonCursor c(text);
  PAPYREL_CHECK(c.read_object("a map", [&](std::string name) -> Status {
    c.skip_ws();
    const std::size_t start = c.position();
    PAPYREL_CHECK(c.skip_value());
    members.push_back({std::move(name), std::string(text.substr(start, c.position() - start))});
    return Ok();
  }));
  PAPYREL_CHECK(c.finish());
  return members;
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void new_line(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent), ' ');
}

}  // namespace

std::string relayout_json_value(std::string_view value_text, int indent) {
  std::string out;
  out.reserve(value_text.size() + value_text.size() / 4);
  int level = indent;
  std::size_t i = 0;
  auto next_significant = [&](std::size_t from) {
    while (from < value_text.size() && is_json_space(value_text[from])) ++from;
    return from;
  };
  while (i < value_text.size()) {
    const char c = value_text[i];
    if (is_json_space(c)) {
      ++i;
      continue;
    }
    if (c == '"') {  // a string token, copied with its escapes
      // A backslash takes the next byte with it, so an escaped quote does not end the token.
      const std::size_t start = i++;
      while (i < value_text.size() && value_text[i] != '"') i += value_text[i] == '\\' ? 2 : 1;
      // An unclosed string or a final backslash can leave i at or past the end, so it is clamped
      // before the slice is taken.
      i = std::min(i + 1, value_text.size());
      out.append(value_text.substr(start, i - start));
      continue;
    }
    if (c == '{' || c == '[') {
      const std::size_t after = next_significant(i + 1);
      const char close = c == '{' ? '}' : ']';
      // Blanks inside an empty container are dropped: "[ ]" comes out as "[]", and the level stays
      // as it was.
      if (after < value_text.size() && value_text[after] == close) {
        out.push_back(c);
        out.push_back(close);
        i = after + 1;
        continue;
      }
      out.push_back(c);
      // At indent 2, "[1]" becomes "[", then 1 on a line of four spaces, then "]" on a line of
      // two.
      level += 2;
      new_line(out, level);
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      level -= 2;
      new_line(out, level);
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == ',') {
      out.push_back(',');
      new_line(out, level);
      ++i;
      continue;
    }
    if (c == ':') {
      out += ": ";
      ++i;
      continue;
    }
    out.push_back(c);  // numbers and literals
    ++i;
  }
  return out;
}

void write_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string& JsonObjectWriter::member(std::string_view name) {
  out_ += first_ ? "{\n" : ",\n";
  first_ = false;
  out_.append(static_cast<std::size_t>(indent_ + 2), ' ');
  write_json_string(out_, name);
  out_ += ": ";
  return out_;
}

void JsonObjectWriter::close() {
  // The opening brace comes from the first member, so an object without members still needs both
  // braces here.
  if (first_) {
    out_ += "{}";
    return;
  }
  new_line(out_, indent_);
  out_.push_back('}');
}

}  // namespace papyrel::utils
