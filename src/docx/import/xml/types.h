// The tables and the context that every step of one DOCX import shares: the style and numbering
// tables read from the package, the relationship targets, the inline items of a paragraph, and
// the warnings list in which each step reports what it simplified or skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "docx/block_model.h"

namespace papyrel::docx {

// The import produces the export's block records: one model crosses the command boundary in both
// directions.
using docx::DocxBibliographyEntryDto;
using docx::DocxExportBlock;
using docx::DocxExportRun;
using docx::DocxListItemDto;
using docx::DocxTableRowDto;

// A paragraph style of `word/styles.xml`; only its display name plays a part in the import.
struct DocxStyleInfo {
  std::string name;
};
using DocxStyleTable = std::unordered_map<std::string, DocxStyleInfo>;

// The numbering tables of `word/numbering.xml`: numbering id -> abstract numbering id, and abstract
// numbering id -> level -> whether the level is numbered (true) or bulleted (false).
struct DocxNumbering {
  std::unordered_map<std::uint32_t, std::uint32_t> num_to_abstract;
  std::unordered_map<std::uint32_t, std::unordered_map<std::uint32_t, bool>> abstract_levels;
};

// Relationship id -> target (a stored asset path for images, a URL for hyperlinks).
using DocxTargets = std::unordered_map<std::string, std::string>;

// The warnings of one import, in the order they were added.
using DocxWarnings = std::vector<std::string>;

// Appends `text` unless an equal text is already in the list.
void push_warning_unique(DocxWarnings& warnings, std::string_view text);

// What the paragraph conversion needs of its import.
struct DocxInlineContext {
  DocxWarnings& warnings;
  const DocxTargets& image_targets;
  const DocxTargets& hyperlink_targets;
};

// One item of a Word paragraph's inline content.
struct DocxTextItem {
  std::string text;
  std::optional<std::string> hyperlink;
  std::optional<std::string> anchor;
  bool bold = false;
  bool italic = false;
  bool superscript = false;
  bool subscript = false;
};
struct DocxLineBreakItem {};
// `converted`: the LaTeX was converted from Office Math or MathML, so letters that stand alone in
// it are maths (an italic x), not text typed into the paragraph.
struct DocxInlineMathItem {
  std::string latex;
  bool converted = false;
};
struct DocxDisplayMathItem {
  std::string latex;
  bool converted = false;
};
struct DocxImageItem {
  std::string relative_path;  // "assets/<name>"
  std::optional<std::string> caption;
};
using DocxInlineItem =
    std::variant<DocxTextItem, DocxLineBreakItem, DocxInlineMathItem, DocxDisplayMathItem, DocxImageItem>;
using DocxInlineItems = std::vector<DocxInlineItem>;

}  // namespace papyrel::docx
