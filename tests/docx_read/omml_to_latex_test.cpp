// Office Math to LaTeX: one case per construct, the clean-ups, commands kept apart from the letters
// that follow them, tracked changes inside equations, and a crafted equation nested far deeper
// than any real one.
#include <gtest/gtest.h>

#include <string>

#include "commands/omml_import/omml_to_latex.h"
#include "commands/omml_import/xml_names.h"

namespace papyrel::commands::omml_import {
namespace {

// The transitional and the strict form of the math namespace. convert() binds the prefix m to
// whichever it is given, so the same test markup can be read under either one.
constexpr const char* kMathNs = "http://schemas.openxmlformats.org/officeDocument/2006/math";
constexpr const char* kStrictMathNs = "http://purl.oclc.org/ooxml/officeDocument/math";
constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The LaTeX of `<m:oMath>inner</m:oMath>`.
std::string convert(const std::string& inner, const char* math_ns = kMathNs, bool* deep = nullptr) {
  // The element passed to the converter is a handle into this document, so the document has to
  // live until the call returns.
  pugi::xml_document doc;
  // The inner markup goes in as it stands, with m and w both bound, so a case can mix math
  // elements with Word's own, such as tracked changes.
  const std::string xml = std::string("<m:oMath xmlns:m=\"") + math_ns + "\" xmlns:w=\"" + kWordNs + "\">" + inner +
                          "</m:oMath>";
  // This is EXPECT and not ASSERT because a function that returns a value cannot use gtest's fatal
  // form. After a parse error the conversion still runs, and the parser's message explains the
  // mismatch that follows.
  auto parsed = parse_ooxml_text(doc, xml);
  EXPECT_TRUE(parsed) << parsed.error();
  return omml_math_to_latex(doc.document_element(), deep);
}

// The text is not escaped, so a case that needs an ampersand has to write it as an entity.
std::string r(const std::string& text) { return "<m:r><m:t>" + text + "</m:t></m:r>"; }
std::string el(const std::string& name, const std::string& inner) { return "<m:" + name + ">" + inner + "</m:" + name + ">"; }
// Builds a property element with a single child. Cases that set both delimiters write their dPr
// out by hand.
std::string prop(const std::string& pr, const std::string& name, const std::string& val) {
  return "<m:" + pr + "><m:" + name + " m:val=\"" + val + "\"/></m:" + pr + ">";
}

// Both tables of inputs share this shape; the label is printed with a mismatch, since the table is
// walked in one loop and the failing line alone would not tell which row broke.
struct Case {
  const char* what;
  std::string omml;
  std::string latex;
};

TEST(OmmlToLatex, ConvertsEachConstruct) {
  // The numerator and denominator are siblings without a wrapper, so a property element can be put
  // in front of them, which is where the fraction types are set.
  const std::string ab = el("num", r("a")) + el("den", r("b"));
  const std::string xe = el("e", r("x"));
  // Several rows fix defaults. A missing begChr or endChr falls back to a round bracket, so an
  // opening brace alone gives \left\{x\right), while one that is present but empty gives the
  // invisible delimiter, a dot. Parts are joined by " | " unless sepChr says otherwise. An empty
  // script is dropped, not written as empty braces: x with no subscript and superscript 2 gives
  // x^{2}.
  const Case cases[] = {
      {"fraction", el("f", ab), "\\frac{a}{b}"},
      {"linear fraction", el("f", prop("fPr", "type", "lin") + ab), "{a}/{b}"},
      {"fraction without bar", el("f", prop("fPr", "type", "noBar") + ab), "\\binom{a}{b}"},
      {"skewed fraction", el("f", prop("fPr", "type", "skw") + ab), "\\frac{a}{b}"},
      // \binom draws its own round brackets; only other brackets are kept around it.
      {"binomial in round brackets", el("d", el("e", el("f", prop("fPr", "type", "noBar") + ab))), "\\binom{a}{b}"},
      {"binomial in square brackets",
       el("d", "<m:dPr><m:begChr m:val=\"[\"/><m:endChr m:val=\"]\"/></m:dPr>" +
                   el("e", el("f", prop("fPr", "type", "noBar") + ab))),
       "\\left[\\binom{a}{b}\\right]"},
      {"round brackets around a binomial and more",
       el("d", el("e", el("f", prop("fPr", "type", "noBar") + ab) + r("c"))), "\\left(\\binom{a}{b}c\\right)"},
      {"round brackets around a fraction", el("d", el("e", el("f", ab))), "\\left(\\frac{a}{b}\\right)"},
      {"delimiters with two parts", el("d", el("e", r("a")) + el("e", r("b"))), "\\left(a | b\\right)"},
      {"empty begin character",
       el("d", "<m:dPr><m:begChr m:val=\"\"/><m:endChr m:val=\"|\"/></m:dPr>" + xe), "\\left.x\\right|"},
      {"brace opens", el("d", prop("dPr", "begChr", "{") + xe), "\\left\\{x\\right)"},
      {"angle brackets keep apart from letters",
       el("d", "<m:dPr><m:begChr m:val=\"\u27E8\"/><m:endChr m:val=\"\u27E9\"/></m:dPr>" + xe),
       "\\left\\langle x\\right\\rangle"},
      {"empty separator", el("d", prop("dPr", "sepChr", "") + el("e", r("a")) + el("e", r("b"))),
       "\\left(a . b\\right)"},
      {"sum with limits",
       el("nary", prop("naryPr", "chr", "\u2211") + el("sub", r("i=1")) + el("sup", r("n")) +
                      el("e", el("sSub", el("e", r("x")) + el("sub", r("i"))))),
       "\\sum_{i=1}^{n} x_{i}"},
      {"integral by default", el("nary", el("sub", r("0")) + el("sup", r("1")) + xe), "\\int_{0}^{1} x"},
      {"unknown operator", el("nary", prop("naryPr", "chr", "\u2A01") + el("sub", r("i")) + xe),
       "\\mathop{\u2A01}_{i} x"},
      {"function sin", el("func", el("fName", r("sin")) + xe), "\\sin x"},
      {"function arg", el("func", el("fName", r("arg")) + xe), "\\operatorname{arg} x"},
      {"function Sin", el("func", el("fName", r("Sin")) + xe), "\\operatorname{Sin} x"},
      {"function name escaped once", el("func", el("fName", r("my_f")) + xe), "\\operatorname{my\\_f} x"},
      {"function name with limit", el("func", el("fName", el("limLow", el("e", r("lim")) + el("lim", r("n")))) + xe),
       "\\lim_{n} x"},
      {"limit below lim", el("limLow", el("e", r("lim")) + el("lim", r("n\u2192\u221E"))), "\\lim_{n\\to\\infty}"},
      {"limit below other", el("limLow", el("e", r("max")) + el("lim", r("k"))), "max_{k}"},
      {"limit above", el("limUpp", xe + el("lim", r("2"))), "x^{2}"},
      {"hat accent", el("acc", prop("accPr", "chr", "\u0302") + xe), "\\hat{x}"},
      {"degree accent", el("acc", prop("accPr", "chr", "\u00B0") + xe), "x^{\\circ}"},
      {"vector accent", el("acc", prop("accPr", "chr", "\u20D7") + xe), "\\vec{x}"},
      {"dot accent", el("acc", prop("accPr", "chr", ".") + xe), "\\dot{x}"},
      {"hat accent, spacing form", el("acc", prop("accPr", "chr", "\u02C6") + xe), "\\hat{x}"},
      {"dot accent, spacing form", el("acc", prop("accPr", "chr", "\u02D9") + xe), "\\dot{x}"},
      {"double dot accent", el("acc", prop("accPr", "chr", "\u0308") + xe), "\\ddot{x}"},
      {"double dot accent, spacing form", el("acc", prop("accPr", "chr", "\u00A8") + xe), "\\ddot{x}"},
      {"unknown accent dropped", el("acc", prop("accPr", "chr", "\u2040") + xe), "x"},
      {"accent without properties", el("acc", xe), "x"},
      {"bar above", el("bar", xe), "\\overline{x}"},
      {"bar below", el("bar", prop("barPr", "pos", "bot") + xe), "\\underline{x}"},
      {"brace above", el("groupChr", xe), "\\overbrace{x}"},
      {"brace below by position", el("groupChr", prop("groupChrPr", "pos", "bot") + xe), "\\underbrace{x}"},
      {"brace below by character", el("groupChr", prop("groupChrPr", "chr", "\u23DF") + xe), "\\underbrace{x}"},
      {"matrix", el("m", el("mr", el("e", r("a")) + el("e", r("b"))) + el("mr", el("e", r("c")) + el("e", r("d")))),
       "\\begin{matrix}a & b \\\\ c & d\\end{matrix}"},
      {"equation array", el("eqArr", el("e", r("a=b")) + el("e", r("c=d"))), "\\begin{aligned}a=b \\\\ c=d\\end{aligned}"},
      {"square root", el("rad", el("deg", "") + xe), "\\sqrt{x}"},
      {"cube root", el("rad", el("deg", r("3")) + xe), "\\sqrt[3]{x}"},
      {"subscript", el("sSub", xe + el("sub", r("i"))), "x_{i}"},
      {"empty subscript", el("sSub", el("e", "") + el("sub", "")), ""},
      {"superscript", el("sSup", xe + el("sup", r("2"))), "x^{2}"},
      {"both scripts", el("sSubSup", xe + el("sub", r("i")) + el("sup", r("2"))), "x_{i}^{2}"},
      {"both scripts, no sub", el("sSubSup", xe + el("sub", "") + el("sup", r("2"))), "x^{2}"},
      {"both scripts, no sup", el("sSubSup", xe + el("sub", r("i")) + el("sup", "")), "x_{i}"},
      // A script on a base that already ends in one of its kind is a script of the braced base:
      // TeX refuses a double subscript or superscript.
      {"subscript of a subscripted base", el("sSub", el("e", el("sSub", xe + el("sub", r("i")))) + el("sub", r("j"))),
       "{x_{i}}_{j}"},
      {"subscript of a superscripted base", el("sSub", el("e", el("sSup", xe + el("sup", r("2")))) + el("sub", r("i"))),
       "x^{2}_{i}"},
      {"both scripts on a superscripted base",
       el("sSubSup", el("e", el("sSup", xe + el("sup", r("2")))) + el("sub", r("i")) + el("sup", r("3"))),
       "{x^{2}}_{i}^{3}"},
      {"limit under a limit", el("limLow", el("e", el("limLow", xe + el("lim", r("a")))) + el("lim", r("b"))),
       "{x_{a}}_{b}"},
      {"limit over an escaped brace", el("limUpp", el("e", r("}")) + el("lim", r("2"))), "\\}^{2}"},
      {"pre-scripts", el("sPre", el("sub", r("1")) + el("sup", r("2")) + xe), "{}_{1}^{2}x"},
      {"phantom", el("phant", xe), "\\phantom{x}"},
      {"boxed", el("borderBox", xe), "\\boxed{x}"},
      {"box without rule", el("box", xe), "x"},
      {"property elements skipped", "<m:rPr><m:t>no</m:t></m:rPr>" + r("y"), "y"},
      {"foreign element contributes nothing", "<w:r><w:t>no</w:t></w:r>" + r("y"), "y"},
      {"deleted run dropped, inserted kept", "<w:del>" + r("a") + "</w:del><w:ins>" + r("b") + "</w:ins>", "b"},
  };
  // A mismatch is reported without stopping the loop, so one run shows each row that fails.
  for (const auto& c : cases) EXPECT_EQ(convert(c.omml), c.latex) << c.what;
}

// These rows cover the characters inside a run, where the same character can mean LaTeX or plain
// text depending on its surroundings.
TEST(OmmlToLatex, MapsTextOfRuns) {
  // A caret before a number becomes a braced exponent, ^-12 giving ^{-12}, but between letters it
  // is printed as a character. A lone \alpha passes as a command, while the backslash in a\b is
  // escaped. A command gets a blank only when a letter follows: \partial x needs it, because
  // \partialx would be another command, and \times2 does not. The two-run row expects the same
  // blank, so spacing cannot be settled inside one run.
  const Case cases[] = {
      {"caret number", r("^2"), "^{2}"},
      {"negative caret number", r("^-12"), "^{-12}"},
      {"percent", r("50%"), "50\\%"},
      {"backslash", r("a\\b"), "a\\textbackslash{}b"},
      {"a single command typed", r("\\alpha"), "\\alpha"},
      {"short relation", r("\\le"), "\\leq"},
      {"special characters", r("#$&amp;_{}"), "\\#\\$\\&\\_\\{\\}"},
      {"caret in text", r("a^b"), "a\\mbox{^}b"},
      {"symbols", r("\u00B1\u00D7\u2212\u221E\u2248\u2260\u2264\u2265"), "\\pm\\times-\\infty\\approx\\neq\\leq\\geq"},
      {"Greek passes", r("\u03B1\u03B2"), "\u03B1\u03B2"},
      {"micro and ohm", r("\u00B5\u03BC\u03A9\u2126"), "\\mu\\mu\\Omega\\Omega"},
      {"command before a letter", r("\u2202x"), "\\partial x"},
      {"command before a letter across runs", r("\u2202") + r("x"), "\\partial x"},
      {"times between letters", r("a\u00D7b"), "a\\times b"},
      {"command before a digit", r("\u00D72"), "\\times2"},
      {"white space trimmed", r("  x  "), "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.omml), c.latex) << c.what;
}

// The clean-ups are tested through the whole conversion, so each row also passes through the
// mapping of run text first.
TEST(OmmlToLatex, CleansTheResult) {
  // Where a run begins with a command, its caret stays a superscript: \beta^23 gets braces because
  // TeX would raise only the 2, and \beta^n needs none. In the rows with X, 1X10 becomes 1.10 and
  // 1X1 is left alone. In the last row the inner superscript is empty and must vanish, leaving
  // 45^{\circ} without a nested script.
  const Case cases[] = {
      {"numeric exponent braced", r("\\beta^23"), "\\beta^{23}"},
      {"negative exponent braced", r("\\cdot10^-3"), "\\cdot10^{-3}"},
      {"minus sign exponent braced", r("\\cdot10^\u22123"), "\\cdot10^{-3}"},
      {"letter exponent kept", r("\\beta^n"), "\\beta^n"},
      {"X between digits", r("1X10"), "1.10"},
      {"X before one digit kept", r("1X1"), "1X1"},
      {"cdotp", r("\\cdotp"), "\\cdot"},
      {"degree with an empty superscript",
       el("sSup", el("e", r("45")) + el("sup", el("sSup", el("e", r("\\circ")) + el("sup", "")))), "45^{\\circ}"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.omml), c.latex) << c.what;
}

TEST(OmmlToLatex, EquationParagraphJoinsItsEquations) {
  // convert() cannot be used here, as it wraps its input in a single oMath and this test needs
  // oMathPara as the root.
  pugi::xml_document doc;
  // The empty oMathParaPr must add nothing, and the two equations are joined with no separator
  // between them.
  const std::string xml = std::string("<m:oMathPara xmlns:m=\"") + kMathNs + "\"><m:oMathParaPr/><m:oMath>" + r("a") +
                          "</m:oMath><m:oMath>" + r("b") + "</m:oMath></m:oMathPara>";
  ASSERT_TRUE(parse_ooxml_text(doc, xml));
  EXPECT_EQ(omml_math_to_latex(doc.document_element()), "ab");
}

// The same fraction is read under two known namespaces and one unknown one.
TEST(OmmlToLatex, StrictNamespaceReadsLikeTransitional) {
  const std::string fraction = el("f", el("num", r("1")) + el("den", r("2")));
  EXPECT_EQ(convert(fraction, kStrictMathNs), "\\frac{1}{2}");
  // The element names and the prefix are unchanged, yet nothing comes out, which shows that
  // elements are recognised by their namespace address and not by the prefix m.
  EXPECT_EQ(convert(fraction, "urn:not-math"), "");
}

// The helpers are called directly, to reach inputs that the construct table does not hold.
TEST(OmmlToLatex, NamedOperatorsAndDelimiters) {
  // No operator character means an integral, the same default that the "integral by default" row
  // meets through a nary element without properties.
  EXPECT_EQ(omml_nary_operator(""), "\\int");
  // A bare name gains its backslash, and \oint below, which already has one, passes unchanged.
  EXPECT_EQ(omml_nary_operator("prod"), "\\prod");
  EXPECT_EQ(omml_nary_operator("\u22C3"), "\\bigcup");
  EXPECT_EQ(omml_nary_operator("\\oint"), "\\oint");
  // An operator without a command of its own is wrapped in \mathop, and its text is still escaped;
  // a raw percent sign would start a TeX comment and swallow the closing brace.
  EXPECT_EQ(omml_nary_operator("%"), "\\mathop{\\%}");
  // The C++ literal holds two backslashes, which are reduced to one.
  EXPECT_EQ(omml_function_name("\\\\sin"), "\\sin");
  EXPECT_EQ(omml_function_name("  "), "");
  // A name that is already a LaTeX command with an argument is neither wrapped in \operatorname
  // nor escaped again.
  EXPECT_EQ(omml_function_name("\\mathrm{sgn}"), "\\mathrm{sgn}");
  // An absent delimiter takes the fallback in the second argument, but a blank one, as in the next
  // call, becomes the invisible dot and ignores the fallback.
  EXPECT_EQ(omml_delimiter(std::nullopt, "("), "(");
  EXPECT_EQ(omml_delimiter(" ", ")"), ".");
  // U+2329 is a different character from the U+27E8 used in the construct table, yet both give
  // \langle.
  EXPECT_EQ(omml_delimiter("\u2329", "("), "\\langle");
  EXPECT_EQ(omml_delimiter("}", "("), "\\}");
  EXPECT_EQ(omml_delimiter("[", "("), "[");
}

TEST(OmmlToLatex, DeepNestingBecomesPlainTextWithoutCrashing) {
  // At one call per level, a converter that simply recursed could use up the stack at this depth,
  // so the test passes only if nesting is limited.
  constexpr int kDepth = 100000;
  std::string inner = r("z");
  std::string open, close;
  // Opening and closing tags are gathered in separate strings, so the nested markup is put
  // together by one concatenation instead of by rewrapping a growing string 100000 times.
  for (int i = 0; i < kDepth; ++i) {
    open += "<m:e>";
    close += "</m:e>";
  }
  // It starts as false so that the true expected below has to come from the call.
  bool deep = false;
  // The text under the deep part survives, and the sibling after it is still converted, so passing
  // the limit does not end the equation.
  EXPECT_EQ(convert(open + r("x") + close + r("y"), kMathNs, &deep), "xy");
  EXPECT_TRUE(deep);

  // It starts as true, which proves that the converter also clears the flag for ordinary nesting
  // and does not merely leave it alone.
  bool shallow = true;
  EXPECT_EQ(convert(el("e", el("e", r("x"))), kMathNs, &shallow), "x");
  EXPECT_FALSE(shallow);
}

}  // namespace
}  // namespace papyrel::commands::omml_import
