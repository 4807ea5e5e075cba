// The inline content of one Word paragraph as a list of items: formatted stretches of text, line breaks,
// inline and display equations as LaTeX, and pictures that were stored as document assets.
//
// Runs are read inside hyperlinks, content controls, tracked insertions and moves, smart tags,
// custom XML, bidirectional wrappers and simple fields; deleted text is dropped. Direct run
// formatting (bold, italic, superscript, subscript) is kept. Equations come in three forms:
// Office Math, LaTeX typed as text, and pictures whose alt text holds MathML. Drawings that are not
// importable pictures, and pictures whose asset is missing, are reported once per import.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "docx/import/xml/types.h"

namespace papyrel::docx {

// The items of every child node of `container` (a `w:p`), in document order. A paragraph is cut
// after MAX_DOCX_PARAGRAPH_RUNS runs that show something (text, a break, a picture, an equation),
// or where the import's run budget is spent, its later runs only counted; runs that show nothing
// are not counted at all. The first cut has a warning that names the paragraph by its opening
// words and says how many of its runs it kept ("Paragraph "ab…" cut after 10000 of 1000000 runs: a
// paragraph keeps at most 10000 runs."), the second docx_runs_truncated_warning. The runs kept are
// taken from the budget.
DocxInlineItems collect_paragraph_inlines(pugi::xml_node container, const DocxInlineContext& context);

// Whether a Word `del` element lies on the path from the node's parent up to the root.
bool has_deleted_ancestor(pugi::xml_node node);

// The LaTeX of an equation kept in a drawing's alt text as MathML, or nothing.
std::optional<std::string> read_drawing_alt_math(pugi::xml_node drawing, DocxWarnings& warnings);

// The `Image` items of a drawing's pictures, with the drawing's caption: the first description,
// title or name of its `docPr`/`cNvPr` elements that says something (a default name "Picture 3" or
// the name of a picture file such as "image1.png" says nothing).
DocxInlineItems convert_drawing_images(pugi::xml_node drawing, const DocxTargets& image_targets,
                                       DocxWarnings& warnings);

// A name that ends in a picture file's extension (".png", ".jpeg", ".emf", ..., any letter case).
bool is_picture_file_name(std::string_view name);

// Whether a run property toggle (`w:b`, `w:i`, ...) is on: present, and its "val" neither "false"
// nor "0".
bool read_run_toggle(pugi::xml_node run_properties, std::string_view name);

}  // namespace papyrel::docx
