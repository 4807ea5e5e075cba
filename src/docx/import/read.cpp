/*
 * Reads a Word file into blocks, warnings and core properties. The main document part must be
 * present, parse and contain a body, while styles, numbering, notes and core properties may be
 * missing or broken without ending the import. Styles, numbering, image targets and link targets
 * are prepared first because the body conversion takes them all as input. Notes are converted
 * after the body, and the parts are read through one archive object, whose limit on inflated bytes
 * therefore covers them together.
 */
#include "docx/import/read.h"

#include <exception>

#include "docx/import/archive.h"
#include "docx/import/xml/body.h"
#include "docx/import/xml/notes.h"
#include "docx/import/xml/styles.h"
#include "math/xml_names.h"
#include "utils/task_pool.h"
#include "utils/text.h"

namespace papyrel::docx {

namespace {

// An optional part: any problem reads as empty text.
std::string read_optional_part(const DocxArchive& archive, std::string_view name, std::uint64_t cap) {
  // The error is dropped without a warning, whether the part is absent, over its cap or not UTF-8.
  // Callers cannot tell these cases from a part that is really empty.
  auto text = archive.read_part(name, cap);
  return text ? std::move(*text) : std::string();
}

// The element's own text (its first child when that is text), trimmed.
std::string trimmed_text(pugi::xml_node node) { return utils::trim(math::first_text(node)); }

// The first non-blank value wins: later duplicates are ignored, and a blank element does not block
// a good one after it.
void set_once(std::optional<std::string>& slot, std::string value) {
  if (!slot && !value.empty()) slot = std::move(value);
}

// The first element with this local name, in any namespace, whose text is not blank.
std::optional<std::string> first_named_text(const pugi::xml_document& doc, std::string_view local) {
  // The callback returns true to go on and false to stop, so the walk ends at the first value
  // stored.
  std::optional<std::string> found;
  math::for_each_element(doc, false, [&](pugi::xml_node n) {
    if (math::local_name(n) != local) return true;
    set_once(found, trimmed_text(n));
    return !found;
  });
  return found;
}

}  // namespace

// Blocks and warnings are written even when empty, but an absent core property leaves its key out
// instead of writing null.
void to_json(nlohmann::ordered_json& j, const DocxImportResult& result) {
  j = nlohmann::ordered_json::object();
  j["blocks"] = result.blocks;
  j["warnings"] = result.warnings;
  if (result.core_title) j["core_title"] = *result.core_title;
  if (result.core_creator) j["core_creator"] = *result.core_creator;
  if (result.core_date) j["core_date"] = *result.core_date;
}

// Text that does not parse gives empty properties, not an error. The walk covers the whole tree,
// and set_once keeps the first value found for each field.
DocxCoreProperties read_docx_core_properties(std::string_view core_xml) {
  DocxCoreProperties props;
  pugi::xml_document doc;
  if (!math::parse_ooxml_text(doc, core_xml)) return props;
  math::for_each_element(doc, false, [&](pugi::xml_node n) {
    const math::XmlNs ns = math::element_ns(n);
    const std::string_view name = math::local_name(n);
    if (ns == math::XmlNs::DublinCore && name == "title") set_once(props.title, trimmed_text(n));
    if (ns == math::XmlNs::DublinCore && name == "creator") set_once(props.creator, trimmed_text(n));
    // Whichever of the two elements comes first in the part supplies the date. Ten characters keep
    // the day of a timestamp: YYYY-MM-DDThh:mm:ssZ becomes YYYY-MM-DD.
    if (ns == math::XmlNs::DcTerms && (name == "modified" || name == "created"))
      set_once(props.date, utils::truncate_chars(trimmed_text(n), 10));
    return true;
  });
  // Fallback for parts that put these elements in an unexpected namespace. It runs after the full
  // walk, so a properly qualified element is preferred wherever it stands. The date has no such
  // fallback.
  if (!props.title) props.title = first_named_text(doc, "title");
  if (!props.creator) props.creator = first_named_text(doc, "creator");
  return props;
}

Result<DocxImportResult> docx_read_document(const std::string& path, const std::optional<std::string>& document_id,
                                            const DocxAssetSaver& save_asset) {
  PAPYREL_TRY(const DocxArchive archive, DocxArchive::open(path));
  PAPYREL_CHECK(archive.check_size());
  // The one part whose read error ends the import; the parts below go through read_optional_part.
  PAPYREL_TRY(std::string document_xml, archive.read_part("word/document.xml", MAX_DOCX_DOCUMENT_BYTES));
  const std::string styles_xml = read_optional_part(archive, "word/styles.xml", MAX_DOCX_STYLES_BYTES);
  const std::string numbering_xml = read_optional_part(archive, "word/numbering.xml", MAX_DOCX_NUMBERING_BYTES);
  const std::string footnotes_xml = read_optional_part(archive, "word/footnotes.xml", MAX_DOCX_NOTES_BYTES);
  const std::string endnotes_xml = read_optional_part(archive, "word/endnotes.xml", MAX_DOCX_NOTES_BYTES);
  const DocxStyleTable styles = read_docx_style_table(styles_xml);
  const DocxNumbering numbering = read_docx_numbering(numbering_xml);

  pugi::xml_document doc;
  if (auto parsed = math::parse_ooxml_text(doc, document_xml); !parsed)
    return Errf("Invalid document.xml: {}", parsed.error());
  std::string().swap(document_xml);  // the tree holds its own copy
  // A default node is null and tests false, which is how a missing body is noticed after the walk.
  // The walk stops at the first w:body.
  pugi::xml_node body;
  math::for_each_element(doc, false, [&](pugi::xml_node n) {
    if (!math::is_word_element(n, "body")) return true;
    body = n;
    return false;
  });
  if (!body) return Err("document.xml has no w:body");

  DocxImportResult result;
  docx_import_notes(archive.entry_names(), body, result.warnings);
  // Collected from the body before the image import, which takes these ids as input.
  const auto referenced = collect_docx_image_rel_ids(body);
  const DocxTargets image_targets = import_docx_images(archive, document_id, result.warnings, referenced, save_asset);
  const DocxTargets hyperlink_targets = read_docx_hyperlink_targets(archive);
  // One budget is passed by pointer to the body, footnote and endnote conversions, so they draw on
  // the same object instead of each starting afresh.
  DocxRunBudget runs;
  result.blocks = docx_convert_body(body, styles, numbering, result.warnings, image_targets, hyperlink_targets, &runs);
  for (auto& block : convert_docx_notes_part(footnotes_xml, "footnote", "Footnotes", result.warnings, &runs))
    result.blocks.push_back(std::move(block));
  for (auto& block : convert_docx_notes_part(endnotes_xml, "endnote", "Endnotes", result.warnings, &runs))
    result.blocks.push_back(std::move(block));
  // Checked after the notes are added, so a document whose only content is in its notes still
  // imports.
  if (result.blocks.empty()) return Err("No readable content found in the Word document.");

  auto core = read_docx_core_properties(read_optional_part(archive, "docProps/core.xml", MAX_DOCX_CORE_BYTES));
  result.core_title = std::move(core.title);
  result.core_creator = std::move(core.creator);
  result.core_date = std::move(core.date);
  return result;
}

// The lambda holds the arguments by reference, so they must stay alive until the task has
// finished. The text passed first is the error for a task that could not run; errors from the
// import itself come from docx_read_document.
Result<DocxImportResult> read_docx_from_path_command(const std::string& path,
                                                     const std::optional<std::string>& document_id,
                                                     const DocxAssetSaver& save_asset) {
  // No file-access policy: users pick Word files anywhere, and the policy's read roots would refuse them.
  return utils::run_blocking_or_err("DOCX import task failed to run",
                                    [&]() { return docx_read_document(path, document_id, save_asset); });
}

}  // namespace papyrel::docx
