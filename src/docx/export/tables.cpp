/*
 * Renders table and bibliography blocks into body elements, passing cell and entry content through
 * build_docx_runs. Both functions share the export state: equations are queued there in the order
 * cells and entries are visited, header-row counts gain one entry per table written, and bookmark
 * ids are handed out from a running counter.
 */
#include "docx/export/tables.h"

#include <algorithm>

#include "utils/text.h"

namespace papyrel::docx {

namespace {

// The border size of 4 is half a point. The margins run top, left, bottom, right: 4.5 points above
// and below, 5.5 points at the sides.
wordml::TableProperties table_properties() {
  wordml::TableProperties props;
  props.width = kTextWidth;
  props.justification = wordml::Justification::Center;
  props.autofit = true;
  props.borders = wordml::TableBorder{"single", 4, std::string(kTableBorderColor)};
  props.cell_margins = wordml::CellMargins{90, 110, 90, 110};
  return props;
}

// A cell without content keeps its default empty paragraph, and a header cell is shaded either
// way. The bold mark is set after the build because the build returns a fresh paragraph.
wordml::TableCell table_cell(DocxRunList runs, bool header, DocxEquationLists& equations) {
  wordml::TableCell cell;
  if (run_list_has_content(runs)) {
    cell.paragraph = build_docx_runs(std::move(runs), equations);
    cell.paragraph.props.mark_bold = header;
  }
  if (header) cell.shading = wordml::CellShading{"clear", "auto", std::string(kHeaderShadingFill)};
  return cell;
}

wordml::WordRun plain_run(std::string text) {
  wordml::WordRun run;
  run.content.push_back({wordml::RunContentKind::Text, std::move(text)});
  return run;
}

}  // namespace

void render_table_block(DocxExportBlock::Table block, DocxExportState& state) {
  auto& rows = block.rows;
  // Leaves before a count is recorded, so the counts stay in step with the tables added to the
  // body.
  if (rows.empty()) return;
  // Clamped to the real rows: 5 header rows asked of a 3-row table record 3.
  state.header_row_counts.push_back(std::min<std::uint64_t>(block.header_rows, rows.size()));

  // The widest row sets the grid. Starting at 1 also keeps the width division below from dividing
  // by zero.
  std::size_t columns = 1;  // a row without cells still gets one
  for (const auto& row : rows) columns = std::max(columns, row.cells.size());

  wordml::WordTable table;
  table.props = table_properties();
  // Division rounds down: 7 columns of 9360 get 1337 each, leaving 1 dxa over.
  table.grid.assign(columns, static_cast<std::uint32_t>(kTextWidth / columns));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool header = i < block.header_rows;
    wordml::TableRow row;
    row.cant_split = true;
    for (auto& cell_runs : rows[i].cells) row.cells.push_back(table_cell(std::move(cell_runs), header, state.equations));
    if (row.cells.empty()) row.cells.push_back(table_cell({}, header, state.equations));
    table.rows.push_back(std::move(row));
  }
  add_body_element(state, std::move(table));
}

void render_bibliography_block(DocxExportBlock::Bibliography block, DocxExportState& state) {
  if (block.title) {
    std::string title = utils::trim(*block.title);
    if (!title.empty()) {
      wordml::WordParagraph heading;
      heading.props.style = "Heading1";
      heading.props.keep_next = true;
      heading.props.keep_lines = true;
      heading.items.emplace_back(plain_run(std::move(title)));
      add_body_element(state, std::move(heading));
    }
  }
  // A block of ids is set aside for the whole list. With first id 7 and three entries the ids are
  // 7, 8 and 9, and the next list starts at 10; a skipped entry leaves its id unused.
  const std::uint32_t first_id = state.next_bookmark_id;
  for (std::size_t i = 0; i < block.entries.size(); ++i) {
    auto& entry = block.entries[i];
    if (!run_list_has_content(entry.runs)) continue;
    std::string label = utils::trim(entry.label);
    // The number is the entry's place in the full list, so skipped entries still count: the third
    // entry is "[3]" even when the second had no content.
    if (label.empty()) label = std::to_string(i + 1);
    const auto id = static_cast<std::uint32_t>(first_id + i);

    wordml::WordParagraph paragraph;
    paragraph.props.style = "Bibliography";
    paragraph.items.emplace_back(wordml::BookmarkStart{id, entry.bookmark});
    paragraph.items.emplace_back(plain_run("[" + label + "] "));
    paragraph.items.emplace_back(wordml::BookmarkEnd{id});
    // Only the content is taken: an entry is never centred for a display equation.
    auto content = build_docx_runs(std::move(entry.runs), state.equations);
    for (auto& item : content.items) paragraph.items.push_back(std::move(item));
    add_body_element(state, std::move(paragraph));
  }
  state.next_bookmark_id = static_cast<std::uint32_t>(first_id + block.entries.size());
}

}  // namespace papyrel::docx
