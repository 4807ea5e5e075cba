/*
 * Converts the blocks of a DOCX export between JSON and C++ types, in both directions. Reading
 * starts at read_docx_blocks; for each block the "type" tag is turned into an index, which selects
 * the fields to read, and the runs, items, rows and entries inside are read by their own
 * overloads. Reading stops at the first error and passes it up. Writing goes the other way: the
 * index of the variant's alternative selects the tag, and a visitor adds the fields. Both
 * directions depend on the order of kTags.
 */
#include "docx/block_model.h"

#include <array>
#include <string_view>

#include "utils/json_decode.h"

namespace papyrel::docx {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using utils::decode_value;
using utils::expect_object;
using utils::optional_field;
using utils::required_field;

// The position of a tag is its case number in the block decoder and the index of its alternative
// in DocxExportBlock::value; "image", for example, is 4 in all three. A tag added or moved here
// must be added or moved there too, or blocks are written under the wrong type.
constexpr std::array<std::string_view, 7> kTags = {"paragraph", "heading", "bulletList", "orderedList",
                                                  "image",     "table",   "bibliography"};

// A key whose absence keeps the default but whose null is refused like any other wrong type.
template <class T>
Status field_if_present(const json& obj, const char* name, T& out) {
  auto it = obj.find(name);
  if (it == obj.end()) return {};
  return decode_value(*it, out);
}

Status decode_level(const json& obj, std::uint8_t& out) {
  auto it = obj.find("level");
  if (it == obj.end()) return Err("missing field `level`");
  const json& j = *it;
  // The range is tested on the 64-bit value before the cast, which would otherwise turn 256 into
  // 0. In parsed JSON, 256 and -1 are reported as invalid values, while 2.0 and "2" are reported
  // as the wrong type. Any level from 0 to 255 passes; no narrower heading range is applied here.
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= 255) {
    out = static_cast<std::uint8_t>(j.get<std::uint64_t>());
    return {};
  }
  if (j.is_number_integer()) return utils::invalid_value(j, "u8");
  return utils::invalid_type(j, "u8");
}

// The match is exact and case-sensitive. An unknown tag gives an error that lists the accepted
// ones in the order of kTags.
Result<std::size_t> decode_tag(const json& obj) {
  auto it = obj.find("type");
  if (it == obj.end()) return Err("missing field `type`");
  if (!it->is_string()) return utils::invalid_type(*it, "variant identifier");
  const auto& tag = it->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (tag == kTags[i]) return i;
  std::string expected;
  for (auto t : kTags) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", t);
  return Errf("unknown variant `{}`, expected one of {}", tag, expected);
}

// The two list types differ only in their tag, so one template fills the items of either.
template <class Variant>
Status decode_items(const json& obj, Variant& out) {
  return required_field(obj, "items", out.items);
}

}  // namespace

Status decode_value(const json& j, DocxExportRun& out) {
  PAPYREL_CHECK(expect_object(j, "DocxExportRun"));
  // Resets the run first, so that a key left out gives the default and not a value from an earlier
  // use of the same object. An empty object is therefore a valid run, but "bold": null is an
  // error.
  out = DocxExportRun{};
  PAPYREL_CHECK(field_if_present(j, "text", out.text));
  PAPYREL_CHECK(field_if_present(j, "bold", out.bold));
  PAPYREL_CHECK(field_if_present(j, "italic", out.italic));
  PAPYREL_CHECK(field_if_present(j, "superscript", out.superscript));
  PAPYREL_CHECK(field_if_present(j, "subscript", out.subscript));
  PAPYREL_CHECK(optional_field(j, "hyperlink", out.hyperlink));
  PAPYREL_CHECK(optional_field(j, "anchor", out.anchor));
  PAPYREL_CHECK(optional_field(j, "mathLatex", out.math_latex));
  PAPYREL_CHECK(field_if_present(j, "mathDisplay", out.math_display));
  return {};
}

Status decode_value(const json& j, DocxListItemDto& out) {
  PAPYREL_CHECK(expect_object(j, "DocxListItemDto"));
  return required_field(j, "runs", out.runs);
}

Status decode_value(const json& j, DocxTableRowDto& out) {
  PAPYREL_CHECK(expect_object(j, "DocxTableRowDto"));
  return required_field(j, "cells", out.cells);
}

Status decode_value(const json& j, DocxBibliographyEntryDto& out) {
  PAPYREL_CHECK(expect_object(j, "DocxBibliographyEntryDto"));
  PAPYREL_CHECK(required_field(j, "key", out.key));
  PAPYREL_CHECK(required_field(j, "label", out.label));
  PAPYREL_CHECK(required_field(j, "bookmark", out.bookmark));
  return required_field(j, "runs", out.runs);
}

