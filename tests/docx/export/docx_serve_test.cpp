// A whole document exported through the real binary and judged by standard tools: every XML part
// well-formed (xmllint), pandoc reads back its headings, lists, table, links, image and maths, and
// LibreOffice converts it to PDF. A later export into a folder that became read-only fails and
// leaves the first file as it was.
#include <gtest/gtest.h>

#include <set>

#include "docx/export/docx_test_support.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::docx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using papyrel::testing::ServeSession;
using papyrel::testing::TempDir;

// A run with nothing but its text; the other keys are left to their defaults.
json text(const std::string& t) { return {{"text", t}}; }
// A maths run carries no `text` key, so its formula is the only content it can bring into the
// document.
json math(const std::string& latex, bool display = false) { return {{"mathLatex", latex}, {"mathDisplay", display}}; }

// Twenty convertible equations, half inline and half display.
const std::vector<std::string> kEquations = {
    "x^2 + y^2 = z^2",
    "\\frac{a}{b}",
    "\\sqrt{2}",
    "\\alpha + \\beta",
    "e^{i\\pi} + 1 = 0",
    "\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}",
    "\\int_{0}^{1} x \\, dx",
    "\\lim_{n \\to \\infty} a_n",
    "\\binom{n}{k}",
    "\\hat{\\theta}",
    "\\left( \\frac{1}{2} \\right)",
    "\\begin{pmatrix} a & b \\\\ c & d \\end{pmatrix}",
    "\\overline{x}",
    "\\sin x + \\cos y",
    "\\mathbf{v}",
    "\\le \\ge \\ne",
    "f(x) = \\begin{cases} 1 & x > 0 \\\\ 0 & x \\le 0 \\end{cases}",
    "\\begin{aligned} a &= b \\\\ c &= d \\end{aligned}",
    "x^\\alpha",
    "(0, 1]",
};

// Builds a document with all the block kinds. The nested braces rely on a rule of the JSON
// library: a list becomes an object only if each element is a two-element array that starts with a
// string, and an array otherwise. Braces around a run therefore make a list of runs, and a table
// cell needs its own pair of braces.
json document_blocks() {
  json blocks = json::array();
  blocks.push_back({{"type", "paragraph"}, {"runs", {text("A test paper")}}, {"wordStyle", "Title"}, {"align", nullptr}});
  blocks.push_back({{"type", "heading"}, {"level", 1}, {"runs", {text("Introduction")}}});
  // The anchor must equal the bookmark of the first bibliography entry below; the export test
  // expects a link to `#ref-knuth`.
  json intro = json::array({text("We cite "), json{{"text", "[1]"}, {"anchor", "ref-knuth"}}, text(" and link "),
                            json{{"text", "the site"}, {"hyperlink", "https://example.org/paper"}},
                            json{{"text", " in bold"}, {"bold", true}}, text(". ")});
  // Even positions go inline into this one paragraph, ten formulas with text between them. The
  // loop further down puts the ten odd ones into display paragraphs of their own.
  for (std::size_t i = 0; i < kEquations.size(); i += 2) {
    intro.push_back(math(kEquations[i]));
    intro.push_back(text(" then "));
  }
  blocks.push_back({{"type", "paragraph"}, {"runs", intro}});
  blocks.push_back({{"type", "heading"}, {"level", 2}, {"runs", {text("Method")}}});
  for (std::size_t i = 1; i < kEquations.size(); i += 2)
    blocks.push_back({{"type", "paragraph"}, {"runs", {math(kEquations[i], true)}}});
  blocks.push_back({{"type", "bulletList"}, {"items", {{{"runs", {text("first point")}}}, {{"runs", {text("second point")}}}}}});
  blocks.push_back({{"type", "orderedList"}, {"items", {{{"runs", {text("step one")}}}, {{"runs", {text("step two")}}}}}});
  // The two images use the names of the files that `SetUp` creates for document `doc-1`; one has a
  // caption, the other null.
  blocks.push_back({{"type", "image"}, {"relativePath", "assets/figure.png"}, {"caption", "A figure"}});
  blocks.push_back({{"type", "image"}, {"relativePath", "assets/photo.jpg"}, {"caption", nullptr}});
  // The `\pi` cell brings in one equation that isn't in `kEquations`, so the count of formulas is
  // one higher than that list.
  blocks.push_back({{"type", "table"},
                    {"headerRows", 1},
                    {"rows",
                     {{{"cells", {{text("Name")}, {text("Value")}}}},
                      {{"cells", {{text("pi")}, {math("\\pi")}}}},
                      {{"cells", {{text("e")}, {text("2.718")}}}}}}});
  // The second entry has an empty label on purpose: the exported text must then show its position,
  // `[2]`.
  blocks.push_back({{"type", "bibliography"},
                    {"title", "References"},
                    {"entries",
                     {{{"key", "knuth"}, {"label", "1"}, {"bookmark", "ref-knuth"}, {"runs", {text("Knuth, D. The TeXbook.")}}},
                      {{"key", "lamport"}, {"label", ""}, {"bookmark", "ref-lamport"}, {"runs", {text("Lamport, L. LaTeX.")}}}}}});
  return blocks;
}

