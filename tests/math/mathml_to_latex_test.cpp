// MathML to LaTeX: the presentation elements, the text and operator mappings, fences, MathML with
// and without its namespace, and a crafted formula nested far deeper than any real one.
#include <gtest/gtest.h>

#include <string>

#include "math/mathml_to_latex.h"
#include "math/omml_to_latex.h"
#include "math/xml_names.h"

namespace papyrel::math {
namespace {

// The parsed document owns the nodes and must outlive the conversion, which is why both happen
// here and only a string is returned. deep is optional and goes straight to the converter; only
// the nesting test passes it.
std::string convert(const std::string& xml, bool* deep = nullptr) {
  pugi::xml_document doc;
  auto parsed = parse_ooxml_text(doc, xml);
  // A fatal assertion cannot be used in a function that returns a value, so a parse error is
  // recorded and the conversion still runs on whatever tree there is.
  EXPECT_TRUE(parsed) << parsed.error();
  return mathml_to_latex(doc.document_element(), deep);
}

// `inner` inside a namespaced <math>.
std::string math(const std::string& inner) {
  // The default namespace on the root also applies to the unprefixed elements inside it, so rows
  // can be written without a prefix. Tests of other namespaces call convert() directly.
  return convert("<math xmlns=\"http://www.w3.org/1998/Math/MathML\">" + inner + "</math>");
}

// The what member is printed when a row fails, since the markup alone rarely shows which rule was
// meant.
struct Case {
  const char* what;
  std::string mathml;
  std::string latex;
};

// Besides ordinary formulas the rows fix what happens when children are missing or empty, where
// the elements differ from one another.
TEST(MathmlToLatex, ConvertsPresentationElements) {
  // A lone base in msub still gets empty braces, "x_{}", and an empty msup gives "^{}", but an
  // empty msub gives nothing. In msubsup an empty mrow drops its script. mroot lists the base
  // before the index, so x and 3 have to be swapped for "\sqrt[3]{x}". A macron above a letter is
  // an overline unless accent="true" makes it \bar.
  const Case cases[] = {
      {"sub with base only", "<msub><mi>x</mi></msub>", "x_{}"},
      {"empty sub", "<msub/>", ""},
      {"empty sup", "<msup/>", "^{}"},
      {"subsup without sub", "<msubsup><mi>x</mi><mrow/><mn>2</mn></msubsup>", "x^{2}"},
      {"subsup without sup", "<msubsup><mi>x</mi><mi>i</mi><mrow/></msubsup>", "x_{i}"},
      {"subsup", "<msubsup><mi>x</mi><mi>i</mi><mn>2</mn></msubsup>", "x_{i}^{2}"},
      {"fraction", "<mfrac><mi>a</mi><mi>b</mi></mfrac>", "\\frac{a}{b}"},
      {"root index second", "<mroot><mi>x</mi><mn>3</mn></mroot>", "\\sqrt[3]{x}"},
      {"square root keeps every child", "<msqrt><mi>x</mi><mo>+</mo><mn>1</mn></msqrt>", "\\sqrt{x+1}"},
      {"square root of a row", "<msqrt><mrow><mi>x</mi><mo>+</mo><mn>1</mn></mrow></msqrt>", "\\sqrt{x+1}"},
      {"empty square root", "<msqrt/>", "\\sqrt{}"},
      {"over bar by macron", "<mover><mi>x</mi><mo>\u00AF</mo></mover>", "\\overline{x}"},
      {"over bar by overline", "<mover><mi>x</mi><mo>\u203E</mo></mover>", "\\overline{x}"},
      {"over bar as an accent", "<mover accent=\"true\"><mi>x</mi><mo>\u00AF</mo></mover>", "\\bar{x}"},
      {"over bar by combining overline", "<mover><mi>x</mi><mo>\u0305</mo></mover>", "\\overline{x}"},
      // An accent over a letter is that accent, never a superscript of its character ("x^{^}"
      // is not even LaTeX).
      {"over hat", "<mover><mi>x</mi><mo>^</mo></mover>", "\\hat{x}"},
      {"over tilde", "<mover><mi>x</mi><mo>~</mo></mover>", "\\tilde{x}"},
      {"over dot", "<mover><mi>x</mi><mo>\u02D9</mo></mover>", "\\dot{x}"},
      {"over arrow", "<mover><mi>v</mi><mo>\u2192</mo></mover>", "\\vec{v}"},
      {"over script that is no accent", "<mover><mi>x</mi><mi>n</mi></mover>", "x^{n}"},
      {"fence angle opens as parenthesis", "<mfenced open=\"\u27E8\" close=\"\u27E9\"><mi>x</mi></mfenced>",
       "\\left(x\\right)"},
      {"fence brace", "<mfenced open=\"{\" close=\"]\"><mi>x</mi><mi>y</mi></mfenced>", "\\left\\{xy\\right]"},
      {"fence full-width", "<mfenced open=\"\uFF3B\" close=\"\uFF5D\"><mi>x</mi></mfenced>", "\\left[x\\right\\}"},
      {"fence default", "<mfenced><mi>x</mi></mfenced>", "\\left(x\\right)"},
      {"phantom content visible", "<mphantom><mi>x</mi></mphantom>", "x"},
      {"table cells run together", "<mtable><mtr><mtd><mi>a</mi></mtd><mtd><mi>b</mi></mtd></mtr></mtable>", "ab"},
      {"under-script follows base", "<munder><mo>\u2211</mo><mi>i</mi></munder>", "\\sum i"},
      {"text outside tokens ignored", "<mrow>stray<mi>x</mi></mrow>", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(math(c.mathml), c.latex) << c.what;
}

// The same character can read differently by element: an operator passes "\alpha" through as a
// command, while a backslash in an identifier is written as \textbackslash{}.
TEST(MathmlToLatex, MapsTokens) {
  // A space is put after a command only where a letter follows, even when that letter comes from
  // the next element: "\times a" needs it, because "\timesa" would be another command, while
  // "\pm\infty" does not.
  const Case cases[] = {
      {"operator command kept", "<mo>\\alpha</mo>", "\\alpha"},
      {"operator micro", "<mo>\u03BC</mo>", "\\mu"},
      {"identifier Greek kept", "<mi>\u03B1</mi>", "\u03B1"},
      {"text keeps its spaces", "<mtext> if </mtext>", " if "},
      {"special characters escaped", "<mi>#%_&amp;</mi>", "\\#\\%\\_\\&"},
      {"backslash and caret as Office Math writes them", "<mi>\\^~</mi>", "\\textbackslash{}\\mbox{^}~"},
      {"symbols in text as their commands", "<mtext>\u00B1\u221E\u2264\u2202</mtext>", "\\pm\\infty\\leq\\partial"},
      {"minus sign", "<mo>\u2212</mo>", "-"},
      {"plain operators", "<mo>(</mo><mo>=</mo><mo>?</mo>", "(=?"},
      {"operator brace escaped", "<mo>{</mo>", "\\{"},
      {"operator table", "<mo>\u2264</mo><mo>\u00B7</mo><mo>\u2194</mo>", "\\leq\\cdot\\leftrightarrow"},
      {"operator trimmed", "<mo> \u00D7 </mo>", "\\times"},
      {"command before a letter from the next child", "<mo>\u00D7</mo><mi>a</mi>", "\\times a"},
      {"command before a letter in one token", "<mi>\u03BCm</mi>", "\\mu m"},
      {"comment before the text empties the token", "<mi><!-- note -->x</mi>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(math(c.mathml), c.latex) << c.what;
}

// The two readers of imported equations write every character of maths text alike: they share one
// table, so an equation reads the same whether it came as Office Math or as MathML.
TEST(MathmlToLatex, CharactersReadAsOfficeMathReadsThem) {
  // The list mixes escaped characters, symbols with commands and spaces of several widths. It ends
  // with a Greek and a Latin letter.
  const char* const characters[] = {"#", "$", "%", "&", "_", "{", "}", "\\", "^", "\u00B1", "\u00B5", "\u03BC",
                                    "\u00D7", "\u03A9", "\u2126", "\u2192", "\u2202", "\u220F", "\u2211", "\u2212",
                                    "\u221E", "\u222B", "\u2248", "\u2260", "\u2264", "\u2265", "\u2003", "\u2009",
                                    "\u2004", "\u205F", "\u03B1", "x"};
  for (const char* c : characters) {
    // Both functions take plain text and not XML, so "&" is passed bare here, unlike in the tables
    // above.
    const std::string text = std::string("a") + c;
    // The two results are compared with each other and not with a fixed string. A change that
    // alters both readers alike passes here; only the rows with literal results can catch it.
    EXPECT_EQ(mathml_text_to_latex(text), omml_text_to_latex(text)) << c;
  }
}

// Styles and function names keep their meaning: a styled letter gets its alphabet's command, a
// word of upright letters that names a function its command; a plain letter stays a letter.
TEST(MathmlToLatex, KeepsStylesAndFunctionNames) {
  // Bold depends on the letter: Latin letters and digits get \mathbf, Greek gets \boldsymbol.
  // Under mstyle each token is wrapped by itself, and the w after its end is plain again. Letters
  // from the mathematical alphanumeric block count as styled, so U+1D431 gives "\mathbf{x}", but
  // the italic U+1D465 is just x. The invisible function application U+2061 leaves no trace in
  // "\exp x".
  const Case cases[] = {
      {"plain letter", "<mi>x</mi>", "x"},
      {"bold", "<mi mathvariant=\"bold\">x</mi>", "\\mathbf{x}"},
      {"bold italic", "<mi mathvariant=\"bold-italic\">x</mi>", "\\boldsymbol{x}"},
      {"upright letter", "<mi mathvariant=\"normal\">d</mi><mi>x</mi>", "\\mathrm{d}x"},
      {"double-struck", "<msup><mi mathvariant=\"double-struck\">R</mi><mi>n</mi></msup>", "\\mathbb{R}^{n}"},
      {"script", "<mi mathvariant=\"script\">L</mi>", "\\mathcal{L}"},
      {"bold script", "<mi mathvariant=\"bold-script\">L</mi>", "\\boldsymbol{\\mathcal{L}}"},
      {"fraktur", "<mi mathvariant=\"fraktur\">g</mi>", "\\mathfrak{g}"},
      {"sans-serif", "<mi mathvariant=\"sans-serif\">A</mi>", "\\mathsf{A}"},
      {"monospace", "<mi mathvariant=\"monospace\">B</mi>", "\\mathtt{B}"},
      {"bold Greek", "<mi mathvariant=\"bold\">\u03B2</mi>", "\\boldsymbol{\u03B2}"},
      {"bold number", "<mn mathvariant=\"bold\">2</mn>", "\\mathbf{2}"},
      {"style inherited from mstyle", "<mstyle mathvariant=\"bold\"><mi>u</mi><mi>v</mi></mstyle><mi>w</mi>",
       "\\mathbf{u}\\mathbf{v}w"},
      {"unknown variant ignored", "<mi mathvariant=\"tailed\">x</mi>", "x"},
      {"alphanumeric characters", "<mi>\U0001D431</mi><mi>\u211D</mi><mi>\U0001D4DB</mi><mi>\U0001D465</mi>",
       "\\mathbf{x}\\mathbb{R}\\boldsymbol{\\mathcal{L}}x"},
      {"function name", "<mi>exp</mi><mo>\u2061</mo><mi>x</mi>", "\\exp x"},
      {"function name after its operator", "<mi>log</mi><mi>y</mi>", "\\log y"},
      {"upright function name", "<mi mathvariant=\"normal\">sin</mi><mi>x</mi>", "\\sin x"},
      {"other word", "<mi>ab</mi>", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(math(c.mathml), c.latex) << c.what;
}

// The namespace decides how much is understood. With none at all, fractions and roots work as
// usual; in the foreign one the mfrac falls apart into "ab", while msup still gives "x^{2}".
TEST(MathmlToLatex, MathmlWithoutNamespaceReadsLikeNamespaced) {
  EXPECT_EQ(convert("<math><mfrac><mi>a</mi><mi>b</mi></mfrac><msqrt><mi>x</mi></msqrt></math>"),
            "\\frac{a}{b}\\sqrt{x}");
  // A foreign namespace keeps only tokens, rows and scripts.
  EXPECT_EQ(convert("<f:math xmlns:f=\"urn:other\"><f:mfrac><f:mi>a</f:mi><f:mi>b</f:mi></f:mfrac>"
                    "<f:msup><f:mi>x</f:mi><f:mn>2</f:mn></f:msup></f:math>"),
            "abx^{2}");
}

// The depth has to be reported through the flag as well as survived, so that a caller can tell
// flattened text from a real conversion.
TEST(MathmlToLatex, DeepNestingBecomesPlainTextWithoutCrashing) {
  std::string xml = "<math>";
  // The rows are closed again below, because convert() also expects the XML to parse; the depth
  // should be the only unusual thing about the input.
  for (int i = 0; i < 100000; ++i) xml += "<mrow>";
  xml += "<mi>q</mi>";
  for (int i = 0; i < 100000; ++i) xml += "</mrow>";
  // This second token sits outside the deep rows. It shows that content after them is kept and
  // that the plain text is still escaped, "_" becoming "\_".
  xml += "<mi>_</mi></math>";
  // Starting from false makes the final check meaningful: only the converter can have set it.
  bool deep = false;
  // The q lies beneath 100000 rows and must still come out, so cutting the tree off at the limit
  // would fail here.
  EXPECT_EQ(convert(xml, &deep), "q\\_");
  EXPECT_TRUE(deep);
}

}  // namespace
}  // namespace papyrel::math
