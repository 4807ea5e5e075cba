/*
 * Turns a notes part into blocks and reports which kinds of content the import leaves out or
 * simplifies. `convert_docx_notes_part` parses the part, reads the paragraphs of each note through
 * `collect_paragraph_inlines`, and puts the heading in front once something was kept. It draws on
 * the run budget passed in, so runs spent earlier leave fewer for the notes. `docx_import_notes`
 * works apart from it: it gathers flags from the entry names and from one walk over the body, then
 * adds a fixed sentence for each kind found.
 */
#include "docx/import/xml/notes.h"

#include <array>
#include <cstdint>
#include <optional>

#include "docx/import/xml/inline.h"
#include "docx/import/xml/runs.h"
#include "math/xml_names.h"
#include "utils/text.h"

namespace papyrel::docx {

namespace {

// A signed 64-bit decimal (optional sign, digits only, no overflow), or nothing.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests in advance whether the next step would pass INT64_MIN. With -922337203685477580 so
    // far, digit 8 gives a bound of -922337203685477580 and is let through, reaching INT64_MIN
    // itself; digit 9 gives -922337203685477579 and is refused.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign lands on INT64_MIN, which has no positive
    // counterpart, so negating it would overflow.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

std::vector<DocxExportBlock> convert_docx_notes_part(std::string_view notes_xml, std::string_view note_element,
                                                     std::string_view heading, DocxWarnings& warnings,
                                                     DocxRunBudget* runs) {
  std::vector<DocxExportBlock> blocks;
  pugi::xml_document doc;
  if (!math::parse_ooxml_text(doc, notes_xml)) return blocks;
  // Pictures and links inside notes are not resolved: the notes part has its own relationships.
  const DocxTargets no_targets;
  // With empty target maps, linked text in a note keeps its words but gets no URL, and a picture
  // that is not an equation gives a warning instead of an image item.
  const DocxInlineContext context{warnings, no_targets, no_targets, runs};
  // Asked before each step of both walks. A null budget is never spent; a spent one ends the walk,
  // and the blocks made so far are still returned.
  auto spent = [&] {
    if (runs == nullptr || !runs->spent()) return false;
    push_warning_unique(warnings, docx_runs_truncated_warning());
    return true;
  };
  math::for_each_element(doc, false, [&](pugi::xml_node note) {
    if (spent()) return false;
    if (!math::is_word_element(note, note_element)) return true;
    // An id that is not a number, such as "a1", passes: `parse_i64` answers nothing for it, and
    // only a number of 0 or less drops the note.
    const auto id = math::attribute(note, "id");
    if (!id) return true;
    // Ids 0 and below are the separator notes Word keeps for its own layout.
    if (auto number = parse_i64(*id); number && *number <= 0) return true;
    bool first = true;
    math::for_each_element(note, false, [&](pugi::xml_node paragraph) {
      if (!math::is_word_element(paragraph, "p")) return true;
      if (spent()) return false;
      auto kept = assemble_docx_runs(collect_paragraph_inlines(paragraph, context));
      // `first` is cleared only after a paragraph that shows something, so the number lands on
      // visible text: with an empty paragraph before "See below", note 2 opens as "[2] See below".
      if (!any_run_shows_content(kept)) return true;
      if (first) kept.insert(kept.begin(), plain_text_run("[" + std::string(*id) + "] "));
      first = false;
      blocks.push_back({DocxExportBlock::Paragraph{std::move(kept), std::nullopt, std::nullopt}});
      return true;
    });
    return true;
  });
  // The heading goes in last, since only now is it known whether a note kept anything.
  if (!blocks.empty())
    blocks.insert(blocks.begin(), DocxExportBlock{DocxExportBlock::Heading{1, {plain_text_run(std::string(heading))}}});
  return blocks;
}

void docx_import_notes(const std::vector<std::string>& entry_names, pugi::xml_node body, DocxWarnings& warnings) {
  bool comments_part = false;
  bool charts = false;
  bool embeddings = false;
  bool macros = false;
  for (const auto& name : entry_names) {
    const std::string lowered = utils::ascii_lower(name);
    comments_part = comments_part || lowered == "word/comments.xml";
    charts = charts || lowered.rfind("word/charts/", 0) == 0 || lowered.rfind("word/diagrams/", 0) == 0;
    embeddings = embeddings || lowered.rfind("word/embeddings/", 0) == 0;
    macros = macros || lowered.ends_with("vbaproject.bin");
  }

  bool footnote = false, endnote = false, comment = false, header = false, object = false, tracked = false,
       field = false, text_box = false, picture = false, alt_chunk = false, page_layout = false;
  math::for_each_element(body, true, [&](pugi::xml_node n) {
    const std::string_view name = math::local_name(n);
    footnote = footnote || name == "footnoteReference";
    endnote = endnote || name == "endnoteReference";
    comment = comment || name == "commentRangeStart" || name == "commentRangeEnd" || name == "commentReference";
    header = header || name == "headerReference" || name == "footerReference";
    object = object || name == "object";
    tracked = tracked || name == "ins" || name == "del" || name == "moveFrom" || name == "moveTo";
    field = field || name == "instrText" || name == "fldSimple";
    text_box = text_box || name == "txbxContent";
    alt_chunk = alt_chunk || name == "altChunk";
    if (name == "cols") page_layout = true;
    if (name == "br") {
      // A plain `br` is an ordinary line break; only a page or column break counts as layout.
      const auto type = math::attribute(n, "type");
      if (type && (*type == "page" || *type == "column")) page_layout = true;
    }
    if (!picture && (name == "blip" || name == "imagedata")) {
      // A picture under `del` is not imported, so it does not raise the flag; a later live one
      // still can.
      bool deleted = false;
      for (auto up = n.parent(); up && !deleted; up = up.parent()) deleted = math::is_word_element(up, "del");
      picture = !deleted;
    }
    return true;
  });

  // The loop below follows this order, so a row's place decides when its sentence is added, and
  // the fixed size must grow with a new row. Comments need both the archive part and a mark in the
  // body, while either an embedded file or an `object` element is enough for the OLE sentence.
  const std::array<std::pair<bool, std::string_view>, 13> notes = {{
      {footnote,
       "Footnotes are appended as editable content at the end; original page placement and note formatting are "
       "simplified."},
      {endnote, "Endnotes are appended as editable content at the end; original note formatting is simplified."},
      {comments_part && comment,
       "Word comments are not imported; the manuscript content uses the document's visible text."},
      {header, "Headers, footers, page numbers, and running heads are not imported into editable content."},
      {charts,
       "Charts or SmartArt cannot be reconstructed as editable objects and may be omitted unless Word stored a raster "
       "preview."},
      {embeddings || object,
       "Embedded OLE objects (including legacy Equation Editor or ChemDraw content) are not editable after import; a "
       "preview image is used when available."},
      {macros, "This macro-enabled Word file was imported read-only; VBA macros were not executed or copied."},
      {tracked, "Tracked changes were imported as an accepted view: insertions are kept and deletions are omitted."},
      {field,
       "Word fields (such as TOC, SEQ, REF, and citation fields) are imported as visible text; automatic field "
       "behavior is not preserved."},
      {text_box,
       "Text boxes and floating drawing layout may be simplified or omitted; review their placement against the Word "
       "source."},
      {picture,
       "Word image pixels and alt text are preserved when possible, but crop, size, anchoring, and text wrapping are "
       "simplified."},
      {alt_chunk, "Externally linked or altChunk document content is not imported."},
      {page_layout,
       "Page breaks, multi-column sections, margins, and other print-layout settings are not reproduced in editable "
       "content."},
  }};
  for (const auto& [found, text] : notes)
    if (found) push_warning_unique(warnings, text);
}

}  // namespace papyrel::docx
