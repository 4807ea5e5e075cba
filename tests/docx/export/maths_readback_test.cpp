// Exported equations judged by the standard readers, in the same run: pandoc reads our Office Math
// back as TeX equivalent to what it reads from its own Word file of the same LaTeX (big operators
// over their terms, the right epsilon, spaces of their width, aligned and split lines), and
// LibreOffice draws every formula without a placeholder box, where the form that left a big
// operator's base empty made it draw one.
#include <gtest/gtest.h>

#include <regex>

#include "docx/export/docx_test_support.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "utils/text.h"

namespace papyrel::docx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using papyrel::testing::ServeSession;
using papyrel::testing::TempDir;

struct Formula {
  const char* latex;
  bool display;
};
const Formula kFormulas[] = {
    {"\\sum\\limits_{i=1}^{n} x_i = \\varepsilon", true},
    {"a \\quad b \\qquad c \\, d \\; e", true},
    {"\\begin{split} f(x) &= \\int_0^1 g(t) \\, dt \\\\ &\\le \\epsilon \\end{split}", true},
    {"\\begin{aligned} a &= b + c \\\\ d &= \\prod_{k=1}^{n} (1 + x_k) \\end{aligned}", true},
    {"\\int\\nolimits_0^1 x^2 \\, dx + \\sum_{j} \\frac{1}{j^2}", true},
    {"\\mathbb{R}^n \\to \\mathcal{L}(\\boldsymbol{\\beta})", true},
    {"\\varepsilon \\quad \\epsilon", false},
};

std::vector<std::string> maths_of(const json& document) {
  std::vector<std::string> out;
  for (const auto& m : testing::pandoc_elements(document, "Math")) out.push_back(m["c"][1].get<std::string>());
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// The StarMath text of every formula in an ODF text document that LibreOffice wrote.
std::vector<std::string> starmath_of(const fs::path& odt) {
  std::vector<std::string> out;
  static const std::regex annotation(R"(<annotation encoding="StarMath 5.0">([^<]*)</annotation>)");
  for (const auto& [name, content] : testing::unzip_parts(papyrel::testing::read_text(odt))) {
    if (!name.starts_with("Object") || !name.ends_with("content.xml")) continue;
    for (auto it = std::sregex_iterator(content.begin(), content.end(), annotation); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1].str());
  }
  return out;
}

bool converts(const TempDir& tmp, const std::string& format, const std::vector<fs::path>& files, const fs::path& out) {
  std::string command = "timeout 300 soffice -env:UserInstallation=file://" + (tmp / "lo-profile").string() +
                        " --headless --convert-to " + format + " --outdir " + testing::shell_quote(out.string());
  for (const auto& f : files) command += " " + testing::shell_quote(f.string());
  const auto result = testing::run_tool(command + " 2>&1");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  return result.exit_code == 0;
}

