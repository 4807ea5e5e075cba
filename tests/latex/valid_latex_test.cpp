// Valid LaTeX goes through the text passes as written. Maths is recognised in every standard form
// (environments, "\( \)", "$$ $$", not fooled by a "$" in a comment, a verbatim text or a code
// chunk); a Greek command that is the bare argument of an accent or font command stays bare;
// definitions, preambles, comments and key arguments are left alone; and a command name is split
// into a shorter command and text only when neither the document, nor TeX Live's files for what
// it loads, nor TeX itself define the whole name. Damaged text is still repaired.
#include <gtest/gtest.h>

#include "latex/preview_fix/preview_source.h"
#include "latex/sanitize/known_commands.h"
#include "latex/sanitize/package_commands.h"
#include "latex/sanitize/repair_passes.h"
#include "latex/sanitize/sanitizer.h"
#include "latex/sanitize/unicode_map.h"
#include "latex/text_case.h"
#include "utils/process.h"

namespace papyrel::latex {
namespace {

// Texts every step of the preview preparation must leave exactly as they are.
TEST(ValidLatex, MathsWithAccentsAndFontCommandsOnGreekStaysAsWritten) {
  // The list mixes maths environments, inline and display delimiters, definitions and verbatim
  // text. In "\hat\beta" the accent takes the next token as its argument, so wrapping the Greek
  // letter would hand it "\ensuremath" alone and break the formula.
  const std::vector<std::string> intact = {
      "\\begin{equation} \\hat\\beta = (X^\\top X)^{-1} X^\\top y \\end{equation}",
      "\\begin{align} \\tilde \\rho &= \\bar\\theta \\\\ \\vec\\gamma_1 &= \\dot\\phi \\end{align}",
      "\\begin{align*} x_i &= \\alpha^2 \\end{align*}",
      "\\[ \\bm\\beta = \\boldsymbol\\mu + \\mathbf\\Sigma \\]",
      "$$\\hat\\lambda_n = \\frac{1}{n}\\sum_i x_i$$",
      "The estimate $\\hat\\beta_1$ and $\\widehat\\sigma^2$.",
      "The estimate \\(\\tilde\\rho_{ij}\\) here.",
      "\\begin{gather} \\mathrm{E}[\\hat\\theta] = \\theta \\end{gather}",
      "\\def\\nuhat{\\hat\\nu}",
      "\\newcommand{\\vb}[1]{\\bm{#1}_\\alpha}",
      "\\verb|\\alpha_1|",
      "\\begin{verbatim}\n\\alpha x_1\n\\end{verbatim}",
  };
  for (const auto& text : intact) {
    SCOPED_TRACE(text);
    // The single passes run before the full preparation, so a failure points to the pass that
    // caused it. EXPECT_EQ does not stop the test, and one text can report several of them.
    EXPECT_EQ(wrap_bare_greek_outside_math(text), text);
    EXPECT_EQ(escape_scripts_outside_math(text), text);
    EXPECT_EQ(unicode_to_latex_map(text), text);
    // The preparation is run with its flag both off and on, since neither setting may change valid
    // text.
    EXPECT_EQ(prepare_preview_source(text, false), text);
    EXPECT_EQ(prepare_preview_source(text, true), text);
  }
}

TEST(ValidLatex, GreekWrappingKnowsWhereMathsIs) {
  // Several rows place a dollar where it does not open maths. In "% costs 5$" followed by
  // "\alpha", counting that dollar would make the Greek command look as if it were inside a
  // formula, and it would stay bare. The later rows turn on the preceding command: "\item" takes
  // no argument, so "\alpha" is wrapped, while "\mymacro" might take one and the text is left
  // alone.
  expect_cases(wrap_bare_greek_outside_math,
               {
                   // Running text is still repaired.
                   {"running text", "text \\alpha here", "text \\ensuremath{\\alpha} here"},
                   {"after an equation", "\\begin{equation}\\beta\\end{equation} \\beta",
                    "\\begin{equation}\\beta\\end{equation} \\ensuremath{\\beta}"},
                   {"a dollar in a comment", "% costs 5$\n\\alpha", "% costs 5$\n\\ensuremath{\\alpha}"},
                   {"escaped percent is no comment", "5\\% $\\alpha$", "5\\% $\\alpha$"},
                   {"a dollar in a code chunk", "<<echo=TRUE>>=\nx$y\n@\n\\alpha",
                    "<<echo=TRUE>>=\nx$y\n@\n\\ensuremath{\\alpha}"},
                   {"after parentheses maths", "\\(\\alpha\\) \\alpha", "\\(\\alpha\\) \\ensuremath{\\alpha}"},
                   {"double dollars", "$$\\alpha$$ \\alpha", "$$\\alpha$$ \\ensuremath{\\alpha}"},
                   // The bare argument of what stands before it keeps its form.
                   {"accent in text", "\\hat \\beta", "\\hat \\beta"},
                   {"script sign", "x_\\alpha", "x_\\alpha"},
                   {"after a line break", "a\\\\ \\alpha", "a\\\\ \\ensuremath{\\alpha}"},
                   {"after a command that takes no argument", "\\item \\alpha is the rate",
                    "\\item \\ensuremath{\\alpha} is the rate"},
                   {"after a macro of unknown arguments", "\\mymacro\\alpha", "\\mymacro\\alpha"},
               });
}

TEST(ValidLatex, UnicodeGreekInMathsBecomesTheBareCommand) {
  // Named strings are joined with "+", which also keeps the "b" after the relation sign from being
  // read as part of its last hex escape.
  const std::string alpha = "\xCE\xB1", beta = "\xCE\xB2", le = "\xE2\x89\xA4", sum = "\xE2\x88\x91";
  // Inside maths the character becomes a plain command with no group around it, so an accent can
  // take it as its argument. A blank is added only where a letter follows: alpha before "x" gives
  // "\alpha x", but alpha before beta gives "\alpha\beta". Comments, verbatim text and labels keep
  // the character itself.
  expect_cases(unicode_to_latex_map, {
                                         {"after an accent", "$\\hat " + alpha + "$", "$\\hat \\alpha$"},
                                         {"before a letter", "$" + alpha + "x$", "$\\alpha x$"},
                                         {"relation keeps its spacing", "$a" + le + "b$", "$a\\le b$"},
                                         {"sum takes its limits", "\\begin{equation}" + sum + "_{i} x_i\\end{equation}",
                                          "\\begin{equation}\\sum_{i} x_i\\end{equation}"},
                                         {"two letters", "\\[" + alpha + beta + "\\]", "\\[\\alpha\\beta\\]"},
                                         {"in running text", alpha, "\\ensuremath{\\alpha}"},
                                         {"in a comment", "% " + alpha + "\nx", "% " + alpha + "\nx"},
                                         {"in verbatim text", "\\verb|" + alpha + "|", "\\verb|" + alpha + "|"},
                                         {"in a label", "\\label{eq:" + alpha + "}", "\\label{eq:" + alpha + "}"},
                                     });
}

TEST(ValidLatex, ScriptsOfPreamblesDefinitionsAndCodeAreNotEscaped) {
  // The preamble holds three bare underscores: in a path, in a macro body and in a key value. All
  // of them must survive.
  const std::string preamble =
      "\\documentclass{article}\n\\graphicspath{{fig_dir/}}\n\\newcommand{\\xs}{x_i}\n\\hypersetup{pdftitle=a_b}\n";
  // The same "a_b" is kept or escaped by its place: it stays in the preamble's key value and is
  // escaped after "\begin{document}". For "\def" the parameter text "#1" stands between name and
  // body, and has to be skipped to find the body. "\newenvironment" has two bodies, and both are
  // left alone. A code chunk ends at the line with "@", and the dollar in it opens no maths.
  expect_cases(
      escape_scripts_outside_math,
      {
          {"preamble", preamble + "\\begin{document}\na_b \\xs\n\\end{document}",
           preamble + "\\begin{document}\na\\_b \\xs\n\\end{document}"},
          {"definition in the body", "\\newcommand{\\y}[1]{y_#1} c_d", "\\newcommand{\\y}[1]{y_#1} c\\_d"},
          {"def with parameters", "\\def\\z#1{z_#1} c_d", "\\def\\z#1{z_#1} c\\_d"},
          {"expl3 block", "\\ExplSyntaxOn \\cs_new:Npn \\my_x: {} \\ExplSyntaxOff a_b",
           "\\ExplSyntaxOn \\cs_new:Npn \\my_x: {} \\ExplSyntaxOff a\\_b"},
          {"comment", "% a_b\nc_d", "% a_b\nc\\_d"},
          {"code chunk", "<<fit>>=\nm <- fit$coef[x_1]\n@\nc_d", "<<fit>>=\nm <- fit$coef[x_1]\n@\nc\\_d"},
          {"inline R", "\\Sexpr{a_b} c_d", "\\Sexpr{a_b} c\\_d"},
          {"environment definition", "\\newenvironment{e_x}{a_b}{c_d} e_f", "\\newenvironment{e_x}{a_b}{c_d} e\\_f"},
      });
}

TEST(ValidLatex, UnitsWrittenAsArgumentsOrInMathsStay) {
  // In "M_\mathrm{HAC}" the upright text is the argument of the underscore, so a group around it
  // would change what the script applies to. The chunk entry has a single dollar in its code; if
  // that counted, the formula after it would be taken for running text. The last entry defines a
  // name that merely begins with "\mathrm".
  const std::vector<std::string> intact = {
      "M_\\mathrm{HAC}",
      "\\hat M_\\mathrm{HC} \\quad",
      "\\newcommand{\\unit}[1]{\\,\\mathrm{#1}}",
      "\\DeclareMathOperator{\\E}{\\mathrm{E}}",
      "\\begin{equation}5\\,\\mathrm{kg}\\end{equation}",
      "\\(5~\\mathrm{kg}\\)",
      "% 5~\\mathrm{kg}",
      "<<>>=\nx$a\n@\n$\\mathrm{E}[x]$",
      "\\newcommand{\\mathrmd}{\\mathrm{d}} $x$ \\mathrmd",
  };
  for (const auto& text : intact) {
    SCOPED_TRACE(text);
    EXPECT_EQ(wrap_units_outside_math(text), text);
  }
  // Running text is still repaired.
  EXPECT_EQ(wrap_units_outside_math("% $\n5~\\mathrm{kg}"), "% $\n\\ensuremath{5~\\mathrm{kg}}");
}

// A name can be defined in many ways, and each must protect it: "\newcommand" with or without
// braces, "\def", "\let", "\csname", "\DeclareMathOperator". A counter does so indirectly, since
// "\newcounter{tau}" creates "\thetau", which would otherwise read as "\theta" glued to "u".
TEST(ValidLatex, NamesTheDocumentDefinesAreNeverSplit) {
  const std::vector<std::string> intact = {
      "\\newcommand{\\Sigmaraw}{\\Sigma_{\\mathrm{raw}}}\n\\newcommand\\SigmaK{\\Sigma_K}\n$\\Sigmaraw+\\SigmaK$",
      "\\def\\alphai{a}\n$\\alphai + 1$",
      "\\let\\mum\\relax\n\\mum",
      "\\expandafter\\def\\csname betavec\\endcsname{b}\n$\\betavec$",
      "\\DeclareMathOperator{\\Deltat}{dt}\n$\\Deltat$",
      "\\newcommand{\\mathrmd}{\\mathrm{d}}\n$\\mathrmd x$",
      "\\def\\dd{d}\n$\\mathrm\\dd x$",
      "\\newcommand{\\textn}{n}\nthe \\textn x",
      "\\newcounter{tau}\n\\thetau",
      "\\numprint{1193}",
      "\\number\\value{page} \\the\\numexpr 1+2\\relax",
      "\\textbackslash{} and a\\textbackslash{}b",
      "\\caption{First line % a note\nsecond line}",
  };
  for (const auto& text : intact) {
    SCOPED_TRACE(text);
    // The sanitizer and the import repair are separate entry points, and both have to respect the
    // definitions.
    EXPECT_EQ(sanitize_latex(text), text);
    EXPECT_EQ(repair_imported_latex(text), text);
  }
  // The literal fixes are called directly here, so the check does not depend on any other step.
  // The date keeps "\Today" because the text defines it.
  EXPECT_EQ(apply_literal_fixes("\\newcommand{\\Today}{x}\n\\date{\\Today}"),
            "\\newcommand{\\Today}{x}\n\\date{\\Today}");
  // The same names with no definition are glued commands, and are repaired.
  expect_cases(sanitize_latex, {
                                   {"glued word", "$\\Sigmaraw$", "$\\Sigma\\,\\mathrm{raw}$"},
                                   {"glued letter", "$\\SigmaK$", "$\\Sigma_{K}$"},
                                   {"glued mathrm", "$\\mathrmd x$", "$\\mathrm{d} x$"},
                                   {"mathrm before a command", "$\\mathrm\\dd x$", "$\\dd x$"},
                               });
}

// A document that loads a file TeX Live does not have may define anything: no name is split.
TEST(ValidLatex, UnknownLoadedFilesLeaveEveryNameAsWritten) {
  // A package, an input file and a class are tried in turn, because each can bring in definitions
  // that cannot be looked up.
  for (const std::string& load : {std::string("\\usepackage{papyrel-local-macros}\n"), std::string("\\input{defs}\n"),
                                  std::string("\\documentclass{papyrel-local-class}\n")}) {
    // Without the load line these names would be split, for example "\alphai" into "\alpha_{i}"
    // and "\mum" into "\mu m". One unresolved file is enough to turn that off for the whole text.
    const std::string text = load + "$\\alphai + \\betavec + \\mum + \\Deltat$";
    SCOPED_TRACE(load);
    EXPECT_EQ(sanitize_latex(text), text);
  }
}

TEST(ValidLatex, FilesLoadedByADocument) {
  // Three loads must not be reported: the one in a comment, the one whose argument is a macro, and
  // the one inside "\verb".
  const std::string text =
      "\\documentclass[a4paper]{article}\n\\usepackage[x]{ amsmath, bm }\n% \\usepackage{commented}\n"
      "\\input{sections/intro}\n\\input x.ltx\n\\RequirePackage{siunitx}[2020/01/01]\n\\usepackage{\\macro}\n"
      "\\include{chapter}\n\\verb|\\\\usepackage|\n";
  // The files come in document order. Lists are split at commas and trimmed, options and the
  // trailing date are dropped, and the command decides the extension. "x.ltx" keeps its own
  // extension, while "sections/intro" gets ".tex".
  EXPECT_EQ(files_loaded_by(text),
            (std::vector<std::string>{"article.cls", "amsmath.sty", "bm.sty", "sections/intro.tex", "x.ltx",
                                      "siunitx.sty", "chapter.tex"}));
  // The result also holds names that LaTeX creates without spelling them out: the counter gives
  // "thethm", the environment "endproofx", and "\newif\ifdraft" gives "drafttrue" and
  // "draftfalse". Commands that are merely used, such as "csname", are included too.
  const auto names = command_names_in(
      "\\newcounter{thm}\\newenvironment{proofx}{}{}\\newif\\ifdraft\\expandafter\\def\\csname Sigmaraw\\endcsname"
      "\\@namedef{pico}{}");
  for (const char* name :
       {"newcounter", "thethm", "proofx", "endproofx", "drafttrue", "draftfalse", "Sigmaraw", "pico", "csname"})
    EXPECT_EQ(names.count(name), 1u) << name;
  // This function is narrower: it returns the defined names but not "relax" or "newlength", which
  // the text only uses. The comparison is against the exact set, so the commented "\def\e" would
  // fail it.
  const auto defined = names_defined_by("\\newcommand*{\\a}{}\\def \\b{}\\let\\c\\relax\\newlength\\d % \\def\\e{}\n");
  EXPECT_EQ(defined, (std::unordered_set<std::string>{"a", "b", "c", "d"}));
}

class TexLiveNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. The tests of this fixture need real
    // answers from TeX Live, which are looked up through kpsewhich.
    if (!utils::find_executable("kpsewhich")) GTEST_SKIP() << "kpsewhich is not installed (scripts/install-deps.sh)";
  }
};

