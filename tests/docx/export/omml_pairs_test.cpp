// Our Office Math judged by a standard reader: each LaTeX formula of the shared LaTeX <-> OMML
// pairs is converted by latex_to_omml and put into a DOCX beside the pair's reference OMML; pandoc
// reads both back to TeX, and the two TeX texts must be equivalent.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <cctype>
#include <regex>
#include <set>
#include <tuple>

#include "docx/export/package/package_writer.h"
#include "docx/export/docx_test_support.h"
#include "support/temp_dir.h"
#include "math/latex_omml.h"

namespace papyrel::docx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Pair {
  std::string name;  // "tex_to_omml/02"
  std::string latex;
  std::string reference_omml;  // an m:oMathPara element
  Result<std::string> ours = Err("not converted");
};

std::vector<Pair> load_pairs(const fs::path& file) {
  std::ifstream in(file);
  const json pairs = json::parse(in);
  std::vector<Pair> out;
  for (const char* group : {"tex_to_omml", "omml_to_tex"}) {
    for (const auto& p : pairs.at(group)) {
      Pair pair;
      pair.name = std::string(group) + "/" + p.at("name").get<std::string>();
      pair.latex = p.at("latex").get<std::string>();
      pair.reference_omml = p.at("omml").get<std::string>();
      out.push_back(std::move(pair));
    }
  }
  return out;
}

// The reference element without its XML declaration, declaring the math prefix itself.
std::string as_fragment(std::string omml) {
  if (omml.starts_with("<?xml")) omml.erase(0, omml.find("?>") + 2);
  const auto open = omml.find("<m:oMathPara");
  if (omml.find("xmlns:m=") == std::string::npos)
    omml.insert(open + 12, " xmlns:m=\"" + std::string(math::kOmmlNamespace) + "\"");
  return omml;
}

std::string marker(std::size_t index, const char* side) {
  return "<w:p><w:r><w:t>PAIR-" + std::to_string(index) + "-" + side + "</w:t></w:r></w:p>";
}

// A minimal package holding, per pair, a marker paragraph and the equation paragraph.
std::string package_of(const std::vector<Pair>& pairs) {
  std::string body;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    body += marker(i, "ours");
    if (pairs[i].ours) body += "<w:p>" + *pairs[i].ours + "</w:p>";
    body += marker(i, "ref");
    body += "<w:p>" + as_fragment(pairs[i].reference_omml) + "</w:p>";
  }
  return testing::word_package_with_body(body);
}

// TeX of each marked paragraph: key "PAIR-i-side" -> the concatenated maths that follows it.
std::map<std::string, std::string> tex_by_marker(const json& document) {
  std::map<std::string, std::string> out;
  std::string current;
  for (const auto& block : document.at("blocks")) {
    if (block.value("t", "") != "Para") continue;
    const std::string text = testing::pandoc_inline_text(block["c"]);
    if (text.starts_with("PAIR-")) {
      current = text;
      out[current];
      continue;
    }
    for (const auto& math : testing::pandoc_elements(block, "Math")) out[current] += math["c"][1].get<std::string>();
  }
  return out;
}

TEST(OmmlPairs, EquivalenceIgnoresLayoutButNotStructure) {
  struct Case {
    std::string a, b;
    bool equivalent;
  };
  for (const auto& c : std::vector<Case>{
           {"m^{2}\\, n", "m^2 \\ n", true},
           {"\\sum_{m}^{\\infty}{\\sum_{n} x}", "\\sum_{m}^{\\infty}\\sum_{n}x", true},
           {"\\left( a \\right)", "(a)", true},
           {"\\begin{vmatrix} 1 \\end{vmatrix}", "\\left| \\begin{matrix} 1 \\end{matrix} \\right|", true},
           {"\\frac{a}{b}", "\\frac a b", true},
           {"x^{ab}", "x^{a}b", false},
           {"{ax}^{2}", "ax^{2}", false},
           {"\\frac{ab}{c}", "\\frac{a}{bc}", false},
           {"\\sqrt[3]{x}", "\\sqrt{3x}", false},
           {"\\leftarrow", "\\arrow", false},
       })
    EXPECT_EQ(testing::equivalent_tex(c.a) == testing::equivalent_tex(c.b), c.equivalent) << c.a << " vs " << c.b;
}

