// The import and the export together. Office Math the import reads becomes LaTeX that the export
// turns back into Office Math, which the import reads as the same LaTeX again: over the shared
// LaTeX <-> OMML pairs and for each accent. And whole Word files — the shared samples and a paper
// pandoc makes in this run — imported, exported and imported again through `papyrel serve` keep
// their sequence of blocks and every equation's LaTeX, pictures travelling as document assets.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>

#include "docx/import/xml/runs.h"
#include "math/omml_to_latex.h"
#include "math/xml_names.h"
#include "docx/import/docx_fixture.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "math/latex_omml.h"
#include "utils/text.h"

namespace papyrel::docx {

using namespace papyrel::testing;
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The LaTeX the import gives an equation element (`m:oMathPara` or `m:oMath`) held in `omml`: the
// Office Math walk, then the clean-up every imported equation goes through (plain letters of a
// converted equation stay maths).
Result<std::string> import_latex(const std::string& omml) {
  pugi::xml_document doc;
  PAPYREL_CHECK(math::parse_ooxml_text(doc, omml));
  pugi::xml_node root;
  math::for_each_element(doc, false, [&](pugi::xml_node n) {
    if (!math::is_math_element(n, "oMathPara") && !math::is_math_element(n, "oMath")) return true;
    root = n;
    return false;
  });
  if (!root) return Err("no equation element");
  return normalize_math_latex(math::omml_math_to_latex(root), false);
}

// The pairs' OMML leaves its prefix undeclared; the declaration goes on the root element.
std::string declare_math_prefix(std::string omml) {
  const auto root = omml.find("<m:oMath");
  if (root != std::string::npos && omml.find("xmlns:m=") == std::string::npos)
    omml.insert(omml.find_first_of(" >", root), " xmlns:m=\"" + std::string(math::kOmmlNamespace) + "\"");
  return omml;
}

// How the LaTeX of an equation came back: byte for byte, or spelled differently but written as the
// same Office Math by the export (neighbouring plain runs read as one). The second is notation:
// each converter follows its own rules for a space after the limits of a sum or between letters in
// maths, "\\left(" for brackets the export makes growable, a Unicode letter for a symbol command,
// the order of a subscript and a superscript, grouping braces around a single letter, an empty
// matrix row.
enum class Agreement { Exact, SameOfficeMath, Different };

Agreement compare_latex(const std::string& before, const std::string& after) {
  if (before == after) return Agreement::Exact;
  auto office_math = [](const std::string& latex) -> std::optional<std::string> {
    auto omml = math::latex_to_omml(latex);
    if (!omml) return std::nullopt;
    return utils::replace_all(*omml, "</m:t></m:r><m:r><m:t>", "");
  };
  const auto a = office_math(before);
  return a && a == office_math(after) ? Agreement::SameOfficeMath : Agreement::Different;
}

// Import's LaTeX L1 of each pair's OMML -> latex_to_omml -> import's LaTeX L2. The exact round
// trips are counted and their floor asserted; every other pair must differ in notation only.
TEST(DocxMathRoundTrip, ImportedLatexSurvivesExportAndImportAgain) {
  const fs::path file = testdata_dir() / "omml-texmath" / "pairs.json";
  if (!fs::exists(file)) GTEST_SKIP() << "no shared test data at " << file;
  const json pairs = json::parse(read_text(file));
  std::size_t total = 0, exported = 0, exact = 0, notation = 0;
  for (const auto& [kind, list] : pairs.items()) {
    for (const auto& pair : list) {
      ++total;
      const std::string name = kind + "/" + pair.at("name").get<std::string>();
      auto first = import_latex(declare_math_prefix(pair.at("omml").get<std::string>()));
      ASSERT_TRUE(first) << name << ": " << first.error();
      auto omml = math::latex_to_omml_paragraph(*first);
      EXPECT_TRUE(omml) << name << ": " << *first << ": " << omml.error();
      if (!omml) continue;
      ++exported;
      auto again = import_latex(*omml);
      ASSERT_TRUE(again) << name << ": " << again.error();
      switch (compare_latex(*first, *again)) {
        case Agreement::Exact: ++exact; break;
        case Agreement::SameOfficeMath:
          ++notation;
          std::cout << name << ": same Office Math, other notation\n  first:  " << *first << "\n  again:  " << *again
                    << "\n";
          break;
        case Agreement::Different: ADD_FAILURE() << name << ": " << *first << " came back as " << *again; break;
      }
    }
  }
  std::cout << "[omml-round-trip] pairs=" << total << " exported=" << exported << " exact=" << exact
            << " notation-only=" << notation << "\n";
  EXPECT_EQ(total, 47u);
  EXPECT_EQ(exported, total);
  EXPECT_GE(exact, 44u);
}

// Each accent the export writes reads back as the same command, whichever character Word uses.
TEST(DocxMathRoundTrip, AccentsComeBackAsTheirCommands) {
  for (const std::string latex : {"\\hat{x}", "\\dot{x}", "\\ddot{x}", "\\vec{x}", "\\tilde{x}",
                                  "\\hat{\u03B8}+\\dot{y}", "\\ddot{q}_{i}"}) {
    auto omml = math::latex_to_omml_paragraph(latex);
    ASSERT_TRUE(omml) << latex << ": " << omml.error();
    auto back = import_latex(*omml);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, latex) << *omml;
  }
}