// TeX Live answers for the kernel and for each package: '\rhook' is a kernel symbol, '\pico' a
// prefix of siunitx, '\numprint' the command of numprint.
TEST_F(TexLiveNames, KernelAndPackageCommandsStayWhole) {
  // The name begins with "\rho", so only the kernel's own definition keeps "ok" from being split
  // off.
  EXPECT_EQ(sanitize_latex("$a\\rhook b$"), "$a\\rhook b$");
  const std::string with_siunitx = "\\usepackage{siunitx}\n$\\pico$";
  EXPECT_EQ(sanitize_latex(with_siunitx), with_siunitx);
  // Without the package the same name is "\pi" glued to "co". Loading siunitx is thus the only
  // difference between the two results.
  EXPECT_EQ(sanitize_latex("$\\pico$"), "$\\pi\\,\\mathrm{co}$");
  const auto loaded = commands_loaded_by("\\documentclass{article}\n\\usepackage{numprint,hyperref}\n");
  // This has to be false for the later checks to mean anything, because an unresolved load stops
  // all splitting whatever names are known.
  EXPECT_FALSE(loaded.unresolved);
  // The names come from different sources: "noexpand" and "number" are TeX primitives,
  // "multicolumn" is in the LaTeX kernel, "section" in the class and "href" in hyperref.
  for (const char* name : {"numprint", "number", "numexpr", "noexpand", "multicolumn", "href", "section"})
    EXPECT_TRUE(loaded.contains(name)) << name;
  // A name that nothing loaded defines must be refused, or glued commands would never be repaired.
  EXPECT_FALSE(loaded.contains("Sigmaraw"));
  EXPECT_TRUE(commands_loaded_by("\\usepackage{papyrel-no-such-package}").unresolved);
}

}  // namespace
}  // namespace papyrel::latex