// Each case fills a local object and moves it into the block only after all its fields were read,
// so a failed read leaves the block's earlier value in place. The tag is read before the fields,
// so an unknown type is reported ahead of missing ones.
Status decode_value(const json& j, DocxExportBlock& out) {
  PAPYREL_CHECK(expect_object(j, "DocxExportBlock"));
  PAPYREL_TRY(std::size_t tag, decode_tag(j));
  switch (tag) {
    case 0: {
      DocxExportBlock::Paragraph p;
      PAPYREL_CHECK(required_field(j, "runs", p.runs));
      PAPYREL_CHECK(optional_field(j, "wordStyle", p.word_style));
      PAPYREL_CHECK(optional_field(j, "align", p.align));
      out.value = std::move(p);
      return {};
    }
    case 1: {
      DocxExportBlock::Heading h;
      // The level is read before the runs, so a heading that lacks both reports the missing level.
      PAPYREL_CHECK(decode_level(j, h.level));
      PAPYREL_CHECK(required_field(j, "runs", h.runs));
      out.value = std::move(h);
      return {};
    }
    case 2: {
      DocxExportBlock::BulletList list;
      PAPYREL_CHECK(decode_items(j, list));
      out.value = std::move(list);
      return {};
    }
    case 3: {
      DocxExportBlock::OrderedList list;
      PAPYREL_CHECK(decode_items(j, list));
      out.value = std::move(list);
      return {};
    }
    case 4: {
      DocxExportBlock::Image image;
      PAPYREL_CHECK(required_field(j, "relativePath", image.relative_path));
      PAPYREL_CHECK(optional_field(j, "caption", image.caption));
      out.value = std::move(image);
      return {};
    }
    case 5: {
      DocxExportBlock::Table table;
      PAPYREL_CHECK(required_field(j, "rows", table.rows));
      // When the key is absent, the count keeps the default that the Table type gives it.
      PAPYREL_CHECK(field_if_present(j, "headerRows", table.header_rows));
      out.value = std::move(table);
      return {};
    }
    // Only index 6, the bibliography, gets here, since decode_tag returns nothing above it. A new
    // tag without its own case would also land here and be read as a bibliography.
    default: {
      DocxExportBlock::Bibliography bib;
      PAPYREL_CHECK(optional_field(j, "title", bib.title));
      PAPYREL_CHECK(required_field(j, "entries", bib.entries));
      out.value = std::move(bib);
      return {};
    }
  }
}

// All or nothing: if one block fails, its error is returned and the blocks read before it are
// dropped.
Result<std::vector<DocxExportBlock>> read_docx_blocks(const json& blocks) {
  std::vector<DocxExportBlock> out;
  PAPYREL_CHECK(decode_value(blocks, out));
  return out;
}

// Writes all the keys, including those at their defaults, and null for an unset hyperlink, anchor
// or formula. The keys keep the order in which they are assigned.
void to_json(ordered_json& j, const DocxExportRun& run) {
  j = ordered_json::object();
  j["text"] = run.text;
  j["bold"] = run.bold;
  j["italic"] = run.italic;
  j["superscript"] = run.superscript;
  j["subscript"] = run.subscript;
  j["hyperlink"] = run.hyperlink ? ordered_json(*run.hyperlink) : ordered_json(nullptr);
  j["anchor"] = run.anchor ? ordered_json(*run.anchor) : ordered_json(nullptr);
  j["mathLatex"] = run.math_latex ? ordered_json(*run.math_latex) : ordered_json(nullptr);
  j["mathDisplay"] = run.math_display;
}

void to_json(ordered_json& j, const DocxListItemDto& item) {
  j = ordered_json::object();
  j["runs"] = item.runs;
}

void to_json(ordered_json& j, const DocxTableRowDto& row) {
  j = ordered_json::object();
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
  auto optional_text = [](const std::optional<std::string>& s) {
    return s ? ordered_json(*s) : ordered_json(nullptr);
  };
  j = ordered_json::object();
  j["type"] = kTags[block.value.index()];
  // The branches are chosen at compile time, so each one may use members that only its own block
  // type has.
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, DocxExportBlock::Paragraph>) {
          j["runs"] = b.runs;
          j["wordStyle"] = optional_text(b.word_style);
          j["align"] = optional_text(b.align);
        } else if constexpr (std::is_same_v<B, DocxExportBlock::Heading>) {
          j["level"] = b.level;
          j["runs"] = b.runs;
        } else if constexpr (std::is_same_v<B, DocxExportBlock::BulletList> ||
                             std::is_same_v<B, DocxExportBlock::OrderedList>) {
          j["items"] = b.items;
        } else if constexpr (std::is_same_v<B, DocxExportBlock::Image>) {
          j["relativePath"] = b.relative_path;
          j["caption"] = optional_text(b.caption);
        } else if constexpr (std::is_same_v<B, DocxExportBlock::Table>) {
          j["rows"] = b.rows;
          j["headerRows"] = b.header_rows;
        } else {
          // This last branch takes whatever type is left, which is the bibliography. A new
          // alternative without its own branch would fail to compile here unless it also had a
          // title and entries.
          j["title"] = optional_text(b.title);
          j["entries"] = b.entries;
        }
      },
      block.value);
}

}  // namespace papyrel::docx
