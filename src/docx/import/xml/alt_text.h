// The alt text of a Word picture, and the MathML that some documents hide in it: an equation kept
// as a picture whose alt text is a JSON object {"mathml": "<math>...</math>"}. Such a picture is
// imported as an equation, not as an image.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace papyrel::docx {

struct DocxImageAltText {
  std::string descr;  // trimmed; empty for an element that has only a title or a name
};

// From the first "docPr" or "cNvPr" element (the container included, any namespace) that has a
// non-blank "descr", "title" or "name"; nothing when none has.
std::optional<DocxImageAltText> read_docx_image_alt_text(pugi::xml_node container);

// The MathML text held by an alt text, or nothing.
std::optional<std::string> mathml_from_alt_text(std::string_view alt_text);

// Undoes the entity escapes that alt texts carry: &quot; &lt; &gt; &amp; &#xA; (in that order).
std::string unescape_alt_text_entities(std::string_view text);

}  // namespace papyrel::docx
