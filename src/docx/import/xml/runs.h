// From the inline items of one Word paragraph to the runs of the block model: neighbouring
// stretches of text that look alike are merged, line breaks folded into the text, the LaTeX of every
// equation cleaned (`normalize_math_latex`), and a formula that the author typed as ordinary text
// spread over several runs becomes one inline equation (`looks_like_formula`). Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "docx/block_model.h"
#include "docx/import/xml/types.h"

namespace papyrel::docx {

// The runs of a paragraph (or the part of a paragraph between pictures). Image items yield no run.
std::vector<DocxExportRun> assemble_docx_runs(const DocxInlineItems& items);

// Whether a text reads as LaTeX or a formula rather than prose.
bool looks_like_formula(std::string_view text);

// The cleaned LaTeX of an equation; empty means there is no equation. Unicode symbols become
// commands, bare "\mathrmkg" becomes "\mathrm{kg}", and plain text is wrapped in "\text{...}"
// when `plain_text_as_text` (a formula typed as text); LaTeX converted from an equation keeps its
// plain letters as maths ("x", not "\text{x}").
std::string normalize_math_latex(std::string_view text, bool plain_text_as_text = true);

// A run shows content when its text is not blank, or it is an equation whose LaTeX is not blank.
bool run_shows_content(const DocxExportRun& run);
bool any_run_shows_content(const std::vector<DocxExportRun>& runs);

// A run of plain text: no formatting, no link, no maths.
DocxExportRun plain_text_run(std::string text);

}  // namespace papyrel::docx