// Every command the converter's command table names, and every command, control symbol and
// environment it builds itself, converts in a formula, and what the import reads back from that
// Office Math is the same LaTeX or LaTeX that the export writes as the same Office Math.
TEST(DocxMathRoundTrip, EveryNamedCommandConvertsAndComesBack) {
  std::vector<std::string> formulas;
  for (const char* name :
       {"alpha",  "beta",     "gamma",    "delta",      "Delta",          "epsilon",    "varepsilon", "zeta",
        "eta",    "theta",    "Theta",    "iota",       "kappa",          "lambda",     "Lambda",     "mu",
        "nu",     "xi",       "Xi",       "pi",         "Pi",             "rho",        "sigma",      "Sigma",
        "tau",    "upsilon",  "phi",      "Phi",        "chi",            "psi",        "Psi",        "omega",
        "Omega",  "pm",       "times",    "div",        "cdot",           "leq",        "geq",        "neq",
        "approx", "sim",      "propto",   "circ",       "infty",          "partial",    "nabla",      "sum",
        "prod",   "int",      "iint",     "iiint",      "oint",           "ell",        "in",         "notin",
        "subseteq", "cap",    "cup",      "forall",     "exists",         "to",         "rightarrow", "leftarrow",
        "leftrightarrow", "Rightarrow", "Leftarrow", "Leftrightarrow", "ldots", "cdots", "lim", "emptyset",
        "ln",     "sin",      "cos",      "tan",        "cot",            "sec",        "csc",        "log",
        "exp",    "min",      "max",      "det",        "quad",           "qquad",      "displaystyle", "textstyle",
        "scriptstyle", "scriptscriptstyle"})
    formulas.push_back(std::string("a \\") + name + " b");
  for (const char* formula : {
           "\\sum\\limits_{i=1}^{n} x_i", "\\int\\nolimits_{0}^{1} f", "\\frac{a}{b} + \\dfrac{c}{d} + \\tfrac{e}{f}",
           "\\binom{n}{k}", "\\sqrt{x} + \\sqrt[3]{y}", "\\hat{a} \\widehat{b} \\vec{c} \\dot{d} \\ddot{e}",
           "\\bar{a} \\overline{b} \\underline{c}", "\\overbrace{a+b} \\underbrace{c+d}", "\\boxed{x} + \\phantom{y}",
           "\\text{if } x", "\\mbox{and} y", "\\operatorname{rank} A", "\\mathrm{d}x + \\mathbf{v} + \\mathit{ab}",
           "x \\label{eq:x} = 2", "\\left( \\frac{a}{b} \\right]", "\\left. x \\right|",
           "a\\ b\\,c\\:d\\;e\\!f", "\\# \\$ \\% \\& \\_ \\{ \\}",
           "\\begin{array}{cc} a & b \\\\ c & d \\end{array}", "\\begin{matrix} a & b \\end{matrix}",
           "\\begin{smallmatrix} a \\\\ b \\end{smallmatrix}", "\\begin{pmatrix} a & b \\\\ c & d \\end{pmatrix}",
           "\\begin{bmatrix} a \\end{bmatrix}", "\\begin{Bmatrix} a \\end{Bmatrix}", "\\begin{vmatrix} a \\end{vmatrix}",
           "\\begin{Vmatrix} a \\end{Vmatrix}", "f = \\begin{cases} 1 & x > 0 \\\\ 0 & x \\leq 0 \\end{cases}",
           "\\begin{aligned} a &= b \\\\ c &= d \\end{aligned}", "\\begin{alignedat}{2} a &= b \\\\ c &= d \\end{alignedat}",
           "\\begin{gathered} a \\\\ b \\end{gathered}", "\\begin{split} a &= b \\\\ &= c \\end{split}",
           "a \\\\ b"})
    formulas.push_back(formula);
  for (const auto& latex : formulas) {
    auto omml = math::latex_to_omml_paragraph(latex);
    ASSERT_TRUE(omml) << latex << ": " << omml.error();
    auto back = import_latex(*omml);
    ASSERT_TRUE(back) << latex << ": " << back.error();
    EXPECT_NE(compare_latex(latex, *back), Agreement::Different) << latex << " came back as " << *back;
  }
  // The import has no tags: the number of one comes back as the maths "(3)", which looks alike.
  auto tagged = math::latex_to_omml("x = 1 \\tag{3}");
  ASSERT_TRUE(tagged) << tagged.error();
  auto tag_back =
      import_latex("<m:oMath xmlns:m=\"" + std::string(math::kOmmlNamespace) + "\">" + *tagged + "</m:oMath>");
  ASSERT_TRUE(tag_back) << tag_back.error();
  EXPECT_EQ(*tag_back, "x=1(3)");
}

