// Tables: a `w:tbl` becomes a table block of rows of cells of runs, with the count of header rows
// at the top. The block model has no merged cells, nested tables or pictures in cells, so merged
// cells stay plain cells, a nested table's text joins its cell, and pictures move after the
// table; each simplification is reported once per import. Rows, cells and cell content inside
// content controls or custom XML are read as if the wrapper were not there.
#include <string_view>

#include <fmt/format.h>

#include "docx/import/xml/body.h"
#include "docx/import/xml/body_walk.h"
#include "docx/import/xml/inline.h"
#include "docx/import/xml/runs.h"
#include "math/xml_names.h"
#include "pdf/text_cleanup.h"
#include "utils/text.h"

namespace papyrel::docx {

using utils::is_ascii_digit;

namespace {

constexpr std::string_view kMergedCellsWarning = "Table has merged cells or spans; layout may be simplified.";
constexpr std::string_view kNestedTablesWarning = "Nested tables are flattened to text placeholders.";
constexpr std::string_view kCellPicturesWarning =
    "Moved one or more images out of Word table cells so the table text stays editable.";

using Segment = std::vector<DocxExportRun>;

bool is_wrapper(pugi::xml_node node) {
  return math::is_word_element(node, "sdt") || math::is_word_element(node, "sdtContent") ||
         math::is_word_element(node, "customXml");
}

// The children named `local` of `parent`, looking through content controls and custom XML.
void collect_wrapped(pugi::xml_node parent, std::string_view local, int depth, std::vector<pugi::xml_node>& out,
                     DocxWarnings& warnings) {
  for (auto child = parent.first_child(); child; child = child.next_sibling()) {
    if (math::is_word_element(child, local)) {
      out.push_back(child);
    } else if (is_wrapper(child)) {
      if (depth + 1 > math::kMaxXmlDepth) {
        push_warning_unique(warnings, math::kDeepNestingWarning);
        continue;
      }
      collect_wrapped(child, local, depth + 1, out, warnings);
    }
  }
}

std::string visible_text(const std::vector<DocxExportRun>& runs) {
  std::string text;
  for (const auto& run : runs) text += run.math_latex ? *run.math_latex : run.text;
  return text;
}

bool any_warning_mentions(const DocxWarnings& warnings, std::string_view part) {
  for (const auto& warning : warnings)
    if (utils::ascii_lower(warning).find(part) != std::string::npos) return true;
  return false;
}

class TableConverter {
 public:
  explicit TableConverter(DocxBodyWalk& walk) : walk_(walk) {}

  void convert(pugi::xml_node table) {
    const std::size_t number = ++walk_.tables;
    DocxExportBlock::Table block;
    std::vector<pugi::xml_node> rows;
    collect_wrapped(table, "tr", 0, rows, warnings());
    std::size_t kept_rows = 0;
    for (auto row : rows) {
      std::vector<pugi::xml_node> cells;
      collect_wrapped(row, "tc", 0, cells, warnings());
      if (walk_.table_cells + cells.size() > MAX_DOCX_TABLE_CELLS || budget_spent_) break;
      ++kept_rows;
      walk_.table_cells += cells.size();
      DocxTableRowDto kept;
      for (auto cell : cells) kept.cells.push_back(make_cell(cell));
      if (kept.cells.empty()) continue;
      if (is_header_row(row) && block.header_rows == block.rows.size()) ++block.header_rows;
      block.rows.push_back(std::move(kept));
    }
    if (kept_rows == 0 && !rows.empty()) {
      warnings().push_back(
          fmt::format("Table {} left out: a document's tables keep at most {} cells.", number, MAX_DOCX_TABLE_CELLS));
    } else if (budget_spent_) {
      warnings().push_back(fmt::format("Table {} cut in row {} of {}, inside a nested table: a document's tables keep at "
                                       "most {} cells.",
                                       number, kept_rows, rows.size(), MAX_DOCX_TABLE_CELLS));
    } else if (kept_rows < rows.size()) {
      warnings().push_back(fmt::format("Table {} cut after {} of {} rows: a document's tables keep at most {} cells.",
                                       number, kept_rows, rows.size(), MAX_DOCX_TABLE_CELLS));
    }
    if (block.rows.empty()) return;
    walk_.blocks.push_back({std::move(block)});
    if (pictures_.empty()) return;
    push_warning_unique(warnings(), kCellPicturesWarning);
    for (const auto& picture : pictures_) push_image_block(walk_.blocks, picture.relative_path, picture.caption);
  }

 private:
  DocxWarnings& warnings() { return walk_.context.warnings; }

  static bool is_header_row(pugi::xml_node row) {
    auto props = math::first_word_child(row, "trPr");
    return props && math::first_word_child(props, "tblHeader");
  }

