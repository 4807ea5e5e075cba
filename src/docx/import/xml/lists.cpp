// Lists: a Word list is a run of paragraphs that carry numbering properties; consecutive list
// paragraphs of one kind (bulleted or numbered) become one list block of the editor. Levels are
// flattened into one list, and the user is told once.
#include <string_view>

#include "docx/import/xml/body_walk.h"
#include "utils/text.h"

namespace papyrel::docx {

namespace {

constexpr std::string_view kNestedLevelsWarning =
    "Nested Word list levels are imported in reading order but indentation hierarchy is simplified.";
constexpr std::string_view kUnresolvedNumberingWarning =
    "Some list numbering could not be resolved; using bullets as fallback.";

bool any_warning_mentions(const DocxWarnings& warnings, std::string_view part) {
  for (const auto& warning : warnings)
    if (utils::ascii_lower(warning).find(part) != std::string::npos) return true;
  return false;
}

// Whether the list paragraph is numbered (true) or bulleted (false).
bool list_is_ordered(DocxBodyWalk& walk, std::uint32_t num_id, std::uint32_t level) {
  auto abstract_id = walk.numbering.num_to_abstract.find(num_id);
  if (abstract_id == walk.numbering.num_to_abstract.end()) {
    if (!any_warning_mentions(walk.context.warnings, "list numbering"))
      walk.context.warnings.emplace_back(kUnresolvedNumberingWarning);
    return false;
  }
  auto levels = walk.numbering.abstract_levels.find(abstract_id->second);
  if (levels == walk.numbering.abstract_levels.end()) return false;
  auto entry = levels->second.find(level);
  if (entry == levels->second.end()) entry = levels->second.find(0);
  return entry != levels->second.end() && entry->second;
}

}  // namespace

std::size_t walk_size(const DocxBodyWalk& walk) { return walk.blocks.size() + walk.list_items; }

void flush_pending_list(DocxBodyWalk& walk) {
  if (walk.pending && !walk.pending->items.empty()) {
    if (walk.pending->ordered) {
      walk.blocks.push_back({DocxExportBlock::OrderedList{std::move(walk.pending->items)}});
    } else {
      walk.blocks.push_back({DocxExportBlock::BulletList{std::move(walk.pending->items)}});
    }
  }
  walk.pending.reset();
}

void add_docx_list_item(DocxBodyWalk& walk, std::vector<DocxExportRun> runs, std::uint32_t num_id,
                        std::uint32_t level, const DocxInlineItems& items) {
  if (level != 0) push_warning_unique(walk.context.warnings, kNestedLevelsWarning);
  const bool ordered = list_is_ordered(walk, num_id, level);
  ++walk.list_items;
  if (walk.pending && walk.pending->ordered == ordered) {
    walk.pending->items.push_back(DocxListItemDto{std::move(runs)});
  } else {
    flush_pending_list(walk);
    walk.pending = PendingList{ordered, {DocxListItemDto{std::move(runs)}}};
  }
  bool flushed = false;
  for (const auto& item : items) {
    const auto* image = std::get_if<DocxImageItem>(&item);
    if (!image) continue;
    // The pictures follow the list that holds the item's text; the next item opens a new list.
    if (!flushed) flush_pending_list(walk);
    flushed = true;
    push_image_block(walk.blocks, image->relative_path, image->caption);
  }
}

}  // namespace papyrel::docx
