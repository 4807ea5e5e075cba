// The package writer's in-memory WordprocessingML document: one section, document defaults,
// paragraph styles, numberings, and a body of paragraphs (runs with text, breaks, tabs and
// formatting; internal and outside hyperlinks; bookmarks; inline PNG pictures) and tables.
// Builders fill it; package_writer.h turns it into the XML parts of a DOCX package.
//
// Plain data only. Lengths are in twentieths of a point (dxa), font sizes in half-points,
// picture sizes in English Metric Units (EMU).
//
// This is the layer below the editor's blocks (docx/block_model.h), which export and import share:
// a `WordRun`, `WordParagraph` or `WordTable` is the XML element as written, with its properties,
// not the editor's run, paragraph or table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace papyrel::docx::wordml {

enum class Justification { Left, Center, Right, Both };
enum class VerticalAlign { Baseline, Superscript, Subscript };

struct RunProperties {
  bool bold = false;    // w:b and w:bCs
  bool italic = false;  // w:i and w:iCs
  std::string color;    // hexadecimal RGB; empty writes none
  bool underline = false;  // single underline
  VerticalAlign vertical_align = VerticalAlign::Baseline;
};

enum class RunContentKind { Text, Break, Tab };
struct RunContent {
  RunContentKind kind = RunContentKind::Text;
  std::string text;  // for Text only
};

// An inline picture: the media entry it shows, its displayed size and its alt text (the caption
// written under it, so that the DOCX import reads the caption back with the picture).
struct Picture {
  std::size_t media_index = 0;
  std::uint64_t width_emu = 0;
  std::uint64_t height_emu = 0;
  std::string description;
};

// Marks a run that stands for an equation; the writer reports where it wrote it.
struct EquationSlot {
  bool display = false;
  std::size_t index = 0;

  bool operator==(const EquationSlot&) const = default;
};

struct WordRun {
  RunProperties props;
  std::vector<RunContent> content;
  std::optional<Picture> picture;
  std::optional<EquationSlot> equation;
};

// A link holding exactly one run: to a bookmark of this document, or to an outside target.
struct Hyperlink {
  bool internal = false;
  std::string target;  // bookmark name or URL
  WordRun run;
};

struct BookmarkStart {
  std::uint32_t id = 0;
  std::string name;
};
struct BookmarkEnd {
  std::uint32_t id = 0;
};

using ParagraphItem = std::variant<WordRun, Hyperlink, BookmarkStart, BookmarkEnd>;

struct NumberingReference {
  std::uint32_t num_id = 0;
  std::uint32_t level = 0;
};

struct WordParagraphProperties {
  std::string style;  // style id; empty writes none
  bool keep_next = false;
  bool keep_lines = false;
  bool widow_control = false;
  std::optional<NumberingReference> numbering;
  std::optional<Justification> justification;
  bool mark_bold = false;  // the paragraph mark's own run properties
};

struct WordParagraph {
  WordParagraphProperties props;
  std::vector<ParagraphItem> items;
};

struct CellShading {
  std::string pattern;
  std::string color;
  std::string fill;
};

struct TableCell {
  std::optional<CellShading> shading;
  WordParagraph paragraph;
};

struct TableRow {
  bool cant_split = false;
  std::vector<TableCell> cells;
};

struct TableBorder {
  std::string style;
  std::uint32_t size = 0;  // eighths of a point
  std::string color;
};

struct CellMargins {
  std::uint32_t top = 0, left = 0, bottom = 0, right = 0;
};

struct TableProperties {
  std::uint32_t width = 0;
  Justification justification = Justification::Left;
  bool autofit = true;
  std::optional<TableBorder> borders;  // the same border on all six sides
  std::optional<CellMargins> cell_margins;
};

struct WordTable {
  TableProperties props;
  std::vector<std::uint32_t> grid;  // column widths
  std::vector<TableRow> rows;
};

using BodyElement = std::variant<WordParagraph, WordTable>;

struct FontSet {
  std::string ascii, h_ansi, east_asia, cs;
};

struct Spacing {
  std::optional<std::uint32_t> before;
  std::optional<std::uint32_t> after;
  std::optional<std::uint32_t> line;  // with line rule "auto"
};

struct ParagraphStyle {
  std::string id;
  std::string name;
  std::string based_on;
  std::optional<Justification> justification;
  std::optional<std::uint32_t> outline_level;
  bool bold = false;
  bool italic = false;
  std::uint32_t size = 0;
  std::string color;
  FontSet fonts;
  Spacing spacing;
  std::optional<std::uint32_t> indent_left;
  std::optional<std::uint32_t> indent_hanging;
};

struct NumberingLevel {
  std::uint32_t start = 1;
  std::string format;  // w:numFmt
  std::string text;    // w:lvlText
  Justification justification = Justification::Left;
  std::uint32_t indent_left = 0;
  std::uint32_t indent_hanging = 0;
};

struct AbstractNumbering {
  std::uint32_t id = 0;
  NumberingLevel level0;
};

struct NumberingInstance {
  std::uint32_t id = 0;
  std::uint32_t abstract_id = 0;
  std::optional<std::uint32_t> restart_at;  // level 0 start override
};

struct PageSetup {
  std::uint32_t width = 0, height = 0;
  std::uint32_t margin_top = 0, margin_right = 0, margin_bottom = 0, margin_left = 0;
  std::uint32_t margin_header = 0, margin_footer = 0, margin_gutter = 0;
};

struct DocumentDefaults {
  FontSet fonts;
  std::uint32_t size = 0;
  Spacing spacing;
};

// A PNG stored in the package's media folder.
struct Media {
  std::string png;
};

struct Document {
  PageSetup page;
  DocumentDefaults defaults;
  std::vector<ParagraphStyle> styles;
  std::vector<AbstractNumbering> abstract_numberings;
  std::vector<NumberingInstance> numberings;
  std::vector<Media> media;
  std::vector<BodyElement> body;
};

}  // namespace papyrel::docx::wordml
