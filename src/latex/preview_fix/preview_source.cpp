#include "latex/preview_fix/preview_source.h"

#include "latex/preview_fix/preview_preamble.h"
#include "latex/sanitize/known_commands.h"
#include "latex/sanitize/latex_scan.h"
#include "latex/sanitize/protected_spans.h"
#include "latex/sanitize/repair_passes.h"
#include "latex/sanitize/sanitizer.h"
#include "latex/sanitize/unicode_map.h"
#include "utils/regex.h"

namespace papyrel::latex {

namespace {

bool printed_text_holds_cjk(const MaskedLatex& masked) {
  for (const auto& span : masked.spans)
    if (span.printed && contains_cjk_text(span.text)) return true;
  return false;
}

// The first countable "\<key>{...}" of the preamble, through its closing brace.
std::string_view metadata_command(std::string_view preamble, std::string_view key) {
  const std::string command = "\\" + std::string(key);
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = preamble.find(command, from);
    if (at == std::string_view::npos) return {};
    std::size_t p = at + command.size();
    p = skip_tex_spaces(preamble, p);
    if (p < preamble.size() && preamble[p] == '{') {
      if (auto end = group_end(preamble, p)) return preamble.substr(at, *end - at);
    }
    from = at + 1;
  }
}

}  // namespace

// '\textbackslash{\}' (a group that never closes) is a damaged '\%'. A whole '\textbackslash{}' is
// valid LaTeX for a printed backslash and stays. '\Today' is no command unless a package or the
// document defines it; only then is '\date{\Today}' meant as written.
std::string apply_literal_fixes(std::string_view text) {
  std::string s(text);
  s = replace_plain(std::move(s), "\\textbackslash{\\}", "\\%");
  if (s.find("\\date{\\Today") == std::string::npos || KnownCommands(s).maybe_defined("Today")) return s;
  s = replace_plain(std::move(s), "\\date{\\Today}", "\\date{\\today}");
  return replace_plain(std::move(s), "\\date{\\Today }", "\\date{\\today}");
}

// Every step runs on the text with its comments and verbatim-like text masked: none of them may
// change what a listing or a comment holds (protected_spans.h).
std::string prepare_preview_source(std::string_view source, bool extra_cleanup) {
  static const utils::Regex kEmptyMathrm = utils::Regex::fixed(R"re(\\mathrm\{\s*\})re");
  const MaskedLatex masked = mask_protected_spans(source);
  std::string text = fix_masked_preview_preamble(masked.text, printed_text_holds_cjk(masked));
  text = drop_times_font_fallback(text);
  text = strip_pdftex_lines(text);
  text = apply_literal_fixes(text);
  text = sanitize_masked_latex(sanitize_masked_latex(text));
  if (extra_cleanup) text = sanitize_masked_latex(kEmptyMathrm.replace_all(text, ""));
  text = unicode_to_latex_map(text);
  text = insert_cjk_comma_after_math(text);
  text = close_math_before_cjk_comma(text);
  text = wrap_subscript_text_value(text);
  return unmask_protected_spans(wrap_units_outside_math(text), masked.spans);
}

std::string repair_imported_latex(std::string_view source) {
  const MaskedLatex masked = mask_protected_spans(source);
  std::string text = fix_masked_preview_preamble(masked.text, printed_text_holds_cjk(masked));
  text = strip_pdftex_lines(text);
  text = apply_literal_fixes(text);
  return unmask_protected_spans(sanitize_masked_latex(sanitize_masked_latex(text)), masked.spans);
}

std::string rebuild_preview_preamble(std::string_view input) {
  const MaskedLatex masked = mask_protected_spans(input);
  const bool printed_cjk = printed_text_holds_cjk(masked);
  const std::string_view source = masked.text;
  const std::size_t begin = source.find("\\begin{document}");
  if (begin == std::string_view::npos)
    return unmask_protected_spans(fix_masked_preview_preamble(source, printed_cjk), masked.spans);
  const std::string_view preamble = source.substr(0, begin);
  std::string text = preview_document_class_line() + "\n\\usepackage{amsmath}\n\\usepackage{graphicx}\n" +
                     "\\usepackage{hyperref}\n";
  for (auto key : {"title", "author", "date"}) {
    const auto command = metadata_command(preamble, key);
    if (!command.empty()) {
      text += command;
      text.push_back('\n');
    }
  }
  text.push_back('\n');
  text += source.substr(begin);
  return unmask_protected_spans(fix_masked_preview_preamble(text, printed_cjk), masked.spans);
}

}  // namespace papyrel::latex
