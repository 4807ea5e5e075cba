// The sanitizer pipeline: the documented example of each step, seen through the whole pipeline
// (in maths where a later unit step would otherwise wrap the result), and the mended commands that
// must come out exactly as they went in.
#include <gtest/gtest.h>

#include "latex/preview_fix/preview_source.h"
#include "latex/sanitize/sanitizer.h"
#include "latex/text_case.h"

namespace papyrel::latex {
namespace {

const std::string kWenDu = "\xE6\xB8\xA9\xE5\xBA\xA6";  // U+6E29 U+5EA6
const std::string kComma = "\xEF\xBC\x8C";
const std::string kFullStop = "\xE3\x80\x82";

TEST(Sanitizer, DocumentedSteps) {
  expect_cases(sanitize_latex,
               {
                   {"empty", "", ""},
                   {"byte-order mark only", "\xEF\xBB\xBF", ""},
                   {"byte-order mark inside stays", "a\xEF\xBB\xBF" "b", "a\xEF\xBB\xBF" "b"},
                   {"control characters", "a\x07" "b", "ab"},
                   {"glued mathrm word", "$\\mathrmx$", "$\\mathrm{x}$"},
                   {"mathrm then blank", "$\\mathrm abc$", "$\\mathrm abc$"},
                   {"braced mathrm", "$\\mathrm{x}$", "$\\mathrm{x}$"},
                   {"mathrm per ohm", "$5\\mathrm{/\\Omega}$", "$5/\\Omega$"},
                   {"mathrm before a slash", "$a\\mathrm /b$", "$a/b$"},
                   {"text caret", "\\text{\\textasciicircum{}}", "\\mbox{^}"},
                   {"mathrm alpha", "\\mathrm\\alpha", "\\alpha"},
                   {"mathrm Greek character", "$\\mathrm\xCE\xBC$", "$\\mu$"},
                   {"mathrm textasciicircum", "\\mathrm\\textasciicircum{}", "\\mbox{^}"},
                   {"mathrm before any command", "\\mathrm\\foo", "\\foo"},
                   {"mathrm digit", "$\\mathrm2$", "$\\mathrm{2}$"},
                   {"unit in text", "5~\\mathrm{kg}", "\\ensuremath{5~\\mathrm{kg}}"},
                   {"bare textn", "\\textn x", "\\text{n} x"},
                   {"escaped scripts in display", "\\[ a\\_{i} \\]", "\\[ a_{i} \\]"},
                   {"display without escapes", "\\[ a\\_i \\]", "\\[ a\\_i \\]"},
                   {"glued mu", "\\mum", "\\mu m"},
                   {"glued times", "\\timesx", "\\times x"},
                   {"glued cdot", "$a\\cdotb$", "$a\\cdot b$"},
                   {"backslash before alpha", "$\\\xCE\xB1$", "$\\alpha$"},
                   {"glued relation", "$a\\neqa$", "$a\\neq a$"},
                   {"leN", "$i\\leN$", "$i\\le N$"},
                   {"geN", "$i\\geN$", "$i\\ge N$"},
                   {"function application", "f\xE2\x81\xA1(x)", "f(x)"},
                   {"min in inline maths", "$x=min{a,b}$", "$x=\\min{a,b}$"},
                   {"min outside maths", "x=min{a,b}", "x=min{a,b}"},
                   {"max sum in display", "\\[ y=maxi=1N \\]", "\\[ y=\\max\\sum_{i=1}^{N} \\]"},
                   {"sum in display", "\\[ W=d=1N \\]", "\\[ W=\\sum_{d=1}^{N} \\]"},
                   {"sum superscript subscript", "$\\sum_{i=1}^{N}_{j}$", "$\\sum_{i=1}^{N_{j}}$"},
                   {"text delta", "\\text{\\delta}", "$\\delta$"},
                   {"square root, fixed form", "= ffi 2D p dW; (4)", "$\\Delta r = \\sqrt{2D\\Delta t}\\,\\mathrm{d}W$ (4)"},
                   {"square root, general form", "= ffi a+b ; (7)", "= $\\sqrt{a+b}$ (7)"},
                   {"eth and thorn", "\xC3\xB0" "12\xC3\x9E", "(12)"},
                   {"Deltat", "a \\Deltat b", "a $\\Delta t$ b"},
                   {"mail symbol", "mail\xE2\x9C\x89", "mail"},
                   {"caption over lines", "\\caption{A\n  B}", "\\caption{A B}"},
                   {"caption on one line", "\\caption{A  B}", "\\caption{A  B}"},
                   {"escaped text subscript", "x\\_\\{\\text\\{max\\}\\}", "x_{\\text{max}}"},
                   {"number before emph letter", "5\\emph{a}", "5a"},
                   {"CJK subscript", "x_{" + kWenDu + "}", "x_{\\text{" + kWenDu + "}}"},
                   {"CJK subscript with text", "x_{\\text{" + kWenDu + "}}", "x_{\\text{" + kWenDu + "}}"},
                   {"empty emph", "a\\emph{ }b\\emph{}c", "abc"},
                   {"text epsilon", "$\\text{\\epsilon}$", "$\\varepsilon$"},
                   {"glued Greek", "$\\alpha12$", "$\\alpha_{12}$"},
               });
}

// An escaped dollar is a printed dollar sign wherever it stands: before "\ensuremath", before a
// Unicode symbol the preview maps to one, before CJK punctuation, around "=min{".
TEST(Sanitizer, AnEscapedDollarIsNeverAMathsDelimiter) {
  for (const std::string& text : std::vector<std::string>{
           "Price \\$\\ensuremath{x} here.",
           "Price \\$$\\ensuremath{x}$ here.",
           "\\$$\\ensuremath{x}$$y$",
           "=12.5\\$" + kComma + " and =3m\\$" + kFullStop,
           "\\$5 or x=min{a,b} \\$",
           "$$\\frac{a}{b}$$",
       }) {
    EXPECT_EQ(sanitize_latex(text), text) << text;
    // CJK text gets the preview's CJK set-up in its preamble.
    if (text.find('=') != 0) {
      EXPECT_EQ(repair_imported_latex(text), text) << text;
    }
  }
  // The preview's Unicode map puts '\ensuremath{\approx}' after the dollar sign; it stays a
  // printed dollar sign there too.
  const std::string prepared = prepare_preview_source("costs \\$\xE2\x89\x88 5", false);
  EXPECT_EQ(prepared, "costs \\$\\ensuremath{\\approx} 5");
  // Inside maths "=min{" is the operator.
  EXPECT_EQ(sanitize_latex("\\$5 and $x=min{a}$ or \\(y=max{b}\\)"), "\\$5 and $x=\\min{a}$ or \\(y=\\max{b}\\)");
}

// Valid LaTeX whose commands begin with a Greek or symbol name comes out unchanged, and so does
// display maths closed by "}$$".
TEST(Sanitizer, MendedCommandsStayIntact) {
  const std::vector<std::string> intact = {
      "\\multicolumn{2}{c}{Total}", "\\multirow{2}{*}{A}", "\\numberwithin{equation}{section}",
      "a\\null b",                  "Smith \\etal{} (2020)", "$1,\\cdots,n$",
      "$a\\leqslant b$",            "$a\\simeq b$",          "$a\\equiv b\\pmod{p}$",
      "$A\\subseteqq B$",           "$a\\approxeq b$",       "$$\\frac{a}{b}$$",
      "$\\geqslant$",               "\\renewcommand{\\thetable}{A\\arabic{table}}",
      "\\leqno(1)",                 "\\\\mum",
  };
  for (const auto& text : intact) {
    SCOPED_TRACE(text);
    EXPECT_EQ(sanitize_latex(text), text);
  }
}

TEST(Sanitizer, DocumentDefinedCommandsStayIntact) {
  const std::string text =
      "\\newcommand{\\mueff}{\\mu_{e}}\n\\DeclareMathOperator{\\simil}{sim}\n$\\mueff \\simil x$";
  EXPECT_EQ(sanitize_latex(text), text);
}

}  // namespace
}  // namespace papyrel::latex
