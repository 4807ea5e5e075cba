// The Unicode-to-LaTeX map and its building blocks: the documented examples, the commands that
// must stay whole (longer known names, names the document defines, letters after a line break),
// and the maths forms in which a script character is not escaped.
#include <gtest/gtest.h>

#include "latex/sanitize/unicode_map.h"
#include "latex/text_case.h"

namespace papyrel::latex {
namespace {

// Every Greek command the map knows is recognised whole by the patterns built from the names:
// glued to digits it takes them as a subscript, alone in running text it is set in maths.
TEST(UnicodeMap, EveryGreekCommandIsRecognised) {
  // The loop takes the names from the same table the patterns are built from, so a name added
  // there is tested here without a new row.
  for (const auto name : GREEK_COMMAND_NAMES) {
    const std::string command = "\\" + std::string(name);
    SCOPED_TRACE(command);
    // The digits follow the name with no separator and go into one braced subscript: "\alpha12"
    // gives "\alpha_{12}". Without the braces TeX would lower only the 1.
    EXPECT_EQ(fix_glued_greek_commands(command + "12"), command + "_{12}");
    // The blanks on both sides stay outside the group, so the spacing of the running text does not
    // change.
    EXPECT_EQ(unicode_to_latex_map("x " + command + " y"), "x \\ensuremath{" + command + "} y");
  }
}

// Non-ASCII input is written as UTF-8 byte escapes. A literal is cut in two where the next
// character is a hex digit, as in "\xCE\x94" "1", because a hex escape takes in every hex digit
// that follows it.
TEST(UnicodeMap, DocumentedExamples) {
  // Each row runs the whole map, so the expected text is the sum of its steps. Capital delta
  // followed by 1 first becomes a command, then takes the digit as a subscript, and both end up in
  // one group: "\ensuremath{\Delta_{1}}".
  expect_cases(unicode_to_latex_map,
               {
                   {"empty", "", ""},
                   {"plain text", "Plain text, no maths.", "Plain text, no maths."},
                   {"alpha", "\xCE\xB1", "\\ensuremath{\\alpha}"},
                   {"math italic alpha outside maths", "\xF0\x9D\x9B\xBC", "\\ensuremath{\\alpha}"},
                   {"math italic alpha inside maths", "$\xF0\x9D\x9B\xBC$", "$\\alpha$"},
                   {"math italic final sigma", "$\xF0\x9D\x9C\x8D$", "$\\varsigma$"},
                   {"math italic epsilon symbol", "$\xF0\x9D\x9C\x96$", "$\\varepsilon$"},
                   {"Delta and digit", "\xCE\x94" "1", "\\ensuremath{\\Delta_{1}}"},
                   {"Delta alone", "\xCE\x94", "\\ensuremath{\\Delta}"},
                   {"water", "H\xE2\x82\x82O", "H\\ensuremath{_{2}}O"},
                   {"square", "x\xC2\xB2", "x\\ensuremath{^{2}}"},
                   {"minus sign", "a\xE2\x88\x92" "b", "a-b"},
                   {"square root", "\xE2\x88\x9A", "\\ensuremath{\\sqrt{}}"},
                   {"alpha with subscript group", "\\alpha_{ij} x", "\\ensuremath{\\alpha_{ij}} x"},
                   {"beta with digit", "\\beta2", "\\ensuremath{\\beta_{2}}"},
                   {"alpha in display", "\\[ \\alpha \\]", "\\[ \\alpha \\]"},
                   {"epsilon is not eta", "\\epsilon", "\\ensuremath{\\epsilon}"},
                   {"varepsilon whole", "\\varepsilon", "\\ensuremath{\\varepsilon}"},
                   {"existing ensuremath", "\\ensuremath{\\alpha}", "\\ensuremath{\\alpha}"},
                   {"nested ensuremath", "\\ensuremath{\\ensuremath{x}}", "\\ensuremath{x}"},
                   {"nested with braces stays", "\\ensuremath{\\ensuremath{\\alpha_{1}}}",
                    "\\ensuremath{\\ensuremath{\\alpha_{1}}}"},
                   {"underscore in text", "a_b", "a\\_b"},
                   {"caret in text", "x^2", "x\\^{}2"},
                   {"braced script", "a_{b}", "a_{b}"},
                   {"inline maths", "$a_b$", "$a_b$"},
                   {"display brackets", "\\[a_b\\]", "\\[a_b\\]"},
                   {"escapes stay", "\\_ \\% \\^{}", "\\_ \\% \\^{}"},
                   {"line break then underscore", "a\\\\_b", "a\\\\\\_b"},
                   // A line break "\\" is one unit: the underscore after it is a bare one.
                   {"line break, underscore, backslash", "a\\\\_\\x", "a\\\\\\_\\x"},
                   {"includegraphics path", "\\includegraphics[width=3cm]{fig_a_1.png}",
                    "\\includegraphics[width=3cm]{fig-a-1.png}"},
                   {"path with escaped underscore", "\\includegraphics{fig\\_a.png}", "\\includegraphics{fig\\_a.png}"},
                   {"escaped dollar is no maths", "\\$\\alpha", "\\$\\ensuremath{\\alpha}"},
                   {"math italic Latin", "\xF0\x9D\x90\xB4\xF0\x9D\x91\x8E\xF0\x9D\x91\xA7", "Aaz"},
                   {"unassigned italic h", "\xF0\x9D\x91\x95", "h"},
                   {"merge superscript", "\xCE\xB1^{2}", "\\ensuremath{\\alpha^{2}}"},
                   {"Greek outside the table stays", "\xCE\xB6", "\xCE\xB6"},
               });
}

// Mapping twice is not a no-op: the escaped underscore after a line break holds the pattern again.
TEST(UnicodeMap, RepeatedMapGrowsAfterLineBreakUnderscore) {
  // The input holds two backslashes before the underscore, which are the line break. The map adds
  // a third to escape the underscore.
  const std::string once = unicode_to_latex_map("a\\\\_b");
  EXPECT_EQ(once, "a\\\\\\_b");
  // The second run adds two more backslashes, giving five. A caller must therefore map a text once
  // and not feed the result back in.
  EXPECT_EQ(unicode_to_latex_map(once), "a\\\\\\\\\\_b");
}

// 'Δt' would become '\Deltat', which names no command; "{}" ends the command name instead.
TEST(UnicodeMap, CapitalDeltaBeforeALetterStaysACommand) {
  // In running text the "{}" stands after the closed group, and the letter stays outside maths.
  EXPECT_EQ(unicode_to_latex_map("\xCE\x94t"), "\\ensuremath{\\Delta}{}t");
  // In maths there is no group, so "{}" follows the command directly. Without it TeX would read
  // the letter as part of the name.
  EXPECT_EQ(unicode_to_latex_map("$\xCE\x94t$"), "$\\Delta{}t$");
}

// What follows the Greek name decides the repair. Digits or a single letter become a subscript,
// while a longer run of letters is taken as a word and set upright after a thin space. In
// "\alphai\betaj" the second command starts right where the first repair ends, so the first match
// must not use up its backslash.
TEST(UnicodeMap, GluedGreekCommands) {
  expect_cases(fix_glued_greek_commands,
               {
                   {"digits", "\\alpha12", "\\alpha_{12}"},
                   {"word", "\\Deltatemp", "\\Delta\\,\\mathrm{temp}"},
                   {"one letter before a blank", "\\alphai x", "\\alpha_{i} x"},
                   {"one letter at the end", "\\alphai", "\\alpha_{i}"},
                   {"two glued in a row", "\\alphai\\betaj", "\\alpha_{i}\\beta_{j}"},
                   {"plain Greek stays", "\\alpha \\beta", "\\alpha \\beta"},
               });
}

// Commands that begin with a Greek or symbol name but are longer real commands stay as written,
// through the glued-Greek fix and through the whole map.
TEST(UnicodeMap, LongerKnownCommandsStayWhole) {
  // Each entry starts with a shorter name that could be split off: "\mu" in "\multicolumn", "\nu"
  // in "\null", "\pm" in "\pmod", "\theta" in "\thetable". A split would turn "\multicolumn" into
  // "\mu" followed by the word "lticolumn" and break the table.
  const std::vector<std::string> intact = {
      "\\multicolumn{2}{c}{x}", "\\multirow{2}{*}{x}", "\\numberwithin{equation}{section}",
      "a\\null b",              "Smith \\etal (2020)", "$1,\\cdots,n$",
      "$a\\leqslant b$",        "$a\\simeq b$",        "$a\\pmod{p}$",
      "$A\\subseteqq B$",       "$a\\approxeq b$",     "\\thetable",
      "\\num{3.5}",             "$\\pitchfork$",       "\\multiply\\count0 by 2",
  };
  for (const auto& text : intact) {
    SCOPED_TRACE(text);
    // The glued-Greek fix is checked alone first, so a failure shows whether the split comes from
    // it or from another step of the map.
    EXPECT_EQ(fix_glued_greek_commands(text), text);
    EXPECT_EQ(unicode_to_latex_map(text), text);
  }
}

TEST(UnicodeMap, CommandsDefinedByTheDocumentStayWhole) {
  // The two definitions cover the braced form of "\newcommand" and the bare form of "\def". Their
  // bodies hold Greek commands as well, and these must also come out untouched.
  const std::string defs = "\\newcommand{\\betavec}{{\\bm\\beta}}\n\\def\\thetahat{\\hat\\theta}\n";
  // The names to protect are read from the text being repaired, so the definitions have to be
  // passed in the same string as their use.
  EXPECT_EQ(fix_glued_greek_commands(defs + "$\\betavec + \\thetahat$"), defs + "$\\betavec + \\thetahat$");
  // Without the definition the same letters are a glued Greek command.
  EXPECT_EQ(fix_glued_greek_commands("$\\betavec$"), "$\\beta\\,\\mathrm{vec}$");
}

TEST(UnicodeMap, LettersAfterALineBreakAreText) {
  // The second backslash belongs to the line break. Read as the start of a command, it would give
  // "\alpha" glued to "bet".
  EXPECT_EQ(fix_glued_greek_commands("a\\\\alphabet"), "a\\\\alphabet");
  // The whole map must respect the same unit, or it would wrap "\beta" and leave a lone backslash
  // in front of it.
  EXPECT_EQ(unicode_to_latex_map("a\\\\beta b"), "a\\\\beta b");
}

TEST(UnicodeMap, ScriptsInsideMathsAndKeysAreNotEscaped) {
  // Many rows put a bare script after the protected part, which shows that the pass returns to
  // text mode once the maths, key or verbatim text ends. In "$a$$b_1$" the two middle dollars
  // close one formula and open the next; taken as a display delimiter they would leave the state
  // wrong for "c_d".
  expect_cases(escape_scripts_outside_math,
               {
                   {"double dollars", "$$x_1$$ and y_2", "$$x_1$$ and y\\_2"},
                   {"double dollars with caret", "$$x^2$$", "$$x^2$$"},
                   {"parentheses", "\\(a_b\\) c_d", "\\(a_b\\) c\\_d"},
                   {"equation", "\\begin{equation}a_b\\end{equation} c_d", "\\begin{equation}a_b\\end{equation} c\\_d"},
                   {"align star", "\\begin{align*}x_i &= y^2\\end{align*}", "\\begin{align*}x_i &= y^2\\end{align*}"},
                   {"inline after inline", "$a$$b_1$ c_d", "$a$$b_1$ c\\_d"},
                   {"label and ref", "\\label{fig_a} see \\ref{fig_a}", "\\label{fig_a} see \\ref{fig_a}"},
                   {"cite with options", "\\cite[p.~2]{smith_2020}", "\\cite[p.~2]{smith_2020}"},
                   {"bibitem", "\\bibitem[S]{smith_2020} A_b", "\\bibitem[S]{smith_2020} A\\_b"},
                   {"url", "\\url{http://x.org/a_b}", "\\url{http://x.org/a_b}"},
                   {"input file", "\\input{part_one}", "\\input{part_one}"},
                   {"verb", "\\verb|a_b| c_d", "\\verb|a_b| c\\_d"},
                   {"verbatim", "\\begin{verbatim}\na_b\n\\end{verbatim}\nc_d", "\\begin{verbatim}\na_b\n\\end{verbatim}\nc\\_d"},
                   {"escaped dollar is not maths", "\\$ a_b", "\\$ a\\_b"},
               });
}

TEST(UnicodeMap, GroupMatchers) {
  // The match starts at index 1, after the "x", and counts nested braces, so it ends at the outer
  // one. The fallback "-" turns a missing match into a readable test failure.
  EXPECT_EQ(ensuremath_group_at("x\\ensuremath{a{b}}c", 1).value_or("-"), "\\ensuremath{a{b}}");
  // An unclosed group gives no match, and neither does a name cut short by the end of the text.
  EXPECT_FALSE(ensuremath_group_at("\\ensuremath{a", 0));
  EXPECT_FALSE(ensuremath_group_at("\\ensuremat", 0));
  // The matcher tests only the given position and does not search ahead: the group here starts at
  // 1, not at 0.
  EXPECT_FALSE(ensuremath_group_at("x\\ensuremath{a}", 0));
  EXPECT_EQ(includegraphics_command_at("\\includegraphics[w=1]{a_b}.", 0).value_or("-"),
            "\\includegraphics[w=1]{a_b}");
  EXPECT_EQ(includegraphics_command_at("\\includegraphics*{a}", 0).value_or("-"), "\\includegraphics*{a}");
  // The option bracket must close before the file argument counts, and a command with no argument
  // is no match.
  EXPECT_FALSE(includegraphics_command_at("\\includegraphics[w=1{a}", 0));
  EXPECT_FALSE(includegraphics_command_at("\\includegraphics", 0));
}

TEST(UnicodeMap, MergeAndCollapse) {
  // The script moves inside the braces only for commands the merge accepts. "\varphi" keeps its
  // script outside, so a Greek name alone is not enough.
  expect_cases(merge_greek_scripts_into_ensuremath,
               {
                   {"subscript", "\\ensuremath{\\alpha}_{i}", "\\ensuremath{\\alpha_{i}}"},
                   {"superscript", "\\ensuremath{\\alpha}^{2}", "\\ensuremath{\\alpha^{2}}"},
                   {"digits", "\\ensuremath{\\alpha}12", "\\ensuremath{\\alpha_{12}}"},
                   {"sum is not merged", "\\ensuremath{\\sum}_{i}", "\\ensuremath{\\sum}_{i}"},
                   {"varphi is not merged", "\\ensuremath{\\varphi}_{i}", "\\ensuremath{\\varphi}_{i}"},
               });
  // One call removes every level here: three nested groups become one.
  EXPECT_EQ(collapse_nested_ensuremath("\\ensuremath{\\ensuremath{\\ensuremath{x}}}"), "\\ensuremath{x}");
}

}  // namespace
}  // namespace papyrel::latex
