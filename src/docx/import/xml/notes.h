// Footnotes, endnotes and the import notes of a DOCX import.
//
// The block model has no notes, so the text of footnotes and endnotes moves to the end of the
// imported document: a level-1 heading ("Footnotes", "Endnotes") and one paragraph per kept note
// paragraph, each note's first paragraph opened by its number in square brackets.
//
// The import notes tell the user which kinds of content the editor cannot carry over (comments,
// headers, charts, OLE objects, macros, tracked changes, fields, text boxes, pictures' layout,
// linked content, page layout) and how they were treated: one fixed sentence per kind found, in a
// fixed order, at the head of the warnings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "docx/block_model.h"
#include "docx/import/xml/types.h"

namespace papyrel::docx {

// The blocks of one notes part (`word/footnotes.xml` with "footnote" and "Footnotes", or
// `word/endnotes.xml` with "endnote" and "Endnotes"); empty when the text does not parse or no
// note has content.
// With `runs`, the notes keep runs while the budget lasts (see docx_convert_body).
std::vector<DocxExportBlock> convert_docx_notes_part(std::string_view notes_xml, std::string_view note_element,
                                                     std::string_view heading, DocxWarnings& warnings,
                                                     DocxRunBudget* runs = nullptr);

// Adds the import notes whose triggers hold, given the archive's entry names and the body.
void docx_import_notes(const std::vector<std::string>& entry_names, pugi::xml_node body, DocxWarnings& warnings);

}  // namespace papyrel::docx
