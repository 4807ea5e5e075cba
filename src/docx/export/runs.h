// Runs and links of an exported paragraph: how a list of DocxExportRun becomes one paragraph of
// the package writer — text with line breaks and tabs, bold, italic, superscript and subscript,
// links to bookmarks of the document and to outside targets, and equations.
//
// The package writer cannot write Office Math, so an equation becomes a run holding a numbered
// placeholder and its LaTeX is queued in DocxEquationLists; once the XML exists the equation
// patching step (equation_patch.h) puts the Office Math where that run stands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "docx/block_model.h"
#include "docx/export/package/word_document.h"

namespace papyrel::docx {

// The equations of one export, trimmed LaTeX in build order; an entry's position is the number in
// its placeholder. One record serves the whole export, so numbering runs through the document.
struct DocxEquationLists {
  std::vector<std::string> inline_;  // "inline" is a keyword
  std::vector<std::string> display;
};

// Placeholder texts: "[[PAPYREL_MTH:{}]]" (inline) and "[[PAPYREL_EQ:{}]]" (display).
std::string equation_placeholder(bool display, std::size_t index);

// Link formatting.
inline constexpr std::string_view kInternalLinkColor = "1F4E79";
inline constexpr std::string_view kOutsideLinkColor = "0563C1";

// True for the outside link targets a document may carry: http, https and mailto (the schemes the
// DOCX import accepts). Other targets, such as javascript: or file:, stay plain text.
bool is_allowed_link_target(std::string_view target);

// One paragraph from the runs (taken over); equations are appended to `equations`. The paragraph
// has no style; it is centred when any run is a display equation (a `math_latex` present).
wordml::WordParagraph build_docx_runs(DocxRunList runs, DocxEquationLists& equations);

}  // namespace papyrel::docx
