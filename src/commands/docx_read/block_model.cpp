/*
 * Converts the document blocks to JSON and back. Writing goes from a block through its list items,
 * table rows or bibliography entries down to the runs, each level having its own to_json that
 * nlohmann calls for the elements of a vector. Reading follows the same nesting through
 * decode_value, and the first error ends it and is returned to the caller. The "type" tag ties the
 * two directions together: docx_block_type_name() derives it from the variant's index when
 * writing, and the block decoder chooses the alternative from it when reading. A new kind of block
 * therefore has to be added to the name table, the visitor and the decoder alike.
 */
#include "commands/docx_read/block_model.h"

#include <limits>

#include "utils/json_decode.h"

namespace papyrel::commands::docx_read {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A default-constructed ordered_json is null, so an absent text still gets its key in the output.
ordered_json or_null(const std::optional<std::string>& value) { return value ? ordered_json(*value) : ordered_json(); }

// A key that may be absent (then `out` keeps its default) but, when present, must hold a T; null
// is refused like any other wrong type.
template <class T>
Status field_or_default(const json& obj, const char* name, T& out) {
  auto it = obj.find(name);
  if (it == obj.end()) return Ok();
  using utils::decode_value;
  // The using-declaration makes the utils overloads for plain types visible, while
  // argument-dependent lookup adds the overloads for this namespace's own records.
  return decode_value(*it, out);
}

// Same lookup as field_or_default, but an absent key is an error that names the field.
template <class T>
Status required(const json& obj, const char* name, T& out) {
  using utils::decode_value;
  auto it = obj.find(name);
  if (it == obj.end()) return Errf("missing field `{}`", name);
  return decode_value(*it, out);
}

Status optional_text(const json& obj, const char* name, std::optional<std::string>& out) {
  return utils::optional_field(obj, name, out);
}

// Decodes into 32 bits first so that the range can be checked before narrowing: 255 is accepted,
// while 256 is refused instead of turning into 0 in the cast.
Status decode_level(const json& obj, std::uint8_t& out) {
  auto it = obj.find("level");
  if (it == obj.end()) return Err("missing field `level`");
  std::uint32_t wide = 0;
  PAPYREL_CHECK(utils::decode_value(*it, wide));
  if (wide > std::numeric_limits<std::uint8_t>::max()) return utils::invalid_value(*it, "u8");
  out = static_cast<std::uint8_t>(wide);
  return Ok();
}

}  // namespace

// Indexed by the variant's position, so the names must stay in the order in which the alternatives
// are declared in DocxExportBlock.
const char* docx_block_type_name(const DocxExportBlock& block) {
  static constexpr const char* kNames[] = {"paragraph", "heading", "bulletList", "orderedList",
                                           "image",     "table",   "bibliography"};
  return kNames[block.value.index()];
}

void to_json(ordered_json& j, const DocxExportRun& run) {
  // Starting from a fresh object drops whatever j held; ordered_json then keeps the keys in the
  // order of the assignments below.
  j = ordered_json::object();
  j["text"] = run.text;
  j["bold"] = run.bold;
  j["italic"] = run.italic;
  j["superscript"] = run.superscript;
  j["subscript"] = run.subscript;
  j["hyperlink"] = or_null(run.hyperlink);
  j["anchor"] = or_null(run.anchor);
  j["mathLatex"] = or_null(run.math_latex);
  j["mathDisplay"] = run.math_display;
}

void to_json(ordered_json& j, const DocxListItemDto& item) {
  j = ordered_json::object();
  j["runs"] = item.runs;
}

void to_json(ordered_json& j, const DocxTableRowDto& row) {
  j = ordered_json::object();
  // Gives an array of arrays: a row with one cell of two runs and one empty cell becomes [[run,
  // run], []].
  j["cells"] = row.cells;
}

void to_json(ordered_json& j, const DocxBibliographyEntryDto& entry) {
  j = ordered_json::object();
  j["key"] = entry.key;
  j["label"] = entry.label;
  j["bookmark"] = entry.bookmark;
  j["runs"] = entry.runs;
}

void to_json(ordered_json& j, const DocxExportBlock& block) {
  j = ordered_json::object();
  j["type"] = docx_block_type_name(block);
  // The visitor picks the fields at compile time by the alternative's type; both list kinds share
  // one branch because only their tag differs. The final else takes Bibliography, the one
  // alternative not named above it.
  std::visit(
      [&j](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, DocxExportBlock::Paragraph>) {
          j["runs"] = b.runs;
          j["wordStyle"] = or_null(b.word_style);
          j["align"] = or_null(b.align);
        } else if constexpr (std::is_same_v<B, DocxExportBlock::Heading>) {
          j["level"] = b.level;
          j["runs"] = b.runs;
        } else if constexpr (std::is_same_v<B, DocxExportBlock::BulletList> ||
                             std::is_same_v<B, DocxExportBlock::OrderedList>) {
          j["items"] = b.items;
        } else if constexpr (std::is_same_v<B, DocxExportBlock::Image>) {
          j["relativePath"] = b.relative_path;
          j["caption"] = or_null(b.caption);
        } else if constexpr (std::is_same_v<B, DocxExportBlock::Table>) {
          j["rows"] = b.rows;
          j["headerRows"] = b.header_rows;
        } else {
          j["title"] = or_null(b.title);
          j["entries"] = b.entries;
        }
      },
      block.value);
}

