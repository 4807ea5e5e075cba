/*
 * Writes the structured form of a page as JSON and estimates how much heap memory such a page
 * holds. The JSON side follows the nesting: a page converts its blocks, a block its lines and a
 * line its spans, each through the to_json overload for its type, while tables and formulas
 * convert on their own. Objects are ordered_json, so the order of the assignments is the order of
 * the keys in the output. The size estimate walks the same nesting separately, and also counts
 * character and line-end data that the JSON leaves out.
 */
#include "pdf/structured_page.h"

#include <cmath>

#include "utils/f32_json.h"

namespace papyrel::pdf {

using ojson = nlohmann::ordered_json;
using utils::f32_json;

// The result points to a string literal, so callers may keep it without copying.
const char* text_source_type_name(TextSourceType type) {
  switch (type) {
    case TextSourceType::native:
      return "native";
    case TextSourceType::pdfExtract:
      return "pdfExtract";
    case TextSourceType::ocr:
      return "ocr";
  }
  // Reached only by a value outside the enumerators, which is then reported as native.
  return "native";
}

// JSON has no NaN or infinity, so such a coordinate becomes null while its key stays.
static ojson f64_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

void to_json(ojson& j, const BBox& box) {
  j = ojson::object();
  j["x"] = f64_json(box.x);
  j["y"] = f64_json(box.y);
  j["width"] = f64_json(box.width);
  j["height"] = f64_json(box.height);
}

void to_json(ojson& j, TextSourceType type) { j = text_source_type_name(type); }

// A missing box is written as an explicit null, unlike a missing font or role, whose key is left
// out.
static ojson bbox_json(const std::optional<BBox>& box) {
  if (!box) return nullptr;
  ojson j;
  to_json(j, *box);
  return j;
}

static ojson issues_json(const std::vector<std::string>& issues) {
  // Starting from array() makes an empty list come out as []; a default-constructed value would be
  // null.
  ojson j = ojson::array();
  for (const auto& issue : issues) j.push_back(issue);
  return j;
}

void to_json(ojson& j, const StructuredSpan& span) {
  j = ojson::object();
  j["rawText"] = span.raw_text;
  j["normalizedText"] = span.normalized_text;
  j["searchText"] = span.search_text;
  j["bbox"] = bbox_json(span.bbox);
  if (span.font_name) j["fontName"] = *span.font_name;
  if (span.font_size) j["fontSize"] = f32_json(*span.font_size);
  j["sourceType"] = text_source_type_name(span.source_type);
}

void to_json(ojson& j, const StructuredLine& line) {
  j = ojson::object();
  j["rawText"] = line.raw_text;
  j["normalizedText"] = line.normalized_text;
  j["searchText"] = line.search_text;
  j["bbox"] = bbox_json(line.bbox);
  if (line.font_name) j["fontName"] = *line.font_name;
  if (line.font_size) j["fontSize"] = f32_json(*line.font_size);
  j["sourceType"] = text_source_type_name(line.source_type);
  ojson spans = ojson::array();
  // push_back converts the span to JSON implicitly, through its to_json overload.
  for (const auto& span : line.spans) spans.push_back(span);
  j["spans"] = std::move(spans);
}

void to_json(ojson& j, const StructuredBlock& block) {
  j = ojson::object();
  j["rawText"] = block.raw_text;
  j["normalizedText"] = block.normalized_text;
  j["searchText"] = block.search_text;
  j["bbox"] = bbox_json(block.bbox);
  j["sourceType"] = text_source_type_name(block.source_type);
  if (block.role) j["role"] = *block.role;
  j["qualityScore"] = f32_json(block.quality_score);
  j["qualityIssues"] = issues_json(block.quality_issues);
  ojson lines = ojson::array();
  for (const auto& line : block.lines) lines.push_back(line);
  j["lines"] = std::move(lines);
}

void to_json(ojson& j, const StructuredPage& page) {
  j = ojson::object();
  j["page"] = page.page;
  j["width"] = f32_json(page.width);
  j["height"] = f32_json(page.height);
  j["text"] = page.text;
  j["rawText"] = page.raw_text;
  j["normalizedText"] = page.normalized_text;
  j["searchText"] = page.search_text;
  j["sourceType"] = text_source_type_name(page.source_type);
  j["qualityScore"] = f32_json(page.quality_score);
  j["qualityIssues"] = issues_json(page.quality_issues);
  ojson blocks = ojson::array();
  for (const auto& block : page.blocks) blocks.push_back(block);
  j["blocks"] = std::move(blocks);
}

void to_json(ojson& j, const PageTable& table) {
  j = ojson::object();
  j["page"] = table.page;
  ojson rows = ojson::array();
  for (const auto& row : table.rows) {
    ojson cells = ojson::array();
    for (const auto& cell : row) cells.push_back(cell);
    rows.push_back(std::move(cells));
  }
  j["rows"] = std::move(rows);
  ojson box;
  to_json(box, table.bbox);
  j["bbox"] = std::move(box);
}

void to_json(ojson& j, const PageFormula& formula) {
  j = ojson::object();
  j["page"] = formula.page;
  j["latex"] = formula.latex;
  ojson box;
  to_json(box, formula.bbox);
  j["bbox"] = std::move(box);
}

StructuredPage clone_structured_page(const StructuredPage& page) { return page; }

// Heap bytes behind one string. A capacity no larger than an empty string's means the text sits
// inside the object and costs nothing extra; otherwise the buffer is the capacity plus the
// terminator. Where an empty string has capacity 15, capacity 15 gives 0 and capacity 30 gives 31.
std::size_t string_heap_bytes(const std::string& s) {
  std::string empty;
  return s.capacity() > empty.capacity() ? s.capacity() + 1 : 0;
}

namespace {

std::size_t heap_of(const std::string& s) { return string_heap_bytes(s); }
std::size_t heap_of(const std::optional<std::string>& s) { return s ? heap_of(*s) : 0; }
std::size_t heap_of(const std::vector<std::string>& list) {
  // Capacity, not size, because reserved but unused slots occupy memory too.
  std::size_t n = list.capacity() * sizeof(std::string);
  for (const auto& s : list) n += heap_of(s);
  return n;
}

template <class Record>
std::size_t texts_of(const Record& r) {
  return heap_of(r.raw_text) + heap_of(r.normalized_text) + heap_of(r.search_text);
}

}  // namespace

// Counts only what the page owns on the heap, not sizeof(StructuredPage) itself. The fixed part of
// each nested record is covered by its parent vector's capacity times sizeof, so the loops add
// just the buffers behind it. A new string or vector field has to be added here, or the estimate
// falls short.
std::size_t structured_page_bytes(const StructuredPage& page) {
  std::size_t n = heap_of(page.text) + texts_of(page) + heap_of(page.quality_issues);
  n += page.blocks.capacity() * sizeof(StructuredBlock);
  for (const auto& block : page.blocks) {
    n += texts_of(block) + heap_of(block.role) + heap_of(block.quality_issues);
    n += block.line_end_joins.capacity() * sizeof(LineEndJoin);
    n += block.lines.capacity() * sizeof(StructuredLine);
    for (const auto& line : block.lines) {
      n += texts_of(line) + heap_of(line.font_name) + line.spans.capacity() * sizeof(StructuredSpan);
      for (const auto& span : line.spans) n += texts_of(span) + heap_of(span.font_name);
    }
  }
  n += page.line_end_joins.capacity() * sizeof(LineEndJoin);
  n += page.chars.capacity() * sizeof(TextChar);
  for (const auto& c : page.chars) n += heap_of(c.font_name);
  return n;
}

// The match is exact and case-sensitive; a block without a role, or with one not listed here, does
// not count as text.
bool is_text_role(const std::optional<std::string>& role) {
  if (!role) return false;
  const std::string& r = *role;
  return r == "title" || r == "plain_text" || r == "table_caption" || r == "figure_caption" ||
         r == "table_footnote" || r == "formula_caption";
}

}  // namespace papyrel::pdf
