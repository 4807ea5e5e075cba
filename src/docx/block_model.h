// The editor's document as an ordered list of blocks (paragraphs, headings, lists, images, tables,
// a bibliography), each made of formatted runs. It is the one exchange format between the editor
// and the DOCX code in both directions: `write_docx_to_path` reads its `blocks` argument into these
// records, and the DOCX import writes the documents it reads with `to_json`.
//
// JSON form: a block is an object whose "type" holds the variant's tag ("paragraph", "heading",
// "bulletList", "orderedList", "image", "table", "bibliography") beside the variant's own keys.
// Reading is strict and all or nothing (required keys, exact tags, no null outside the optional
// texts, integers in range); keys no record defines are ignored. Writing emits every key, absent
// optional texts as null, in a fixed order, and reads back to an equal value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::docx {

// One stretch of uniformly formatted text, or one equation (a non-blank `math_latex`).
struct DocxExportRun {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool superscript = false;
  bool subscript = false;
  std::optional<std::string> hyperlink;  // outside link target
  std::optional<std::string> anchor;     // bookmark name inside the document
  std::optional<std::string> math_latex;
  bool math_display = false;

  bool operator==(const DocxExportRun&) const = default;
};

using DocxRunList = std::vector<DocxExportRun>;

struct DocxListItemDto {
  DocxRunList runs;
  bool operator==(const DocxListItemDto&) const = default;
};

// A row's cells from left to right; a cell is its runs.
struct DocxTableRowDto {
  std::vector<DocxRunList> cells;
  bool operator==(const DocxTableRowDto&) const = default;
};

struct DocxBibliographyEntryDto {
  std::string key;       // citation key; not printed
  std::string label;     // shown as "[label] "; blank means the entry's number
  std::string bookmark;  // bookmark placed on the entry, target of runs' `anchor`
  DocxRunList runs;
  bool operator==(const DocxBibliographyEntryDto&) const = default;
};

struct DocxExportBlock {
  struct Paragraph {
    DocxRunList runs;
    std::optional<std::string> word_style;
    std::optional<std::string> align;
    bool operator==(const Paragraph&) const = default;
  };
  struct Heading {
    std::uint8_t level = 1;
    DocxRunList runs;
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
    std::string relative_path;  // "assets/<file>" among the document's assets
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

// Strict readers (found by the command layer's argument decoding). Errors are the JSON reader's
// messages: "missing field `runs`", "invalid type: null, expected a string",
// "unknown variant `Paragraph`, expected one of `paragraph`, ...".
Status decode_value(const nlohmann::json& j, DocxExportRun& out);
Status decode_value(const nlohmann::json& j, DocxListItemDto& out);
Status decode_value(const nlohmann::json& j, DocxTableRowDto& out);
Status decode_value(const nlohmann::json& j, DocxBibliographyEntryDto& out);
Status decode_value(const nlohmann::json& j, DocxExportBlock& out);
inline const char* json_type_name(const DocxExportBlock*) { return "struct DocxExportBlock"; }

// Reads a whole `blocks` value (a JSON array).
Result<std::vector<DocxExportBlock>> read_docx_blocks(const nlohmann::json& blocks);

void to_json(nlohmann::ordered_json& j, const DocxExportRun& run);
void to_json(nlohmann::ordered_json& j, const DocxListItemDto& item);
void to_json(nlohmann::ordered_json& j, const DocxTableRowDto& row);
void to_json(nlohmann::ordered_json& j, const DocxBibliographyEntryDto& entry);
void to_json(nlohmann::ordered_json& j, const DocxExportBlock& block);

}  // namespace papyrel::docx
