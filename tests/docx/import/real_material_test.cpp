// Real material: the Word files and OMML fragments of the shared test data, the OMML <-> LaTeX
// pairs, and Word files that pandoc makes from Markdown in the same run. Equations are compared
// with pandoc's reading of the same file and with the pairs' LaTeX on their content: letters,
// digits, relations and symbols in order, whatever the spelling (a Greek letter as a command or as
// a character, braces, spacing, text-style commands).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "docx/import/read.h"
#include "math/omml_to_latex.h"
#include "math/xml_names.h"
#include "docx/import/docx_fixture.h"
#include "support/temp_dir.h"
#include "utils/text.h"

namespace papyrel::docx {

using namespace papyrel::testing;
namespace {

namespace fs = std::filesystem;
using docx::docx_read_document;
using docx::DocxExportBlock;
using docx::DocxImportResult;

// The content of a formula: commands that name a character become that character, function names
// keep their letters, every other command and every brace, space and script mark goes.
std::string skeleton(std::string_view latex) {
  static const std::map<std::string, std::string> kNamed = {
      {"alpha", "α"},  {"beta", "β"},   {"gamma", "γ"},     {"delta", "δ"},   {"Delta", "Δ"},   {"theta", "θ"},
      {"lambda", "λ"}, {"mu", "μ"},     {"pi", "π"},        {"sigma", "σ"},   {"Sigma", "Σ"},   {"omega", "ω"},
      {"Omega", "Ω"},  {"phi", "φ"},    {"epsilon", "ε"},   {"rho", "ρ"},     {"tau", "τ"},     {"nu", "ν"},
      {"xi", "ξ"},     {"eta", "η"},    {"chi", "χ"},       {"psi", "ψ"},     {"zeta", "ζ"},    {"kappa", "κ"},
      {"times", "×"},  {"pm", "±"},     {"cdot", "·"},      {"cdots", "…"},   {"dots", "…"},    {"ldots", "…"},
      {"sum", "∑"},    {"int", "∫"},    {"infty", "∞"},     {"to", "→"},      {"rightarrow", "→"}, {"leq", "≤"},
      {"le", "≤"},     {"geq", "≥"},    {"ge", "≥"},        {"neq", "≠"},     {"ne", "≠"},      {"approx", "≈"},
      {"partial", "∂"}, {"circ", "°"},  {"prod", "∏"},      {"nabla", "∇"},   {"in", "∈"},      {"notin", "∉"},
      {"land", "∧"},   {"wedge", "∧"},  {"neg", "¬"},       {"lnot", "¬"},    {"star", "⋆"},    {"mp", "∓"},
  };
  static const std::array<std::string_view, 23> kFunctions = {
      "sin", "cos", "tan", "log", "ln",   "exp",  "lim",  "min",    "max",    "det",    "gcd", "sup",
      "inf", "sinh", "cosh", "tanh", "arcsin", "arccos", "arctan", "cot", "sec", "csc", "Pr"};
  static const std::map<std::string, std::string> kCharacters = {
      {"\u2061", ""}, {"\u2212", "-"}, {"\u22EF", "…"}, {"\u2218", "°"},
      {"\u2062", ""}, {"\u2009", ""}, {"\u22C5", "·"}};
  static const std::regex kLayout(R"(\\(begin|end)\{[^}]*\}(\{[lcr|]*\})?|\\label\{[^}]*\}|\\genfrac\{[^}]*\}\{[^}]*\}\{[^}]*\}\{[^}]*\})");
  std::string s = std::regex_replace(std::string(latex), kLayout, "");
  for (const auto& [from, to] : kCharacters) s = utils::replace_all(s, from, to);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\') {
      std::size_t j = i + 1;
      while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
      const std::string name = s.substr(i + 1, j - i - 1);
      if (name.empty()) {
        // An escaped character ("\\", "\{", "\ ") is layout or punctuation, never content.
        i += 2;
        continue;
      }
      if (auto it = kNamed.find(name); it != kNamed.end()) out += it->second;
      for (auto f : kFunctions)
        if (name == f) out += name;
      i = j;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t pos = i;
      const char32_t cp = utils::next_code_point(s, pos);
      if (cp >= 0x1D434 && cp <= 0x1D467) {  // mathematical italic letters read as plain letters
        const char32_t offset = cp - 0x1D434;
        out += static_cast<char>(offset < 26 ? 'A' + offset : 'a' + (offset - 26));
      } else if (cp == 0x210E) {  // the italic h has its own code point
        out += 'h';
      } else if (cp >= 0x1D6FC && cp <= 0x1D714) {  // mathematical italic small Greek
        utils::append_utf8(out, cp - 0x1D6FC + 0x03B1);
      } else {
        out += s.substr(i, pos - i);
      }
      i = pos;
      continue;
    }
    if (std::isalnum(c) || std::string_view("=+-<>").find(static_cast<char>(c)) != std::string_view::npos) out += s[i];
    ++i;
  }
  return out;
}