  std::vector<DocxExportRun> make_cell(pugi::xml_node cell) {
    if (auto props = math::first_word_child(cell, "tcPr")) {
      bool merged = static_cast<bool>(math::first_word_child(props, "vMerge"));
      if (auto span = math::first_word_child(props, "gridSpan")) {
        const auto width = math::parse_u32(math::attribute(span, "val").value_or(""));
        merged = merged || (width && *width >= 2);
      }
      if (merged && !walk_.merged_cells_warned) {
        warnings().emplace_back(kMergedCellsWarning);
        walk_.merged_cells_warned = true;
      }
    }
    std::vector<Segment> segments;
    cell_segments(cell, 0, segments);
    return join_cell_segments(std::move(segments));
  }

  // The segments (paragraph runs) of a cell's content, in order; a nested table adds the segments
  // of its own cells at its place.
  void cell_segments(pugi::xml_node container, int depth, std::vector<Segment>& segments) {
    for (auto child = container.first_child(); child; child = child.next_sibling()) {
      if (math::is_word_element(child, "p")) {
        DocxInlineItems items = collect_paragraph_inlines(child, walk_.context);
        for (const auto& item : items)
          if (const auto* image = std::get_if<DocxImageItem>(&item)) pictures_.push_back(*image);
        auto runs = assemble_docx_runs(items);
        if (any_run_shows_content(runs)) segments.push_back(std::move(runs));
      } else if (math::is_word_element(child, "tbl")) {
        if (!any_warning_mentions(warnings(), "nested table")) warnings().emplace_back(kNestedTablesWarning);
        if (depth + 1 > math::kMaxXmlDepth) {
          take_as_plain_text(child, segments);
          continue;
        }
        std::vector<pugi::xml_node> rows;
        collect_wrapped(child, "tr", depth + 1, rows, warnings());
        for (auto row : rows) {
          std::vector<pugi::xml_node> cells;
          collect_wrapped(row, "tc", depth + 1, cells, warnings());
          // A nested table's cells count as well; once they are spent, the rest of it is left out
          // and the outer table ends with this row.
          if (walk_.table_cells + cells.size() > MAX_DOCX_TABLE_CELLS) {
            budget_spent_ = true;
            break;
          }
          walk_.table_cells += cells.size();
          for (auto cell : cells) cell_segments(cell, depth + 1, segments);
        }
      } else if (is_wrapper(child)) {
        if (depth + 1 > math::kMaxXmlDepth) {
          take_as_plain_text(child, segments);
          continue;
        }
        cell_segments(child, depth + 1, segments);
      }
    }
  }

  void take_as_plain_text(pugi::xml_node node, std::vector<Segment>& segments) {
    push_warning_unique(warnings(), math::kDeepNestingWarning);
    std::string text = math::subtree_text(node, "t", math::XmlNs::Word);
    if (!utils::is_blank(text)) segments.push_back({plain_text_run(pdf::normalize_extracted_chars(text))});
  }

  DocxBodyWalk& walk_;
  std::vector<DocxImageItem> pictures_;
  bool budget_spent_ = false;
};

// What the joining needs of a cell's text so far, kept as the segments are added (looking at the
// whole text again for each segment would take time that grows with the square of the segments).
struct TextSoFar {
  bool any = false;      // it shows something other than white space
  char last = 0;         // its last byte that is not white space
  bool formula = false;  // it holds "\" or "_" somewhere

  void add(std::string_view text) {
    if (text.find_first_of("\\_") != std::string_view::npos) formula = true;
    const std::string trimmed = utils::trim_end(text);
    if (!trimmed.empty()) {
      any = true;
      last = trimmed.back();
    }
  }
};

// "3.2" + "×10^5", "3." + "5" and "\frac{a}{b}" + "/2" are one number or formula broken across
// two paragraphs.
bool continues_number(const TextSoFar& before, std::string_view after) {
  if (!before.any || after.empty()) return false;
  if (after.front() == '/' && before.formula) return true;
  if (!is_ascii_digit(before.last) && before.last != '.') return false;
  return after.substr(0, 2) == "\u00D7" || after.front() == 'x' || after.front() == '\\' || is_ascii_digit(after.front());
}

}  // namespace

void convert_docx_table(DocxBodyWalk& walk, pugi::xml_node table) { TableConverter(walk).convert(table); }

std::vector<DocxExportRun> join_cell_segments(std::vector<Segment> segments) {
  if (segments.empty()) return {};
  std::vector<DocxExportRun> out = std::move(segments.front());
  TextSoFar before;
  before.add(visible_text(out));
  for (std::size_t k = 1; k < segments.size(); ++k) {
    const std::string text = visible_text(segments[k]);
    if (!continues_number(before, utils::trim_start(text))) out.push_back(plain_text_run("\n"));
    before.add(text);
    for (auto& run : segments[k]) out.push_back(std::move(run));
  }
  return out;
}

}  // namespace papyrel::docx
