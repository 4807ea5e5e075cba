// The structured page model: the text of one PDF page as a tree of blocks, lines and spans, each
// level carrying raw, normalised and search forms of its text, its box in page fractions and where
// the text came from. Every text engine of this module produces these records; callers read them
// in memory, and the document import sends them to the user interface as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pdf/line_end_hyphens.h"

namespace papyrel::pdf {

// An axis-aligned rectangle in page fractions: x = 0 is the left edge, y = 0 the top edge
// (y grows downwards, as in the rendered page bitmap).
struct BBox {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

enum class TextSourceType {
  native,      // the PDF's own text layer
  pdfExtract,  // the plain-text engine
  ocr,         // the OCR recognisers
};

const char* text_source_type_name(TextSourceType type);

// One text-layer character as assembled into lines, and as kept in a page's `chars` list.
struct TextChar {
  char32_t ch = 0;
  std::int32_t index = 0;  // position in the page's text layer (content order)
  BBox bbox;
  std::optional<std::string> font_name;
  std::optional<float> font_size;  // points, present only when greater than 0
  TextSourceType source_type = TextSourceType::native;
  // A combining accent drawn over or under the character that has no composed form with it ("β̂");
  // 0 for none. Set only while lines are assembled (accents.h), never in a page's `chars`.
  char32_t mark = 0;
};

struct StructuredSpan {
  std::string raw_text;
  std::string normalized_text;
  std::string search_text;
  std::optional<BBox> bbox;
  std::optional<std::string> font_name;
  std::optional<float> font_size;
  TextSourceType source_type = TextSourceType::native;
};

struct StructuredLine {
  std::string raw_text;
  std::string normalized_text;
  std::string search_text;
  std::optional<BBox> bbox;
  std::optional<std::string> font_name;
  std::optional<float> font_size;
  TextSourceType source_type = TextSourceType::native;
  std::vector<StructuredSpan> spans;
};

struct StructuredBlock {
  std::string raw_text;
  std::string normalized_text;
  std::string search_text;
  std::optional<BBox> bbox;
  TextSourceType source_type = TextSourceType::native;
  std::optional<std::string> role;  // layout label of the region the block was built from
  float quality_score = 0.0f;
  std::vector<std::string> quality_issues;
  std::vector<StructuredLine> lines;
  // In memory only: where a line ending in a hyphen was joined to the next (points in
  // `normalized_text`), so the decision can be made again on the whole document's words.
  std::vector<LineEndJoin> line_end_joins;
};

struct StructuredPage {
  std::uint32_t page = 0;  // 1-based
  float width = 0.0f;      // points for text-layer pages, pixels for OCR pages, 0 for plain text
  float height = 0.0f;
  std::string text;  // the page text that callers use
  std::string raw_text;
  std::string normalized_text;
  std::string search_text;
  TextSourceType source_type = TextSourceType::native;
  float quality_score = 0.0f;
  std::vector<std::string> quality_issues;
  std::vector<StructuredBlock> blocks;  // in reading order
  std::vector<TextChar> chars;          // in memory only; never serialised
  // In memory only: the blocks' line-end joins at their points in `text` (which is the blocks'
  // texts joined by blank lines), kept also when the blocks are dropped.
  std::vector<LineEndJoin> line_end_joins;
};

struct PageTable {
  std::uint32_t page = 0;
  std::vector<std::vector<std::string>> rows;
  BBox bbox;
};

struct PageFormula {
  std::uint32_t page = 0;
  std::string latex;
  BBox bbox;
};

// The result of extract_structured_pages; never serialised.
struct PdfTextExtraction {
  std::vector<StructuredPage> pages;
  std::vector<std::string> warnings;
  std::uint64_t ocr_regions_checked = 0;
  std::uint64_t ocr_regions_used = 0;
};

// JSON forms, keys in declaration order. f32 values are written as the shortest decimal that
// reads back to the same f32, NaN and infinities as null; an absent bbox is null, an absent
// fontName, fontSize or role leaves its key out.
void to_json(nlohmann::ordered_json& j, const BBox& box);
void to_json(nlohmann::ordered_json& j, TextSourceType type);
void to_json(nlohmann::ordered_json& j, const StructuredSpan& span);
void to_json(nlohmann::ordered_json& j, const StructuredLine& line);
void to_json(nlohmann::ordered_json& j, const StructuredBlock& block);
void to_json(nlohmann::ordered_json& j, const StructuredPage& page);
void to_json(nlohmann::ordered_json& j, const PageTable& table);
void to_json(nlohmann::ordered_json& j, const PageFormula& formula);

StructuredPage clone_structured_page(const StructuredPage& page);

// The heap a page holds beyond its own record (its strings and lists at their capacity, with the
// records in them), for charging a job's results to its memory budget: what the page's text needs,
// not the bookkeeping every page has, so a document of many short pages costs its text.
std::size_t structured_page_bytes(const StructuredPage& page);
// The heap block of a string (none for a short one, which lives inside the string).
std::size_t string_heap_bytes(const std::string& s);

// True for exactly "title", "plain_text", "table_caption", "figure_caption", "table_footnote" and
// "formula_caption".
bool is_text_role(const std::optional<std::string>& role);

}  // namespace papyrel::pdf