// Every equation run of the blocks, in order; `until_notes` stops at the appended notes.
std::vector<std::string> equations(const std::vector<DocxExportBlock>& blocks, bool until_notes) {
  std::vector<std::string> out;
  auto take = [&](const std::vector<DocxExportRun>& runs) {
    for (const auto& run : runs)
      if (run.math_latex) out.push_back(*run.math_latex);
  };
  for (const auto& block : blocks) {
    if (const auto* h = std::get_if<DocxExportBlock::Heading>(&block.value)) {
      if (until_notes && h->runs.size() == 1 && (h->runs[0].text == "Footnotes" || h->runs[0].text == "Endnotes")) break;
      take(h->runs);
    } else if (const auto* p = std::get_if<DocxExportBlock::Paragraph>(&block.value)) {
      take(p->runs);
    } else if (const auto* t = std::get_if<DocxExportBlock::Table>(&block.value)) {
      for (const auto& row : t->rows)
        for (const auto& cell : row.cells) take(cell);
    }
  }
  return out;
}

// All text of the blocks, runs joined without separators, blocks by line feeds.
std::string all_text(const std::vector<DocxExportBlock>& blocks) {
  std::string out;
  for (const auto& block : blocks) {
    auto add = [&](const std::vector<DocxExportRun>& runs) {
      for (const auto& run : runs) out += run.text;
      out += "\n";
    };
    if (const auto* p = std::get_if<DocxExportBlock::Paragraph>(&block.value)) add(p->runs);
    if (const auto* h = std::get_if<DocxExportBlock::Heading>(&block.value)) add(h->runs);
    if (const auto* l = std::get_if<DocxExportBlock::BulletList>(&block.value))
      for (const auto& item : l->items) add(item.runs);
    if (const auto* l = std::get_if<DocxExportBlock::OrderedList>(&block.value))
      for (const auto& item : l->items) add(item.runs);
  }
  return out;
}


// The equations that pandoc reads from a Word file: its LaTeX output's \( \) and \[ \] spans.
std::vector<std::string> pandoc_equations(const fs::path& docx) {
  const std::string tex = run_command("pandoc -f docx -t latex '" + docx.string() + "' 2>/dev/null");
  std::vector<std::string> out;
  static const std::regex span(R"(\\\[([\s\S]*?)\\\]|\\\(([\s\S]*?)\\\))");
  for (auto it = std::sregex_iterator(tex.begin(), tex.end(), span); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  return out;
}

// How many of `ours` have a partner of the same content among `theirs` (each partner used once).
std::size_t matching_content(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
  std::multiset<std::string> pool;
  for (const auto& t : theirs) pool.insert(skeleton(t));
  std::size_t matched = 0;
  for (const auto& o : ours) {
    auto it = pool.find(skeleton(o));
    if (it == pool.end()) continue;
    pool.erase(it);
    ++matched;
  }
  return matched;
}

TEST(RealWordFiles, EachSampleImportsWithItsTextAndEquations) {
  const fs::path dir = testdata_dir() / "docx";
  if (!fs::exists(dir)) GTEST_SKIP() << "no shared test data at " << dir;
  const auto inventory = nlohmann::json::parse(read_text(dir / "inventory.json"));
  std::size_t total = 0, agreeing = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".docx") continue;
    const std::string name = entry.path().filename().string();
    auto result = docx_read_document(entry.path().string(), std::nullopt, {});
    ASSERT_TRUE(result) << name << ": " << result.error();
    ASSERT_FALSE(result->blocks.empty()) << name;
    const auto& expected = inventory.at(name);
    const std::string text = all_text(result->blocks);
    for (const auto& text_run : expected.at("body_text_runs")) {
      const std::string t = utils::trim(text_run.get<std::string>());
      if (!t.empty()) {
        EXPECT_NE(text.find(t), std::string::npos) << name << ": missing text \"" << t << "\"";
      }
    }
    const auto body_equations = equations(result->blocks, true);
    EXPECT_EQ(body_equations.size(), expected.at("equations").size()) << name;
    for (const auto& latex : body_equations) EXPECT_FALSE(utils::trim(latex).empty()) << name;

    if (have_pandoc()) {
      const auto ours = equations(result->blocks, false);
      const auto theirs = pandoc_equations(entry.path());
      EXPECT_EQ(ours.size(), theirs.size()) << name;
      const std::size_t same = matching_content(ours, theirs);
      if (same < theirs.size())
        for (const auto& latex : ours) std::cout << "  ours: " << latex << "  [" << skeleton(latex) << "]\n";
      std::cout << name << ": " << same << " of " << theirs.size() << " equations agree with pandoc\n";
      total += theirs.size();
      agreeing += same;
    }
  }
  if (total > 0) {
    std::cout << "equations agreeing with pandoc: " << agreeing << " of " << total << "\n";
    EXPECT_GE(agreeing * 10, total * 9);
  }
}


