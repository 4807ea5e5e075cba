/*
 * Turns lists of export runs into paragraphs and compares the resulting WordprocessingML,
 * character for character, with hand-written strings. Runs go through build_docx_runs, which also
 * appends each equation's LaTeX to the caller's DocxEquationLists and leaves a numbered
 * placeholder in the text. The paragraph is then wrapped in a document, packaged, and its body XML
 * cut out again. Because the equation lists carry the numbering, calls that belong to one export
 * must share them and run in document order, while independent cases need fresh ones.
 */
#include "docx/export/runs.h"

#include <gtest/gtest.h>

#include "docx/export/package/package_writer.h"
#include "docx/export/docx_test_support.h"

namespace papyrel::docx {
namespace {

// The paragraph's XML as the package writer emits it into the main document part.
std::string paragraph_xml(const wordml::WordParagraph& paragraph) {
  // The document holds nothing but this paragraph, so the body's XML is the paragraph's XML. A
  // package is generated anew for each call, which is why the expected strings can name rId5 for
  // the first outside link every time.
  wordml::Document doc;
  doc.body.emplace_back(paragraph);
  auto package = wordml::generate_package(doc);
  return testing::body_xml(package.parts[package.main_part].data);
}

using testing::math_run;
using testing::text_run;

// The text goes in as it stands, so callers write it already escaped, for example a&lt;b for the
// input a<b.
std::string t(const std::string& text) { return "<w:t xml:space=\"preserve\">" + text + "</w:t>"; }

// Each case gives a list of runs and the whole paragraph expected from it, so a missing, extra or
// reordered property fails the comparison.
TEST(DocxRuns, TextFormattingAndLinksBecomeRunsAndHyperlinks) {
  struct Case {
    std::string what;
    DocxRunList runs;
    std::string xml;
  };
  // Takes the run by value, so the change touches a copy and the result can be written inside the
  // case's braces.
  auto with = [](DocxExportRun r, auto&& change) {
    change(r);
    return r;
  };
  // A carriage return followed by a line feed counts as one break: a\r\nb\rc\nd holds three
  // breaks, not four. The anchor case also shows trimming, as " ref-1 " is written as ref-1, while
  // an anchor of only spaces counts as absent and lets the hyperlink through.
  const std::vector<Case> cases = {
      {"line ends", {text_run("a\r\nb\rc\nd")},
       "<w:p><w:r><w:rPr />" + t("a") + "<w:br />" + t("b") + "<w:br />" + t("c") + "<w:br />" + t("d") +
           "</w:r></w:p>"},
      {"two line feeds", {text_run("\n\n")}, "<w:p><w:r><w:rPr /><w:br /><w:br /></w:r></w:p>"},
      {"tab", {text_run("x\t")}, "<w:p><w:r><w:rPr />" + t("x") + "<w:tab /></w:r></w:p>"},
      {"spaces stay", {text_run("  a b  ")}, "<w:p><w:r><w:rPr />" + t("  a b  ") + "</w:r></w:p>"},
      {"escaping and control characters", {text_run("a<b & \"c\"\x01")},
       "<w:p><w:r><w:rPr />" + t("a&lt;b &amp; \"c\"") + "</w:r></w:p>"},
      {"empty text adds nothing",
       {with(text_run(""), [](auto& r) { r.bold = r.italic = true, r.hyperlink = "https://x.org"; })},
       "<w:p></w:p>"},
      {"bold italic", {with(text_run("b"), [](auto& r) { r.bold = r.italic = true; })},
       "<w:p><w:r><w:rPr><w:b /><w:bCs /><w:i /><w:iCs /></w:rPr>" + t("b") + "</w:r></w:p>"},
      {"superscript", {with(text_run("2"), [](auto& r) { r.superscript = true; })},
       "<w:p><w:r><w:rPr><w:vertAlign w:val=\"superscript\" /></w:rPr>" + t("2") + "</w:r></w:p>"},
      {"subscript", {with(text_run("i"), [](auto& r) { r.subscript = true; })},
       "<w:p><w:r><w:rPr><w:vertAlign w:val=\"subscript\" /></w:rPr>" + t("i") + "</w:r></w:p>"},
      {"both scripts stay on the baseline",
       {with(text_run("x"), [](auto& r) { r.superscript = r.subscript = true; })},
       "<w:p><w:r><w:rPr />" + t("x") + "</w:r></w:p>"},
      {"blank anchor, outside link",
       {with(text_run("l"), [](auto& r) { r.anchor = "  ", r.hyperlink = " https://x.org/?a=1&b=2 "; })},
       "<w:p><w:hyperlink r:id=\"rId5\" w:history=\"1\"><w:r><w:rPr><w:color w:val=\"0563C1\" /><w:u w:val=\"single\" "
       "/></w:rPr>" +
           t("l") + "</w:r></w:hyperlink></w:p>"},
      {"anchor wins over hyperlink",
       {with(text_run("r"), [](auto& r) { r.anchor = " ref-1 ", r.hyperlink = "https://x.org"; })},
       "<w:p><w:hyperlink w:anchor=\"ref-1\" w:history=\"1\"><w:r><w:rPr><w:color w:val=\"1F4E79\" /><w:u "
       "w:val=\"single\" /></w:rPr>" +
           t("r") + "</w:r></w:hyperlink></w:p>"},
      {"only http, https and mailto are linked",
       {with(text_run("j"), [](auto& r) { r.hyperlink = "javascript:alert(1)"; }),
        with(text_run("f"), [](auto& r) { r.hyperlink = "file:///etc/passwd"; }),
        with(text_run("n"), [](auto& r) { r.hyperlink = "no scheme"; }),
        with(text_run("m"), [](auto& r) { r.hyperlink = "MAILTO:a@b.org"; })},
       "<w:p><w:r><w:rPr />" + t("j") + "</w:r><w:r><w:rPr />" + t("f") + "</w:r><w:r><w:rPr />" + t("n") +
           "</w:r><w:hyperlink r:id=\"rId5\" w:history=\"1\"><w:r><w:rPr><w:color w:val=\"0563C1\" /><w:u "
           "w:val=\"single\" /></w:rPr>" +
           t("m") + "</w:r></w:hyperlink></w:p>"},
      {"neighbouring runs with one link give two hyperlinks",
       {with(text_run("a"), [](auto& r) { r.hyperlink = "https://x.org"; }),
        with(text_run("b"), [](auto& r) { r.hyperlink = "https://x.org"; })},
       "<w:p><w:hyperlink r:id=\"rId5\" w:history=\"1\"><w:r><w:rPr><w:color w:val=\"0563C1\" /><w:u "
       "w:val=\"single\" /></w:rPr>" +
           t("a") +
           "</w:r></w:hyperlink><w:hyperlink r:id=\"rId5\" w:history=\"1\"><w:r><w:rPr><w:color w:val=\"0563C1\" "
           "/><w:u w:val=\"single\" /></w:rPr>" +
           t("b") + "</w:r></w:hyperlink></w:p>"},
      {"equation run ignores formatting and links",
       {with(math_run("x", false), [](auto& r) { r.bold = true, r.hyperlink = "https://x.org", r.text = "t"; })},
       "<w:p><w:r><w:rPr />" + t("[[PAPYREL_MTH:0]]") + "</w:r></w:p>"},
      {"blank display latex is a text run in a centred paragraph",
       {with(math_run("  ", true), [](auto& r) { r.text = "t"; })},
       "<w:p><w:pPr><w:jc w:val=\"center\" /></w:pPr><w:r><w:rPr />" + t("t") + "</w:r></w:p>"},
  };
  for (const auto& c : cases) {
    // Fresh lists for each case keep the equation case at placeholder 0, wherever it stands in the
    // table.
    DocxEquationLists equations;
    EXPECT_EQ(paragraph_xml(build_docx_runs(c.runs, equations)), c.xml) << c.what;
  }
}

// Both calls share one pair of lists, and the numbers must run on from the first paragraph to the
// second.
TEST(DocxRuns, EquationsAreNumberedThroughTheExportPerKind) {
  DocxEquationLists equations;
  auto first = build_docx_runs({text_run("a "), math_run(" \\frac{a}{b} ", false), text_run(" b")}, equations);
  auto second = build_docx_runs({math_run("y", false), math_run("z", true)}, equations);
  // The LaTeX is stored without its surrounding spaces. Inline and display equations count
  // separately, so y has index 1 as the second inline one, and z has index 0 as the first display
  // one.
  EXPECT_EQ(equations.inline_, (std::vector<std::string>{"\\frac{a}{b}", "y"}));
  EXPECT_EQ(equations.display, (std::vector<std::string>{"z"}));
  EXPECT_EQ(paragraph_xml(first), "<w:p><w:r><w:rPr />" + t("a ") + "</w:r><w:r><w:rPr />" + t("[[PAPYREL_MTH:0]]") +
                                      "</w:r><w:r><w:rPr />" + t(" b") + "</w:r></w:p>");
  // One display equation is enough to centre the paragraph, even with an inline equation before
  // it.
  EXPECT_EQ(paragraph_xml(second), "<w:p><w:pPr><w:jc w:val=\"center\" /></w:pPr><w:r><w:rPr />" +
                                       t("[[PAPYREL_MTH:1]]") + "</w:r><w:r><w:rPr />" + t("[[PAPYREL_EQ:0]]") +
                                       "</w:r></w:p>");
  // The writer reports where each equation run stands.
  wordml::Document doc;
  doc.body.emplace_back(second);
  auto package = wordml::generate_package(doc);
  const auto& main = package.parts[package.main_part].data;
  // Stops the test here on a wrong count, since the next checks index both placeholders.
  ASSERT_EQ(package.placeholders.size(), 2u);
  // Only the second paragraph is packaged, so its first placeholder is at position 0 but still
  // carries inline number 1: the slot follows the export's numbering, not the position in the
  // document.
  EXPECT_EQ(package.placeholders[0].slot, (wordml::EquationSlot{false, 1}));
  // The reported range is half open and spans the whole run element, not only the placeholder text
  // inside it.
  EXPECT_EQ(main.substr(package.placeholders[1].begin, package.placeholders[1].end - package.placeholders[1].begin),
            "<w:r><w:rPr />" + t("[[PAPYREL_EQ:0]]") + "</w:r>");
}

}  // namespace
}  // namespace papyrel::docx
