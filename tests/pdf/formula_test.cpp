// Formula LaTeX from text-layer characters: the symbol table, the polish rules, the character
// converter (clusters, scripts, stacked fractions), the region reader (matrix refusal, prose rows,
// line joins, equation numbers) and the quality check of the result.
#include <gtest/gtest.h>

#include <set>

#include "pdf/formula_quality.h"
#include "pdf/render/formula_chars.h"
#include "pdf/render/formula_latex.h"
#include "pdf/render/math_symbols.h"
#include "pdf/render/pdfium_renderer.h"
#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace papyrel::pdf {
namespace {

// A character with left edge x0, right edge x1, vertical centre cy and height h.
PageChar pc(char32_t ch, double x0, double x1, double cy, double h = 0.01) {
  PageChar c;
  c.ch = ch;
  c.x0 = x0;
  c.x1 = x1;
  c.cy = cy;
  c.height = h;
  // Smaller y means higher on the page, so y0 is the top edge and a raised character has a smaller
  // cy than its base. With cy 0.5 and h 0.01 the box runs from 0.495 to 0.505; h 0 gives a
  // character with no height at all.
  c.y0 = cy - h / 2;
  c.y1 = cy + h / 2;
  c.cx = (x0 + x1) / 2;
  return c;
}

// Full-height characters of a text on one baseline, 0.006 wide with 0.001 gaps.
std::vector<PageChar> row_of(std::u32string_view text, double x, double cy, double h = 0.01) {
  std::vector<PageChar> out;
  for (char32_t ch : text) {
    out.push_back(pc(ch, x, x + 0.006, cy, h));
    // A space in the text is added as a character of its own and takes the same 0.007 step, so
    // "x=1 (12)" holds a real space character and not just a wide gap.
    x += 0.007;
  }
  return out;
}

std::vector<PageChar> concat(std::vector<std::vector<PageChar>> parts) {
  // The parts are appended in the order given and not sorted, so any ordering into rows or from
  // left to right has to come from the code under test.
  std::vector<PageChar> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MathSymbols, TableAndEscapes) {
  struct Case {
    char32_t c;
    std::string latex;
  };
  // A mapped symbol ends with a space, which keeps a command such as \alpha apart from a letter
  // after it. Characters without a mapping come back as they are in UTF-8, among them capital
  // alpha, omicron and final sigma, and also the braces, tilde, backslash, underscore and caret,
  // which are not escaped.
  const std::vector<Case> cases = {{0x03B1, "\\alpha "}, {U'a', "a"},          {U'7', "7"},         {U'-', "-"},
                                   {0x2212, "- "},       {0x2013, "- "},       {U'#', "\\# "},      {U'$', "\\$ "},
                                   {U'%', "\\% "},       {U'&', "\\& "},       {U'_', "_"},         {U'^', "^"},
                                   {U'{', "{"},          {U'~', "~"},          {U'\\', "\\"},       {0x00B0, "^{\\circ} "},
                                   {0x00B5, "\\mu "},    {0x03BC, "\\mu "},    {0x0391, "\u0391"},  {0x03BF, "\u03BF"},
                                   {0x03C2, "\u03C2"},   {0x2A7E, "\\geq "},   {0x3009, "\\rangle "}};
  for (const auto& c : cases) {
    // The cast makes the trace print the code point as a number; since C++20 a char32_t cannot be
    // streamed to a narrow stream.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(unicode_to_latex(c.c), c.latex);
  }
  // 80 code points map to 69 texts, each followed by one space.
  std::size_t mapped = 0;
  std::set<std::string> texts;
  for (char32_t c = 1; c < 0x10000; ++c) {
    // Surrogates are not characters and have no valid UTF-8 form, so they are left out of the
    // count.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string s = unicode_to_latex(c);
    // The trailing space is what tells a mapped text from an unmapped character. The shortest
    // mapped text is two bytes, as in "- ", so the size test also keeps out a plain space returned
    // as itself.
    if (s.size() < 2 || s.back() != ' ') continue;
    ++mapped;
    texts.insert(s);
  }
  EXPECT_EQ(mapped, 80u);
  // The two totals differ because code points share texts: 0x2212 and 0x2013 both give "- ", and
  // 0x00B5 and 0x03BC both give "\mu ". A new table entry raises the first total, and this one
  // only when its text is new.
  EXPECT_EQ(texts.size(), 69u);
}

TEST(MathPolish, DerivativesAndGrowingParentheses) {
  struct Case {
    std::string in, out;
  };
  // The two parts of a derivative may be separated by a space, a slash or nothing, and capital D
  // becomes d. A letter directly before or after, as in "xdN_{i}dt" and "dN_{i}dts", prevents the
  // change. Parentheses grow only around a fraction without inner braces, which is why "(dN_{i}
  // dt)" gets its fraction but keeps plain parentheses.
  const std::vector<Case> cases = {
      {"dN_{i} dt", "\\frac{dN_{i}}{dt}"},
      {"DN_{i}DT", "\\frac{dN_{i}}{dt}"},
      {"dN_{i} / dt", "\\frac{dN_{i}}{dt}"},
      {"dN_{i}/dt", "\\frac{dN_{i}}{dt}"},
      {"xdN_{i}dt", "xdN_{i}dt"},
      {"dN_{i}dts", "dN_{i}dts"},
      {"( \\frac{a}{b} )", "\\left(\\frac{a}{b}\\right)"},
      {"(\\frac{x^{2}}{y})", "(\\frac{x^{2}}{y})"},
      {"(dN_{i} dt)", "(\\frac{dN_{i}}{dt})"},
      {"dN_{a} dt + dN_{b} dt", "\\frac{dN_{a}}{dt} + \\frac{dN_{b}}{dt}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(polish_formula_latex(c.in), c.out);
  }
  // The derivative rule run alone leaves the slash form as it is, although the full polish above
  // turns the same input into a fraction.
  EXPECT_EQ(apply_math_polish("dN_{i}/dt", MathPolishRule::derivative), "dN_{i}/dt");
}

// Characters in, the LaTeX expected out.
struct LatexCase {
  const char* name;
  std::vector<PageChar> chars;
  std::string latex;
};

TEST(FormulaConverter, ScriptsAndClusters) {
  // The unit for the distances named in the cases: 1.2 m is 0.012 and 2.5 m is 0.025. The default
  // character height is exactly 1 m, and the script characters are 0.6 m high.
  const double m = 0.01;
  // A script needs both a small height and a shifted centre: 0.496 is 0.4 m above the base, while
  // 0.5005 is only 0.05 m off and stays a base character. In the 2.5 m case the last base from
  // left to right is x, ending at 0.106; i starts 0.029 later, beyond 0.025, so the scripts keep
  // their own order, _{i}^{2}, instead of superscript first. W reaches to 0.14 and so keeps them
  // all in one cluster. The single space comes from a gap of 0.014, over 0.012.
  const std::vector<LatexCase> cases = {
      {"empty", {}, ""},
      {"one unmapped character", {pc(U'a', 0.1, 0.106, 0.5)}, "a"},
      {"one mapped character keeps its space", {pc(0x03B1, 0.1, 0.106, 0.5)}, "\\alpha "},
      {"raised small digit", {pc(U'x', 0.1, 0.106, 0.5), pc(U'2', 0.107, 0.111, 0.496, 0.006)}, "x^{2}"},
      {"superscript before subscript whatever their order",
       {pc(U'x', 0.1, 0.106, 0.5), pc(U'i', 0.107, 0.111, 0.504, 0.006), pc(U'2', 0.112, 0.116, 0.496, 0.006)},
       "x^{2}_{i}"},
      {"a mapped base keeps its space before its script",
       {pc(0x2211, 0.1, 0.11, 0.5), pc(U'n', 0.111, 0.115, 0.495, 0.006)}, "\\sum ^{n}"},
      {"mapped script members keep inner spaces, the last is trimmed",
       {pc(U'x', 0.1, 0.106, 0.5), pc(0x03B1, 0.107, 0.111, 0.496, 0.006), pc(0x03B2, 0.112, 0.116, 0.496, 0.006)},
       "x^{\\alpha \\beta}"},
      {"small characters inside the band are base characters",
       {pc(U'x', 0.1, 0.106, 0.5), pc(U'c', 0.107, 0.111, 0.5005, 0.006)}, "xc"},
      {"a stand-alone superscript, then a subscript run, then a base",
       {pc(U'1', 0.1, 0.104, 0.496, 0.006), pc(U'2', 0.105, 0.109, 0.504, 0.006), pc(U'x', 0.110, 0.116, 0.5)},
       "^{1}_{2}x"},
      {"scripts further than 2.5 m from the base are runs of their own, in order",
       {pc(U'W', 0.09, 0.14, 0.5), pc(U'x', 0.1, 0.106, 0.5), pc(U'i', 0.135, 0.139, 0.504, 0.006),
        pc(U'2', 0.141, 0.145, 0.496, 0.006)},
       "Wx_{i}^{2}"},
      {"a gap over 1.2 m inside a cluster gives one space", {pc(U'a', 0.1, 0.106, 0.5), pc(U'b', 0.120, 0.126, 0.5)},
       "a b"},
      {"clusters are joined with one space; a space-only cluster is dropped",
       {pc(U'a', 0.1, 0.106, 0.5), pc(U' ', 0.2, 0.206, 0.5), pc(U'b', 0.3, 0.306, 0.5)}, "a b"},
      {"zero-height characters are base characters", {pc(U'x', 0.1, 0.106, 0.5), pc(U'2', 0.107, 0.111, 0.49, 0.0)},
       "x2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chars_to_latex(c.chars, m), c.latex);
  }
}

TEST(FormulaConverter, StackedFractions) {
  const double m = 0.01;
  // Both rows are 0.1 wide, so a lower row starting at 0.16 shares 0.04 with the upper one, or 40
  // %, and one starting at 0.161 shares 39 %. The parenthesis is 0.017 high, just over 1.6 m
  // (0.016). When no fraction is made, the characters are read as one line from left to right.
  const std::vector<LatexCase> cases = {
      {"two stacked rows", {pc(U'a', 0.1, 0.2, 0.49), pc(U'b', 0.1, 0.2, 0.51)}, "\\frac{a}{b}"},
      {"40 % overlap of the narrower row", {pc(U'a', 0.1, 0.2, 0.49), pc(U'b', 0.16, 0.26, 0.51)}, "\\frac{a}{b}"},
      {"39 % overlap is a token line", {pc(U'a', 0.1, 0.2, 0.49), pc(U'b', 0.161, 0.261, 0.51)}, "ab"},
      {"a character taller than 1.6 m prevents it",
       {pc(U'a', 0.1, 0.2, 0.49), pc(U'b', 0.1, 0.2, 0.51), pc(U'(', 0.09, 0.095, 0.5, 0.017)}, "(ab"},
      {"three rows are never a fraction",
       {pc(U'a', 0.1, 0.2, 0.48), pc(U'b', 0.1, 0.2, 0.50), pc(U'c', 0.1, 0.2, 0.52)}, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chars_to_latex(c.chars, m), c.latex);
  }
  // Numerator and denominator go through the converter again: scripts inside a fraction.
  auto with_script = concat({{pc(U'x', 0.1, 0.106, 0.49), pc(U'2', 0.107, 0.111, 0.486, 0.006)},
                             {pc(U'y', 0.1, 0.106, 0.51)}});
  // The raised 2 lies 0.004 above x, close enough to stay in the numerator's row; as a third row
  // it would rule out the fraction.
  EXPECT_EQ(chars_to_latex(with_script, m), "\\frac{x^{2}}{y}");
}

TEST(FormulaRows, GroupingTolerances) {
  // Within 0.7 m of the row's upper-median centre a character joins the row.
  const auto rows = group_rows_with_tolerance({pc(U'b', 0.2, 0.206, 0.505), pc(U'a', 0.1, 0.106, 0.500),
                                               pc(U'c', 0.05, 0.056, 0.515)},
                                              0.007);
  // a and b are 0.005 apart and share a row. c lies 0.010 below b, beyond the tolerance of 0.007,
  // and starts a second one.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0][0].ch, U'a');  // each row left to right
  EXPECT_EQ(median_centre_y({}), 0.0);
  // For an even count the upper of the two middle values is taken, not their mean: the sorted
  // centres 0.1, 0.2, 0.3, 0.4 give 0.3 and not 0.25.
  EXPECT_EQ(median_centre_y({pc(U'a', 0, 0, 0.1), pc(U'b', 0, 0, 0.3), pc(U'c', 0, 0, 0.2), pc(U'd', 0, 0, 0.4)}), 0.3);
  // By height: tolerance 0.75 × the median height, at least 0.006.
  EXPECT_EQ(group_rows_by_height(concat({row_of(U"ab", 0.1, 0.5), row_of(U"cd", 0.1, 0.5075)})).size(), 1u);
  // Characters 0.01 high give a tolerance of 0.0075, so the rows above, 0.0075 apart, merge and
  // these, 0.0076 apart, do not.
  EXPECT_EQ(group_rows_by_height(concat({row_of(U"ab", 0.1, 0.5), row_of(U"cd", 0.1, 0.5076)})).size(), 2u);
  // Without heights the tolerance is 0.009.
  EXPECT_EQ(group_rows_by_height(concat({row_of(U"ab", 0.1, 0.5, 0), row_of(U"cd", 0.1, 0.5085, 0)})).size(), 1u);
  // The pair 0.0085 apart shows that zero heights do not fall back to the minimum of 0.006, which
  // would have split it.
  EXPECT_EQ(group_rows_by_height(concat({row_of(U"ab", 0.1, 0.5, 0), row_of(U"cd", 0.1, 0.5095, 0)})).size(), 2u);
}

// A row of cells: `sizes` characters each, cells 0.05 apart.
std::vector<PageChar> cells_row(const std::vector<int>& sizes, double cy) {
  std::vector<PageChar> out;
  double x = 0.05;
  for (int n : sizes) {
    for (int k = 0; k < n; ++k) {
      out.push_back(pc(U'1', x, x + 0.006, cy));
      x += 0.007;
    }
    // x has already moved past the last character's 0.001 gap, so the empty space between two
    // cells is 0.051, against 0.001 inside a cell. For {2, 2} the first cell ends at 0.063 and the
    // second starts at 0.114.
    x += 0.05;
  }
  return out;
}

TEST(FormulaRegion, MatrixRowsAndProseRows) {
  struct RowCase {
    std::vector<int> cells;
    bool matrix;
  };
  // The cases fix both ends of each range: three to eight cells make a matrix row, two or nine do
  // not, and cells of six characters still count while cells of seven do not.
  for (const auto& c : std::vector<RowCase>{{{1, 2, 3}, true}, {{2, 2}, false}, {{1, 1, 1, 1, 1, 1, 1, 1, 1}, false},
                                            {{7, 7, 7}, false}, {{6, 6, 6}, true}, {{1, 1, 1, 1, 1, 1, 1, 1}, true}}) {
    SCOPED_TRACE(c.cells.size());
    EXPECT_EQ(is_matrix_row(cells_row(c.cells, 0.5)), c.matrix);
  }
  EXPECT_TRUE(is_prose_row(row_of(U"the estimator is consistent", 0.1, 0.5)));
  // The equals sign alone decides here: 22 letters in three words are well above the 14 that
  // suffice below.
  EXPECT_FALSE(is_prose_row(row_of(U"the estimator = consistent", 0.1, 0.5)));
  EXPECT_FALSE(is_prose_row(row_of(U"short word only", 0.1, 0.5)));  // 13 letters
  EXPECT_TRUE(is_prose_row(row_of(U"short words only", 0.1, 0.5)));  // 14 letters

  // 11 characters in a grid are never refused; from 12 on, two matrix rows are.
  EXPECT_TRUE(formula_latex_from_chars(concat({cells_row({1, 1, 2}, 0.5), cells_row({2, 2, 2}, 0.55),
                                               cells_row({1}, 0.6)})));
  // 4 and 8 characters make exactly 12, and both rows have three or more short cells. The grid
  // above also has two matrix rows, but only 11 characters.
  EXPECT_EQ(formula_latex_from_chars(concat({cells_row({1, 1, 2}, 0.5), cells_row({2, 2, 2, 2}, 0.55)})).error(),
            "formula region looks like a 2D matrix");
  // 14 characters are enough for a refusal, but the letters of the second row stand 0.001 apart
  // and form one cell, which leaves a single matrix row.
  EXPECT_TRUE(formula_latex_from_chars(concat({cells_row({1, 1, 2}, 0.5), row_of(U"x+y=zzzzzz", 0.1, 0.55)})));
}

TEST(FormulaRegion, LinesProseAndEquationNumbers) {
  const std::vector<LatexCase> cases = {
      {"no characters", {}, ""},
      {"only prose", row_of(U"the estimator is consistent", 0.1, 0.5), ""},
      {"prose rows are dropped, math rows kept",
       concat({row_of(U"the estimator is consistent", 0.1, 0.3), row_of(U"x=1", 0.1, 0.5)}), "x=1"},
      {"one line", row_of(U"x=1", 0.1, 0.5), "x=1"},
      {"two lines joined with a line break", concat({row_of(U"x=1", 0.1, 0.5), row_of(U"y=2", 0.1, 0.53)}),
       "x=1 \\\\ y=2"},
      {"a line of spaces leaves no empty entry",
       concat({row_of(U"x=1", 0.1, 0.5), row_of(U"  ", 0.1, 0.53), row_of(U"y=2", 0.1, 0.56)}), "x=1 \\\\ y=2"},
      {"a trailing equation number is cut", row_of(U"x=1 (12)", 0.1, 0.5), "x=1"},
      {"polish applies last",
       concat({row_of(U"dN", 0.1, 0.5), {pc(U'i', 0.114, 0.118, 0.504, 0.006)}, row_of(U" dt", 0.119, 0.5)}),
       "\\frac{dN_{i}}{dt}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto latex = formula_latex_from_chars(c.chars);
    // A region with no characters or with prose alone is a success with empty text, not an error,
    // so callers have to check for an empty string themselves.
    ASSERT_TRUE(latex) << latex.error();
    EXPECT_EQ(*latex, c.latex);
  }
  struct Cut {
    std::string in, out;
  };
  // Only a last pair of parentheses holding nothing but digits is cut, together with the spaces
  // before it. No space is required, so "b(2)" loses its argument too, and "(7)" leaves an empty
  // string. One number is cut from the end; the same form at the start stays.
  for (const auto& c : std::vector<Cut>{{"x=1  (12)", "x=1"},
                                        {"x=1 (1.2)", "x=1 (1.2)"},
                                        {"x=1 (a)", "x=1 (a)"},
                                        {"x=1 (3a)", "x=1 (3a)"},
                                        {"x=1 ()", "x=1 ()"},
                                        {"b(2)", "b"},
                                        {"(7)", ""},
                                        {"f(x) (2)", "f(x)"},
                                        {"(2) x", "(2) x"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cut_equation_number(c.in), c.out);
  }
}

TEST(FormulaRegion, ReadThroughTheRenderer) {
  testing::TempDir dir;
  testing::PdfSpec doc;
  testing::PdfPageSpec page;
  page.texts.push_back({100, 700, "x + y = z (3)", "Helvetica", 12});
  // This text sits 300 points lower, outside the region, so any of its words in the result would
  // mean the region was not respected.
  page.texts.push_back({100, 400, "unrelated text far below", "Helvetica", 12});
  doc.pages.push_back(page);
  const std::string path = testing::write_pdf(dir / "f.pdf", doc).string();
  auto renderer = load_pdfium();
  ASSERT_TRUE(renderer) << renderer.error();
  PageRenderer& as_interface = **renderer;
  // The line's baseline is 142 points below the top of an 842-point page.
  const LayoutBox region{std::string("formula"), 0.1, 142.0 / 842 - 0.03, 0.6, 0.04};
  // The region covers 0.139 to 0.179 of the page height and the formula's baseline is at 0.169,
  // while the other text is at about 0.525. The "(3)" is read with the line and then cut as an
  // equation number.
  auto latex = as_interface.extract_formula_latex(path, 1, region);
  ASSERT_TRUE(latex) << latex.error();
  EXPECT_EQ(*latex, "x + y = z");
  EXPECT_EQ(as_interface.extract_formula_latex(path, 0, region).error(), "page_num is 1-based");
}

TEST(FormulaQuality, EveryRejectionAndAcceptance) {
  struct Case {
    std::string latex;
    // No value means the formula is accepted; otherwise this is the exact text of the reason.
    std::optional<std::string> verdict;
  };
  const std::string empty = "formula LaTeX empty";
  const std::string flattened = "formula LaTeX looks like flattened text-layer garbage";
  const std::string structure = "formula LaTeX lacks math structure";
  const std::string tilde = "formula LaTeX contains excessive tilde-separated noise";
  std::string exactly_4096;
  while (exactly_4096.size() + 12 <= 4096) exactly_4096 += "x_{1} \\cdot ";
  // The repeated piece is 12 characters long and fits 341 times, which makes 4092; four y fill the
  // rest to land exactly on the limit.
  exactly_4096 += std::string(4096 - exactly_4096.size(), 'y');
  // The start is 19 characters long and is refused by itself among the cases; six additions of 8
  // bring it to 67, where the same three tildes are accepted.
  std::string tilde_long = "a~b~c~d \\cdot x_{1}";
  while (tilde_long.size() < 60) tilde_long += " + y_{2}";
  // Many cases come in pairs on either side of a limit, such as 16 repeated spaces against 15. A
  // single "x" counts as empty, while the Greek letter, two bytes in UTF-8, gets the same verdict
  // as "xy". Several noisy texts pass once they hold more structure: the eight single letters are
  // refused with one subscript and accepted with two.
  const std::vector<Case> cases = {
      {"", empty},
      {"      ", empty},
      {"x", empty},
      {"xy", structure},
      {"\u03B1", structure},
      {exactly_4096 + "z", "formula LaTeX implausibly long"},
      {exactly_4096, std::nullopt},
      {"a_{[][]}", "formula LaTeX contains unknown placeholder tokens"},
      {"x_{1}" + std::string(16, ' ') + "\\cdot y", "formula LaTeX contains repeated-token garbage"},
      {"x_{1}" + std::string(15, ' ') + "\\cdot y", std::nullopt},
      {"x_{1} " + std::string(16, '-') + " \\cdot", "formula LaTeX contains repeated-token garbage"},
      {"a~b~c~d \\cdot x_{1}", tilde},
      {tilde_long, std::nullopt},
      {"~a~b~c~d~e~ \\cdot x_{1} and plenty of further length to be safe here", tilde},
      {"x = \\frac{a}{b} \\text{for all}", std::nullopt},
      {"\\mathrm{d e t} + \\mathrm{t r}", "formula LaTeX contains fragmented text-token noise"},
      {"\\mathrm{d e t} + x_{1}^{2}", std::nullopt},
      {"\\text{ffi} \\text{ffi} \\text{ffi} x_{ffi}", "formula LaTeX contains repeated ligature decode noise"},
      {"x_{FFIFFIFFI}", "formula LaTeX contains repeated ligature decode noise"},
      {"ab \\\\ a very long equation body of many characters", "formula LaTeX starts with a detached text-layer fragment"},
      {"abc \\\\ a_{very} long equation body of many characters", std::nullopt},
      {"E = mc^2 @ 5", flattened},
      {"x_{1} ./ y_{2}", flattened},
      {"Nh1=5 \\cdot x", flattened},
      {"eex3 \\cdot x", flattened},
      {"Epol./ \\cdot x", flattened},
      {"Nh2 \\cdot x", flattened},
      {"nh2 \\cdot x_{1}", std::nullopt},
      {"x_{1} + ab12= \\cdot", flattened},
      {"a b c d e f g h \\cdot x_{1}", flattened},
      {"a b c d e f g h \\cdot x_{1} y_{2}", std::nullopt},
      {"one two three four five six seven eight nine ten eleven twelve_{1} \\cdot", flattened},
      {"one two three four five six seven eight nine ten eleven \\frac{twelve}{x_{1}}", std::nullopt},
      {"see DOI: 10.1000/1 \\cdot x_{1}", "formula LaTeX contains prose or citation text"},
      {"a+b", structure},
      {"\\alpha", structure},
      {"x_{1} \\cdot", std::nullopt},
      {"a \\\\ b", std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace is shortened because two of the cases are 4096 characters or longer.
    SCOPED_TRACE(c.latex.substr(0, 60));
    EXPECT_EQ(check_formula_latex_quality(c.latex), c.verdict);
  }
  EXPECT_EQ(math_structure_score("x_{1}^{2} \\\\ \\alpha"), 1u + 1u + 3u + 2u);
}

}  // namespace
}  // namespace papyrel::pdf
