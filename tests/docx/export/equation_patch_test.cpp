/*
 * Tests the two text passes that run over a generated main document part: putting Office Math in
 * place of equation placeholders, and marking the leading rows of tables as header rows. The
 * equation tests build paragraphs with generate, which keeps the XML, the equation lists and the
 * placeholder positions of one run together, and hand all three to the patching function through
 * patch. The three must belong to the same run, as the tests with altered inputs show. The header
 * row tests feed small XML strings directly, with one row count per table.
 */
#include "docx/export/equation_patch.h"

#include <gtest/gtest.h>

#include "docx/export/package/package_writer.h"
#include "docx/export/docx_test_support.h"
#include "math/latex_omml.h"

namespace papyrel::docx {
namespace {

using testing::math_run;
using testing::text_run;

// A generated main document part made of the given paragraphs, with its equation lists.
struct Generated {
  // Filled while the paragraphs are built, and needed later to convert what the placeholders stand
  // for.
  DocxEquationLists equations;
  wordml::GeneratedPackage package;
  // Refers into `package`, so the result must not outlive this object.
  const std::string& xml() const { return package.parts[package.main_part].data; }
};

// One equation list object is passed along for all paragraphs, so numbering runs through the whole
// document instead of restarting in each. The package is generated last, when the body is
// complete, because the placeholder positions refer to the final XML.
Generated generate(const std::vector<DocxRunList>& paragraphs) {
  Generated g;
  wordml::Document doc;
  for (const auto& runs : paragraphs) doc.body.emplace_back(build_docx_runs(runs, g.equations));
  g.package = wordml::generate_package(doc);
  return g;
}


Result<std::string> patch(const Generated& g) {
  return patch_docx_equations(g.xml(), g.equations, g.package.placeholders);
}

const std::string kNs = std::string(math::kOmmlNamespace);
// Markup the writer gives a piece of text. The text is not escaped here, so it must not hold
// characters such as < or &.
std::string t(const std::string& text) { return "<w:t xml:space=\"preserve\">" + text + "</w:t>"; }

// An inline formula becomes m:oMath between its neighbouring runs. A display formula becomes
// m:oMathPara in a centred paragraph.
TEST(EquationPatching, PutsOfficeMathWhereThePlaceholderRunsStood) {
  auto g = generate({{text_run("a "), math_run("x", false), text_run(" b")}, {math_run("y", true)}, {text_run("c")}});
  auto patched = patch(g);
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(testing::body_xml(*patched), "<w:p><w:r><w:rPr />" + t("a ") + "</w:r><m:oMath xmlns:m=\"" + kNs +
                                "\"><m:r><m:t>x</m:t></m:r></m:oMath><w:r><w:rPr />" + t(" b") +
                                "</w:r></w:p><w:p><w:pPr><w:jc w:val=\"center\" /></w:pPr><m:oMathPara xmlns:m=\"" +
                                kNs +
                                "\"><m:oMathParaPr><m:jc m:val=\"centerGroup\"/></m:oMathParaPr><m:oMath><m:r><m:t>y</"
                                "m:t></m:r></m:oMath></m:oMathPara></w:p><w:p><w:r><w:rPr />" +
                                t("c") + "</w:r></w:p>");

  // With no equations the XML must come back byte for byte.
  auto plain = generate({{text_run("no equations")}});
  auto unchanged = patch(plain);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, plain.xml());
}

// Eleven is the smallest count that brings a two-digit index, so 1 and 10 share their first digit
// and must still be told apart.
TEST(EquationPatching, ElevenEquationsEachLandAtTheirOwnPlace) {
  std::vector<DocxRunList> paragraphs;
  for (int i = 0; i < 11; ++i) paragraphs.push_back({math_run("v_{" + std::to_string(i) + "}", true)});
  auto g = generate(paragraphs);
  auto patched = patch(g);
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(patched->find("PAPYREL"), std::string::npos);
  std::size_t pos = 0;
  for (int i = 0; i < 11; ++i) {
    // Each search starts at the previous hit, so the order is checked as well as the presence. The
    // closing tag in the pattern keeps 1 from matching 10.
    pos = patched->find("<m:sub><m:r><m:t>" + std::to_string(i) + "</m:t>", pos);
    ASSERT_NE(pos, std::string::npos) << i;
  }
}

// A user may type the very text of a placeholder; only the equation's own run is replaced.
TEST(EquationPatching, TextThatLooksLikeAPlaceholderStaysText) {
  // Both placeholder spellings are typed as text, next to a real inline equation with index 0.
  // Replacing by a plain text search would hit the typed copy first.
  auto g = generate({{text_run("[[PAPYREL_MTH:0]] and [[PAPYREL_EQ:0]]")}, {math_run("x", false)}});
  auto patched = patch(g);
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_NE(patched->find(t("[[PAPYREL_MTH:0]] and [[PAPYREL_EQ:0]]")), std::string::npos);
  EXPECT_NE(patched->find("<m:oMath xmlns:m=\"" + kNs + "\"><m:r><m:t>x</m:t></m:r></m:oMath>"), std::string::npos);
}

// Every refusal of the converter ends the export, an unknown command as much as malformed LaTeX:
// no equation is ever written as its LaTeX in plain text.
TEST(EquationPatching, EveryRefusalEndsTheExport) {
  struct Case {
    std::vector<DocxRunList> paragraphs;
    std::string error;
  };
  // 300 levels lie well above the limit of 256 named in the expected error.
  const std::string deep = std::string(300, '{') + "x" + std::string(300, '}');
  // The order of conversion shows in which error wins. In the last case the \mathscr formula is
  // inline, so the display formula with align is reported; in the case before it both are display,
  // and the later one, \vec x, is reported.
  const std::vector<Case> cases = {
      {{{math_run("x", false), math_run("{y", false), math_run("z", false)}},
       "Cannot safely export inline equation: unclosed formula group in formula `{y`"},
      // Display equations are converted first, each list from its last entry.
      {{{math_run("{a", true)}, {math_run("{b", true)}, {math_run("{c", false)}},
       "Cannot safely export display equation: unclosed formula group in formula `{b`"},
      {{{math_run("\\frac{a", false)}},
       "Cannot safely export inline equation: unclosed braced argument for \\frac in formula `\\frac{a`"},
      {{{math_run(deep, true)}},
       "Cannot safely export display equation: formula nested more than 256 levels deep in formula `" + deep + "`"},
      {{{text_run("p "), math_run("\\mathscr{A} < 1", false), math_run("y", false)}, {math_run("x", true)}},
       "Cannot safely export inline equation: unsupported LaTeX math command: \\mathscr in formula `\\mathscr{A} < 1`"},
      {{{math_run("\\begin{align}x\\end{align}", true)}, {math_run("\\vec x", true)}},
       "Cannot safely export display equation: expected braced argument for \\vec in formula `\\vec x`"},
      {{{math_run("\\begin{align}x\\end{align}", true)}, {math_run("\\mathscr{A}", false)}},
       "Cannot safely export display equation: unsupported LaTeX math environment: align in formula "
       "`\\begin{align}x\\end{align}`"},
  };
  for (const auto& c : cases) {
    auto patched = patch(generate(c.paragraphs));
    ASSERT_FALSE(patched) << c.error;
    EXPECT_EQ(patched.error(), c.error);
  }
}

TEST(EquationPatching, RefusesBrokenInput) {
  auto g = generate({{math_run("x", true)}});
  // The byte 0xff cannot occur anywhere in valid UTF-8.
  auto bad_utf8 = patch_docx_equations(g.xml() + "\xff", g.equations, g.package.placeholders);
  ASSERT_FALSE(bad_utf8);
  EXPECT_TRUE(bad_utf8.error().starts_with("document.xml not utf-8: ")) << bad_utf8.error();

  auto moved = g.package.placeholders;
  // One byte off is enough: the recorded position must match the placeholder run exactly, and no
  // search for it nearby is made.
  moved[0].begin += 1;
  auto mismatch = patch_docx_equations(g.xml(), g.equations, moved);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "missing math placeholder [[PAPYREL_EQ:0]]");

