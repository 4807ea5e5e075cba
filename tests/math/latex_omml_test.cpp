/*
 * Exact-match checks of the LaTeX to OMML converter: each source string goes through latex_to_omml
 * or latex_to_omml_paragraph, and the returned markup or error text is compared byte for byte.
 * Small string builders put the expected markup together from inside out, so a row of a case table
 * shows the structure it expects. The builders escape nothing, so a row that expects a markup
 * character has to pass its entity. In the tables of accepted formulas the result is also parsed
 * as XML, while the tables of refused ones compare the whole message. The command table behind the
 * converter is checked on its own through lookup_math_command.
 */
#include "math/latex_omml.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>
#include <vector>

#include "math/math_commands.h"

namespace papyrel::math {
namespace {

// The text goes in as it is given, so an ampersand must be passed as run("&amp;") and a less-than
// sign as run("&lt;"). Passing the bare character would build an expectation that is not valid
// XML.
std::string run(const std::string& text) { return "<m:r><m:t>" + text + "</m:t></m:r>"; }
std::string upright(const std::string& text) {
  // Only a plain space at either end asks for the attribute: "if " gets it, "a b" does not. The
  // emptiness test must come first, because front() and back() are undefined on an empty string
  // and upright("") is used below.
  const bool edge_space = !text.empty() && (text.front() == ' ' || text.back() == ' ');
  // The space in "<m:nor />" is part of the expected bytes, though the other empty elements here
  // are written without one. Tidying it would fail every row that uses upright().
  return std::string("<m:r><m:rPr><m:nor /></m:rPr><m:t") + (edge_space ? " xml:space=\"preserve\">" : ">") + text +
         "</m:t></m:r>";
}
// A run with maths run properties: `sty` ("p", "b", "i", "bi" or empty) and `scr` (or empty).
std::string styled(const std::string& sty, const std::string& text, const std::string& scr = "") {
  // The script goes before the style, and the comparison is exact, so the order of these two lines
  // matters. For sty "b" and scr "script" the properties read m:scr, then m:sty. An empty argument
  // leaves its element out altogether.
  std::string pr;
  if (!scr.empty()) pr += "<m:scr m:val=\"" + scr + "\"/>";
  if (!sty.empty()) pr += "<m:sty m:val=\"" + sty + "\"/>";
  return "<m:r><m:rPr>" + pr + "</m:rPr><m:t>" + text + "</m:t></m:r>";
}
// Both arguments are finished markup, not text, so builders nest: sub(run("x"), run("i")) is x
// with index i, and that result can in turn be the base or content of another builder.
std::string sub(const std::string& base, const std::string& s) {
  return "<m:sSub><m:e>" + base + "</m:e><m:sub>" + s + "</m:sub></m:sSub>";
}
std::string sup(const std::string& base, const std::string& s) {
  return "<m:sSup><m:e>" + base + "</m:e><m:sup>" + s + "</m:sup></m:sSup>";
}
// The subscript is the second argument and the superscript the third, in whatever order the LaTeX
// gives them. Both "x^a_b" and "x_b^a" are expected as subsup(x, run("b"), run("a")). An empty
// base is allowed, as for "{}_{a}^{b} X".
std::string subsup(const std::string& base, const std::string& s, const std::string& p) {
  return "<m:sSubSup><m:e>" + base + "</m:e><m:sub>" + s + "</m:sub><m:sup>" + p + "</m:sup></m:sSubSup>";
}
// An empty string for b or e keeps the element with an empty value, which means no fence on that
// side. The cases environment relies on it: "{" on the left and "" on the right.
std::string delim(const std::string& b, const std::string& e, const std::string& content) {
  return "<m:d><m:dPr><m:begChr m:val=\"" + b + "\"/><m:endChr m:val=\"" + e + "\"/></m:dPr><m:e>" + content +
         "</m:e></m:d>";
}
// There is no m:fPr here, which suits \frac and \tfrac alike. The \binom row spells out its own
// markup because it needs the noBar type.
std::string frac(const std::string& n, const std::string& d) {
  return "<m:f><m:num>" + n + "</m:num><m:den>" + d + "</m:den></m:f>";
}
// Each inner vector is one row and each string one cell of finished markup, so a cell may itself
// be a matrix. {{a, b}} gives one m:mr with two m:e; no matrix properties are expected.
std::string matrix(const std::vector<std::vector<std::string>>& rows) {
  std::string out = "<m:m>";
  for (const auto& row : rows) {
    out += "<m:mr>";
    for (const auto& cell : row) out += "<m:e>" + cell + "</m:e>";
    out += "</m:mr>";
  }
  return out + "</m:m>";
}
// Each line becomes one m:e. Alignment points are not split into cells as in matrix(): they stay
// in the line as a run holding "&amp;".
std::string eq_array(const std::vector<std::string>& lines) {
  std::string out = "<m:eqArr>";
  for (const auto& line : lines) out += "<m:e>" + line + "</m:e>";
  return out + "</m:eqArr>";
}

// Every result must stand on its own as XML inside an m:oMath element.
void expect_well_formed(const std::string& omml, const std::string& latex) {
  // The fragment may be several sibling elements and uses the m: prefix without declaring it, so
  // it needs this single root with the namespace on it before it can be parsed.
  const std::string doc = "<m:oMath xmlns:m=\"" + std::string(kOmmlNamespace) + "\">" + omml + "</m:oMath>";
  pugi::xml_document parsed;
  // A failed parse is recorded without ending the test, so the remaining rows of the calling loop
  // still run.
  EXPECT_TRUE(parsed.load_string(doc.c_str())) << latex << " -> " << omml;
}

// A row pairs a source with the string expected back. In the tables of refused formulas the omml
// member holds the full error message instead of markup.
struct Case {
  std::string latex;
  std::string omml;
};

// The rows cover blank input, scripts, roots, fences, environments, escapes and accents. Blank
// input is not an error: "" and " \t " both give one run with a single space.
TEST(LatexToOmml, ConvertsTheDocumentedExamples) {
  const std::string x = run("x");
  // An unbraced script takes one character, so "x^12" is x with superscript 1 followed by an
  // ordinary 2. As a base, though, a number stays whole: "10^3" raises 10, while "ax^2" raises
  // only x. Brackets pair up only when they match, so "f(x)" gets a delimiter element but "[0, 1)"
  // stays a row of plain runs.
  const std::vector<Case> cases = {
      {"", run(" ")},
      {" \t ", run(" ")},
      {"a \\\\ b", eq_array({run("a"), run("b")})},
      {"x_a_b", sub(x, run("b"))},
      {"x^12", sup(x, run("1")) + run("2")},
      {"x^a_b", subsup(x, run("b"), run("a"))},
      {"x_b^a", subsup(x, run("b"), run("a"))},
      {"\\sqrt[]{x}", "<m:rad><m:deg></m:deg><m:e>" + x + "</m:e></m:rad>"},
      {"\\sqrt{x}", "<m:rad><m:radPr><m:degHide m:val=\"1\"/></m:radPr><m:deg></m:deg><m:e>" + x + "</m:e></m:rad>"},
      {"\\sqrt[3]{x}", "<m:rad><m:deg>" + run("3") + "</m:deg><m:e>" + x + "</m:e></m:rad>"},
      {"\\left. x \\right.", x},
      {"\\left( x \\right]", delim("(", "]", x)},
      {"\\left( a \\rightarrow b \\right)", delim("(", ")", run("a") + run("\u2192") + run("b"))},
      {"\\left\\{ x \\right\\|", delim("{", "|", x)},
      {"\\sum_{i=1}^{n}", subsup(run("\u2211"), run("i") + run("=") + run("1"), run("n"))},
      // With nothing after it to act on, a big operator is its sign with scripts, not an empty base.
      {"\\sum\\limits_{i}^{n}", subsup(run("\u2211"), run("i"), run("n"))},
      {"\\text{ a b }", upright(" a b ")},
      {"\\mathbf{x_1}", sub(styled("b", "x"), styled("b", "1"))},
      {"\\mathrm{kg}", styled("p", "kg")},
      {"\\mathit{ab}", styled("i", "ab")},
      {"\\operatorname{arg} x", styled("p", "arg") + x},
      {"\\tag{1}", upright(" (1)")},
      {"\\begin{cases} x & y \\\\ z & w \\end{cases}",
       delim("{", "", matrix({{x, run("y")}, {run("z"), run("w")}}))},
      {"\\begin{aligned} a &= b \\\\ c &= d \\end{aligned}",
       eq_array({run("a") + run("&amp;") + run("=") + run("b"), run("c") + run("&amp;") + run("=") + run("d")})},
      {"\\begin{aligned} a &= b \\end{aligned}", eq_array({run("a") + run("&amp;") + run("=") + run("b")})},
      // Outside an environment a single line is an ordinary formula, its "&" a character.
      {"a &= b", run("a") + run("&amp;") + run("=") + run("b")},
      {"\\begin{pmatrix} a \\end{pmatrix}^2", sup(delim("(", ")", matrix({{run("a")}})), run("2"))},
      {"\\begin{array}{cc} a & b \\end{array}", matrix({{run("a"), run("b")}})},
      {"\\begin{Vmatrix} a \\end{Vmatrix}", delim("\u2016", "\u2016", matrix({{run("a")}}))},
      {"\\begin{matrix} \\begin{matrix} a \\end{matrix} & b \\end{matrix}",
       matrix({{matrix({{run("a")}}), run("b")}})},
      // An escaped brace keeps the depth raised, so the "&" after it does not split the cell.
      {"\\begin{matrix} \\{ a & b \\end{matrix}", matrix({{run("{") + run("a") + run("&amp;") + run("b")}})},
      {"[0, 1)", run("[") + run("0") + run(",") + run("1") + run(")")},
      {"f(x)", run("f") + delim("(", ")", x)},
      {"abc12.5", run("abc") + run("12.5")},
      // A script after letters belongs to the last letter only; digits stay one number.
      {"ax^2", run("a") + sup(x, run("2"))},
      {"abc _{i}^{n}", run("ab") + subsup(run("c"), run("i"), run("n"))},
      {"10^3", sup(run("10"), run("3"))},
      {"a~b", run("a") + run(" ") + run("b")},
      {"\\text{}", upright("")},
      {"\\frac{a}{b}", frac(run("a"), run("b"))},
      {"\\tfrac{a}{b}", frac(run("a"), run("b"))},
      {"\\binom{n}{k}",
       "<m:d><m:dPr><m:begChr m:val=\"(\"/><m:endChr m:val=\")\"/></m:dPr><m:e><m:f><m:fPr><m:type "
       "m:val=\"noBar\"/></m:fPr><m:num>" +
           run("n") + "</m:num><m:den>" + run("k") + "</m:den></m:f></m:e></m:d>"},
      {"\\hat{x}", "<m:acc><m:accPr><m:chr m:val=\"\u02C6\"/></m:accPr><m:e>" + x + "</m:e></m:acc>"},
      {"\\overline{x}", "<m:bar><m:barPr><m:pos m:val=\"top\"/></m:barPr><m:e>" + x + "</m:e></m:bar>"},
      {"\\underbrace{x}",
       "<m:groupChr><m:groupChrPr><m:chr m:val=\"\u23DF\"/><m:pos m:val=\"bot\"/></m:groupChrPr><m:e>" + x +
           "</m:e></m:groupChr>"},
      {"\\boxed{x}", "<m:borderBox><m:e>" + x + "</m:e></m:borderBox>"},
      {"\\phantom{x}", "<m:phant><m:e>" + x + "</m:e></m:phant>"},
      {"a\\,b\\!c", run("a") + run("\u2009") + run("b") + run("c")},
      {"\\% \\& \\_ \\{", run("%") + run("&amp;") + run("_") + run("{")},
      {"a<b", run("a") + run("&lt;") + run("b")},
      {"\\text{\"q\" & <r>}", upright("&quot;q&quot; &amp; &lt;r&gt;")},
      {"\\sin x \\lim_{n}", styled("p", "sin") + x + sub(styled("p", "lim"), run("n"))},
      {"\u03b1\u00b2", run("\u03b1") + run("\u00b2")},
      // Round trip of what the DOCX import writes.
      {"x^\\alpha", sup(x, run("\u03b1"))},
      {"e^\\frac{1}{2}", sup(run("e"), frac(run("1"), run("2")))},
      {"(0, 1]", run("(") + run("0") + run(",") + run("1") + run("]")},
      {"\\left\\langle x \\right\\rangle", delim("\u27E8", "\u27E9", x)},
      {"\\tilde{x}", "<m:acc><m:accPr><m:chr m:val=\"\u0303\"/></m:accPr><m:e>" + x + "</m:e></m:acc>"},
      {"\\mathop{\u2a01}_{i}", sub(run("\u2a01"), run("i"))},
      {"{}_{a}^{b} X", subsup("", run("a"), run("b")) + run("X")},
      {"\\mbox{^}", upright("^")},
      {"a\\textbackslash{}b", run("a") + run("\\") + run("b")},
  };
  for (const auto& c : cases) {
    // The error text is streamed only when the assertion fails, so error() is not called on a
    // successful result.
    auto omml = latex_to_omml(c.latex);
    // A fatal assertion is needed because the next lines dereference the result. It ends the whole
    // test at the first refused formula, whereas a wrong conversion only marks its row and lets
    // the loop go on.
    ASSERT_TRUE(omml) << c.latex << ": " << omml.error();
    EXPECT_EQ(*omml, c.omml) << c.latex;
    expect_well_formed(*omml, c.latex);
  }
}

// A null script pointer means that the script is absent, which is different from an empty one:
// null adds the hide flag, an empty string does not. loc is "undOvr" for limits above and below
// the sign or "subSup" for limits beside it.
std::string nary(const std::string& chr, const std::string& loc, const std::string* sub_script,
                 const std::string* sup_script, const std::string& base) {
  std::string out = "<m:nary><m:naryPr><m:chr m:val=\"" + chr + "\"/><m:limLoc m:val=\"" + loc + "\"/>";
  // For "\int x" both pointers are null, so both hide flags appear, subHide first. The m:sub and
  // m:sup elements are still written, only empty.
  if (!sub_script) out += "<m:subHide m:val=\"1\"/>";
  if (!sup_script) out += "<m:supHide m:val=\"1\"/>";
  return out + "</m:naryPr><m:sub>" + (sub_script ? *sub_script : "") + "</m:sub><m:sup>" +
         (sup_script ? *sup_script : "") + "</m:sup><m:e>" + base + "</m:e></m:nary>";
}

// What a Word reader needs to draw a formula as LaTeX means it: big operators over their terms,
// the right epsilon, spaces of their width, styled alphabets and kept alignment points.
TEST(LatexToOmml, KeepsTheMeaningOfOperatorsSpacesStylesAndAlignment) {
  const std::string x = run("x");
  // nary() takes addresses, so each script it is given needs a named string that lives through the
  // call; the address of a temporary such as run("i") cannot be taken. The limit i=1 is three
  // runs, not one.
  const std::string i1 = run("i") + run("=") + run("1");
  const std::string n = run("n");
  const std::string i = run("i");
  const std::string xi = sub(x, i);
  const std::string zero = run("0"), one = run("1"), j = run("j"), k = run("k");
  // Trace "\int_0^1 x^2 \, dx = 1": the thin space does not end the term, so the integrand holds x
  // squared, the space and dx, and "=" starts what follows. A \quad does end it. With no term
  // left, as in "a = \sum_i", the sign falls back to an ordinary base with scripts and no m:nary
  // is written.
  const std::vector<Case> cases = {
      {"\\sum_{i=1}^{n} x_i", nary("\u2211", "undOvr", &i1, &n, xi)},
      {"\\sum\\limits_{i=1}^{n} x_i", nary("\u2211", "undOvr", &i1, &n, xi)},
      {"\\sum\\nolimits_{i} x_i", nary("\u2211", "subSup", &i, nullptr, xi)},
      {"\\int x", nary("\u222B", "subSup", nullptr, nullptr, x)},
      {"\\int\\limits_0^1 x", nary("\u222B", "undOvr", &zero, &one, x)},
      // The term runs to the next relation or sign: an integrand with its differential...
      {"\\int_0^1 x^2 \\, dx = 1",
       nary("\u222B", "subSup", &zero, &one, sup(x, run("2")) + run("\u2009") + run("dx")) + run("=") + one},
      // ...a product of factors, but not what a sign adds after it...
      {"\\sum_i a_i b_i + c",
       nary("\u2211", "undOvr", &i, nullptr, sub(run("a"), i) + sub(run("b"), i)) + run("+") + run("c")},
      // ...though a term may start with its own sign.
      {"\\sum_i -x_i", nary("\u2211", "undOvr", &i, nullptr, run("-") + xi)},
      {"\\prod_{k} (1+x_k)",
       nary("\u220F", "undOvr", &k, nullptr,
            delim("(", ")", one + run("+") + sub(x, run("k"))))},
      {"\\sum_i \\sum_j a",
       nary("\u2211", "undOvr", &i, nullptr, nary("\u2211", "undOvr", &j, nullptr, run("a")))},
      {"\\left( \\sum_i x_i \\right)", delim("(", ")", nary("\u2211", "undOvr", &i, nullptr, xi))},
      {"\\sum_i x_i \\quad i \\in I",
       nary("\u2211", "undOvr", &i, nullptr, xi) + run("\u2003") + i + run("\u2208") + run("I")},
      {"\\bigcup_{i} A \\subseteq B",
       nary("\u22C3", "undOvr", &i, nullptr, run("A")) + run("\u2286") + run("B")},
      {"\\sum_{i=1}^{n}", subsup(run("\u2211"), i1, n)},
      {"\\int", run("\u222B")},
      {"a = \\sum_i", run("a") + run("=") + sub(run("\u2211"), i)},
      // \limits below any other operator: the limit goes under it.
      {"\\max\\limits_{x} f", "<m:limLow><m:e>" + styled("p", "max") + "</m:e><m:lim>" + x + "</m:lim></m:limLow>" +
                                  run("f")},
      {"\\lim_{n} a", sub(styled("p", "lim"), n) + run("a")},
      // TeX's \varepsilon is the open epsilon, \epsilon the lunate one.
      {"\\varepsilon \\epsilon", run("\u03B5") + run("\u03F5")},
      {"a\\quad b\\qquad c\\,d\\;e\\:f\\ g",
       run("a") + run("\u2003") + run("b") + run("\u2003\u2003") + run("c") + run("\u2009") + run("d") +
           run("\u2004") + run("e") + run("\u205F") + run("f") + run(" ") + run("g")},
      {"\\mathbb{R}^n", sup(styled("p", "R", "double-struck"), n)},
      {"\\mathcal{L}", styled("p", "L", "script")},
      {"\\mathfrak{g}", styled("p", "g", "fraktur")},
      {"\\mathsf{A}", styled("p", "A", "sans-serif")},
      {"\\mathtt{B}", styled("p", "B", "monospace")},
      {"\\mathbf{x}", styled("b", "x")},
      {"\\boldsymbol{\\beta}", styled("bi", "\u03B2")},
      {"\\boldsymbol{\\mathcal{L}}", styled("b", "L", "script")},
      {"\\mathcal{\\boldsymbol{L}}", styled("b", "L", "script")},
      {"\\mathrm{d}x", styled("p", "d") + x},
      {"\\mathbf{}", styled("b", "")},
      // Styles end with their argument; \text stays normal text.
      {"\\mathbf{v} + w", styled("b", "v") + run("+") + run("w")},
      {"\\text{if } x", upright("if ") + x},
      {"\\begin{split} a &= b \\\\ &= c \\end{split}",
       eq_array({run("a") + run("&amp;") + run("=") + run("b"), run("&amp;") + run("=") + run("c")})},
      {"\\begin{alignedat}{2} a &= b \\\\ c &= d \\end{alignedat}",
       eq_array({run("a") + run("&amp;") + run("=") + run("b"), run("c") + run("&amp;") + run("=") + run("d")})},
      {"a &= b \\\\ c &= d",
       eq_array({run("a") + run("&amp;") + run("=") + run("b"), run("c") + run("&amp;") + run("=") + run("d")})},
  };
  for (const auto& c : cases) {
    auto omml = latex_to_omml(c.latex);
    ASSERT_TRUE(omml) << c.latex << ": " << omml.error();
    // The message carries the LaTeX source, because the two markup strings alone hardly tell which
    // row differs.
    EXPECT_EQ(*omml, c.omml) << c.latex;
    expect_well_formed(*omml, c.latex);
  }
}

// The argument of \text and its kin is written as what it shows: its spaces (one for each run of
// white space, as TeX sets them), its escaped characters as the characters, the maths inside it as
// maths (bold after \boldmath), a text style's argument as its text. Nothing of the LaTeX source
// reaches the run, and what the text writer cannot show is refused like an unknown command.
TEST(LatexToOmml, TextCommandsWriteWhatTheyShow) {
  const std::string x = run("x");
  // Maths inside text splits it into separate pieces: "for $x=1$." gives upright "for ", the runs
  // x, = and 1, then upright ".". A tilde in text becomes U+00A0, whereas in a formula "a~b" gives
  // a run with a plain space. \boldmath lasts until its group closes, so in "{\boldmath$\mu$}
  // $\nu$" only the mu is bold.
  const std::vector<Case> cases = {
      {"c_i\\text{ on }L_i", sub(run("c"), run("i")) + upright(" on ") + sub(run("L"), run("i"))},
      {"\\text{50\\% of a\\_b}", upright("50% of a_b")},
      {"\\text{\\& \\# \\$ \\{ \\}}", upright("&amp; # $ { }")},
      {"\\text{\\textbackslash{} \\textasciicircum{}\\textasciitilde}", upright("\\ ^~")},
      {"\\text{a  \n\t b~c}", upright("a b\u00A0c")},
      {"\\textrm{a b}\\textnormal{c}\\textup{d}\\hbox{e}\\mbox{f}", upright("a b") + upright("c") + upright("d") +
                                                                     upright("e") + upright("f")},
      {"\\text{\\textbf{bold} and {\\emph{this}}}", upright("bold and this")},
      {"\\mbox{for $x=1$.}", upright("for ") + x + run("=") + run("1") + upright(".")},
      {"\\text{\\(x\\) odd}", x + upright(" odd")},
      {"\\mbox{\\boldmath$\\mu$ and $\\nu$}", styled("bi", "\u03BC") + upright(" and ") + styled("bi", "\u03BD")},
      {"\\mbox{{\\boldmath$\\mu$} $\\nu$}", styled("bi", "\u03BC") + upright(" ") + run("\u03BD")},
      {"\\text{\\ldots}", upright("\u2026")},
      {"x \\textbf{ is less than \\(z\\).}", x + upright(" is less than ") + run("z") + upright(".")},
      {"\\text{}", upright("")},
  };
  for (const auto& c : cases) {
    // The trace adds the source to every failure in this iteration, so the assertions below need
    // not repeat it. It ends with the loop body.
    SCOPED_TRACE(c.latex);
    auto omml = latex_to_omml(c.latex);
    ASSERT_TRUE(omml) << omml.error();
    EXPECT_EQ(*omml, c.omml);
    expect_well_formed(*omml, c.latex);
  }
  // Here the second member is the complete message, including the quoted formula. The third row
  // shows that a double backslash, a line break in a formula, is refused inside \text.
  const std::vector<Case> refused = {
      {"\\text{\\pkg{x}}", "unsupported LaTeX math command: \\pkg in formula `\\text{\\pkg{x}}`"},
      {"\\text{$x}", "unclosed $ in text in formula `\\text{$x}`"},
      {"\\text{a\\\\b}", "unsupported LaTeX control symbol in formula `\\text{a\\\\b}`"},
      {"\\text{\\textbf x}", "expected braced argument for \\textbf in formula `\\text{\\textbf x}`"},
  };
  for (const auto& c : refused) {
    auto omml = latex_to_omml(c.latex);
    // If a formula is accepted after all, the message prints what it was converted to. The
    // assertion is fatal because the next line reads the error.
    ASSERT_FALSE(omml) << c.latex << " -> " << *omml;
    EXPECT_EQ(omml.error(), c.omml) << c.latex;
  }
}

// The messages are compared whole, so a change of wording in the converter has to be made here
// too.
TEST(LatexToOmml, RefusesWithTheDocumentedMessages) {
  const std::vector<Case> cases = {
      {"a \\\\", "unexpected formula line break outside an aligned environment"},
      {"\\begin{matrix}a\\end{matrix} \\\\ b",
       "unexpected formula line break outside an aligned environment in formula `\\begin{matrix}a\\end{matrix} \\\\ b`"},
      {"\\frac12", "expected braced argument for \\frac in formula `\\frac12`"},
      {"(a{)}b)", "unclosed formula group in formula `(a{)}b)`"},
      {"{}", "formula produced no visible content"},
      {"\\label{x}", "formula produced no visible content"},
      {"\\mathscr{A}", "unsupported LaTeX math command: \\mathscr in formula `\\mathscr{A}`"},
      {"x \\", "unsupported LaTeX control symbol in formula `x \\`"},
      {"\\|x", "unsupported LaTeX control symbol in formula `\\|x`"},
      {"\\begin{equation} x \\end{equation}",
       "unsupported LaTeX math environment: equation in formula `\\begin{equation} x \\end{equation}`"},
      {"a) \\right)", "unexpected \\right without \\left in formula `a) \\right)`"},
      {"x^", "missing script argument in formula `x^`"},
      {"x^{a", "unclosed script argument in formula `x^{a`"},
      {"\\sqrt[3{x}", "unclosed optional bracket in formula `\\sqrt[3{x}`"},
      {"\\frac{a", "unclosed braced argument for \\frac in formula `\\frac{a`"},
      {"\\begin{pmatrix} a", "missing \\end{pmatrix} in formula `\\begin{pmatrix} a`"},
      {"\\begin{matrix} \\\\ \\end{matrix}", "empty matrix environment in formula `\\begin{matrix} \\\\ \\end{matrix}`"},
      {"\\left( x", "missing \\right delimiter in formula `\\left( x`"},
      {"\\left", "missing delimiter in formula `\\left`"},
      {"\\left\\uparrow x \\right.", "unsupported LaTeX math command: \\uparrow in formula `\\left\\uparrow x \\right.`"},
      {"a \\\\ \\frac{b}", "expected braced argument for \\frac"},
  };
  for (const auto& c : cases) {
    auto omml = latex_to_omml(c.latex);
    ASSERT_FALSE(omml) << c.latex << " -> " << *omml;
    EXPECT_EQ(omml.error(), c.omml) << c.latex;
  }
}

// A display formula stands alone, so its outer element must declare the m: namespace, which the
// fragments from latex_to_omml leave to their surroundings.
TEST(LatexToOmml, DisplayFormulaIsACompleteParagraphElement) {
  auto para = latex_to_omml_paragraph("x");
  ASSERT_TRUE(para);
  // The expectation is one literal rather than run("x") in a wrapper, so the namespace address and
  // the centerGroup justification are pinned as text.
  EXPECT_EQ(*para,
            "<m:oMathPara xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"><m:oMathParaPr><m:jc "
            "m:val=\"centerGroup\"/></m:oMathParaPr><m:oMath><m:r><m:t>x</m:t></m:r></m:oMath></m:oMathPara>");
  // The paragraph form passes on the converter's message unchanged: this is the same text that the
  // table of refusals expects for "\frac{a".
  auto refused = latex_to_omml_paragraph("\\frac{a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unclosed braced argument for \\frac in formula `\\frac{a`");
}

// Both sides of the depth limit are checked, then input so deep that recursion without a limit
// could exhaust the stack.
TEST(LatexToOmml, NestingIsBoundedAndRefusedCleanly) {
  auto nested = [](std::size_t levels) { return std::string(levels, '{') + "x" + std::string(levels, '}'); };
  // One level below the constant is the deepest brace nesting accepted; nested(kMaxNestingDepth)
  // in the list below must already fail.
  auto at_limit = latex_to_omml(nested(kMaxNestingDepth - 1));
  ASSERT_TRUE(at_limit) << at_limit.error();
  // Plain groups leave no markup behind, so even this many braces give the single run for x.
  EXPECT_EQ(*at_limit, run("x"));

  // The first three inputs are balanced, and the last two, built by lambdas called on the spot,
  // open levels without closing them. The brace, parenthesis, script and \left forms are all
  // included, so that none of them gets round the limit.
  for (const std::string& deep : {nested(kMaxNestingDepth), nested(20000), std::string(1000, '(') + "x" + std::string(1000, ')'),
                                  [] {
                                    std::string s;
                                    for (int i = 0; i < 100000; ++i) s += "x^{";
                                    return s;
                                  }(),
                                  [] {
                                    std::string s;
                                    for (int i = 0; i < 20000; ++i) s += "\\left(";
                                    return s;
                                  }()}) {
    auto omml = latex_to_omml(deep);
    // Only the first 20 characters are printed: the script input is 100000 times three characters,
    // so a full dump would fill the log with 300000.
    ASSERT_FALSE(omml) << deep.substr(0, 20);
    // Input that never closes may be refused for the missing end before its depth is reached, so
    // either message counts. Only the start is compared, because the rest may quote the long
    // formula.
    EXPECT_TRUE(omml.error().starts_with("formula nested more than 256 levels deep") ||
                omml.error().starts_with("unclosed"))
        << omml.error().substr(0, 80);
  }
  // These scripts are balanced, so "unclosed" would be wrong here and only the depth message is
  // accepted.
  auto scripts = latex_to_omml([] {
    std::string s = "x";
    // Each round wraps the previous string: "x" becomes "x^{x}", then "x^{x^{x}}". After 300
    // rounds the nesting is beyond the 256 levels named in the message.
    for (int i = 0; i < 300; ++i) s = "x^{" + s + "}";
    return s;
  }());
  ASSERT_FALSE(scripts);
  EXPECT_TRUE(scripts.error().starts_with("formula nested more than 256 levels deep in formula `x^{x^{"));
}

// Common commands of papers that are neither in the command table nor built by the converter are
// refused by name (a DOCX export holding one stops with this message): the logical and set signs,
// dots other than \ldots and \cdots, operator names outside the table, stacked and extensible
// arrows, plain TeX's \choose, user macros and font switches.
TEST(LatexToOmml, CommonCommandsOutsideTheTableAreRefusedByName) {
  // Several names begin with one that the table does hold, such as supset with sup and limsup with
  // lim, so a lookup that accepted a prefix would show up here.
  for (const char* name :
       {"wedge", "vee", "land", "lor", "neg", "not", "setminus", "supset", "mid", "perp", "parallel", "ll", "gg",
        "cong", "simeq", "mapsto", "implies", "iff", "vdots", "ddots", "Pr", "arg", "deg", "dim", "ker", "liminf",
        "limsup", "stackrel", "overset", "underset", "xrightarrow", "xleftarrow", "overrightarrow", "widetilde",
        "choose", "genfrac", "ensuremath", "mathrel", "newcommand", "hbar", "prime", "ast", "star", "oplus", "otimes",
        "bullet", "lfloor", "lceil", "vartheta", "mathscr", "bm", "cfrac", "big", "middle", "color", "L"}) {
    // The braced argument lets commands that take one be refused for their name and not for a
    // missing argument. It also ends the name: "wedge" gives "x \wedge{a} y".
    const std::string latex = std::string("x \\") + name + "{a} y";
    auto omml = latex_to_omml(latex);
    ASSERT_FALSE(omml) << latex;
    EXPECT_EQ(omml.error(), "unsupported LaTeX math command: \\" + std::string(name) + " in formula `" + latex + "`");
  }
}

TEST(LatexToOmml, ForbiddenXmlCharactersAreDropped) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\x01b" would
  // be the single character 0x1B and the letter b would be lost.
  auto omml = latex_to_omml("\\text{a\x01" "b}");
  ASSERT_TRUE(omml);
  // The control character vanishes without a space or substitute in its place, since XML 1.0
  // cannot hold it even as a character reference.
  EXPECT_EQ(*omml, upright("ab"));
}

TEST(MathCommandTable, EntriesGiveTheirCharactersAndKinds) {
  // An empty text is part of the expectation for operator names and for commands that produce
  // nothing; only symbols and spaces carry characters.
  struct Entry {
    const char* name;
    MathCommandKind kind;
    const char* text;
  };
  // Different names may share a character: to and rightarrow are both U+2192, and ldots, cdots and
  // dots are all U+2026. The two epsilons must stay distinct.
  for (const auto& e : std::vector<Entry>{
           {"epsilon", MathCommandKind::Symbol, "\u03F5"},
           {"varepsilon", MathCommandKind::Symbol, "\u03B5"},
           {"circ", MathCommandKind::Symbol, "\u00B0"},
           {"to", MathCommandKind::Symbol, "\u2192"},
           {"rightarrow", MathCommandKind::Symbol, "\u2192"},
           {"ldots", MathCommandKind::Symbol, "\u2026"},
           {"cdots", MathCommandKind::Symbol, "\u2026"},
           {"cdot", MathCommandKind::Symbol, "\u00B7"},
           {"sim", MathCommandKind::Symbol, "\u223C"},
           {"lim", MathCommandKind::OperatorName, ""},
           {"Delta", MathCommandKind::Symbol, "\u0394"},
           {"delta", MathCommandKind::Symbol, "\u03B4"},
           {"sin", MathCommandKind::OperatorName, ""},
           {"log", MathCommandKind::OperatorName, ""},
           {"quad", MathCommandKind::Space, "\u2003"},
           {"qquad", MathCommandKind::Space, "\u2003\u2003"},
           {"displaystyle", MathCommandKind::Nothing, ""},
           // What the DOCX import writes into its LaTeX.
           {"mp", MathCommandKind::Symbol, "\u2213"},
           {"le", MathCommandKind::Symbol, "\u2264"},
           {"ge", MathCommandKind::Symbol, "\u2265"},
           {"ne", MathCommandKind::Symbol, "\u2260"},
           {"Gamma", MathCommandKind::Symbol, "\u0393"},
           {"Upsilon", MathCommandKind::Symbol, "\u03A5"},
           {"varphi", MathCommandKind::Symbol, "\u03C6"},
           {"equiv", MathCommandKind::Symbol, "\u2261"},
           {"subset", MathCommandKind::Symbol, "\u2282"},
           {"langle", MathCommandKind::Symbol, "\u27E8"},
           {"rangle", MathCommandKind::Symbol, "\u27E9"},
           {"bigcup", MathCommandKind::Symbol, "\u22C3"},
           {"bigcap", MathCommandKind::Symbol, "\u22C2"},
           {"coprod", MathCommandKind::Symbol, "\u2210"},
           {"bigvee", MathCommandKind::Symbol, "\u22C1"},
           {"bigwedge", MathCommandKind::Symbol, "\u22C0"},
           {"dots", MathCommandKind::Symbol, "\u2026"},
           {"sinh", MathCommandKind::OperatorName, ""},
           {"arctan", MathCommandKind::OperatorName, ""},
           {"gcd", MathCommandKind::OperatorName, ""},
           {"sup", MathCommandKind::OperatorName, ""},
           {"inf", MathCommandKind::OperatorName, ""},
       }) {
    // Names are looked up without their backslash.
    auto found = lookup_math_command(e.name);
    ASSERT_TRUE(found) << e.name;
    EXPECT_EQ(found->kind, e.kind) << e.name;
    EXPECT_EQ(found->text, e.text) << e.name;
  }
  // The lookup is exact: "SIN" fails although "sin" is present, and "sum " fails because a
  // trailing space is not trimmed. "frac" is absent although the converter accepts \frac, so
  // absence from this table alone does not make a command unsupported.
  for (const char* absent : {"vdots", "ddots", "setminus", "Alpha", "SIN", "sum ", "", "frac"})
    EXPECT_FALSE(lookup_math_command(absent)) << absent;
}

// Every command the DOCX import writes converts, alone and with the arguments it writes.
TEST(LatexToOmml, ConvertsEveryCommandTheImportWrites) {
  // These rows ask only for success and well-formed output, so a change in the markup of one of
  // them is noticed only if an exact table above covers it.
  for (const char* latex :
       {"\\mp", "\\le", "\\ge", "\\ne", "\\leq", "\\geq", "\\neq", "\\Gamma \\Delta \\Theta \\Lambda \\Xi \\Pi",
        "\\Sigma \\Upsilon \\Phi \\Psi \\Omega", "\\varphi", "\\equiv", "\\subset", "\\tilde{x}",
        "\\left\\langle a, b\\right\\rangle", "\\bigcup_{i} A", "\\bigcap_{i} A", "\\coprod_{i} A", "\\bigvee x",
        "\\bigwedge x", "\\mathop{\u2a01}_{i}^{n} x", "\\sinh x", "\\cosh x", "\\tanh x", "\\arcsin x",
        "\\arccos x", "\\arctan x", "\\gcd(a, b)", "\\sup_{x} f", "\\inf_{x} f", "1, \\dots, n", "\\lim_{n\\to\\infty}",
        "\\operatorname{arg} x", "\\binom{a}{b}", "{a}/{b}", "\\sqrt[3]{x}", "\\iint \\iiint \\oint",
        "\\left.x\\right|", "\\left\\{x\\right)", "\\begin{matrix}a & b \\\\ c & d\\end{matrix}",
        "\\begin{aligned}a \\\\ b\\end{aligned}", "\\dot{u} \\hat{x} \\vec{v} \\bar{y} \\ddot{z}", "x^{\\circ}",
        "\\underline{a} \\overline{b} \\underbrace{c} \\overbrace{d}", "\\phantom{x} \\boxed{y}",
        "{}_{a}^{b}X", "50\\%", "a\\textbackslash{}b", "\\mbox{^}", "\\pm \\mu \\times \\to \\partial \\infty",
        "\\int \\sum \\prod \\approx \\cdot \\leftarrow \\leftrightarrow"}) {
    auto omml = latex_to_omml(latex);
    EXPECT_TRUE(omml) << latex << ": " << omml.error();
    // The check before it is not fatal, so that every refused command is reported in one go. The
    // result must therefore be tested again before it is dereferenced.
    if (omml) expect_well_formed(*omml, latex);
  }
}

}  // namespace
}  // namespace papyrel::math
