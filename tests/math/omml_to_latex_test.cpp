// Office Math to LaTeX: one case per construct, the clean-ups, commands kept apart from the letters
// that follow them, tracked changes inside equations, and a crafted equation nested far deeper
// than any real one.
#include <gtest/gtest.h>

#include <string>

#include "math/omml_to_latex.h"
#include "math/xml_names.h"

namespace papyrel::math {
namespace {

// Default for convert(). The converter goes by the namespace bound to the prefix, so a table row
// that passes no namespace is read as transitional markup.
constexpr const char* kMathNs = "http://schemas.openxmlformats.org/officeDocument/2006/math";
// Used by one test only, to show that the same markup under this name gives the same LaTeX.
constexpr const char* kStrictMathNs = "http://purl.oclc.org/ooxml/officeDocument/math";
// Declared on the wrapper so that rows can put Word's own elements among the maths. Without it,
// the w: prefix of the w:r, w:del and w:ins rows would be unbound.
constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The LaTeX of `<m:oMath>inner</m:oMath>`.
std::string convert(const std::string& inner, const char* math_ns = kMathNs, bool* deep = nullptr) {
  // The document owns the nodes the converter walks, so the conversion has to finish before this
  // local goes away. The result leaves as a string of its own.
  pugi::xml_document doc;
  // The inner markup is pasted in raw. Callers must hand over well-formed XML, with an ampersand
  // written as &amp;, and need not declare either prefix themselves.
  const std::string xml = std::string("<m:oMath xmlns:m=\"") + math_ns + "\" xmlns:w=\"" + kWordNs + "\">" + inner +
                          "</m:oMath>";
  auto parsed = parse_ooxml_text(doc, xml);
  // This has to be EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not
  // compile in a function that returns a string. The streamed error() is evaluated only when the
  // check fails, so it is not asked of a good result.
  EXPECT_TRUE(parsed) << parsed.error();
  return omml_math_to_latex(doc.document_element(), deep);
}

// The text is not escaped here. Rows built from r(" ") expect a control space, so they also depend
// on the parser keeping text nodes that hold nothing but white space.
std::string r(const std::string& text) { return "<m:r><m:t>" + text + "</m:t></m:r>"; }
// An empty inner string still gives an element, which is not the same as leaving it out: el("deg",
// "") is a degree that is present but blank, and the root must come out as \sqrt{x} and not
// \sqrt[]{x}.
std::string el(const std::string& name, const std::string& inner) { return "<m:" + name + ">" + inner + "</m:" + name + ">"; }
// Makes a container with exactly one property. Rows that need two, such as begChr with endChr,
// write the container by hand, because two calls would give two containers. An empty value is
// still a value: an absent endChr falls back to a round bracket, while an empty begChr gives the
// invisible delimiter.
std::string prop(const std::string& pr, const std::string& name, const std::string& val) {
  return "<m:" + pr + "><m:" + name + " m:val=\"" + val + "\"/></m:" + pr + ">";
}

// One table row, shared by the tests below that loop over a table.
struct Case {
  // Printed when the row fails; it points to a string literal, so it outlives the table.
  const char* what;
  std::string omml;
  // Compared exactly, so spacing is part of the expectation: "\partial x" needs its space, and
  // "\times2" must not have one.
  std::string latex;
};

// Rows without a properties element pin down the defaults: an n-ary operator is an integral,
// delimiters are round brackets, a bar or brace goes above, and an accent with no character leaves
// its base bare.
TEST(OmmlToLatex, ConvertsEachConstruct) {
  // Numerator and denominator are left unwrapped so that a row can put fPr in front of them inside
  // the same m:f.
  const std::string ab = el("num", r("a")) + el("den", r("b"));
  const std::string xe = el("e", r("x"));
  // A base is braced only when it already ends in a script of the kind being added. With x^{2} as
  // base, adding i below gives x^{2}_{i}, but adding i below and 3 above gives {x^{2}}_{i}^{3}.
  // The row with an escaped brace guards the test for this: \} ends in a brace too, yet closes no
  // script, so it becomes \}^{2} without a group.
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
  // EXPECT_EQ does not stop the loop, so one run reports every failing row by its name.
  for (const auto& c : cases) EXPECT_EQ(convert(c.omml), c.latex) << c.what;
}

// A backslash is read in two ways. A run that is a command as a whole, like \alpha, stays a
// command, while the one inside a\b is a character and becomes \textbackslash{}; the empty group
// keeps the following b out of the command name.
TEST(OmmlToLatex, MapsTextOfRuns) {
  // TeX ends a command word at the first character that is not a letter. So a space is added
  // before x in "\partial x", even when x comes from the next run, but not before the digit in
  // "\times2" or before another backslash. The parser has already turned &amp; into a plain
  // ampersand when the converter escapes it as \&.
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

// A run with maths run properties (`m:sty`, `m:scr`, `m:nor` as given in `pr`).
std::string sr(const std::string& pr, const std::string& text) {
  // The properties are raw markup, so several can be joined in one call. The preserve attribute
  // marks the spaces around the words as content, which the normal text rows rely on.
  return "<m:r><m:rPr>" + pr + "</m:rPr><m:t xml:space=\"preserve\">" + text + "</m:t></m:r>";
}
std::string sty(const std::string& v) { return "<m:sty m:val=\"" + v + "\"/>"; }
// Rows join this with sty() in both orders, so the result must not depend on which property comes
// first.
std::string scr(const std::string& v) { return "<m:scr m:val=\"" + v + "\"/>"; }
// The element has no value: its presence alone switches normal text on. Being a global string it
// is built before main runs, and only test bodies read it.
const std::string kNormal = "<m:nor/>";

// Styles, scripts and names keep their meaning: the alphabet commands for styled letters, the
// command of a known function for its upright name with its space kept, \mathrm for an upright
// letter and \text for words of normal text, while a letter in maths style stays a letter.
TEST(OmmlToLatex, KeepsStylesScriptsAndFunctionNames) {
  const std::string xe = el("e", r("x"));
  // Neighbouring runs of one style are judged together: s, i and n in three upright runs make
  // \sin, while V, o and l match no known function and share one \mathrm{Vol}. Characters that
  // carry their style in the code point follow the same rule, so bold x and bold y give
  // \mathbf{xy}. Greek letters take \boldsymbol, since \mathbf does not embolden them. Upright
  // digits and operators stay bare because LaTeX sets them upright anyway.
  const Case cases[] = {
      {"maths letter", r("x"), "x"},
      {"bold", sr(sty("b"), "x"), "\\mathbf{x}"},
      {"bold italic", sr(sty("bi"), "x"), "\\boldsymbol{x}"},
      {"bold Greek", sr(sty("b"), "\u03B2"), "\\boldsymbol{\u03B2}"},
      {"bold word and number", sr(sty("b"), "v2"), "\\mathbf{v2}"},
      {"upright letter", sr(sty("p"), "d") + r("x"), "\\mathrm{d}x"},
      {"upright unit", r("5") + sr(sty("p"), "mm"), "5\\mathrm{mm}"},
      {"upright digits and operators need nothing", sr(sty("p"), "=10+"), "=10+"},
      {"explicit italic", sr(sty("i"), "C"), "\\mathit{C}"},
      {"double-struck", el("sSup", el("e", sr(sty("p") + scr("double-struck"), "R")) + el("sup", r("n"))),
       "\\mathbb{R}^{n}"},
      {"script", sr(scr("script"), "L"), "\\mathcal{L}"},
      {"bold script", sr(scr("script") + sty("b"), "L"), "\\boldsymbol{\\mathcal{L}}"},
      {"fraktur", sr(scr("fraktur") + sty("p"), "g"), "\\mathfrak{g}"},
      {"sans-serif", sr(scr("sans-serif"), "A"), "\\mathsf{A}"},
      {"monospace", sr(scr("monospace"), "B"), "\\mathtt{B}"},
      {"double-struck digit", sr(scr("double-struck"), "1"), "\\mathbb{1}"},
      {"alphanumeric characters", r("\U0001D431\u211D\U0001D4DB\U0001D465\U0001D524\U0001D7D9\U0001D737"),
       "\\mathbf{x}\\mathbb{R}\\boldsymbol{\\mathcal{L}}x\\mathfrak{g}\\mathbb{1}\\boldsymbol{\u03B2}"},
      {"alike neighbours share a group", r("\U0001D431\U0001D432"), "\\mathbf{xy}"},
      {"italic h of the letterlike block", r("\u210E"), "h"},
      // pandoc writes "\exp(x) + \log y" this way: upright names outside any function element.
      {"upright function names",
       sr(sty("p"), "exp") + el("d", el("e", r("x"))) + sr(sty("p"), "+") + sr(sty("p"), "log") + r("y"),
       "\\exp\\left(x\\right)+\\log y"},
      {"function application mark", sr(sty("p"), "sin\u2061") + r("\u03B8"), "\\sin\u03B8"},
      {"name written one letter per run", sr(sty("p"), "s") + sr(sty("p"), "i") + sr(sty("p"), "n") + r("x"),
       "\\sin x"},
      {"word written one letter per run", sr(sty("p"), "V") + sr(sty("p"), "o") + sr(sty("p"), "l"),
       "\\mathrm{Vol}"},
      {"upright name with limits", el("sSub", el("e", sr(sty("p"), "max")) + el("sub", r("i"))), "\\max_{i}"},
      {"normal text", sr(kNormal, "if"), "\\text{if}"},
      {"normal text keeps the spaces around it", r("x") + sr(kNormal, "  for all  ") + r("y"), "x\\text{ for all }y"},
      {"normal text with a maths symbol stays maths", sr(kNormal, "\u03BCm"), "\\mu\\mathrm{m}"},
      {"normal text escaped", sr(kNormal, "a_b & c"), "\\text{a\\_b \\& c}"},
      {"normal letter", sr(kNormal, "x"), "\\mathrm{x}"},
      {"normal function name", sr(kNormal, "exp") + r("x"), "\\exp x"},
      {"normal space", sr(kNormal, " "), ""},
      {"normal number", sr(kNormal, "12"), "12"},
      {"function with upright name", el("func", el("fName", sr(sty("p"), "exp")) + xe), "\\exp x"},
      {"function name with power",
       el("func", el("fName", el("sSup", el("e", sr(sty("p"), "sin")) + el("sup", r("-1")))) + xe),
       "\\sin^{-1} x"},
      {"function name with base", el("func", el("fName", el("sSub", el("e", r("log")) + el("sub", r("2")))) + xe),
       "\\log_{2} x"},
      {"unknown function name with limit",
       el("func", el("fName", el("limLow", el("e", r("argmax")) + el("lim", r("k")))) + xe),
       "\\operatorname{argmax}_{k} x"},
      {"macron accent", el("acc", prop("accPr", "chr", "\u0304") + el("e", r("Y"))), "\\bar{Y}"},
      {"overline accent", el("acc", prop("accPr", "chr", "\u0305") + el("e", r("Y"))), "\\bar{Y}"},
      {"spacing overline accent", el("acc", prop("accPr", "chr", "\u203E") + el("e", r("Y"))), "\\bar{Y}"},
      {"spacing macron accent", el("acc", prop("accPr", "chr", "\u00AF") + el("e", r("Y"))), "\\bar{Y}"},
      {"bar over a letter", el("bar", el("e", r("Y"))), "\\overline{Y}"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.omml), c.latex) << c.what;
}

// Spaces of a width and the alignment points of equation arrays come back as LaTeX writes them.
TEST(OmmlToLatex, KeepsSpacingAndAlignmentPoints) {
  // Where a space stands decides what it means. In " a " it is trimmed, but as a run of its own
  // between letters it becomes a control space. Only the end of the whole result loses such
  // spaces: the one after b in the last array line stays, because \end{aligned} follows it. An
  // ampersand is an alignment point only in a run directly inside an array line; within a fraction
  // it is escaped.
  const Case cases[] = {
      {"em space", r("a") + r("\u2003") + r("b"), "a\\quad b"},
      {"em quad", r("a\u2001b"), "a\\quad b"},
      {"two em spaces", r("a") + r("\u2003\u2003") + r("b"), "a\\qquad b"},
      {"thin space", r("a\u2009b"), "a\\,b"},
      {"thick space", r("a\u2004b"), "a\\;b"},
      {"medium space", r("a\u205Fb"), "a\\:b"},
      {"ordinary space trimmed", r(" a "), "a"},
      // A run of nothing but a space is a space the author set: LaTeX's control space.
      {"a space run between letters", r("a") + r(" ") + r("b"), "a\\ b"},
      {"a space run after a command word", r("\u2202") + r(" ") + r("x"), "\\partial\\ x"},
      {"two space runs", r("a") + r(" ") + r("\u00A0") + r("b"), "a\\ \\ b"},
      {"a run of several spaces is one", r("a") + r("   ") + r("b"), "a\\ b"},
      {"a space run first", r(" ") + r("a"), "\\ a"},
      {"a space run in a script", el("sSub", el("e", r("x")) + el("sub", r("i") + r(" ") + r("j"))), "x_{i\\ j}"},
      // At the end it shows nothing, and a trimmed "a\ " would end in a lone backslash.
      {"space runs last", r("a") + r(" ") + r(" "), "a"},
      // Left out in one pass: a quadratic trim took minutes over these.
      {"100,000 space runs last", r("a") + [] {
         // A lambda called on the spot lets a loop stand inside the table's initializer.
         std::string runs;
         // These must be separate runs. One run of 100,000 spaces would count as a single space
         // and leave almost nothing to trim.
         for (int i = 0; i < 100000; ++i) runs += r(" ");
         return runs;
       }(), "a"},
      {"only a space run", r(" "), ""},
      {"a line break before a last space run",
       el("eqArr", el("e", r("a")) + el("e", r("b") + r(" "))), "\\begin{aligned}a \\\\ b\\ \\end{aligned}"},
      {"alignment points",
       el("eqArr", el("e", r("a") + r("&amp;") + r("=b")) + el("e", r("c") + r("&amp;=") + r("d"))),
       "\\begin{aligned}a&=b \\\\ c&=d\\end{aligned}"},
      {"an ampersand deeper in a line is a character",
       el("eqArr", el("e", el("f", el("num", r("&amp;")) + el("den", r("2")))) + el("e", r("b"))),
       "\\begin{aligned}\\frac{\\&}{2} \\\\ b\\end{aligned}"},
      {"an ampersand outside an array is a character", r("a&amp;b"), "a\\&b"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.omml), c.latex) << c.what;
}

// These rows type LaTeX straight into runs. After a command such as \beta, the caret stays a
// superscript, unlike the one in plain "a^b", which is turned into a character.
TEST(OmmlToLatex, CleansTheResult) {
  // TeX takes only one token as an exponent, so \beta^23 would raise the 2 and leave the 3 on the
  // line; hence the braces in \beta^{23}. A single letter needs none. The Unicode minus must count
  // as a sign here too, giving ^{-3}. An X becomes a point in 1X10 but stays in 1X1, where just
  // one digit follows.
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

// The document is built by hand because convert() would wrap the markup in an m:oMath, and here
// the paragraph element has to be the root.
TEST(OmmlToLatex, EquationParagraphJoinsItsEquations) {
  pugi::xml_document doc;
  // The empty properties element comes first, as a check that it adds nothing to the result.
  const std::string xml = std::string("<m:oMathPara xmlns:m=\"") + kMathNs + "\"><m:oMathParaPr/><m:oMath>" + r("a") +
                          "</m:oMath><m:oMath>" + r("b") + "</m:oMath></m:oMathPara>";
  // A test body returns void, so ASSERT works here and stops the test before a document that
  // failed to parse is read.
  ASSERT_TRUE(parse_ooxml_text(doc, xml));
  // The two equations are joined with nothing between them, neither a space nor a line break.
  EXPECT_EQ(omml_math_to_latex(doc.document_element()), "ab");
}

TEST(OmmlToLatex, StrictNamespaceReadsLikeTransitional) {
  const std::string fraction = el("f", el("num", r("1")) + el("den", r("2")));
  EXPECT_EQ(convert(fraction, kStrictMathNs), "\\frac{1}{2}");
  // Prefix and element names are the same as in the line above and only the namespace differs.
  // Foreign markup must give an empty string, not its bare text "12".
  EXPECT_EQ(convert(fraction, "urn:not-math"), "");
}

TEST(OmmlToLatex, NamedOperatorsAndDelimiters) {
  // An empty name stands for an operator that was not given, and gives the same integral as the
  // table row without a chr property.
  EXPECT_EQ(omml_nary_operator(""), "\\int");
  // A bare name gains its backslash, while a name that already has one, like \oint below, is left
  // as it is.
  EXPECT_EQ(omml_nary_operator("prod"), "\\prod");
  EXPECT_EQ(omml_nary_operator("\u22C3"), "\\bigcup");
  EXPECT_EQ(omml_nary_operator("\\oint"), "\\oint");
  // An operator that is not known is wrapped in \mathop so that limits still attach to it. The
  // percent sign has to be escaped, or TeX would read the rest of the line, closing brace
  // included, as a comment.
  EXPECT_EQ(omml_nary_operator("%"), "\\mathop{\\%}");
  // The literal holds two backslashes before sin; they are reduced to one, and the known name is
  // then found.
  EXPECT_EQ(omml_function_name("\\\\sin"), "\\sin");
  // A blank name gives nothing at all, not an empty \operatorname{}.
  EXPECT_EQ(omml_function_name("  "), "");
  // A name that is already a command with its own group is not wrapped a second time.
  EXPECT_EQ(omml_function_name("\\mathrm{sgn}"), "\\mathrm{sgn}");
  // No value means the property is absent, and only then is the second argument used.
  EXPECT_EQ(omml_delimiter(std::nullopt, "("), "(");
  // A blank value is a choice of no bracket and not a missing one. It becomes a dot, TeX's
  // invisible delimiter, because \left and \right must each be followed by a delimiter.
  EXPECT_EQ(omml_delimiter(" ", ")"), ".");
  // This older angle bracket character gives the same command as the U+27E8 used in the table.
  EXPECT_EQ(omml_delimiter("\u2329", "("), "\\langle");
  // A brace has to be escaped, since a bare one would close a TeX group.
  EXPECT_EQ(omml_delimiter("}", "("), "\\}");
  EXPECT_EQ(omml_delimiter("[", "("), "[");
}

// Past some depth the converter gives up on structure, returns the text alone and reports this
// through the flag.
TEST(OmmlToLatex, DeepNestingBecomesPlainTextWithoutCrashing) {
  // Enough levels that code calling itself once per level would be likely to run out of stack.
  constexpr int kDepth = 100000;
  std::string inner = r("z");
  // The opening and closing tags are collected apart so that the work grows with the depth alone.
  // Each level adds 11 bytes, about 1.1 MB in the end; wrapping with el() at each level would copy
  // the whole string 100,000 times, some 55 GB in all.
  std::string open, close;
  for (int i = 0; i < kDepth; ++i) {
    open += "<m:e>";
    close += "</m:e>";
  }
  // Starts as false, so a true afterwards must have been written by the call.
  bool deep = false;
  // The y is a sibling after the deep part and must survive as well: falling back to plain text
  // may not cut off what follows, or change its order.
  EXPECT_EQ(convert(open + r("x") + close + r("y"), kMathNs, &deep), "xy");
  EXPECT_TRUE(deep);

  // Starts as true, to prove that the converter also clears the flag for ordinary nesting and does
  // not merely set it when the limit is passed.
  bool shallow = true;
  EXPECT_EQ(convert(el("e", el("e", r("x"))), kMathNs, &shallow), "x");
  EXPECT_FALSE(shallow);
}

}  // namespace
}  // namespace papyrel::math
