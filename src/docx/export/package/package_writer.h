// The DOCX package writer: turns a wordml::Document into the XML parts Word needs (content types,
// package and document relationships, the main document, styles, numbering, settings, font table,
// core and app properties, media) and zips them with libzip.
//
// The generated text of the main document part may be rewritten before zipping; the rewriting
// steps rely on the forms this writer emits, which are therefore fixed:
// - every run is `<w:r>` (no attributes) with its run properties first, `<w:rPr />` when empty,
//   then `<w:t xml:space="preserve">`, `<w:br />` and `<w:tab />` elements in order;
// - tables and rows start with `<w:tbl>` and `<w:tr>` (no attributes); a row's properties come
//   first in the row; empty elements are written with a space before "/>";
// - a run that stands for an equation is reported with its exact byte range, so it is replaced
//   by position, never by searching for text a user could also have typed.
// Text that XML 1.0 cannot hold (control characters) is dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "docx/export/package/word_document.h"
#include "utils/result.h"

namespace papyrel::docx::wordml {

struct PackagePart {
  std::string name;  // path inside the ZIP, such as "word/document.xml"
  std::string data;
  bool compress = true;
};

// Byte range [begin, end) of an equation's `<w:r>...</w:r>` in the main document part.
struct PlaceholderRun {
  EquationSlot slot;
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct GeneratedPackage {
  std::vector<PackagePart> parts;  // "[Content_Types].xml" first
  std::size_t main_part = 0;       // index of "word/document.xml"
  std::vector<PlaceholderRun> placeholders;  // in document order
};

inline constexpr std::string_view kMainDocumentPart = "word/document.xml";

GeneratedPackage generate_package(const Document& document);

// The ZIP bytes of the parts, in order. Errors carry libzip's message.
Result<std::string> zip_package(const std::vector<PackagePart>& parts);

}  // namespace papyrel::docx::wordml