// A control space (and "~", written the same way) is a space in Word and comes back as one, in the
// import's spelling of the rest, and exports as the same Office Math again.
TEST(DocxMathRoundTrip, ControlSpacesComeBack) {
  struct Trip {
    std::string latex;
    std::string back;
  };
  for (const auto& trip : std::vector<Trip>{
           {"a\\ b", "a\\ b"},
           {"x\\ \\ y", "x\\ \\ y"},
           {"\\ a", "\\ a"},
           {"f(x)\\ dx", "f\\left(x\\right)\\ dx"},
           {"\\alpha\\ x", "\u03B1\\ x"},
           {"x_{i\\ j}", "x_{i\\ j}"},
           {"\\text{if}\\ x", "\\text{if}\\ x"},
           {"a~b", "a\\ b"},
       }) {
    auto omml = math::latex_to_omml_paragraph(trip.latex);
    ASSERT_TRUE(omml) << trip.latex << ": " << omml.error();
    auto back = import_latex(*omml);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, trip.back) << trip.latex;
    auto again = math::latex_to_omml_paragraph(*back);
    ASSERT_TRUE(again) << *back << ": " << again.error();
    EXPECT_EQ(*again, *omml) << trip.latex;
  }
}

// A block as its type, and every equation of the blocks in order.
std::vector<std::string> block_types(const json& blocks) {
  std::vector<std::string> out;
  for (const auto& block : blocks) out.push_back(block.at("type").get<std::string>());
  return out;
}

struct Equation {
  bool display = false;
  std::string latex;
};

std::vector<Equation> equation_latex(const json& blocks) {
  std::vector<Equation> out;
  auto take = [&](const json& runs) {
    for (const auto& run : runs)
      if (run.contains("mathLatex") && run["mathLatex"].is_string())
        out.push_back({run["mathDisplay"].get<bool>(), run["mathLatex"].get<std::string>()});
  };
  for (const auto& block : blocks) {
    if (block.contains("runs")) take(block["runs"]);
    if (block.contains("items"))
      for (const auto& item : block["items"]) take(item["runs"]);
    if (block.contains("rows"))
      for (const auto& row : block["rows"])
        for (const auto& cell : row["cells"]) take(cell);
    if (block.contains("entries"))
      for (const auto& entry : block["entries"]) take(entry["runs"]);
  }
  return out;
}

