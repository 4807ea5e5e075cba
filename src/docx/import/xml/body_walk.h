// The state of one body walk, shared by the paragraph, list and table steps (not part of the
// module's surface; see body.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "docx/block_model.h"
#include "docx/import/xml/types.h"

namespace papyrel::docx {

// The list being gathered: its kind and its items.
struct PendingList {
  bool ordered = false;
  std::vector<DocxListItemDto> items;
};

struct DocxBodyWalk {
  DocxInlineContext context;
  const DocxNumbering& numbering;
  std::vector<DocxExportBlock> blocks;
  std::optional<PendingList> pending;
  bool merged_cells_warned = false;
  // List items read so far: each counts as a block toward MAX_DOCX_BODY_BLOCKS.
  std::size_t list_items = 0;
  // Table cells kept so far (MAX_DOCX_TABLE_CELLS), and the tables met, for the warnings.
  std::size_t table_cells = 0;
  std::size_t tables = 0;
};

// Blocks and list items so far, against MAX_DOCX_BODY_BLOCKS.
std::size_t walk_size(const DocxBodyWalk& walk);

// Closes the pending list: a list block when it holds items.
void flush_pending_list(DocxBodyWalk& walk);

// Adds an image block unless the path is blank.
void push_image_block(std::vector<DocxExportBlock>& blocks, const std::string& relative_path,
                      const std::optional<std::string>& caption);

// One list paragraph: its runs (at least one shows content), numbering id and level, and its
// inline items (for its pictures).
void add_docx_list_item(DocxBodyWalk& walk, std::vector<DocxExportRun> runs, std::uint32_t num_id,
                        std::uint32_t level, const DocxInlineItems& items);

// One `w:tbl` of the body: a table block, then the pictures of its cells.
void convert_docx_table(DocxBodyWalk& walk, pugi::xml_node table);

}  // namespace papyrel::docx