// Every top-level equation of a parsed part, converted.
std::vector<std::string> convert_equations(const pugi::xml_document& doc) {
  std::vector<std::string> out;
  math::for_each_element(doc, false, [&](pugi::xml_node n) {
    if (!math::is_math_element(n, "oMath")) return true;
    for (auto up = n.parent(); up; up = up.parent())
      if (math::is_math_element(up, "oMath")) return true;
    out.push_back(math::omml_math_to_latex(n));
    return true;
  });
  return out;
}

// The expected LaTeX that the fragments' README lists per file ("| name.xml | `...` and `...` |").
std::map<std::string, std::vector<std::string>> readme_expectations(const fs::path& readme) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream lines(read_text(readme));
  static const std::regex row(R"(^\| (\S+\.xml) \|(.*)\|\s*$)");
  static const std::regex code("`([^`]*)`");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    const std::string cells = m[2].str();
    for (auto it = std::sregex_iterator(cells.begin(), cells.end(), code); it != std::sregex_iterator(); ++it)
      out[m[1].str()].push_back((*it)[1].str());
  }
  return out;
}

TEST(RealOmmlFragments, GiveTheirLatex) {
  const fs::path dir = testdata_dir() / "docx" / "omml-fragments-dwml";
  if (!fs::exists(dir)) GTEST_SKIP() << "no shared test data at " << dir;
  // What the conversion gives for each fragment; the README's expectations follow another
  // converter's conventions (arrays, \genfrac, "/" for skewed fractions), so they are compared on
  // content below.
  const std::map<std::string, std::vector<std::string>> ours = {
      {"d.xml", {"\\left\\{\\begin{aligned}m+1\\leq2m-1 \\\\ m+1>5\\end{aligned}\\right."}},
      {"d-np.xml", {"\\left(\\begin{aligned}m+1\\leq2m-1 \\\\ m+1>5\\end{aligned}\\right]"}},
      {"simple.xml",
       {"\\sin \\sqrt[3]{x}\\frac{x^{11}}{b}x_{m}^{n}",
        "\\tilde{a}\\begin{aligned}a=b+c \\\\ d+e=f\\end{aligned}\\underline{cdef}"}},
      {"nobar.xml", {"\\left(x+a\\right)^{n}=\\sum_{k=0}^{n} \\binom{n}{k}x^{k}a^{n-k}"}},
      // Mathematical italic letters (U+1D434...) are maths letters; functions keep their scripts.
      {"m.xml", {"A=\\left(\\begin{matrix}1 & 2 & 3 \\\\ 4 & 5 & 6\\end{matrix}\\right)\\sum_{1}^{20} x"}},
      {"group.xml", {"A\\overbrace{123}\\underbrace{456}=\\left\\{a+b\\right)"}},
      {"lim.xml", {"A=\\log_{x} y\\max_{0\\leq x\\leq1} xe^{-x^{2}}\\lim_{1\\to\\infty} a=^{\\text{def}}x"}},
      {"composite.xml",
       {"f\\left(x\\right)=a_{0}+\\sum_{n=1}^{\\infty} \\left(a_{n}\\cos \\frac{n\u03C0x}{L}+b_{n}"
        "\\sin \\frac{n\u03C0x}{L}\\right)"}},
  };
  const auto expected = readme_expectations(testdata_dir() / "docx" / "README.md");
  std::size_t files = 0, compared = 0, agreeing = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    pugi::xml_document doc;
    ASSERT_TRUE(math::parse_ooxml_text(doc, read_text(entry.path()))) << name;
    const auto latex = convert_equations(doc);
    ++files;
    ASSERT_TRUE(ours.count(name)) << name;
    EXPECT_EQ(latex, ours.at(name)) << name;
    auto it = expected.find(name);
    if (it == expected.end()) continue;
    ASSERT_EQ(it->second.size(), latex.size()) << name;
    for (std::size_t i = 0; i < latex.size(); ++i) {
      ++compared;
      if (skeleton(latex[i]) == skeleton(it->second[i])) {
        ++agreeing;
      } else {
        std::cout << name << ": content differs from the README's\n  ours:   " << latex[i]
                  << "\n  theirs: " << it->second[i] << "\n";
      }
    }
  }
  EXPECT_EQ(files, ours.size());
  std::cout << "fragments agreeing in content with the README: " << agreeing << " of " << compared << "\n";
  EXPECT_GE(agreeing, compared - 1);
}