// A block with the asset file name of its picture left out (an import stores a picture under a
// name of its own).
json without_picture_paths(json blocks) {
  for (auto& block : blocks)
    if (block["type"] == "image") block.erase("relativePath");
  return blocks;
}

// A list of runs with neighbours of the same formatting joined (the text of a paragraph may come
// back in fewer runs).
json joined_runs(const json& runs) {
  json out = json::array();
  for (const auto& run : runs) {
    if (!out.empty() && run["mathLatex"].is_null() && out.back()["mathLatex"].is_null()) {
      json a = out.back();
      json b = run;
      a.erase("text");
      b.erase("text");
      if (a == b) {
        out.back()["text"] = out.back()["text"].get<std::string>() + run["text"].get<std::string>();
        continue;
      }
    }
    out.push_back(run);
  }
  return out;
}

bool is_run_list(const json& value) {
  return value.is_array() && !value.empty() && value[0].is_object() && value[0].contains("mathLatex");
}

// The blocks with every equation's LaTeX left out (compared on their own, where notation may
// differ), runs of one formatting joined, and without the alignment of a paragraph that holds a
// display equation (the export centres such a paragraph).
json without_math(json value) {
  if (is_run_list(value)) value = joined_runs(value);
  if (value.is_object()) {
    if (value.value("type", "") == "paragraph")
      for (const auto& run : value["runs"])
        if (run.value("mathDisplay", false)) value.erase("align");
    if (value.contains("mathLatex") && value["mathLatex"].is_string()) value["mathLatex"] = "<maths>";
    for (auto& [key, member] : value.items()) member = without_math(member);
  } else if (value.is_array()) {
    for (auto& member : value) member = without_math(member);
  }
  return value;
}

// Import -> export -> import of one Word file through the commands; the second import must give
// the same blocks in the same order and the same equations.
void expect_round_trip(ServeSession& serve, const fs::path& docx, const fs::path& out_dir, const std::string& name) {
  SCOPED_TRACE(name);
  auto first = serve.call("read_docx_from_path", {{"path", docx.string()}, {"documentId", "round-trip"}});
  ASSERT_TRUE(first.ok) << first.error;
  const json first_blocks = json::parse(first.value["blocks"].dump());
  const fs::path exported = out_dir / (name + ".docx");
  auto written = serve.call("write_docx_to_path",
                            {{"path", exported.string()}, {"documentId", "round-trip"}, {"blocks", first_blocks}});
  ASSERT_TRUE(written.ok) << written.error;
  auto second = serve.call("read_docx_from_path", {{"path", exported.string()}, {"documentId", "round-trip"}});
  ASSERT_TRUE(second.ok) << second.error;
  const json second_blocks = json::parse(second.value["blocks"].dump());
  EXPECT_EQ(block_types(second_blocks), block_types(first_blocks));
  // Every block comes back whole: its text, formatting, captions, rows and items.
  EXPECT_EQ(without_math(without_picture_paths(second_blocks)), without_math(without_picture_paths(first_blocks)));
  const auto before = equation_latex(first_blocks);
  const auto after = equation_latex(second_blocks);
  ASSERT_EQ(after.size(), before.size());
  std::size_t exact = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].display, before[i].display) << before[i].latex;
    const Agreement agreement = compare_latex(before[i].latex, after[i].latex);
    EXPECT_NE(agreement, Agreement::Different) << before[i].latex << " came back as " << after[i].latex;
    if (agreement == Agreement::Exact) ++exact;
  }
  for (const auto& warning : second.value["warnings"])
    EXPECT_EQ(warning.get<std::string>().find("Skipped"), std::string::npos) << warning;
  std::cout << "[docx-round-trip] " << name << ": blocks=" << first_blocks.size() << " equations=" << before.size()
            << " exact=" << exact << "\n";
}

TEST(DocxRoundTrip, RealWordFilesKeepTheirBlocksAndEquations) {
  const fs::path dir = testdata_dir() / "docx";
  if (!fs::exists(dir)) GTEST_SKIP() << "no shared test data at " << dir;
  TempDir tmp;
  ServeSession serve(tmp / "app");
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".docx") continue;
    ++files;
    expect_round_trip(serve, entry.path(), tmp.path(), entry.path().stem().string());
  }
  EXPECT_GT(files, 0u);
}