  // The equation list still has one entry, so an empty position list is an error and not a
  // document without equations.
  auto missing = patch_docx_equations(g.xml(), g.equations, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing math placeholder [[PAPYREL_EQ:0]]");
}

// counts[i] belongs to the i-th table of the text. The cases cover the forms row properties can
// take: absent, empty in two spellings, and with children, where the marker goes in front and the
// children stay.
TEST(HeaderRows, MarksTheLeadingRowsOfEachTable) {
  const std::string empty_props = "<w:tr><w:trPr /><w:tc>r</w:tc></w:tr>";
  const std::string header = "<w:tr><w:trPr><w:tblHeader /></w:trPr><w:tc>r</w:tc></w:tr>";
  struct Case {
    std::string what;
    std::string xml;
    std::vector<std::uint64_t> counts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two of three rows", "<w:tbl>" + empty_props + empty_props + empty_props + "</w:tbl>", {2},
       "<w:tbl>" + header + header + empty_props + "</w:tbl>"},
      {"no properties", "<w:tbl><w:tr><w:tc>r</w:tc></w:tr></w:tbl>", {1}, "<w:tbl>" + header + "</w:tbl>"},
      {"compact empty properties", "<w:tbl><w:tr><w:trPr/><w:tc>r</w:tc></w:tr></w:tbl>", {1},
       "<w:tbl>" + header + "</w:tbl>"},
      {"properties with children", "<w:tbl><w:tr><w:trPr><w:cantSplit /></w:trPr></w:tr></w:tbl>", {1},
       "<w:tbl><w:tr><w:trPr><w:tblHeader /><w:cantSplit /></w:trPr></w:tr></w:tbl>"},
      {"a count of 0 still takes its table",
       "<w:tbl>" + empty_props + "</w:tbl><w:tbl>" + empty_props + "</w:tbl>", {0, 1},
       "<w:tbl>" + empty_props + "</w:tbl><w:tbl>" + header + "</w:tbl>"},
      {"no tables, no counts", "<w:p />", {}, "<w:p />"},
  };
  for (const auto& c : cases) {
    auto marked = mark_table_header_rows(c.xml, c.counts);
    ASSERT_TRUE(marked) << c.what << ": " << marked.error();
    EXPECT_EQ(*marked, c.expected) << c.what;
  }
}

// Counts that ask for more tables or rows than there are fail, as do missing end tags, and a count
// of 0 does not excuse an unclosed table. In the last case \xc3 announces a second byte that the
// following < cannot be.
TEST(HeaderRows, RefusesWhatTheWriterNeverProduces) {
  struct Case {
    std::string xml;
    std::vector<std::uint64_t> counts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"<w:tbl></w:tbl>", {0, 0}, "missing generated table while adding header rows"},
      {"<w:tbl><w:tr></w:tr>", {1}, "unclosed generated table"},
      {"<w:tbl><w:tr></w:tr>", {0}, "unclosed generated table"},
      {"<w:tbl><w:tr></w:tr></w:tbl>", {2}, "missing generated table row while adding header rows"},
      {"<w:tbl><w:tr></w:tbl>", {1}, "unclosed generated table row"},
      {"<w:tbl>\xc3</w:tbl>", {1}, "document.xml not utf-8: invalid UTF-8 sequence"},
  };
  for (const auto& c : cases) {
    auto marked = mark_table_header_rows(c.xml, c.counts);
    ASSERT_FALSE(marked) << c.xml;
    EXPECT_EQ(marked.error(), c.error) << c.xml;
  }
}

}  // namespace
}  // namespace papyrel::docx
