// Text that the LaTeX repair and the preview preparation never change: comments and verbatim-like
// text. A code listing, a transcript of a program's session or a commented-out line is printed or
// ignored as it was typed, so a pass that "repairs" a command name there corrupts it. Before the
// passes run, each such span is replaced by a placeholder that no pass matches or splits (a few
// private-use characters, which count as neither letters, digits nor white space), and afterwards
// the placeholders are replaced by the spans again.
//
// Protected: the rest of a line after an unescaped "%" (the "%" stays outside, so passes still see
// a comment there); the bodies of the environments verbatim, verbatim*, Verbatim, Verbatim*,
// BVerbatim, LVerbatim, lstlisting, minted, alltt, comment, Sinput, Soutput, Scode and Schunk (from
// the end of "\begin{...}" to "\end{...}"); the argument of "\verb" and "\lstinline" between its
// delimiters; and a code chunk of a literate document ("<<...>>=" up to a line that starts with
// "@"). The argument of "\url" and "\href" is read as it stands: a "%" there starts no comment.
// Private-use characters of the placeholders' range already in the text are protected too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace papyrel::latex {

struct ProtectedSpan {
  std::string text;
  // Verbatim-like text is printed (a comment is not): what it holds needs the preview's fonts.
  bool printed = false;
};

struct MaskedLatex {
  std::string text;                 // the protected spans replaced by placeholders
  std::vector<ProtectedSpan> spans;  // by placeholder number
};

MaskedLatex mask_protected_spans(std::string_view text);

// Every placeholder of `masked` replaced by its span.
std::string unmask_protected_spans(std::string_view masked, const std::vector<ProtectedSpan>& spans);

// Runs `pass` on `text` with its comments and verbatim-like text protected.
template <class Pass>
std::string outside_protected_spans(std::string_view text, Pass pass) {
  const MaskedLatex masked = mask_protected_spans(text);
  return unmask_protected_spans(pass(masked.text), masked.spans);
}

}  // namespace papyrel::latex