TEST(RealOmmlPairs, ConvertToTheirLatex) {
  const fs::path file = testdata_dir() / "omml-texmath" / "pairs.json";
  if (!fs::exists(file)) GTEST_SKIP() << "no shared test data at " << file;
  const auto pairs = nlohmann::json::parse(read_text(file));
  std::size_t total = 0, agreeing = 0;
  for (const auto& [kind, list] : pairs.items()) {
    for (const auto& pair : list) {
      // The pairs' OMML leaves its prefix undeclared; declare it on the root.
      std::string omml = pair.at("omml").get<std::string>();
      const auto root = omml.find("<m:oMath");
      ASSERT_NE(root, std::string::npos);
      omml.insert(omml.find_first_of(" >", root),
                  " xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"");
      pugi::xml_document doc;
      ASSERT_TRUE(math::parse_ooxml_text(doc, omml));
      std::string latex;
      for (const auto& equation : convert_equations(doc)) latex += equation;
      const std::string tex = pair.at("latex").get<std::string>();
      const std::string name = kind + "/" + pair.at("name").get<std::string>();
      EXPECT_FALSE(utils::trim(latex).empty()) << name;
      ++total;
      if (skeleton(latex) == skeleton(tex)) {
        ++agreeing;
      } else {
        std::cout << name << ": content differs\n  ours:   " << latex << "\n  theirs: " << tex << "\n";
      }
    }
  }
  std::cout << "OMML pairs agreeing in content with their LaTeX: " << agreeing << " of " << total << "\n";
  EXPECT_EQ(total, 47u);
  EXPECT_GE(agreeing, 32u);
}

// Commands that keep a formula's meaning where letters alone lose it: maths alphabets and the names
// of functions. Counted in our LaTeX and in pandoc's reading of the same file.
std::size_t count_matches(const std::vector<std::string>& latex, const std::regex& pattern) {
  std::size_t n = 0;
  for (const auto& l : latex) n += std::distance(std::sregex_iterator(l.begin(), l.end(), pattern), std::sregex_iterator());
  return n;
}
const std::regex& alphabet_commands() {
  static const std::regex re(R"(\\(mathbf|mathit|boldsymbol|bm|mathrm|mathcal|mathbb|mathfrak|mathsf|mathtt)(?![A-Za-z]))");
  return re;
}
const std::regex& function_commands() {
  static const std::regex re(
      R"(\\(arccos|arcsin|arctan|arg|cos|cosh|cot|coth|csc|deg|det|dim|exp|gcd|hom|inf|ker|lg|lim|liminf|limsup|ln|)"
      R"(log|max|min|Pr|sec|sin|sinh|sup|tan|tanh|operatorname)(?![A-Za-z]))");
  return re;
}
// A single letter wrapped as text ("\text{x}"): a maths letter that lost its meaning.
const std::regex& letter_as_text() {
  static const std::regex re(R"(\\text\{[A-Za-z]\})");
  return re;
}

struct MeaningCounts {
  std::size_t alphabets = 0, functions = 0, letters_as_text = 0;
};
MeaningCounts meaning_counts(const std::vector<std::string>& latex) {
  return {count_matches(latex, alphabet_commands()), count_matches(latex, function_commands()),
          count_matches(latex, letter_as_text())};
}

// Our import keeps at least as many maths alphabets and function names as pandoc reads from the
// same file, and never turns a maths letter into text.
void expect_meaning_kept_like_pandoc(const fs::path& docx, MeaningCounts& ours_total, MeaningCounts& pandoc_total) {
  const std::string name = docx.filename().string();
  auto result = docx_read_document(docx.string(), std::nullopt, {});
  ASSERT_TRUE(result) << name << ": " << result.error();
  const auto ours = meaning_counts(equations(result->blocks, false));
  const auto theirs = meaning_counts(pandoc_equations(docx));
  std::cout << "[maths-meaning] " << name << ": alphabets " << ours.alphabets << " (pandoc " << theirs.alphabets
            << "), function names " << ours.functions << " (pandoc " << theirs.functions << "), letters as text "
            << ours.letters_as_text << "\n";
  EXPECT_GE(ours.alphabets, theirs.alphabets) << name;
  EXPECT_GE(ours.functions, theirs.functions) << name;
  EXPECT_EQ(ours.letters_as_text, 0u) << name;
  ours_total.alphabets += ours.alphabets;
  ours_total.functions += ours.functions;
  pandoc_total.alphabets += theirs.alphabets;
  pandoc_total.functions += theirs.functions;
}

TEST(MathsMeaning, CountPatternsFindWhatTheyCount) {
  const std::vector<std::string> latex = {"\\mathbf{x}+\\mathbb{R}^{n}\\boldsymbol{\\mathcal{L}}", "\\log y\\max_{i}\\sin",
                                          "\\mathrmx \\logo \\text{x}\\text{xy}\\operatorname{arg}"};
  const auto counts = meaning_counts(latex);
  EXPECT_EQ(counts.alphabets, 4u);
  EXPECT_EQ(counts.functions, 4u);
  EXPECT_EQ(counts.letters_as_text, 1u);
}

// Maths alphabets, function names, accents and bars written by pandoc come back as their
// commands, and over the shared Word files and that file we keep at least what pandoc keeps.
TEST(MathsMeaning, ImportKeepsAlphabetsFunctionNamesAndBarsLikePandoc) {
  if (!have_pandoc()) GTEST_SKIP() << "pandoc is not installed";
  TempDir tmp;
  struct Case {
    const char* tex;       // as the paper's author wrote it
    const char* imported;  // what our import gives for pandoc's Office Math of it
  };
  const Case cases[] = {
      {"\\mathbf{x}", "\\mathbf{x}"},
      {"\\mathcal{L}", "\\mathcal{L}"},
      {"\\mathbb{R}^n", "\\mathbb{R}^{n}"},
      {"\\mathfrak{g}", "\\mathfrak{g}"},
      {"\\boldsymbol{\\beta}", "\\boldsymbol{\u03B2}"},
      {"\\mathsf{A} \\mathtt{B} \\mathit{C}", "\\mathsf{A}\\mathtt{B}\\mathit{C}"},
      {"\\mathrm{d}x", "\\mathrm{d}x"},
      {"\\exp(x) + \\log y", "\\exp\\left(x\\right)+\\log y"},
      {"\\max_{i} x_i", "\\max_{i}x_{i}"},
      {"\\sin x", "\\sin x"},
      {"\\bar{Y}", "\\bar{Y}"},
      {"\\overline{Y}", "\\overline{Y}"},
      {"\\hat{\\theta}", "\\hat{\u03B8}"},
      {"x", "x"},
  };
  std::string markdown;
  for (const auto& c : cases) markdown += std::string("$") + c.tex + "$\n\n";
  const auto docx = pandoc_word_file(tmp.path(), markdown);
  ASSERT_TRUE(docx) << docx.error();
  auto result = docx_read_document(docx->string(), std::nullopt, {});
  ASSERT_TRUE(result) << result.error();
  const auto ours = equations(result->blocks, false);
  ASSERT_EQ(ours.size(), std::size(cases));
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], cases[i].imported) << cases[i].tex;

  MeaningCounts ours_total, pandoc_total;
  expect_meaning_kept_like_pandoc(*docx, ours_total, pandoc_total);
  const fs::path dir = testdata_dir() / "docx";
  if (fs::exists(dir)) {
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().extension() == ".docx") expect_meaning_kept_like_pandoc(entry.path(), ours_total, pandoc_total);
  } else {
    std::cout << "no shared Word files at " << dir << "; the pandoc-made file alone was compared\n";
  }
  std::cout << "[maths-meaning] all files: alphabets " << ours_total.alphabets << " (pandoc " << pandoc_total.alphabets
            << "), function names " << ours_total.functions << " (pandoc " << pandoc_total.functions << ")\n";
}

