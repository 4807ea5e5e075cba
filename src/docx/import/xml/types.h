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

// The most runs (Word runs and equations that show something) one paragraph keeps, and one import
// over its body and notes together: a file of a hundred kilobytes can hold a million one-letter
// runs, and each costs far more memory on its way to the answer than in the file.
inline constexpr std::size_t MAX_DOCX_PARAGRAPH_RUNS = 10000;
inline constexpr std::size_t MAX_DOCX_DOCUMENT_RUNS = 100000;

// The runs an import may still keep.
struct DocxRunBudget {
  std::size_t left = MAX_DOCX_DOCUMENT_RUNS;
  bool spent() const { return left == 0; }
};
// "Document truncated after 100000 runs (limit 100000)."
std::string docx_runs_truncated_warning();

// What the paragraph conversion needs of its import.
struct DocxInlineContext {
  DocxWarnings& warnings;
  const DocxTargets& image_targets;
  const DocxTargets& hyperlink_targets;
  DocxRunBudget* runs = nullptr;  // none: only the paragraph's own cap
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
