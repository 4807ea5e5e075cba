// Escaping for text written straight into XML 1.0 (element text and double-quoted attribute
// values). Characters that XML 1.0 cannot hold at all (C0 controls other than tab, line feed and
// carriage return; U+FFFE, U+FFFF) are dropped, since one of them would make the whole document
// unreadable.
#pragma once

#include <string>
#include <string_view>

namespace papyrel::utils {

// & < > become entities; in an attribute value also " and tab, line feed and carriage return.
void append_xml_escaped(std::string& out, std::string_view text, bool attribute);

std::string escape_xml_text(std::string_view text);
std::string escape_xml_attribute(std::string_view text);

}  // namespace papyrel::utils
