/*
 * Turns the editor's runs into one paragraph in a single pass that keeps their order. Each run
 * takes one of three paths: an equation is queued and replaced by a numbered placeholder, an empty
 * run is dropped, and other text is split into pieces, formatted and perhaps wrapped in a link.
 * The equation lists belong to the caller and grow from call to call, so paragraphs must be built
 * in document order for the numbers to follow it.
 */
#include "docx/export/runs.h"

#include <fmt/format.h>

#include "utils/text.h"

namespace papyrel::docx {

namespace {

// CRLF and a lone CR both become one LF, so "a\r\nb\rc" gives "a\nb\nc" and a CRLF pair cannot
// produce two breaks later.
std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Expects LF line ends only. "a\n\tb" gives Text "a", Break, Tab, Text "b"; no empty Text piece is
// made between neighbouring separators.
std::vector<wordml::RunContent> split_run_text(std::string_view text) {
  std::vector<wordml::RunContent> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\t') continue;
    if (i > start) out.push_back({wordml::RunContentKind::Text, std::string(text.substr(start, i - start))});
    out.push_back({text[i] == '\n' ? wordml::RunContentKind::Break : wordml::RunContentKind::Tab, {}});
    start = i + 1;
  }
  if (start < text.size()) out.push_back({wordml::RunContentKind::Text, std::string(text.substr(start))});
  return out;
}

// Blank LaTeX does not count, so such a run falls back to its plain text.
bool is_equation(const DocxExportRun& run) { return run.math_latex && !utils::is_blank(*run.math_latex); }

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = utils::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::string equation_placeholder(bool display, std::size_t index) {
  return display ? fmt::format("[[PAPYREL_EQ:{}]]", index) : fmt::format("[[PAPYREL_MTH:{}]]", index);
}

bool is_allowed_link_target(std::string_view target) {
  const auto colon = target.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = utils::ascii_lower(target.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

wordml::WordParagraph build_docx_runs(DocxRunList runs, DocxEquationLists& equations) {
  wordml::WordParagraph paragraph;
  for (const auto& run : runs) {
    if (run.math_display && run.math_latex) {
      paragraph.props.justification = wordml::Justification::Center;
      break;
    }
  }
  for (auto& run : runs) {
    if (is_equation(run)) {
      auto& list = run.math_display ? equations.display : equations.inline_;
      // Taken before the push, so it equals the new entry's position. Inline and display equations
      // count separately, each from 0.
      const std::size_t index = list.size();
      list.push_back(utils::trim(*run.math_latex));
      wordml::WordRun placeholder;
      placeholder.content.push_back({wordml::RunContentKind::Text, equation_placeholder(run.math_display, index)});
      placeholder.equation = wordml::EquationSlot{run.math_display, index};
      paragraph.items.emplace_back(std::move(placeholder));
      continue;
    }
    if (run.text.empty()) continue;

    wordml::WordRun out;
    out.content = split_run_text(normalize_line_ends(run.text));
    out.props.bold = run.bold;
    out.props.italic = run.italic;
    // With both flags set, or neither, the text stays on the baseline.
    if (run.superscript != run.subscript)
      out.props.vertical_align = run.superscript ? wordml::VerticalAlign::Superscript : wordml::VerticalAlign::Subscript;

    // A non-blank anchor wins over a hyperlink. A target that is refused leaves the run as text
    // with its other formatting kept.
    if (auto anchor = non_blank_trimmed(run.anchor)) {
      out.props.color = kInternalLinkColor;
      out.props.underline = true;
      paragraph.items.emplace_back(wordml::Hyperlink{true, std::move(*anchor), std::move(out)});
    } else if (auto target = non_blank_trimmed(run.hyperlink); target && is_allowed_link_target(*target)) {
      out.props.color = kOutsideLinkColor;
      out.props.underline = true;
      paragraph.items.emplace_back(wordml::Hyperlink{false, std::move(*target), std::move(out)});
    } else {
      paragraph.items.emplace_back(std::move(out));
    }
  }
  return paragraph;
}

}  // namespace papyrel::docx
