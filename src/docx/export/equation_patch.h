// Rewrites of the generated main document part (word/document.xml) before the package is zipped:
// the package writer knows neither Office Math nor the row flag that repeats table header rows.
//
// 1. patch_docx_equations replaces each equation's placeholder run — at the byte range the writer
//    reported, so text a user typed can never be mistaken for a placeholder — by the equation's
//    Office Math: an <m:oMathPara> element for a display equation, an <m:oMath> element declaring
//    the math namespace for an inline one. An equation the converter refuses ends the export: it
//    is never written as its LaTeX in plain text, so a file that opens always holds every equation.
// 2. mark_table_header_rows marks the leading rows of each table as header rows (w:tblHeader),
//    relying on the tag forms the package writer emits ("<w:tbl>", "<w:tr>", "<w:trPr>").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "docx/export/package/package_writer.h"
#include "docx/export/runs.h"
#include "utils/result.h"

namespace papyrel::docx {

// Errors end the export: "document.xml not utf-8: {}", "Cannot safely export display equation: {}",
// "Cannot safely export inline equation: {}", "missing math placeholder {}". Display equations
// are converted before inline ones, each list from its last entry to its first, so the message
// names the last failing display equation, else the last failing inline one.
Result<std::string> patch_docx_equations(std::string_view document_xml, const DocxEquationLists& equations,
                                         const std::vector<wordml::PlaceholderRun>& placeholders);

// One count per table, in document order (a count of 0 still takes its table). Errors:
// "document.xml not utf-8: {}", "missing generated table while adding header rows",
// "unclosed generated table", "missing generated table row while adding header rows",
// "unclosed generated table row".
Result<std::string> mark_table_header_rows(std::string_view document_xml, const std::vector<std::uint64_t>& counts);

}  // namespace papyrel::docx