TEST(MathsReadBack, PandocReadsOurOfficeMathAsItReadsItsOwnAndLibreOfficeDrawsNoEmptyBox) {
  for (const char* tool : {"pandoc", "soffice", "pdftotext"})
    if (!testing::have_tool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  TempDir tmp;
  ServeSession serve(tmp / "app");

  // Ours, through the real binary.
  json blocks = json::array();
  std::string markdown;
  for (const auto& f : kFormulas) {
    blocks.push_back({{"type", "paragraph"},
                      {"runs", {{{"text", "Formula: "}}, {{"mathLatex", f.latex}, {"mathDisplay", f.display}}}}});
    markdown += std::string("Formula: ") + (f.display ? "$$" : "$") + f.latex + (f.display ? "$$" : "$") + "\n\n";
  }
  const fs::path ours = tmp / "ours.docx";
  auto written = serve.call("write_docx_to_path", {{"path", ours.string()}, {"documentId", "d"}, {"blocks", blocks}});
  ASSERT_TRUE(written.ok) << written.error;
  const std::string bytes = papyrel::testing::read_text(ours);
  EXPECT_EQ(testing::malformed_xml_parts(bytes), std::vector<std::string>{});
  const std::string document = testing::unzip_parts(bytes).at("word/document.xml");

  // The Office Math itself: every big operator over a term, alignment points kept, spaces of a
  // width, the open epsilon for \varepsilon.
  EXPECT_EQ(occurrences(document, "<m:nary>"), 5u);
  EXPECT_EQ(occurrences(document, "<m:e></m:e></m:nary>"), 0u) << "an n-ary element with an empty base";
  EXPECT_EQ(occurrences(document, "<m:eqArr>"), 2u);
  EXPECT_EQ(occurrences(document, "<m:r><m:t>&amp;</m:t></m:r>"), 4u) << "the alignment points of split and aligned";
  EXPECT_EQ(occurrences(document, "\u2003"), 4u) << "two \\quad and one \\qquad";
  EXPECT_EQ(occurrences(document, "\u03B5"), 2u);
  EXPECT_EQ(occurrences(document, "\u03F5"), 2u);

  // pandoc's own Word file of the same LaTeX, read back by pandoc like ours.
  papyrel::testing::write_text(tmp / "formulas.md", markdown);
  const fs::path theirs = tmp / "theirs.docx";
  const auto made = testing::run_tool("pandoc -f markdown -t docx -o " + testing::shell_quote(theirs.string()) + " " +
                                      testing::shell_quote((tmp / "formulas.md").string()) + " 2>&1");
  ASSERT_EQ(made.exit_code, 0) << made.out;
  const auto ours_tex = maths_of(testing::pandoc_read_docx(ours));
  const auto theirs_tex = maths_of(testing::pandoc_read_docx(theirs));
  ASSERT_EQ(ours_tex.size(), std::size(kFormulas));
  ASSERT_EQ(theirs_tex.size(), std::size(kFormulas));
  for (std::size_t i = 0; i < ours_tex.size(); ++i) {
    SCOPED_TRACE(kFormulas[i].latex);
    // pandoc reads an alignment point of an equation array as an escaped ampersand; where its own
    // file holds the lines as a table, the same point is a cell boundary.
    const std::string read = utils::replace_all(ours_tex[i], "\\&", "&");
    EXPECT_EQ(testing::equivalent_tex(read), testing::equivalent_tex(theirs_tex[i]))
        << "ours:   " << ours_tex[i] << "\ntheirs: " << theirs_tex[i];
    // Spacing is left out of the equivalence; each space must still come back as its command.
    for (const char* space : {"\\quad", "\\,", "\\mspace{6mu}"})
      EXPECT_EQ(occurrences(ours_tex[i], space), occurrences(theirs_tex[i], space)) << space << " in " << ours_tex[i];
    for (const char* letter : {"\\varepsilon", "\\epsilon", "\\sum", "\\prod", "\\int"})
      EXPECT_EQ(occurrences(ours_tex[i], letter), occurrences(theirs_tex[i], letter)) << letter << " in " << ours_tex[i];
  }

  // LibreOffice: the form that wrote a big operator as a sign followed by scripts on an empty
  // base (what \sum\limits gave before) makes it draw a placeholder box; ours draws none.
  const std::string empty_base =
      "<w:p><m:oMathPara><m:oMath><m:r><m:t>\u2211</m:t></m:r><m:sSubSup><m:e></m:e><m:sub><m:r><m:t>i</m:t></m:r>"
      "</m:sub><m:sup><m:r><m:t>n</m:t></m:r></m:sup></m:sSubSup><m:r><m:t>x</m:t></m:r></m:oMath></m:oMathPara>"
      "</w:p>";
  const fs::path control = tmp / "control.docx";
  papyrel::testing::write_text(control, testing::word_package_with_body(empty_base));
  const fs::path out = tmp / "lo";
  ASSERT_TRUE(converts(tmp, "odt", {ours, control}, out));
  const auto control_formulas = starmath_of(out / "control.odt");
  ASSERT_EQ(control_formulas.size(), 1u);
  EXPECT_NE(control_formulas[0].find("&lt;?&gt;"), std::string::npos) << control_formulas[0];
  const auto formulas = starmath_of(out / "ours.odt");
  ASSERT_EQ(formulas.size(), std::size(kFormulas));
  std::size_t operators = 0;
  for (const auto& f : formulas) {
    EXPECT_EQ(f.find("&lt;?&gt;"), std::string::npos) << "a placeholder box in " << f;
    operators += occurrences(f, "sum from") + occurrences(f, "prod from") + occurrences(f, "int from");
  }
  EXPECT_EQ(operators, 5u) << "each big operator with limits is LibreOffice's own operator with its limits";

  ASSERT_TRUE(converts(tmp, "pdf", {ours}, out));
  const auto text = testing::run_tool("pdftotext " + testing::shell_quote((out / "ours.pdf").string()) + " -");
  EXPECT_NE(text.out.find("\u2211"), std::string::npos);
  EXPECT_EQ(text.out.find("\u2751"), std::string::npos) << "LibreOffice's placeholder glyph";
}

}  // namespace
}  // namespace papyrel::docx