TEST(OmmlPairs, OurOfficeMathReadsBackAsEquivalentTex) {
  const fs::path file = papyrel::testing::testdata_dir() / "omml-texmath" / "pairs.json";
  if (!fs::exists(file)) GTEST_SKIP() << "shared test data missing: " << file;
  if (!testing::have_tool("pandoc")) GTEST_SKIP() << "pandoc is not installed";
  auto pairs = load_pairs(file);
  ASSERT_EQ(pairs.size(), 47u);
  for (auto& pair : pairs) pair.ours = math::latex_to_omml_paragraph(pair.latex);

  papyrel::testing::TempDir dir;
  papyrel::testing::write_text(dir / "pairs.docx", package_of(pairs));
  EXPECT_TRUE(testing::malformed_xml_parts(papyrel::testing::read_text(dir / "pairs.docx")).empty());
  const auto tex = tex_by_marker(testing::pandoc_read_docx(dir / "pairs.docx"));

  // Where our reading differs, it is for a known reason:
  // - complex_number: scripts on \underbrace/\overbrace stay scripts of the brace element, where
  //   the reference uses limit objects;
  // - divergence: \vec is an accent with U+2192, which pandoc reads as \overset{\rightarrow};
  // - simple_sum_formula: "^100" raises only the "1", as TeX reads it.
  const std::set<std::string> kDifferent = {"tex_to_omml/complex_number", "tex_to_omml/divergence",
                                            "tex_to_omml/simple_sum_formula"};
  // Commands outside the supported subset (\choose, \genfrac, \xrightarrow, \newcommand,
  // \vdots, \wedge, \stackrel, \Pr, \L, \overrightarrow, \land, ...): an export holding one of them
  // stops with the converter's message.
  const std::set<std::string> kRefused = {
      "tex_to_omml/choose",      "tex_to_omml/cospan",   "tex_to_omml/ensuremath",
      "tex_to_omml/genfrac", "tex_to_omml/issue109",    "tex_to_omml/macros",   "tex_to_omml/moore_determinant",
      "tex_to_omml/notin",   "tex_to_omml/operatorname", "tex_to_omml/span",    "tex_to_omml/stackrel",
      "tex_to_omml/subsup",  "tex_to_omml/text",        "omml_to_tex/choose",   "omml_to_tex/divergence",
      "omml_to_tex/genfrac", "omml_to_tex/notin"};

  int converted = 0;
  int equivalent = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& pair = pairs[i];
    const std::string key = "PAIR-" + std::to_string(i);
    if (!pair.ours) {
      EXPECT_TRUE(kRefused.count(pair.name)) << pair.name << ": " << pair.ours.error();
      EXPECT_TRUE(pair.ours.error().starts_with("unsupported LaTeX math command: \\")) << pair.ours.error();
      continue;
    }
    EXPECT_FALSE(kRefused.count(pair.name)) << pair.name;
    ++converted;
    const std::string ours = tex.count(key + "-ours") ? tex.at(key + "-ours") : "";
    const std::string ref = tex.count(key + "-ref") ? tex.at(key + "-ref") : "";
    ASSERT_FALSE(ours.empty()) << pair.name << ": pandoc found no maths in our OMML";
    const bool same = testing::equivalent_tex(ours) == testing::equivalent_tex(ref);
    if (same) ++equivalent;
    EXPECT_EQ(same, !kDifferent.count(pair.name)) << pair.name << "\n  ours: " << ours << "\n  ref:  " << ref;
  }
  std::printf("[omml-pairs] pairs=%zu converted=%d equivalent=%d refused=%zu\n", pairs.size(), converted, equivalent,
              pairs.size() - converted);
}

}  // namespace
}  // namespace papyrel::docx
