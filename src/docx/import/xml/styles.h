// Paragraph styles and numbering of a Word document: the style table (style id -> display name)
// and the numbering tables read from the package, and the recognition of a paragraph's role from
// its style id: Title, Subtitle, heading of level 1 to 3, or plain. Style ids and names vary with
// the language a document was written in ("Titre", "Untertitel", "标题 1"), so both are looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "docx/import/xml/types.h"

namespace papyrel::docx {

// From the text of `word/styles.xml`; empty when it does not parse.
DocxStyleTable read_docx_style_table(std::string_view styles_xml);

// From the text of `word/numbering.xml`; empty when it does not parse.
DocxNumbering read_docx_numbering(std::string_view numbering_xml);

enum class DocxParagraphRole { Plain, Title, Subtitle, Heading };

struct DocxParagraphClass {
  DocxParagraphRole role = DocxParagraphRole::Plain;
  std::uint8_t level = 0;  // 1 to 3 for a heading
};

// Title or Subtitle from the style id or the style's name; nothing otherwise.
std::optional<DocxParagraphRole> recognize_title_style(std::string_view style_id, const DocxStyleTable& styles);

// The heading level that an ASCII-lowercased style id or name names ("heading 2", "标题1"), or nothing.
std::optional<std::uint8_t> heading_level_from_style(std::string_view lowered);

DocxParagraphClass classify_docx_paragraph(std::string_view style_id, const DocxStyleTable& styles);

}  // namespace papyrel::docx
