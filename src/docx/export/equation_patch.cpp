/*
 * Edits the generated document XML as plain text, without parsing it. For equations, all LaTeX is
 * converted first, then each reported range is checked against the exact placeholder run expected
 * there, and the output is assembled from the stretches between ranges. For header rows, a copy of
 * the XML is edited in place while the search moves forward table by table. Both functions return
 * an error instead of partly patched text when the XML does not have the expected form.
 */
#include "docx/export/equation_patch.h"

#include <algorithm>

#include "utils/text.h"
#include "math/latex_omml.h"

namespace papyrel::docx {

namespace {

// These strings must equal the package writer's output byte for byte, including the space in
// "<w:rPr />". If the writer's form changes, the comparison in patch_docx_equations fails and
// exports with equations end in an error.
constexpr std::string_view kRunStart = "<w:r><w:rPr /><w:t xml:space=\"preserve\">";
constexpr std::string_view kRunEnd = "</w:t></w:r>";

Status check_utf8(std::string_view text) {
  if (!utils::is_valid_utf8(text)) return Err("document.xml not utf-8: invalid UTF-8 sequence");
  return {};
}

std::string placeholder_run(bool display, std::size_t index) {
  return std::string(kRunStart) + equation_placeholder(display, index) + std::string(kRunEnd);
}

// Converts one list, last entry first, so that the first refusal met is the last failing entry.
Result<std::vector<std::string>> convert_equations(const std::vector<std::string>& latex, bool display) {
  std::vector<std::string> out(latex.size());
  // The test reads the index before decrementing it, so the unsigned counter stops after entry 0
  // and an empty list runs no pass.
  for (std::size_t i = latex.size(); i-- > 0;) {
    auto omml = display ? math::latex_to_omml_paragraph(latex[i]) : math::latex_to_omml(latex[i]);
    if (!omml) return Errf("Cannot safely export {} equation: {}", display ? "display" : "inline", omml.error());
    out[i] = display ? std::move(*omml)
                     : fmt::format("<m:oMath xmlns:m=\"{}\">{}</m:oMath>", math::kOmmlNamespace, *omml);
  }
  return out;
}

}  // namespace

Result<std::string> patch_docx_equations(std::string_view document_xml, const DocxEquationLists& equations,
                                         const std::vector<wordml::PlaceholderRun>& placeholders) {
  PAPYREL_CHECK(check_utf8(document_xml));
  PAPYREL_TRY(auto display, convert_equations(equations.display, true));
  PAPYREL_TRY(auto inline_math, convert_equations(equations.inline_, false));

  std::vector<const wordml::PlaceholderRun*> ordered;
  std::vector<bool> display_seen(display.size()), inline_seen(inline_math.size());
  for (const auto& p : placeholders) {
    const auto& list = p.slot.display ? display : inline_math;
    auto& seen = p.slot.display ? display_seen : inline_seen;
    // The bounds are tested before `substr`, which throws when the start lies past the end of the
    // text; `begin <= end` keeps the length from wrapping around.
    const bool fits = p.slot.index < list.size() && p.begin <= p.end && p.end <= document_xml.size() &&
                      document_xml.substr(p.begin, p.end - p.begin) == placeholder_run(p.slot.display, p.slot.index);
    // `fits` is tested first because an index outside the list must not reach `seen`. A second
    // placeholder for the same equation is refused as well.
    if (!fits || seen[p.slot.index])
      return Errf("missing math placeholder {}", equation_placeholder(p.slot.display, p.slot.index));
    seen[p.slot.index] = true;
    ordered.push_back(&p);
  }
  // The reverse check: each converted equation must have had its placeholder, or it would silently
  // vanish from the document.
  for (bool display_list : {true, false}) {
    const auto& seen = display_list ? display_seen : inline_seen;
    for (std::size_t i = 0; i < seen.size(); ++i)
      if (!seen[i]) return Errf("missing math placeholder {}", equation_placeholder(display_list, i));
  }
  // The copy loop below only moves forward, so the ranges must be in text order, which the
  // placeholder list need not be.
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->begin < b->begin; });

  std::string out;
  out.reserve(document_xml.size() + document_xml.size() / 4);
  std::size_t copied = 0;
  for (const auto* p : ordered) {
    // For a placeholder at bytes 100 to 160, this copies the text up to 100, the next line appends
    // the equation, and copying resumes at 160.
    out.append(document_xml.substr(copied, p->begin - copied));
    out += p->slot.display ? display[p->slot.index] : inline_math[p->slot.index];
    copied = p->end;
  }
  out.append(document_xml.substr(copied));
  return out;
}

Result<std::string> mark_table_header_rows(std::string_view document_xml, const std::vector<std::uint64_t>& counts) {
  PAPYREL_CHECK(check_utf8(document_xml));
  constexpr std::string_view kHeaderProps = "<w:trPr><w:tblHeader /></w:trPr>";
  std::string text(document_xml);
  std::size_t search = 0;
  for (std::uint64_t count : counts) {
    const std::size_t table_start = text.find("<w:tbl>", search);
    if (table_start == std::string::npos) return Err("missing generated table while adding header rows");
    std::size_t row_search = table_start + 7;
    for (std::uint64_t n = 0; n < count; ++n) {
      // The end is looked up again for each row, since every edit moves it. The first closing tag
      // is taken as this table's own, so the pass relies on tables not being nested.
      const std::size_t table_end = text.find("</w:tbl>", table_start);
      if (table_end == std::string::npos) return Err("unclosed generated table");
      const std::size_t row_start = text.find("<w:tr>", row_search);
      if (row_start == std::string::npos || row_start >= table_end)
        return Err("missing generated table row while adding header rows");
      const std::size_t content = row_start + 6;
      const std::size_t row_end = text.find("</w:tr>", content);
      if (row_end == std::string::npos || row_end >= table_end) return Err("unclosed generated table row");
      const std::string_view row = std::string_view(text).substr(content, row_end - content);
      if (row.starts_with("<w:trPr />")) {
        text.replace(content, 10, kHeaderProps);
      } else if (row.starts_with("<w:trPr/>")) {
        text.replace(content, 9, kHeaderProps);
      } else if (row.starts_with("<w:trPr>")) {
        // Existing row properties are kept and the flag is put in front of them, as a second
        // w:trPr in the row would be invalid.
        text.insert(content + 8, "<w:tblHeader />");
      } else {
        text.insert(content, kHeaderProps);
      }
      // Past this row's start tag and its (now longer) properties.
      row_search = row_start + 6 + kHeaderProps.size();
    }
    // Runs for a count of 0 too, so that the next count applies to the next table.
    const std::size_t table_end = text.find("</w:tbl>", table_start);
    if (table_end == std::string::npos) return Err("unclosed generated table");
    search = table_end + 8;
  }
  return text;
}

}  // namespace papyrel::docx
