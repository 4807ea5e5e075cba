/*
 * Picks a title in one pass over the blocks: those that fail qualifies_as_title_block are skipped,
 * the rest compete by block_max_font_size. The result points into the caller's vector and is valid
 * only while that vector is unchanged.
 */
#include "commands/pdf_document_import/title_block.h"

#include <cmath>

#include "utils/text.h"

namespace papyrel::commands::pdf_document_import {

double block_max_font_size(const pdf_import::StructuredBlock& block) {
  // A block without any usable size keeps 0.0 and can still win when no other block has a larger
  // font.
  double largest = 0.0;
  for (const auto& line : block.lines)
    for (const auto& span : line.spans)
      if (span.font_size && !std::isnan(*span.font_size) && *span.font_size > largest) largest = *span.font_size;
  return largest;
}

namespace {

std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  // next_code_point advances pos, so the loop header has no step. A run of spaces counts once: "A
  // new title" gives 3.
  for (std::size_t pos = 0; pos < text.size();) {
    const bool white = utils::is_unicode_whitespace(utils::next_code_point(text, pos));
    if (!white && !in_word) ++words;
    in_word = !white;
  }
  return words;
}

}  // namespace

bool qualifies_as_title_block(const pdf_import::StructuredBlock& block) {
  // Written as a negated "<" so that a NaN position is rejected too.
  if (block.role != "title" || !block.bbox || !(block.bbox->y < 0.65)) return false;
  const std::string text = utils::trim(block.normalized_text);
  // The length test comes first, so back() is not reached on an empty text.
  return text.size() >= 24 && text.size() <= 400 && word_count(text) >= 4 && text.back() != ':';
}

const pdf_import::StructuredBlock* choose_title_block(const std::vector<pdf_import::StructuredBlock>& blocks) {
  const pdf_import::StructuredBlock* best = nullptr;
  double best_size = 0.0;
  for (const auto& block : blocks) {
    if (!qualifies_as_title_block(block)) continue;
    // With sizes 18, 18, 14 and lengths 60, 60, 90, the second block wins: length matters only at
    // equal size.
    const double size = block_max_font_size(block);
    // ">=" on both keys: at equal size and length the later block wins.
    if (best == nullptr || size > best_size ||
        (size == best_size && block.normalized_text.size() >= best->normalized_text.size())) {
      best = &block;
      best_size = size;
    }
  }
  return best;
}

}  // namespace papyrel::commands::pdf_document_import
