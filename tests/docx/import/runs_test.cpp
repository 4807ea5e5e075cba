// From inline items to runs: merging of alike text, line breaks, equations, formulas typed as text
// across several runs, the formula test and the LaTeX clean-up of equations.
#include <gtest/gtest.h>

#include "docx/import/xml/runs.h"

namespace papyrel::docx {
namespace {

// Checks how the inline items of a paragraph become export runs, with tables that pair each input
// with its expected result. text() builds the input items, and texts() flattens the returned runs
// to strings, so one comparison covers their number, order and kind. Flattening loses formatting
// and the display flag, so a separate test reads those fields directly. The last two tests call
// the formula test and the LaTeX clean-up on their own.
DocxTextItem text(std::string t, bool bold = false, std::optional<std::string> link = std::nullopt,
                  bool italic = false) {
  DocxTextItem item;
  item.text = std::move(t);
  item.bold = bold;
  item.italic = italic;
  item.hyperlink = std::move(link);
  return item;
}

// An equation run is shown between dollar signs and its plain text is ignored, so a text run
// holding literal dollar signs would look the same here.
std::vector<std::string> texts(const std::vector<DocxExportRun>& runs) {
  std::vector<std::string> out;
  for (const auto& run : runs) out.push_back(run.math_latex ? "$" + *run.math_latex + "$" : run.text);
  return out;
}

using Texts = std::vector<std::string>;

// Italic decides the formula pair: "x" and an italic "^2 \times 10" cannot merge, and joined they
// become one equation, while without italic they merge and stay text. A line break also ends its
// run, so "b" after it starts a new one despite equal flags.
TEST(AssembleRuns, MergesAlikeTextAndFoldsLineBreaks) {
  struct Case {
    const char* what;
    DocxInlineItems items;
    Texts expected;
  } cases[] = {
      {"same flags merge", {text("Hello ", true), text("world", true)}, {"Hello world"}},
      {"different flags stay apart", {text("Hello ", true), text("world")}, {"Hello ", "world"}},
      {"different links stay apart", {text("a", false, "http://x"), text("b", false, "http://y")}, {"a", "b"}},
      {"line break joins the run before", {text("a"), DocxLineBreakItem{}, text("b")}, {"a\n", "b"}},
      {"leading line break", {DocxLineBreakItem{}, text("b")}, {"\n", "b"}},
      {"empty text dropped", {text(""), text("x")}, {"x"}},
      {"blank equation dropped", {DocxInlineMathItem{"   "}}, {}},
      {"image yields no run", {DocxImageItem{"assets/a.png", std::nullopt}, text("x")}, {"x"}},
      {"single formula-like run stays text", {text("E=mc^2")}, {"E=mc^2"}},
      {"formula spread over runs", {text("x"), text("^2 \\times 10", false, std::nullopt, true)}, {"$x^2 \\times 10$"}},
      {"alike runs merge before the formula test", {text("x"), text("^2 \\times 10")}, {"x^2 \\times 10"}},
      {"prose with a symbol stays text", {text("Values of "), text("\u03BC are small")}, {"Values of \u03BC are small"}},
      {"CJK text with a symbol stays text", {text("\u6570\u503C"), text("\u2264 5")}, {"\u6570\u503C\u2264 5"}},
      {"groups split by an equation",
       {text("a"), DocxInlineMathItem{"x^2"}, text("\u00B1"), text("1")},
       {"a", "$x^2$", "$\\pm1$"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(assemble_docx_runs(c.items)), c.expected) << c.what;
}

TEST(AssembleRuns, EquationRunsCarryNoFormattingAndDisplayFlag) {
  // The bold run comes first to show that its formatting does not leak into the equation after it.
  DocxTextItem bold = text("b", true);
  const auto runs = assemble_docx_runs({bold, DocxDisplayMathItem{" \u03B1 \u00D7 \u03B2 "}, DocxInlineMathItem{"y"}});
  // Stops the test here on a wrong count, since the indexing below would otherwise run out of
  // range.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1].math_latex, "\u03B1 \\times \u03B2");
  EXPECT_TRUE(runs[1].math_display);
  EXPECT_FALSE(runs[1].bold);
  EXPECT_EQ(runs[1].text, "");
  EXPECT_EQ(runs[2].math_latex, "\\text{y}");
  EXPECT_FALSE(runs[2].math_display);
  // The equation's text is empty, so only its LaTeX can make it count as content.
  EXPECT_TRUE(run_shows_content(runs[1]));
  EXPECT_FALSE(run_shows_content(plain_text_run(" \n\t")));
}

// Letters of a converted equation are maths (an italic x); only a formula typed as text wraps
// its plain text as text.
TEST(AssembleRuns, ConvertedEquationsKeepTheirLettersAsMaths) {
  // The first and last items hold the same "y" and differ only in the flag.
  const auto runs = assemble_docx_runs({DocxInlineMathItem{"y", true}, DocxDisplayMathItem{" m=1 ", true},
                                        DocxInlineMathItem{"\u03B1+\u03C0", true}, DocxInlineMathItem{"y"}});
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].math_latex, "y");
  EXPECT_EQ(runs[1].math_latex, "m=1");
  EXPECT_EQ(runs[2].math_latex, "\u03B1+\\pi");
  EXPECT_EQ(runs[3].math_latex, "\\text{y}");
}

TEST(LooksLikeFormula, DecidesBetweenFormulaAndProse) {
  // One script is not enough ("x^2"), but "3^10-2" passes.
  const std::pair<const char*, bool> cases[] = {
      {"\\frac{a}{b}", true},
      {"3^10-2", true},
      {"x^2", false},
      {"\\top", true},
      {"Values of \u03BC are small", false},
      {"\\text{mass of} \u00D7 2", true},
      {"\u6570\u503C \u2264 5", false},
      {"  ", false},
      {"5 \u00B1 0.1", true},
      {"plain words", false},
      {"2\\times10^{-3}", true},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(looks_like_formula(input), expected) << input;
}

TEST(NormalizeMathLatex, CleansEquations) {
  const std::pair<const char*, const char*> cases[] = {
      {"  \\mathrmkg\u00B72 ", "\\mathrm{kg}\\cdot2"},
      {"5 \u03BC", "5 \\mu"},
      {"a & b", "\\text{a \\& b}"},
      {"   ", ""},
      {"\u22121", "\\text{-1}"},
      {"\\leq \u2264", "\\leq \u2264"},
      {"\\mathrm{d}x", "\\mathrm{d}x"},
      {"\u03BCm_{0}", "\\mu m_{0}"},
      {"a\u2192b^2", "a\\to b^2"},
      {"x\x01y\x7F", "\\text{xy}"},
      {"100% ~ 5", "\\text{100\\% \\textasciitilde{} 5}"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_math_latex(input), expected) << input;
}

}  // namespace
}  // namespace papyrel::docx
