// The body walk: the `w:body` of a Word document becomes the blocks of the editor's document model.
//
// Paragraphs and tables are visited in reading order (content controls and custom XML entered as if
// absent). Each paragraph becomes a plain paragraph, a Title or Subtitle paragraph, a heading, an
// item of a bulleted or numbered list, or an image block; a paragraph that holds only equations
// (and perhaps an equation number) gets display equations. Consecutive list paragraphs of one kind
// form one list block; nesting is flattened. Tables keep their cell text; pictures found in cells
// follow the table. The walk always succeeds and reports every simplification in the warnings
// list. What it keeps is bounded, so that a small file cannot take gigabytes: it stops at
// MAX_DOCX_BODY_BLOCKS blocks, every list item counting as one, with a warning, and where the import's
// budget of runs (MAX_DOCX_DOCUMENT_RUNS) is spent; a paragraph keeps at most
// MAX_DOCX_PARAGRAPH_RUNS runs (inline.h); and the tables of a
// document keep at most MAX_DOCX_TABLE_CELLS cells (those of nested tables included): a table is
// cut after its last row that fits, a later table is left out, each with a warning that says how
// many of its rows were kept.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "docx/block_model.h"
#include "docx/import/xml/types.h"

namespace papyrel::docx {

inline constexpr std::size_t MAX_DOCX_BODY_BLOCKS = 10000;
inline constexpr std::size_t MAX_DOCX_TABLE_CELLS = 50000;

// With `runs`, the walk keeps runs while the budget lasts and stops, with
// docx_runs_truncated_warning, once it is spent.
std::vector<DocxExportBlock> docx_convert_body(pugi::xml_node body, const DocxStyleTable& styles,
                                               const DocxNumbering& numbering, DocxWarnings& warnings,
                                               const DocxTargets& image_targets, const DocxTargets& hyperlink_targets,
                                               DocxRunBudget* runs = nullptr);

// The block-model alignment of a `w:jc` value: "center", "end", "both" or "start".
std::string docx_align_from_jc(std::string_view val);

// Every inline equation turned into a display equation of the same LaTeX.
DocxInlineItems promote_inline_math(DocxInlineItems items);

// The runs of one table cell from the runs of its paragraphs: one line per paragraph, except where
// a number or formula was broken across two paragraphs ("3.2" and "×10^5").
std::vector<DocxExportRun> join_cell_segments(std::vector<std::vector<DocxExportRun>> segments);

}  // namespace papyrel::docx
