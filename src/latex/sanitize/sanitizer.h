// The LaTeX sanitizer: a fixed pipeline of 35 steps that repairs the recurring defects of LaTeX
// that reaches the preview or is imported: "\mathrm" around things that are not roman text,
// command names glued to the letters after them, Unicode symbols typed after a backslash, control
// characters and mail pictographs, a few damaged formulas of PDF extraction ("¼" for "=", "ð"/"Þ"
// for parentheses), escaped subscripts, captions broken over lines and CJK text in
// scripts. It does not parse LaTeX; each step is a pattern, a plain replacement or a small scan
// over the whole text but comments and verbatim-like text, which it never changes. Steps that split
// a command from glued letters leave a command alone whose whole name is known (see KnownCommands)
// or that follows a line break "\\".
//
// Pure: any text in (the empty text included), a new text out, no failure, no state; patterns are
// compiled once per process and shared read-only.
#pragma once

#include <string>
#include <string_view>

namespace papyrel::latex {

// Comments and verbatim-like text are left exactly as written (protected_spans.h).
std::string sanitize_latex(std::string_view text);

// The pipeline on a text whose comments and verbatim-like text are already masked.
std::string sanitize_masked_latex(std::string_view masked);


}  // namespace papyrel::latex