// Markdown with the structures a paper has, made into a Word file by pandoc in this run.
TEST(PandocMadeWordFile, KeepsStructureMathsNotesAndPictures) {
  if (!have_pandoc()) GTEST_SKIP() << "pandoc is not installed";
  TempDir tmp;
  const std::string markdown =
      "---\ntitle: A Test Paper\nauthor: Ann Author\n---\n\n"
      "# Introduction\n\nSome *italic* and **bold** text with a [link](https://example.org) and a note.[^1]\n\n"
      "## Methods\n\n- first bullet\n- second bullet\n\n1. first step\n2. second step\n\n"
      "### Details\n\nInline maths $E = mc^2$ and $\\alpha + \\beta$ here.\n\n"
      "$$\\int_0^1 x^2 \\, dx = \\frac{1}{3}$$\n\n"
      "| Name | Value |\n|------|-------|\n| mass | 3.2   |\n| time | 5     |\n\n"
      "![A dot picture](dot.png)\n\n[^1]: The footnote text with $x_i$.\n";
  const auto docx = pandoc_word_file(tmp.path(), markdown);
  ASSERT_TRUE(docx) << docx.error();
  MemoryAssets assets;
  auto result = docx_read_document(docx->string(), "doc", assets.saver());
  ASSERT_TRUE(result) << result.error();
  // Note numbers and media names are pandoc's own choice.
  std::vector<std::string> blocks;
  static const std::regex note_number(R"(\[\d+\])"), media_name(R"(assets/1_[^ ]*\.png)");
  for (const auto& line : summarize(result->blocks))
    blocks.push_back(std::regex_replace(std::regex_replace(line, note_number, "[n]"), media_name, "assets/1_*.png"));
  const std::vector<std::string> expected = {
      "p(Title): A Test Paper",
      "p: Ann Author",
      "h1: Introduction",
      "p: Some |_italic_| and |**bold**| text with a |[link](https://example.org)| and a note.|^([n])",
      "h2: Methods",
      "ul: first bullet ; second bullet",
      "ol: first step ; second step",
      "h3: Details",
      "p: Inline maths |$E=mc^{2}$| and |$\u03B1+\u03B2$| here.",
      "p: $$\\int_{0}^{1} x^{2}\\,dx=\\frac{1}{3}$$",
      "table1: Name | Value / mass | 3.2 / time | 5",
      "img: assets/1_*.png \"A dot picture\"",
      "p: A dot picture",
      "h1: Footnotes",
      "p: [n] | The footnote text with |$x_{i}$|.",
  };
  EXPECT_EQ(blocks, expected);
  ASSERT_EQ(assets.stored.size(), 1u);
  EXPECT_EQ(assets.stored[0].second, tiny_png());
  EXPECT_EQ(result->core_title, "A Test Paper");
  EXPECT_EQ(result->core_creator, "Ann Author");
}

}  // namespace
}  // namespace papyrel::docx