// The leading colons pick GoogleTest's namespace; plain `testing` would find one of papyrel's own.
class DocxServe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any file is made. A skip in `SetUp` leaves the function and keeps the test body
    // from running, so one missing tool skips the tests of this fixture.
    for (const char* tool : {"xmllint", "pandoc", "soffice", "pdftotext"})
      if (!testing::have_tool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
    app_ = tmp_ / "app";
    // The last folder is the document id, so it has to match the `documentId` that the calls send.
    const fs::path images = app_ / "assets" / "images" / "doc-1";
    fs::create_directories(images);
    papyrel::testing::write_text(images / "figure.png", testing::make_png(800, 600));
    papyrel::testing::write_text(images / "photo.jpg", testing::make_jpeg(320, 200));
    out_ = tmp_ / "out";
    // The export doesn't create its target folder: a path in a missing folder is one of the
    // refused cases below.
    fs::create_directories(out_);
  }

  // The fixture outlives the test body, so a session started there has ended before this folder is
  // removed.
  TempDir tmp_;
  fs::path app_;
  fs::path out_;
};

TEST_F(DocxServe, AWholeDocumentExportsAndReadsBackInStandardTools) {
  ServeSession serve(app_);
  const fs::path target = out_ / "paper.docx";
  auto answer = serve.call("write_docx_to_path",
                           {{"path", target.string()}, {"documentId", "doc-1"}, {"blocks", document_blocks()}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.value.is_null());
  const std::string bytes = papyrel::testing::read_text(target);
  // Comparing with an empty list, instead of checking for emptiness, prints the names of the bad
  // parts on failure.
  EXPECT_EQ(testing::malformed_xml_parts(bytes), std::vector<std::string>{});

  // pandoc: headings, lists, table, links, images and every convertible equation as maths.
  const json doc = testing::pandoc_read_docx(target);
  std::vector<std::string> headers;
  // In pandoc's JSON a header holds level, attributes and inline content, so the text is at index
  // 2. The `Title` paragraph must not come back as a header, while the bibliography's title does.
  for (const auto& h : testing::pandoc_elements(doc, "Header")) headers.push_back(testing::pandoc_inline_text(h["c"][2]));
  EXPECT_EQ(headers, (std::vector<std::string>{"Introduction", "Method", "References"}));
  EXPECT_EQ(testing::pandoc_elements(doc, "BulletList").size(), 1u);
  EXPECT_EQ(testing::pandoc_elements(doc, "OrderedList").size(), 1u);
  EXPECT_EQ(testing::pandoc_elements(doc, "Table").size(), 1u);
  EXPECT_EQ(testing::pandoc_elements(doc, "Image").size(), 2u);
  std::set<std::string> targets;
  // A link holds attributes, content and target, and the target is a pair of address and title. A
  // jump inside the document comes back as `#` plus the bookmark name.
  for (const auto& link : testing::pandoc_elements(doc, "Link")) targets.insert(link["c"][2][0].get<std::string>());
  EXPECT_EQ(targets, (std::set<std::string>{"https://example.org/paper", "#ref-knuth"}));
  std::vector<std::string> maths;
  for (const auto& m : testing::pandoc_elements(doc, "Math")) maths.push_back(m["c"][1].get<std::string>());
  // 20 listed equations and the table cell make 21. An equation exported as plain text would be
  // missing from this count.
  EXPECT_EQ(maths.size(), kEquations.size() + 1);  // the table cell's \pi included
  // Pandoc writes the formulas anew from the document, so `x^2` returns as `x^{2}`; the source
  // spelling wouldn't be found.
  EXPECT_NE(std::find(maths.begin(), maths.end(), "x^{2} + y^{2} = z^{2}"), maths.end());
  EXPECT_NE(std::find(maths.begin(), maths.end(), "x^{\\alpha}"), maths.end());
  const std::string all_text = testing::pandoc_inline_text(doc["blocks"]);
  EXPECT_NE(all_text.find("[2] Lamport"), std::string::npos);

  // LibreOffice converts it to PDF.
  const fs::path pdf_dir = tmp_ / "pdf";
  // The profile lies in the temporary folder, so the run neither touches nor waits for the user's
  // own LibreOffice. `timeout` ends a conversion that hangs after 300 seconds, and the error
  // stream is merged in so that a failure shows its cause.
  const auto converted = testing::run_tool(
      "timeout 300 soffice -env:UserInstallation=file://" + (tmp_ / "lo-profile").string() +
      " --headless --convert-to pdf --outdir " + testing::shell_quote(pdf_dir.string()) + " " +
      testing::shell_quote(target.string()) + " 2>&1");
  ASSERT_EQ(converted.exit_code, 0) << converted.out;
  // Checked besides the exit code, which doesn't by itself prove that a PDF was written.
  ASSERT_TRUE(fs::exists(pdf_dir / "paper.pdf")) << converted.out;
  // The final `-` sends the text to standard output, where `run_tool` can collect it.
  const auto pdf_text = testing::run_tool("pdftotext " + testing::shell_quote((pdf_dir / "paper.pdf").string()) + " -");
  EXPECT_NE(pdf_text.out.find("Introduction"), std::string::npos);
  EXPECT_NE(pdf_text.out.find("Knuth, D. The TeXbook."), std::string::npos);
  // The sum sign can only come from the `\sum` equation; no plain text in the document contains
  // it.
  EXPECT_NE(pdf_text.out.find("\u2211"), std::string::npos) << "the equations are drawn";
}

TEST_F(DocxServe, AnExportIntoAFolderThatBecameReadOnlyFailsAndKeepsTheFirstFile) {
  ServeSession serve(app_);
  const fs::path target = out_ / "paper.docx";
  // Both calls send the same arguments, so the state of the folder is the one thing that differs.
  const json args = {{"path", target.string()}, {"documentId", "doc-1"}, {"blocks", document_blocks()}};
  auto first = serve.call("write_docx_to_path", args);
  ASSERT_TRUE(first.ok) << first.error;
  const std::string bytes = papyrel::testing::read_text(target);
  {
    // The inner block ends the read-only state before the folder is inspected and cleaned up. For
    // some users, such as root, permission bits don't stop writing, hence the skip.
    testing::ReadOnlyFolder read_only(out_);
    if (!read_only.active()) GTEST_SKIP() << "this machine cannot make a folder read-only for this user";
    auto again = serve.call("write_docx_to_path", args);
    ASSERT_FALSE(again.ok);
    // Only the start is compared; the system's reason after it is left open.
    EXPECT_TRUE(again.error.starts_with("Failed to create file: ")) << again.error;
  }
  EXPECT_EQ(papyrel::testing::read_text(target), bytes);
  // One entry means just the first export is there.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1) << "no temporary left";
}

TEST_F(DocxServe, ArgumentsAreReadWholeBeforeAnythingIsWritten) {
  ServeSession serve(app_);
  const fs::path target = out_ / "never.docx";
  json blocks = document_blocks();
  // The fault stands at the very end, one above the largest u8, after a document that is valid on
  // its own. An export that wrote while reading would already have left a file.
  blocks.push_back({{"type", "heading"}, {"level", 256}, {"runs", json::array()}});
  auto refused = serve.call("write_docx_to_path", {{"path", target.string()}, {"blocks", blocks}});
  ASSERT_FALSE(refused.ok);
  // The reader's own message comes last; the call puts the names of the argument and the command
  // in front of it.
  EXPECT_EQ(refused.error,
            "invalid args `blocks` for command `write_docx_to_path`: invalid value: integer `256`, expected u8");
  // Sent in the same session, so a refused call must leave the process able to answer. An empty
  // list reads without error and is refused later, with a different message.
  auto empty = serve.call("write_docx_to_path", {{"path", target.string()}, {"blocks", json::array()}});
  ASSERT_FALSE(empty.ok);
  EXPECT_EQ(empty.error, "No content to export");
  EXPECT_FALSE(fs::exists(target));
}

// The target passes the file-access policy before the blocks are looked at: a refused path is
// reported even for an empty document, and nothing is written anywhere.
TEST_F(DocxServe, RefusedTargetsAreReportedFirstAndNothingIsWritten) {
  ServeSession serve(app_);
  fs::create_directories(out_ / ".ssh");
  fs::create_symlink(out_ / ".ssh" / "linked.docx", out_ / "innocent.docx");  // dangling, into a refused place
  // The messages quote resolved paths, so the expected texts are built from the canonical folder.
  const fs::path refused_dir = fs::canonical(out_ / ".ssh");
  struct Case {
    std::string path;
    std::string error;
  };
  // An empty error text means that just the beginning of the message is checked. The path with
  // `..` leads back to the allowed `out` folder and is refused all the same. For `innocent.docx`
  // the message names the link's target, although that file doesn't exist.
  const Case cases[] = {
      {"paper.docx", "Export path must be absolute"},
      {"  ", "Export path is empty"},
      {(out_ / ".." / "out" / "paper.docx").string(), "Path traversal is not allowed"},
      {(out_ / ".ssh" / "paper.docx").string(), "Export to this location is not allowed: " + (refused_dir / "paper.docx").string()},
      {(out_ / "innocent.docx").string(), "Export to this location is not allowed: " + (refused_dir / "linked.docx").string()},
      {(out_ / "missing" / "paper.docx").string(), ""},
  };
  for (const auto& c : cases) {
    // Each path is tried with a full and an empty document and must give the same error; `No
    // content to export` would show that the blocks were checked first.
    for (const json& blocks : {document_blocks(), json::array()}) {
      auto answer = serve.call("write_docx_to_path", {{"path", c.path}, {"documentId", "doc-1"}, {"blocks", blocks}});
      ASSERT_FALSE(answer.ok) << c.path;
      if (c.error.empty()) {
        EXPECT_TRUE(answer.error.starts_with("Failed to resolve path")) << c.path << ": " << answer.error;
      } else {
        EXPECT_EQ(answer.error, c.error) << c.path;
      }
    }
  }
  std::vector<fs::path> written;
  // Searches the app folder as well as the output folder. Links are left out because
  // `innocent.docx` was put there by the test itself.
  for (const auto& entry : fs::recursive_directory_iterator(tmp_.path()))
    if (entry.path().extension() == ".docx" && !entry.is_symlink()) written.push_back(entry.path());
  EXPECT_EQ(written, std::vector<fs::path>{});
  EXPECT_TRUE(fs::is_empty(out_ / ".ssh"));
}

// An equation the Office Math converter refuses ends the export with the converter's message,
// wherever the equation stands and however many good ones surround it: the file already at the
// path keeps its bytes, no temporary file is left beside it, and nothing is written as plain text.
TEST(DocxServeEquations, ARefusedEquationEndsTheExportAndKeepsTheOldFile) {
  // Sets up its own folders instead of using the fixture, so it also runs on machines without
  // pandoc or LibreOffice.
  TempDir tmp;
  const fs::path app = tmp / "app";
  const fs::path out = tmp / "out";
  fs::create_directories(out);
  ServeSession serve(app);
  const fs::path target = out / "paper.docx";
  const json old_blocks = {{{"type", "paragraph"}, {"runs", {text("old")}}}};
  // This file is what the refused exports must leave alone. No `documentId` is sent, and a
  // document without images exports without one.
  auto first = serve.call("write_docx_to_path", {{"path", target.string()}, {"blocks", old_blocks}});
  ASSERT_TRUE(first.ok) << first.error;
  const std::string old_bytes = papyrel::testing::read_text(target);

  enum class Place { Paragraph, Heading, ListItem, TableCell };
  struct Case {
    std::string latex;
    bool display;
    Place place;
    std::string error;
  };
  // The prefix follows the run's display flag, not the kind of block the formula stands in.
  const std::string in_inline = "Cannot safely export inline equation: ";
  const std::string in_display = "Cannot safely export display equation: ";
  // The message quotes the formula exactly as it was sent, including markup such as
  // `<b>&amp;</b>`, which must not come back escaped or decoded. Mostly it names the command or
  // part at fault first and then the whole formula.
  const std::vector<Case> cases = {
      {"\\foo{x}+1", false, Place::Paragraph,
       in_inline + "unsupported LaTeX math command: \\foo in formula `\\foo{x}+1`"},
      // TeX reads the digits as two arguments; the converter's grammar wants braces.
      {"\\frac12", true, Place::Paragraph, in_display + "expected braced argument for \\frac in formula `\\frac12`"},
      {"\\begin{align} a &= b \\\\ c &= d \\end{align}", true, Place::Paragraph,
       in_display +
           "unsupported LaTeX math environment: align in formula `\\begin{align} a &= b \\\\ c &= d \\end{align}`"},
      {"x \\wedge y", false, Place::Heading,
       in_inline + "unsupported LaTeX math command: \\wedge in formula `x \\wedge y`"},
      {"\\vdots", false, Place::ListItem, in_inline + "unsupported LaTeX math command: \\vdots in formula `\\vdots`"},
      {"\\Pr(A)", false, Place::TableCell, in_inline + "unsupported LaTeX math command: \\Pr in formula `\\Pr(A)`"},
      {"u_n \\stackrel{w}{\\to} u", true, Place::Paragraph,
       in_display + "unsupported LaTeX math command: \\stackrel in formula `u_n \\stackrel{w}{\\to} u`"},
      // Lines outside an environment: the message comes bare.
      {"a \\\\ \\mathscr{L}", true, Place::Paragraph, in_display + "unsupported LaTeX math command: \\mathscr"},
      {"\\left( x", false, Place::Paragraph, in_inline + "missing \\right delimiter in formula `\\left( x`"},
      {"a\\", false, Place::Paragraph, in_inline + "unsupported LaTeX control symbol in formula `a\\`"},
      {"\\text{<b>&amp;</b> \\foo}", false, Place::Paragraph,
       in_inline + "unsupported LaTeX math command: \\foo in formula `\\text{<b>&amp;</b> \\foo}`"},
  };
  for (const auto& c : cases) {
    const json refused = math(c.latex, c.display);
    const json good = math("\\frac{a}{b}", c.display);
    // The refused formula stands between two good ones, and the last has the opposite display
    // flag. The message must therefore name the right formula and use the right prefix.
    json runs = {text("before "), good, refused, text(" after"), math("x^2", !c.display)};
    // A paragraph with a good equation comes first, so the failure arises after part of the
    // document has been converted.
    json blocks = {{{"type", "paragraph"}, {"runs", {text("An introduction."), math("y", false)}}}};
    switch (c.place) {
      case Place::Paragraph: blocks.push_back({{"type", "paragraph"}, {"runs", runs}}); break;
      case Place::Heading: blocks.push_back({{"type", "heading"}, {"level", 2}, {"runs", runs}}); break;
      case Place::ListItem:
        // The refused runs are in the second item, behind one that is fine.
        blocks.push_back({{"type", "bulletList"}, {"items", {{{"runs", {text("fine")}}}, {{"runs", runs}}}}});
        break;
      case Place::TableCell:
        // The runs go into the first cell of the row below the header. `runs` is already a list
        // and stands without braces of its own, unlike the single run `v`.
        blocks.push_back({{"type", "table"},
                          {"headerRows", 1},
                          {"rows", {{{"cells", {{text("h")}, {text("k")}}}}, {{"cells", {runs, {text("v")}}}}}}});
        break;
    }
    auto answer = serve.call("write_docx_to_path", {{"path", target.string()}, {"blocks", blocks}});
    ASSERT_FALSE(answer.ok) << c.latex;
    EXPECT_EQ(answer.error, c.error);
    // `target` isn't written again between the cases, so these bytes are still those of the first
    // export, and a single wrong write would also fail the cases after it.
    EXPECT_EQ(papyrel::testing::read_text(target), old_bytes) << c.latex;
    std::vector<fs::path> left;
    // Compares bare file names, so a leftover under any other name would appear in the list.
    for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"paper.docx"}) << c.latex;
  }
  // The same document without the refused equation is written.
  const json good_blocks = {{{"type", "paragraph"}, {"runs", {text("new "), math("\\frac{a}{b}")}}}};
  // The same session still works after eleven refusals.
  auto good = serve.call("write_docx_to_path", {{"path", target.string()}, {"blocks", good_blocks}});
  ASSERT_TRUE(good.ok) << good.error;
  // The bytes now differ, which shows that the path could be written all along and that the
  // refusals were what kept the old file.
  EXPECT_NE(papyrel::testing::read_text(target), old_bytes);
}

}  // namespace
}  // namespace papyrel::docx
