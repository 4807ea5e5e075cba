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

#include "commands/docx/package/package_writer.h"
#include "docx/docx_test_support.h"
#include "support/temp_dir.h"
#include "utils/latex_omml/latex_omml.h"

namespace papyrel::commands::docx {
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
    omml.insert(open + 12, " xmlns:m=\"" + std::string(latex_omml::kOmmlNamespace) + "\"");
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
  // pandoc finds the math prefix only when the root declares it, as our package writer does.
  const std::string ns_w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  std::vector<wordml::PackagePart> parts = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
       "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
       "Target=\"word/document.xml\"/></Relationships>"},
      {"word/document.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"" + ns_w +
                                "\" xmlns:m=\"" + std::string(latex_omml::kOmmlNamespace) + "\"><w:body>" + body + "</w:body></w:document>"},
  };
  auto zipped = wordml::zip_package(parts);
  EXPECT_TRUE(zipped) << zipped.error();
  return zipped ? *zipped : std::string();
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

// Braced groups after these commands are their arguments (with this many of them); any other
// group only groups and may go.
const std::map<std::string, int> kArgumentCounts = {
    {"frac", 2},      {"dfrac", 2},     {"tfrac", 2},   {"binom", 2},   {"overset", 2},      {"underset", 2},
    {"genfrac", 6},   {"sqrt", 1},      {"text", 1},    {"mbox", 1},    {"mathrm", 1},       {"mathbf", 1},
    {"mathit", 1},    {"operatorname", 1}, {"overbrace", 1}, {"underbrace", 1}, {"overline", 1}, {"underline", 1},
    {"hat", 1},       {"vec", 1},       {"dot", 1},     {"ddot", 1},    {"bar", 1},          {"tilde", 1},
    {"boxed", 1},     {"phantom", 1},   {"begin", 1},   {"end", 1},     {"mathop", 1},       {"overrightarrow", 1}};

// Equivalent TeX: the same tokens once spacing commands, white space, the sizing of \left and
// \right and braces that only group are gone, single-token arguments lose their braces, and
// the delimited matrix environments are spelled as a matrix between delimiters.
std::string normalize(std::string tex) {
  tex = std::regex_replace(tex, std::regex(R"(\\(?:[ ,;:!]|q?quad(?![a-zA-Z])))"), " ");
  tex = std::regex_replace(tex, std::regex(R"(~)"), " ");
  tex = std::regex_replace(tex, std::regex(R"(\\(left|right)(?![a-zA-Z]))"), " ");
  for (const auto& [env, open, close] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"pmatrix", "(", ")"}, {"bmatrix", "[", "]"}, {"Bmatrix", "\\{", "\\}"},
           {"vmatrix", "|", "|"}, {"Vmatrix", "\\|", "\\|"}}) {
    tex = std::regex_replace(tex, std::regex("\\\\begin\\s*\\{" + env + "\\}"), open + "\\begin{matrix}");
    tex = std::regex_replace(tex, std::regex("\\\\end\\s*\\{" + env + "\\}"), "\\end{matrix}" + close);
  }

  struct Group {
    bool argument;
    int arguments_after;  // arguments the command still takes once this group closes
    std::size_t open_token;
  };
  std::vector<std::string> tokens;
  std::vector<Group> open_groups;
  int pending_arguments = 0;
  bool after_script = false;
  for (std::size_t i = 0; i < tex.size();) {
    const char c = tex[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '\\') {
      std::size_t end = i + 1;
      while (end < tex.size() && std::isalpha(static_cast<unsigned char>(tex[end]))) ++end;
      if (end == i + 1 && end < tex.size()) ++end;
      const std::string name = tex.substr(i + 1, end - i - 1);
      tokens.push_back(tex.substr(i, end - i));
      auto args = kArgumentCounts.find(name);
      pending_arguments = args == kArgumentCounts.end() ? 0 : args->second;
      after_script = false;
      i = end;
      continue;
    }
    if (c == '{') {
      const bool argument = after_script || pending_arguments > 0;
      open_groups.push_back({argument, pending_arguments > 0 ? pending_arguments - 1 : 0, tokens.size()});
      tokens.push_back("{");
      pending_arguments = 0;
      after_script = false;
      ++i;
      continue;
    }
    if (c == '}' && !open_groups.empty()) {
      const Group group = open_groups.back();
      open_groups.pop_back();
      std::size_t next = i + 1;
      while (next < tex.size() && std::isspace(static_cast<unsigned char>(tex[next]))) ++next;
      const bool scripted = next < tex.size() && (tex[next] == '^' || tex[next] == '_');
      if (group.open_token + 2 == tokens.size()) {
        tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(group.open_token));  // one token needs no braces
      } else if (group.argument || scripted) {
        tokens.push_back("}");  // an argument, or the base of a script
      } else {
        tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(group.open_token));
      }
      pending_arguments = group.arguments_after;
      ++i;
      continue;
    }
    if ((c == '[' || c == ']') && pending_arguments > 0) {
      tokens.push_back(std::string(1, c));
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < tex.size() && (static_cast<unsigned char>(tex[end]) & 0xC0) == 0x80) ++end;
    tokens.push_back(tex.substr(i, end - i));
    after_script = c == '^' || c == '_';
    pending_arguments = 0;
    i = end;
  }
  std::string out;
  for (const auto& t : tokens) out += t + " ";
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
    EXPECT_EQ(normalize(c.a) == normalize(c.b), c.equivalent) << c.a << " vs " << c.b;
}

