/*
 * Walks the text one code point at a time and appends an escaped copy to the caller's string; both
 * escape functions are thin wrappers that start from an empty one.
 */
#include "utils/xml_escape.h"

#include "utils/text.h"

namespace papyrel::utils {

namespace {

bool is_xml_forbidden(char32_t c) {
  return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF;
}

}  // namespace

void append_xml_escaped(std::string& out, std::string_view text, bool attribute) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      // A literal carriage return would be turned into a line feed by an XML parser, so it is
      // written as a reference everywhere.
      case '\r': out += "&#13;"; continue;
      default: break;
    }
    if (attribute && c == '"') {
      out += "&quot;";
    } else if (attribute && c == '\t') {
      out += "&#9;";
    } else if (attribute && c == '\n') {
      out += "&#10;";
    } else if (!is_xml_forbidden(c)) {
      // Copies the original bytes of the code point.
      out.append(text.substr(start, pos - start));
    }
  }
}

std::string escape_xml_text(std::string_view text) {
  std::string out;
  append_xml_escaped(out, text, false);
  return out;
}

std::string escape_xml_attribute(std::string_view text) {
  std::string out;
  append_xml_escaped(out, text, true);
  return out;
}

}  // namespace papyrel::utils