// Our own export read back: every block comes back as it was written, a picture without a caption
// without one (the file name of its media part is no caption) and one with a caption with it, once.
TEST(DocxRoundTrip, OurOwnExportsComeBackBlockForBlock) {
  TempDir tmp;
  ServeSession serve(tmp / "app");
  const fs::path assets = tmp / "app" / "assets" / "images" / "own";
  write_text(assets / "plot.png", tiny_png());
  write_text(assets / "chart.png", tiny_png());
  auto run = [](const std::string& text, bool bold = false, bool italic = false) {
    return json{{"text", text}, {"bold", bold}, {"italic", italic}, {"superscript", false}, {"subscript", false},
                {"hyperlink", nullptr}, {"anchor", nullptr}, {"mathLatex", nullptr}, {"mathDisplay", false}};
  };
  auto math = [&](const std::string& latex, bool display) {
    json r = run("");
    r["mathLatex"] = latex;
    r["mathDisplay"] = display;
    return r;
  };
  auto paragraph = [](json runs) {
    return json{{"type", "paragraph"}, {"runs", std::move(runs)}, {"wordStyle", nullptr}, {"align", nullptr}};
  };
  auto image = [](const std::string& path, json caption) {
    return json{{"type", "image"}, {"relativePath", path}, {"caption", std::move(caption)}};
  };
  const json blocks = json::array({
      json{{"type", "heading"}, {"level", 1}, {"runs", {run("Results")}}},
      paragraph({run("Plain, "), run("bold", true), run(" and "), run("italic", false, true), run(" text.")}),
      image("assets/plot.png", nullptr),
      paragraph({run("Between the pictures.")}),
      image("assets/chart.png", "Figure 2: The chart"),
      paragraph({run("Inline "), math("x^{2}", false), run(" maths.")}),
      // A display equation is set centred, and read back so.
      [&] {
        json p = paragraph({math("\\frac{a}{b}", true)});
        p["align"] = "center";
        return p;
      }(),
      json{{"type", "bulletList"}, {"items", {{{"runs", {run("first")}}}, {{"runs", {run("second")}}}}}},
      json{{"type", "table"}, {"rows", {{{"cells", {{run("Name")}, {run("Value")}}}}, {{"cells", {{run("mass")}, {run("5")}}}}}},
           {"headerRows", 1}},
      json{{"type", "heading"}, {"level", 2}, {"runs", {run("End")}}},
  });
  const fs::path out = tmp / "own.docx";
  auto written = serve.call("write_docx_to_path", {{"path", out.string()}, {"documentId", "own"}, {"blocks", blocks}});
  ASSERT_TRUE(written.ok) << written.error;
  auto back = serve.call("read_docx_from_path", {{"path", out.string()}, {"documentId", "own-again"}});
  ASSERT_TRUE(back.ok) << back.error;
  const json again = json::parse(back.value["blocks"].dump());
  EXPECT_EQ(without_picture_paths(again), without_picture_paths(blocks)) << again.dump(1);
  for (const auto& warning : back.value["warnings"])
    EXPECT_EQ(warning.get<std::string>().find("Skipped"), std::string::npos) << warning;
}

