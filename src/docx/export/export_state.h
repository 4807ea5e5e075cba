// The working state of one DOCX export and the document template it starts from: US Letter with
// one-inch margins, Times New Roman (Noto Serif CJK SC for East Asian text), the paragraph styles
// "Title", "Subtitle", "Heading1"-"Heading3", "Caption" and "Bibliography", and the numberings
// 41 (bullets) and 42 (decimal). Created empty at the start of an export and dropped at its end;
// nothing is shared between exports.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "docx/block_model.h"
#include "docx/export/package/word_document.h"
#include "docx/export/runs.h"

namespace papyrel::docx {

inline constexpr std::uint32_t kTextWidth = 9360;  // dxa: 8.5 inches less two one-inch margins
inline constexpr std::uint32_t kBulletNumbering = 41;
inline constexpr std::uint32_t kOrderedNumbering = 42;
inline constexpr std::uint32_t kFirstBibliographyBookmarkId = 10000;

struct DocxExportState {
  wordml::Document document;
  DocxEquationLists equations;
  std::vector<std::uint64_t> header_row_counts;  // one per table, in document order
  std::size_t body_count = 0;                    // paragraphs and tables added so far

  // Bibliography bookmark ids run on across bibliography blocks so that no two bookmarks share an
  // id (Word drops duplicates, and links then land on the wrong entry).
  std::uint32_t next_bookmark_id = kFirstBibliographyBookmarkId;
  // Every ordered list after the first gets its own numbering instance, restarting at 1.
  bool ordered_list_seen = false;
  std::uint32_t next_numbering_id = kOrderedNumbering + 1;
};

// A new state whose document carries the template described above.
DocxExportState new_docx_export_state();

// True when some run has a non-blank `math_latex`, or a `text` that is not blank.
bool run_list_has_content(const DocxRunList& runs);

// Appends a body element and counts it.
void add_body_element(DocxExportState& state, wordml::BodyElement element);

// A paragraph of one italic run: the visible note that replaces an image that cannot be shown.
wordml::WordParagraph note_paragraph(std::string_view text);

}  // namespace papyrel::docx
