// The editor's document block model: an ordered list of blocks (paragraphs, headings, bullet and
// numbered lists, images, tables, a bibliography), each made of formatted text runs or equations.
// The DOCX import produces it and the DOCX export reads it; its JSON form is what crosses the
// command boundary in both directions.
//
// Writing (`to_json`): every key is always written, in the fixed order of each record, an absent
// optional text as null; a block object starts with its "type" tag.
// Reading (`decode_value`): all or nothing; keys matched exactly, unknown keys ignored; "type" and
// the required keys must be present; optional texts may be absent or null; booleans and `text` of
// a run default when absent but refuse null; `headerRows` defaults to 0 when absent; `level` is an
// integer from 0 to 255 and `headerRows` a non-negative 64-bit integer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::commands::docx_read {

// One stretch of text with uniform formatting, or one equation (`math_latex` present).
struct DocxExportRun {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool superscript = false;
  bool subscript = false;
  std::optional<std::string> hyperlink;   // an external link target
  std::optional<std::string> anchor;      // a bookmark of the same document
  std::optional<std::string> math_latex;  // the LaTeX of the equation the run stands for
  bool math_display = false;              // a display equation rather than an inline one

  bool operator==(const DocxExportRun&) const = default;
};

struct DocxListItemDto {
  std::vector<DocxExportRun> runs;
  bool operator==(const DocxListItemDto&) const = default;
};

// One table row: its cells from left to right, each cell a list of runs.
struct DocxTableRowDto {
  std::vector<std::vector<DocxExportRun>> cells;
  bool operator==(const DocxTableRowDto&) const = default;
};

struct DocxBibliographyEntryDto {
  std::string key;
  std::string label;
  std::string bookmark;
  std::vector<DocxExportRun> runs;
  bool operator==(const DocxBibliographyEntryDto&) const = default;
};

struct DocxExportBlock {
  struct Paragraph {
    std::vector<DocxExportRun> runs;
    std::optional<std::string> word_style;
    std::optional<std::string> align;
    bool operator==(const Paragraph&) const = default;
  };
  struct Heading {
    std::uint8_t level = 1;
    std::vector<DocxExportRun> runs;
    bool operator==(const Heading&) const = default;
  };
  struct BulletList {
    std::vector<DocxListItemDto> items;
    bool operator==(const BulletList&) const = default;
  };
  struct OrderedList {
    std::vector<DocxListItemDto> items;
    bool operator==(const OrderedList&) const = default;
  };
  struct Image {
    std::string relative_path;  // "assets/<name>" among the document's assets
    std::optional<std::string> caption;
    bool operator==(const Image&) const = default;
  };
  struct Table {
    std::vector<DocxTableRowDto> rows;
    std::uint64_t header_rows = 0;
    bool operator==(const Table&) const = default;
  };
  struct Bibliography {
    std::optional<std::string> title;
    std::vector<DocxBibliographyEntryDto> entries;
    bool operator==(const Bibliography&) const = default;
  };

  std::variant<Paragraph, Heading, BulletList, OrderedList, Image, Table, Bibliography> value;

  bool operator==(const DocxExportBlock&) const = default;
};

// The "type" tag of a block: "paragraph", "heading", "bulletList", ...
const char* docx_block_type_name(const DocxExportBlock& block);

void to_json(nlohmann::ordered_json& j, const DocxExportRun& run);
void to_json(nlohmann::ordered_json& j, const DocxListItemDto& item);
void to_json(nlohmann::ordered_json& j, const DocxTableRowDto& row);
void to_json(nlohmann::ordered_json& j, const DocxBibliographyEntryDto& entry);
void to_json(nlohmann::ordered_json& j, const DocxExportBlock& block);

Status decode_value(const nlohmann::json& j, DocxExportRun& out);
Status decode_value(const nlohmann::json& j, DocxListItemDto& out);
Status decode_value(const nlohmann::json& j, DocxTableRowDto& out);
Status decode_value(const nlohmann::json& j, DocxBibliographyEntryDto& out);
Status decode_value(const nlohmann::json& j, DocxExportBlock& out);

inline const char* json_type_name(const DocxExportRun*) { return "struct DocxExportRun"; }
inline const char* json_type_name(const DocxListItemDto*) { return "struct DocxListItemDto"; }
inline const char* json_type_name(const DocxTableRowDto*) { return "struct DocxTableRowDto"; }
inline const char* json_type_name(const DocxBibliographyEntryDto*) { return "struct DocxBibliographyEntryDto"; }
inline const char* json_type_name(const DocxExportBlock*) { return "enum DocxExportBlock"; }

}  // namespace papyrel::commands::docx_read