Status decode_value(const json& j, DocxExportRun& out) {
  PAPYREL_CHECK(utils::expect_object(j, "DocxExportRun"));
  // Resets a reused target, so that keys absent from the JSON end up with their defaults rather
  // than with values from an earlier run.
  out = DocxExportRun{};
  PAPYREL_CHECK(field_or_default(j, "text", out.text));
  PAPYREL_CHECK(field_or_default(j, "bold", out.bold));
  PAPYREL_CHECK(field_or_default(j, "italic", out.italic));
  PAPYREL_CHECK(field_or_default(j, "superscript", out.superscript));
  PAPYREL_CHECK(field_or_default(j, "subscript", out.subscript));
  PAPYREL_CHECK(optional_text(j, "hyperlink", out.hyperlink));
  PAPYREL_CHECK(optional_text(j, "anchor", out.anchor));
  PAPYREL_CHECK(optional_text(j, "mathLatex", out.math_latex));
  PAPYREL_CHECK(field_or_default(j, "mathDisplay", out.math_display));
  return Ok();
}

Status decode_value(const json& j, DocxListItemDto& out) {
  PAPYREL_CHECK(utils::expect_object(j, "DocxListItemDto"));
  // An empty array is a valid value here; only a missing key or a wrong type is refused.
  return required(j, "runs", out.runs);
}

Status decode_value(const json& j, DocxTableRowDto& out) {
  PAPYREL_CHECK(utils::expect_object(j, "DocxTableRowDto"));
  return required(j, "cells", out.cells);
}

Status decode_value(const json& j, DocxBibliographyEntryDto& out) {
  PAPYREL_CHECK(utils::expect_object(j, "DocxBibliographyEntryDto"));
  PAPYREL_CHECK(required(j, "key", out.key));
  PAPYREL_CHECK(required(j, "label", out.label));
  PAPYREL_CHECK(required(j, "bookmark", out.bookmark));
  return required(j, "runs", out.runs);
}

// Each branch decodes into a local alternative and moves it into out.value once all its fields are
// read, so an error leaves the caller's block as it was.
Status decode_value(const json& j, DocxExportBlock& out) {
  PAPYREL_CHECK(utils::expect_object(j, "DocxExportBlock"));
  auto tag = j.find("type");
  if (tag == j.end()) return Err("missing field `type`");
  // get_ref throws when the stored type differs, so the tag must be known to be a string before
  // the reference is taken.
  if (!tag->is_string()) return utils::invalid_type(*tag, "a variant tag");
  const std::string& type = tag->get_ref<const std::string&>();
  if (type == "paragraph") {
    DocxExportBlock::Paragraph b;
    PAPYREL_CHECK(required(j, "runs", b.runs));
    PAPYREL_CHECK(optional_text(j, "wordStyle", b.word_style));
    PAPYREL_CHECK(optional_text(j, "align", b.align));
    out.value = std::move(b);
  } else if (type == "heading") {
    DocxExportBlock::Heading b;
    PAPYREL_CHECK(decode_level(j, b.level));
    PAPYREL_CHECK(required(j, "runs", b.runs));
    out.value = std::move(b);
  } else if (type == "bulletList") {
    DocxExportBlock::BulletList b;
    PAPYREL_CHECK(required(j, "items", b.items));
    out.value = std::move(b);
  } else if (type == "orderedList") {
    DocxExportBlock::OrderedList b;
    PAPYREL_CHECK(required(j, "items", b.items));
    out.value = std::move(b);
  } else if (type == "image") {
    DocxExportBlock::Image b;
    PAPYREL_CHECK(required(j, "relativePath", b.relative_path));
    PAPYREL_CHECK(optional_text(j, "caption", b.caption));
    out.value = std::move(b);
  } else if (type == "table") {
    DocxExportBlock::Table b;
    PAPYREL_CHECK(required(j, "rows", b.rows));
    // Without the key the count stays at the 0 that Table starts with, meaning no header rows.
    PAPYREL_CHECK(field_or_default(j, "headerRows", b.header_rows));
    out.value = std::move(b);
  } else if (type == "bibliography") {
    DocxExportBlock::Bibliography b;
    PAPYREL_CHECK(optional_text(j, "title", b.title));
    PAPYREL_CHECK(required(j, "entries", b.entries));
    out.value = std::move(b);
  } else {
    // Tags are compared exactly, so "Paragraph" or "bulletlist" ends here too.
    return Errf(
        "unknown variant `{}`, expected one of `paragraph`, `heading`, `bulletList`, `orderedList`, `image`, "
        "`table`, `bibliography`",
        type);
  }
  return Ok();
}

}  // namespace papyrel::commands::docx_read
