// JSON kept as text: the members of an object read as (name, value text) without decoding the
// values, values laid out again token by token, and the writer of an object's members. A file that
// several layers rewrite (a library's info.json: the metadata module writes its records, the store
// renames its keys when a library moves) goes through these so that no layer loses what it does
// not understand: member order, number spelling, string escapes and duplicate members all stay as
// they were written.
//
// The layout is two-space indentation with "name": value, every member and element on its own
// line, "{}" and "[]" for empty containers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace papyrel::utils {

struct JsonMemberText {
  std::string name;        // decoded
  std::string value_text;  // the value as it stands in the text, byte for byte
};

// The members of the object `text` holds, in text order (a name given twice appears twice).
// Errors are the reader's, with line and column: the text must be one well-formed object.
Result<std::vector<JsonMemberText>> read_object_member_texts(std::string_view text);

// `value_text` (one well-formed JSON value) in the layout above, nested lines indented as for a
// value that stands at `indent` spaces. Every token is copied as it is.
std::string relayout_json_value(std::string_view value_text, int indent);

// A string token: quotes, the two-character escapes, \u00XX for other control characters; every
// other byte as it is.
void write_json_string(std::string& out, std::string_view s);

// Writes the members of one object at `indent`, each "name": value, handling the separators:
// append the value to the string member() returns, then close() once.
class JsonObjectWriter {
 public:
  JsonObjectWriter(std::string& out, int indent) : out_(out), indent_(indent) {}
  std::string& member(std::string_view name);
  void close();

 private:
  std::string& out_;
  int indent_;
  bool first_ = true;
};

}  // namespace papyrel::utils