// Words in equations, as papers write them, through three exports and imports of the real binary:
// the text keeps its spaces, its escaped characters are the characters in Word (so nothing is
// escaped again on the way back), and the maths inside it is maths. The first import gives the
// LaTeX below, each later trip gives it again.
TEST(DocxRoundTrip, EquationsWithWordsComeBackTheSameOnEveryTrip) {
  struct Trip {
    const char* latex;
    const char* first_import;
  };
  const std::vector<Trip> trips = {
      {"c_i\\text{ on }L_i + \\text{50\\% of a\\_b}", "c_{i}\\text{ on }L_{i}+\\text{50\\% of a\\_b}"},
      {"x \\text{ for } y \\text{ hence } z", "x\\text{ for }y\\text{ hence }z"},
      {"\\text{\\& \\# \\$ \\{braces\\} and \\textbackslash{}}", "\\text{\\& \\# \\$ \\{braces\\} and \\textbackslash{}}"},
      {"\\mbox{\\boldmath$\\mu$}", "\\boldsymbol{\\mu}"},
      {"\\text{$i$ odd}", "i\\text{ odd}"},
      {"\\mbox{for $j=1, \\ldots, m$.}", "\\text{for }j=1,\u2026,m."},
      {"\\textrm{Intercept} + \\beta", "\\text{Intercept}+\u03B2"},
  };
  TempDir tmp;
  ServeSession serve(tmp / "app");
  auto paragraph_of = [](const std::string& latex) {
    return json{{"type", "paragraph"},
                {"runs", {{{"text", ""}, {"bold", false}, {"italic", false}, {"superscript", false}, {"subscript", false},
                           {"hyperlink", nullptr}, {"anchor", nullptr}, {"mathLatex", latex}, {"mathDisplay", false}}}},
                {"wordStyle", nullptr},
                {"align", nullptr}};
  };
  std::vector<std::string> latex;
  for (const auto& t : trips) latex.push_back(t.latex);
  for (int trip = 1; trip <= 3; ++trip) {
    SCOPED_TRACE("trip " + std::to_string(trip));
    json blocks = json::array();
    for (const auto& l : latex) blocks.push_back(paragraph_of(l));
    const fs::path file = tmp / ("words-" + std::to_string(trip) + ".docx");
    auto written = serve.call("write_docx_to_path", {{"path", file.string()}, {"documentId", "words"}, {"blocks", blocks}});
    ASSERT_TRUE(written.ok) << written.error;
    auto back = serve.call("read_docx_from_path", {{"path", file.string()}});
    ASSERT_TRUE(back.ok) << back.error;
    ASSERT_EQ(back.value["blocks"].size(), trips.size()) << back.value.dump(1);
    for (std::size_t i = 0; i < trips.size(); ++i) {
      const auto& runs = back.value["blocks"][i]["runs"];
      ASSERT_EQ(runs.size(), 1u) << runs.dump();
      latex[i] = runs[0]["mathLatex"].get<std::string>();
      EXPECT_EQ(latex[i], trips[i].first_import) << trips[i].latex;
    }
  }
}

TEST(DocxRoundTrip, APandocMadePaperKeepsItsBlocksEquationsAndPicture) {
  if (!have_pandoc()) GTEST_SKIP() << "pandoc is not installed";
  TempDir tmp;
  const std::string markdown =
      "---\ntitle: A Test Paper\nauthor: Ann Author\n---\n\n"
      "# Introduction\n\nSome *italic* and **bold** text with a [link](https://example.org) and a note.[^1]\n\n"
      "## Methods\n\n- first bullet with $a^2$\n- second bullet\n\n1. first step\n2. second step\n\n"
      "### Details\n\nInline maths $E = mc^2$ and $\\hat{\\theta} + \\dot{x}$ here.\n\n"
      "$$\\int_0^1 x^2 \\, dx = \\frac{1}{3}$$\n\n"
      "$$\\sum_{i=1}^{n} \\ddot{q}_i = \\sqrt{\\alpha^2 + \\beta^2}$$\n\n"
      "| Name | Value |\n|------|-------|\n| mass | $m_0$ |\n| time | 5     |\n\n"
      "![A dot picture](dot.png)\n\n[^1]: The footnote text with $x_i$.\n";
  const auto docx = pandoc_word_file(tmp.path(), markdown);
  ASSERT_TRUE(docx) << docx.error();
  ServeSession serve(tmp / "app");
  expect_round_trip(serve, *docx, tmp.path(), "pandoc-paper");

  // The picture went through the document's assets both ways and is still shown.
  auto again = serve.call("read_docx_from_path", {{"path", (tmp / "pandoc-paper.docx").string()}, {"documentId", "d2"}});
  ASSERT_TRUE(again.ok) << again.error;
  std::vector<std::string> pictures;
  for (const auto& block : again.value["blocks"])
    if (block["type"] == "image") pictures.push_back(block["relativePath"].get<std::string>());
  ASSERT_EQ(pictures.size(), 1u);
  auto listed = serve.call("list_document_assets", {{"documentId", "d2"}});
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["relative_path"], pictures[0]);
}

}  // namespace
}  // namespace papyrel::docx
