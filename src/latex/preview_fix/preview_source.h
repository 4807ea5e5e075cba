// Preview source preparation: the editor's LaTeX, written for an ordinary installation, becomes the
// exact text of main.tex for one preview compile (preamble fix, pdfTeX lines dropped, literal
// fixes, the sanitizer, the Unicode map and the last repair passes). The same repair without the
// preview-only steps serves imported LaTeX through `repair_imported_latex`. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace papyrel::latex {

// The text of main.tex. `extra_cleanup` removes empty "\mathrm{}" groups and runs the sanitizer
// a third time.
std::string prepare_preview_source(std::string_view source, bool extra_cleanup);

// The body of the command `repair_imported_latex`: preamble fix, pdfTeX lines, literal fixes and
// two sanitizer runs.
std::string repair_imported_latex(std::string_view source);

// The source around a minimal preamble (the preview class, amsmath, graphicx, hyperref and the
// first countable \title, \author and \date of the old preamble), then fix_preview_preamble.
std::string rebuild_preview_preamble(std::string_view source);

// "\textbackslash{\}" and "\textbackslash{}" -> "\%"; "\date{\Today}" and "\date{\Today }" ->
// "\date{\today}".
std::string apply_literal_fixes(std::string_view text);

}  // namespace papyrel::latex