TEST(OmmlPairs, OurOfficeMathReadsBackAsEquivalentTex) {
  const fs::path file = papyrel::testing::testdata_dir() / "omml-texmath" / "pairs.json";
  if (!fs::exists(file)) GTEST_SKIP() << "shared test data missing: " << file;
  if (!testing::have_tool("pandoc")) GTEST_SKIP() << "pandoc is not installed";
  auto pairs = load_pairs(file);
  ASSERT_EQ(pairs.size(), 47u);
  for (auto& pair : pairs) pair.ours = latex_omml::latex_to_omml_paragraph(pair.latex);

  papyrel::testing::TempDir dir;
  papyrel::testing::write_text(dir / "pairs.docx", package_of(pairs));
  EXPECT_TRUE(testing::malformed_xml_parts(papyrel::testing::read_text(dir / "pairs.docx")).empty());
  const auto tex = tex_by_marker(testing::pandoc_read_docx(dir / "pairs.docx"));

  // Where our reading differs, it is for a known reason:
  // - complex_number: scripts on \underbrace/\overbrace stay scripts of the brace element, where
  //   the reference uses limit objects;
  // - divergence: \vec is an accent with U+2192, which pandoc reads as \overset{\rightarrow};
  // - math-in-text: maths nested inside \text stays the raw text of that argument;
  // - simple_sum_formula: "^100" raises only the "1", as TeX reads it.
  const std::set<std::string> kDifferent = {"tex_to_omml/complex_number", "tex_to_omml/divergence",
                                            "tex_to_omml/math-in-text", "tex_to_omml/simple_sum_formula"};
  // Commands outside the supported subset (\choose, \genfrac, \xrightarrow, \newcommand,
  // \vdots, \wedge, \stackrel, \Pr, \textit, \overrightarrow, \land, ...): an export writes them as text.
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
      EXPECT_TRUE(latex_omml::is_unsupported_construct_error(pair.ours.error())) << pair.ours.error();
      continue;
    }
    EXPECT_FALSE(kRefused.count(pair.name)) << pair.name;
    ++converted;
    const std::string ours = tex.count(key + "-ours") ? tex.at(key + "-ours") : "";
    const std::string ref = tex.count(key + "-ref") ? tex.at(key + "-ref") : "";
    ASSERT_FALSE(ours.empty()) << pair.name << ": pandoc found no maths in our OMML";
    const bool same = normalize(ours) == normalize(ref);
    if (same) ++equivalent;
    EXPECT_EQ(same, !kDifferent.count(pair.name)) << pair.name << "\n  ours: " << ours << "\n  ref:  " << ref;
  }
  std::printf("[omml-pairs] pairs=%zu converted=%d equivalent=%d refused=%zu\n", pairs.size(), converted, equivalent,
              pairs.size() - converted);
}

}  // namespace
}  // namespace papyrel::commands::docx
