// The body of Word files made by the test: paragraphs, styles, wrappers, tracked changes, run
// content and formatting, hyperlinks, equations, lists and tables, each read through the whole
// import and compared as block summaries together with the warnings.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "docx/import/docx_fixture.h"
#include "support/temp_dir.h"

namespace papyrel::docx {

using namespace papyrel::testing;
namespace {

using docx::docx_read_document;

// Warnings are compared as whole strings and in order, so these constants must match the
// importer's wording exactly.
const std::string kTracked = "Tracked changes were imported as an accepted view: insertions are kept and deletions are omitted.";
const std::string kFields =
    "Word fields (such as TOC, SEQ, REF, and citation fields) are imported as visible text; automatic field behavior "
    "is not preserved.";
const std::string kFootnoteNote =
    "Footnotes are appended as editable content at the end; original page placement and note formatting are "
    "simplified.";
const std::string kEndnoteNote = "Endnotes are appended as editable content at the end; original note formatting is simplified.";
const std::string kNested = "Nested Word list levels are imported in reading order but indentation hierarchy is simplified.";
const std::string kFallback = "Some list numbering could not be resolved; using bullets as fallback.";
const std::string kMerged = "Table has merged cells or spans; layout may be simplified.";
const std::string kNestedTables = "Nested tables are flattened to text placeholders.";

// The text and properties are inserted without escaping, so they must already be valid XML.
// xml:space keeps leading and trailing blanks, which cases such as " and " rely on. Without
// properties the w:rPr element is left out rather than written empty.
std::string run(std::string_view text, std::string_view props = "") {
  return fmt::format(R"(<w:r>{}<w:t xml:space="preserve">{}</w:t></w:r>)",
                     props.empty() ? std::string() : fmt::format("<w:rPr>{}</w:rPr>", props), text);
}
// Takes ready XML as its content, so one paragraph can mix runs, links, equations and tracked
// changes.
std::string p(std::string_view inner, std::string_view props = "") {
  return fmt::format("<w:p>{}{}</w:p>", props.empty() ? std::string() : fmt::format("<w:pPr>{}</w:pPr>", props),
                     inner);
}
// A list item is an ordinary paragraph whose numbering properties name a numbering id and a level
// counted from 0.
std::string li(std::string_view text, int num_id, int level = 0) {
  return para(text, fmt::format(R"(<w:numPr><w:ilvl w:val="{}"/><w:numId w:val="{}"/></w:numPr>)", level, num_id));
}
// An x with superscript 2, which the importer is expected to give back as the LaTeX x^{2}.
const std::string kEq =
    "<m:oMath><m:sSup><m:e><m:r><m:t>x</m:t></m:r></m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup></m:oMath>";

// Numbering ids lead to abstract definitions. Ids 5 and 6 share a numbered one and 7 has bullets,
// each with levels 0 and 1. Id 8 defines level 0 alone, 9 defines level 2 alone, and 10 points to
// a definition, 77, that does not exist. The list cases depend on these gaps, so filling one in
// changes what they test.
std::string numbering_xml() {
  return R"(<w:numbering xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
         R"(<w:abstractNum w:abstractNumId="1"><w:lvl w:ilvl="0"><w:numFmt w:val="decimal"/></w:lvl>)"
         R"(<w:lvl w:ilvl="1"><w:numFmt w:val="lowerLetter"/></w:lvl></w:abstractNum>)"
         R"(<w:abstractNum w:abstractNumId="2"><w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/></w:lvl>)"
         R"(<w:lvl w:ilvl="1"><w:numFmt w:val="bullet"/></w:lvl></w:abstractNum>)"
         R"(<w:abstractNum w:abstractNumId="4"><w:lvl w:ilvl="0"><w:numFmt w:val="decimal"/></w:lvl></w:abstractNum>)"
         R"(<w:abstractNum w:abstractNumId="5"><w:lvl w:ilvl="2"><w:numFmt w:val="decimal"/></w:lvl></w:abstractNum>)"
         R"(<w:num w:numId="5"><w:abstractNumId w:val="1"/></w:num>)"
         R"(<w:num w:numId="6"><w:abstractNumId w:val="1"/></w:num>)"
         R"(<w:num w:numId="7"><w:abstractNumId w:val="2"/></w:num>)"
         R"(<w:num w:numId="8"><w:abstractNumId w:val="4"/></w:num>)"
         R"(<w:num w:numId="9"><w:abstractNumId w:val="5"/></w:num>)"
         R"(<w:num w:numId="10"><w:abstractNumId w:val="77"/></w:num></w:numbering>)";
}

// One document and what its import must give. The blocks hold one summary string for each expected
// block, and both lists must match in full, so an empty warnings list means that no warning may
// appear.
struct Case {
  const char* what;
  DocxSpec spec;
  std::vector<std::string> blocks;
  std::vector<std::string> warnings;
};

// Writes the case's document to disk and imports it from there, so every check passes through the
// whole reader. GoogleTest builds a new fixture for each test, so tests do not share the
// directory, while cases of one test reuse the same file name one after the other.
class DocxBody : public ::testing::Test {
 protected:
  void check(const Case& c) {
    const auto path = write_docx(tmp_ / "case.docx", c.spec);
    auto result = docx_read_document(path.string(), std::nullopt, {});
    // A failed import ends only this call, as ASSERT returns from the function it stands in, so a
    // loop over cases goes on to the next one.
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    // In the summaries a bar without spaces separates runs, ** marks bold, _ italic, ^( )
    // superscript and _( ) subscript. One dollar sign on each side marks an inline equation and
    // two a display equation. In tables " | " separates cells and " / " rows, and the number after
    // the word table is the count of header rows.
    EXPECT_EQ(summarize(result->blocks), c.blocks) << c.what;
    EXPECT_EQ(result->warnings, c.warnings) << c.what;
  }
  TempDir tmp_;
};

// Thirteen paragraphs give eleven blocks, as the empty one and the one with only spaces disappear,
// and the section properties add none.
TEST_F(DocxBody, ParagraphsStylesAndAlignment) {
  // right and end both become end, left and justify both become start, and distribute becomes
  // both. Kop2 is a heading because its style is named "heading 2", not because of its id, and a
  // heading drops its alignment while Title keeps it. The Quote style leaves a plain paragraph.
  const Case c{"paragraphs",
               {.body = para("c", R"(<w:jc w:val="center"/>)") + para("r", R"(<w:jc w:val="right"/>)") +
                        para("e", R"(<w:jc w:val="end"/>)") + para("l", R"(<w:jc w:val="left"/>)") +
                        para("j", R"(<w:jc w:val="justify"/>)") + para("d", R"(<w:jc w:val="distribute"/>)") +
                        para("n") + para("T", R"(<w:pStyle w:val="Title"/><w:jc w:val="center"/>)") +
                        para("S", R"(<w:pStyle w:val="Subtitle"/>)") +
                        para("H", R"(<w:pStyle w:val="Kop2"/><w:jc w:val="center"/>)") +
                        para("Q", R"(<w:pStyle w:val="Quote"/>)") + para("") + para("   ") +
                        "<w:sectPr><w:pgSz w:w=\"12240\"/></w:sectPr>",
                .styles = word_styles({{"Kop2", "heading 2"}, {"Quote", "Quote"}})},
               {"p[center]: c", "p[end]: r", "p[end]: e", "p[start]: l", "p[start]: j", "p[both]: d", "p: n",
                "p(Title)[center]: T", "p(Subtitle): S", "h2: H", "p: Q"},
               {}};
  check(c);
}

// Wrapping elements must vanish without losing or splitting the text inside them, whether they
// stand around blocks, around runs or inside a run.
TEST_F(DocxBody, WrappersAreReadThroughAndDeletionsDropped) {
  // The five wrapped pieces have the same formatting, so they merge into the single run "smart
  // custom bdo dir 7". In the second case moved text counts as inserted at its new place and as
  // deleted at its old one. The last run loses its x and keeps a and b, which join "moved" to give
  // "movedab", while the bold "new" stays a run of its own.
  const Case cases[] = {
      {"content controls, custom XML, block insertion",
       {.body = R"(<w:sdt><w:sdtPr><w:alias w:val="x"/></w:sdtPr><w:sdtContent><w:sdt><w:sdtContent>)" +
                para("in control") + "</w:sdtContent></w:sdt></w:sdtContent></w:sdt>" +
                R"(<w:customXml w:element="x">)" + para("custom block") + "</w:customXml>" +
                R"(<w:ins w:id="1" w:author="a">)" + para("block insert") + "</w:ins>" +
                p(R"(<w:smartTag w:element="place">)" + run("smart") + "</w:smartTag><w:customXml>" + run(" custom") +
                  R"(</w:customXml><w:bdo w:val="rtl">)" + run(" bdo") + R"(</w:bdo><w:dir w:val="rtl">)" +
                  run(" dir") + R"(</w:dir><w:fldSimple w:instr="PAGE">)" + run(" 7") + "</w:fldSimple>")},
       {"p: in control", "p: custom block", "p: smart custom bdo dir 7"},
       {kTracked, kFields}},
      {"tracked changes",
       {.body = p(run("keep") + "<w:del>" + run("gone") + "<w:r><w:delText>gone2</w:delText></w:r></w:del><w:ins>" +
                  run("new", "<w:b/>") + "</w:ins><w:moveTo>" + run("moved") + "</w:moveTo><w:moveFrom>" + run("old") +
                  "</w:moveFrom><w:r><w:t>a</w:t><w:del><w:t>x</w:t></w:del><w:ins><w:t>b</w:t></w:ins></w:r>")},
       {"p: keep|**new**|movedab"},
       {kTracked}},
  };
  for (const auto& c : cases) check(c);
}

// Neighbouring runs that end up with equal formatting merge, so a bar in the expected text marks a
// real change of formatting, a line break or an equation.
TEST_F(DocxBody, RunFormattingAndRunContent) {
  // The complex-script toggles count like the plain ones, so "cs" joins the bold run and "ics" the
  // italic one. A vertAlign outside w:rPr has no effect. Both kinds of line break end their run
  // with a newline, a soft hyphen and the symbol leave nothing, and the footnote id " 3 " is
  // trimmed to [3]. The endnote reference with an empty id shows no mark but still brings its
  // warning. For alternate content the choice wins, and the fallback is used where there is no
  // choice.
  const Case cases[] = {
      {"toggles and vertical alignment",
       {.body = p(run("n0", R"(<w:b w:val="0"/>)") + run("nf", R"(<w:b w:val="false"/>)") + run("B", "<w:b/>") +
                  run("off", R"(<w:b w:val="off"/>)") + run("cs", "<w:bCs/>") + run("I", "<w:i/>") +
                  run("ics", "<w:iCs/>") + run("base", R"(<w:vertAlign w:val="baseline"/>)") +
                  run("sup", R"(<w:vertAlign w:val="superscript"/>)") +
                  run("sub", R"(<w:vertAlign w:val="subscript"/>)") +
                  R"(<w:r><w:vertAlign w:val="superscript"/><w:t>out</w:t></w:r>)")},
       {"p: n0nf|**Boffcs**|_Iics_|base|^(sup)|_(sub)|out"},
       {}},
      {"hyphens, breaks, tabs and note references",
       {.body = p(R"(<w:r><w:t>non</w:t><w:noBreakHyphen/><w:t>break</w:t><w:softHyphen/><w:t>soft</w:t><w:cr/>)"
                  R"(<w:t>line</w:t><w:br/><w:t>two</w:t><w:tab/><w:t>tab</w:t><w:sym w:char="F0B7"/>)"
                  R"(<w:footnoteReference w:id=" 3 "/><w:endnoteReference w:id=""/></w:r>)")},
       {"p: non\u2011breaksoft\n|line\n|two\ttab|^([3])"},
       {kFootnoteNote, kEndnoteNote}},
      {"formulas typed as text, ligatures and alternate content",
       {.body = p(run("Ratio ") + run("\\frac{a}{b}")) + para("\uFB01nal") +
                p(R"(<w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:t>choice</w:t></mc:Choice>)"
                  R"(<mc:Fallback><w:t>fallback</w:t></mc:Fallback></mc:AlternateContent></w:r>)") +
                p(R"(<w:r><mc:AlternateContent><mc:Fallback><w:t>fallback only</w:t></mc:Fallback></mc:AlternateContent></w:r>)")},
       {"p: Ratio |$\\frac{a}{b}$", "p: final", "p: choice", "p: fallback only"},
       {}},
  };
  for (const auto& c : cases) check(c);
}

// When links are nested, the outer one decides for all the text inside it, even if it leads
// nowhere itself.
TEST_F(DocxBody, HyperlinksTakeTheOutermostTarget) {
  // The outer link of "cleared" has a blank anchor and the target example.org, which has no
  // scheme, so no link results. The inner link's mailto target and anchor are not used instead.
  // The text is then plain and merges with the blanks on both sides into " cleared ". Spaces
  // around a relationship's target are trimmed, as rId5 shows.
  const Case c{
      "hyperlinks",
      {.body = p(R"(<w:hyperlink r:id="rId5">)" + run("site") + "</w:hyperlink>" + run(" and ") +
                 R"(<w:hyperlink w:anchor="sec1">)" + run("section") + "</w:hyperlink>" + run(" ") +
                 R"(<w:hyperlink r:id="rId6" w:anchor="  "><w:hyperlink r:id="rId7" w:anchor="in">)" + run("cleared") +
                 "</w:hyperlink></w:hyperlink>" + run(" ") + R"(<w:hyperlink r:id="rId7">)" + run("mail") +
                 "</w:hyperlink>"),
       .relationships = word_relationships({{"rId5", "hyperlink", "  https://example.org/a  "},
                                            {"rId6", "hyperlink", "example.org"},
                                            {"rId7", "hyperlink", "mailto:x@y.z"},
                                            {"rId8", "image", "https://example.org/a"}})},
      {"p: [site](https://example.org/a)| and |[section](#sec1)| cleared |[mail](mailto:x@y.z)"},
      {}};
  check(c);
}

// Whether an equation is displayed or inline depends on what else its paragraph holds and on how
// the paragraph is set.
TEST_F(DocxBody, EquationsOnTheirOwnLineBecomeDisplayEquations) {
  // A centred tab stop is not a paragraph alignment, so the summary shows no [center], yet it
  // makes the two equations display equations just as centring does.
  const std::string center_tab = R"(<w:tabs><w:tab w:val="center" w:pos="4680"/></w:tabs>)";
  // An equation stays a display equation when only a number such as (3), or a tab and (12),
  // follows it, but ordinary words make it inline. Two equations side by side are inline unless
  // the paragraph is centred or has the centred tab stop. An equation holding only a space
  // disappears. In the last paragraph the bare equation is displayed too, next to one that is
  // marked as a display equation.
  const Case c{
      "equations",
      {.body = p("<m:oMathPara>" + kEq + "</m:oMathPara>") + p(kEq + run("(3)")) +
               p(kEq + R"(<w:r><w:tab/><w:t>(12)</w:t></w:r>)") + p(kEq + kEq) +
               p(kEq + kEq, R"(<w:jc w:val="center"/>)") + p(kEq + kEq, center_tab) +
               p(kEq + run(" where x is the mass")) + p("<m:oMath><m:r><m:t> </m:t></m:r></m:oMath>" + run("t")) +
               p("<m:oMathPara>" + kEq + "</m:oMathPara>" + run("and") + kEq)},
      {"p: $$x^{2}$$", "p: $$x^{2}$$|(3)", "p: $$x^{2}$$|\t(12)", "p: $x^{2}$|$x^{2}$",
       "p[center]: $$x^{2}$$|$$x^{2}$$", "p: $$x^{2}$$|$$x^{2}$$", "p: $x^{2}$| where x is the mass", "p: t",
       "p: $$x^{2}$$|and|$$x^{2}$$"},
      {}};
  check(c);
}

// A list block grows while list paragraphs of the same kind, numbered or bulleted, follow each
// other, and any other paragraph ends it, even an empty one that gives no block.
TEST_F(DocxBody, ListsGatherConsecutiveItemsOfOneKind) {
  const std::string numbering = numbering_xml();
  // Ids 5 and 6 are different Word lists but both numbered, so a and b join, and the bullets of 7
  // start a new block. Ids 12 and 13 are not defined and 10 leads nowhere, yet the fallback
  // warning comes once. For id 8 the missing level 3 takes the number format of level 0. Id 9 has
  // neither level 1 nor level 0, so it becomes bullets, with the nesting warning alone. Numbering
  // id 0 means no list, so the paragraph keeps its own kind.
  const Case cases[] = {
      {"one numbered list", {.body = li("a", 5) + li("b", 5) + li("c", 5), .numbering = numbering}, {"ol: a ; b ; c"}, {}},
      {"same kind joins, other kind splits",
       {.body = li("a", 5) + li("b", 6) + li("c", 7), .numbering = numbering},
       {"ol: a ; b", "ul: c"},
       {}},
      {"levels are flattened",
       {.body = li("a", 7) + li("b", 7, 1) + li("c", 7) + li("d", 7, 1), .numbering = numbering},
       {"ul: a ; b ; c ; d"},
       {kNested}},
      {"unknown numbering falls back to bullets once",
       {.body = li("a", 12) + li("b", 13) + li("c", 10), .numbering = numbering},
       {"ul: a ; b ; c"},
       {kFallback}},
      {"numbering id 0 is no list",
       {.body = li("a", 5) + para("plain", R"(<w:numPr><w:ilvl w:val="0"/><w:numId w:val="0"/></w:numPr>)") +
                para("head", R"(<w:pStyle w:val="Heading1"/><w:numPr><w:numId w:val="0"/></w:numPr>)"),
        .numbering = numbering},
       {"ol: a", "p: plain", "h1: head"},
       {}},
      {"missing level falls back to level 0",
       {.body = li("a", 8, 3) + li("b", 9, 1), .numbering = numbering},
       {"ol: a", "ul: b"},
       {kNested}},
      {"empty paragraph and heading split lists",
       {.body = li("a", 7) + para("") + li("b", 7) + para("H", R"(<w:pStyle w:val="Heading2"/>)") + li("c", 7),
        .numbering = numbering},
       {"ul: a", "ul: b", "h2: H", "ul: c"},
       {}},
      {"empty list paragraph closes the list",
       {.body = li("a", 5) + li(" ", 5) + li("b", 5), .numbering = numbering},
       {"ol: a", "ol: b"},
       {}},
      {"without numbering part", {.body = li("a", 5) + li("b", 5)}, {"ul: a ; b"}, {kFallback}},
  };
  for (const auto& c : cases) check(c);
}

// These builders write the table XML from the inside out: cells go into rows and rows into tables,
// so a nested table is simply the inner XML of a cell.
TEST_F(DocxBody, TablesKeepCellTextAndHeaderRows) {
  auto tc = [](std::string_view inner, std::string_view props = "") {
    return fmt::format("<w:tc>{}{}</w:tc>", props.empty() ? std::string() : fmt::format("<w:tcPr>{}</w:tcPr>", props),
                       inner);
  };
  auto tr = [](std::string_view cells, bool header = false) {
    return fmt::format("<w:tr>{}{}</w:tr>", header ? "<w:trPr><w:tblHeader/></w:trPr>" : "", cells);
  };
  auto tbl = [](std::string_view rows) { return fmt::format("<w:tbl><w:tblPr/><w:tblGrid/>{}</w:tbl>", rows); };
  // Only header rows at the top count, so two marked rows give table2, while a mark on the second
  // row alone gives table0. A row without cells is dropped together with its header mark, and a
  // table left without rows gives no block. Paragraphs in a cell are joined by a newline run,
  // except where they continue one expression: 3.2 and ×10^5, 3. and 5, or a fraction and /2
  // follow each other directly. The span and the vertical merge stand in different tables, but the
  // warning is expected once.
  const Case cases[] = {
      {"header rows at the top",
       {.body = tbl(tr(tc(para("A")) + tc(para("B")), true) + tr(tc(para("1")), true) + tr(tc(para("2")))) +
                tbl(tr(tc(para("x"))) + tr(tc(para("y")), true))},
       {"table2: A | B / 1 / 2", "table0: x / y"},
       {}},
      {"rows without cells and tables without rows",
       {.body = tbl(tr("", true) + tr(tc(para("only")))) + tbl(tr("")) + tbl("")},
       {"table0: only"},
       {}},
      {"paragraphs of a cell",
       {.body = tbl(tr(tc(para("Mass") + para("kg")) + tc(para("3.2") + para("\u00D710^5")) + tc(para("3.") + para("5")) +
                       tc(para("a") + para("") + para("b")) + tc(para("\\frac{a}{b}") + para("/2")) + tc("")))},
       {"table0: Mass|\n|kg | 3.2|$\\times10^5$ | 3.|5 | a|\n|b | $\\frac{a}{b}$|/2 | "},
       {}},
      {"merged cells warned once",
       {.body = tbl(tr(tc(para("a"), R"(<w:gridSpan w:val="1"/>)") + tc(para("b"), R"(<w:gridSpan w:val="+1"/>)") +
                       tc(para("c"), R"(<w:gridSpan w:val="abc"/>)"))) +
                tbl(tr(tc(para("d"), R"(<w:gridSpan w:val="+2"/>)"))) + tbl(tr(tc(para("e"), "<w:vMerge/>")))},
       {"table0: a | b | c", "table0: d", "table0: e"},
       {kMerged}},
      {"rows and cells inside content controls",
       {.body = tbl("<w:sdt><w:sdtContent>" + tr(tc(para("in row control"))) + "</w:sdtContent></w:sdt>" +
                    tr("<w:sdt><w:sdtContent>" + tc(para("in cell control")) + "</w:sdtContent></w:sdt>" +
                       tc("<w:sdt><w:sdtContent>" + para("in content control") + "</w:sdtContent></w:sdt>")))},
       {"table0: in row control / in cell control | in content control"},
       {}},
      {"nested tables bring their text",
       {.body = tbl(tr(tc(para("outer") + tbl(tr(tc(para("n1")) + tc(para("n2")))) + para("after")))) +
                tbl(tr(tc(tbl(tr(tc(para("again")))))))},
       {"table0: outer|\n|n1|\n|n2|\n|after", "table0: again"},
       {kNestedTables}},
  };
  for (const auto& c : cases) check(c);
}

// The limit applies to the body, and the notes come after it: 10,000 paragraphs, a heading and one
// note.
TEST_F(DocxBody, TruncatesAtTheBlockLimitButKeepsNotes) {
  std::string body;
  for (int i = 0; i < 10002; ++i) body += para("p" + std::to_string(i));
  // No run in the body refers to this footnote, yet it is appended, and without the warning about
  // footnotes.
  const std::string footnotes =
      R"(<w:footnotes xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
      R"(<w:footnote w:id="1"><w:p><w:r><w:t>note</w:t></w:r></w:p></w:footnote></w:footnotes>)";
  const auto path = write_docx(tmp_ / "long.docx", {.body = body, .footnotes = footnotes});
  auto result = docx_read_document(path.string(), std::nullopt, {});
  ASSERT_TRUE(result) << result.error();
  // The total happens to equal the number of paragraphs written, so the size alone proves nothing.
  // The next three checks show that the last two paragraphs made way for the heading and the note.
  // The assertion also guards their indexes.
  ASSERT_EQ(result->blocks.size(), 10002u);
  EXPECT_EQ(summarize(result->blocks[9999]), "p: p9999");
  EXPECT_EQ(summarize(result->blocks[10000]), "h1: Footnotes");
  EXPECT_EQ(summarize(result->blocks[10001]), "p: [1] |note");
  EXPECT_EQ(result->warnings, std::vector<std::string>{"Document truncated after 10000 blocks (limit 10000)."});
}

// Tables keep at most 50,000 cells over the whole document (a table of 830,000 cells once took
// gigabytes): a table is cut after its last whole row that fits, later tables are left out, the
// cells of nested tables count, text after the tables is still read, and each warning says what
// was cut.
TEST_F(DocxBody, TablesKeepAtMostFiftyThousandCells) {
  auto row = [](int cells) {
    std::string r = "<w:tr>";
    for (int i = 0; i < cells; ++i) r += "<w:tc><w:p><w:r><w:t>c</w:t></w:r></w:p></w:tc>";
    return r + "</w:tr>";
  };
  auto table = [&](int rows, int cells) {
    std::string t = "<w:tbl>";
    // The row is built once and then copied, which keeps the making of tens of thousands of cells
    // cheap.
    const std::string one = row(cells);
    for (int i = 0; i < rows; ++i) t += one;
    return t + "</w:tbl>";
  };
  // The outer table has one row with one cell, which holds the whole inner table.
  auto nested = [&](int rows, int cells) { return "<w:tbl><w:tr><w:tc>" + table(rows, cells) + "</w:tc></w:tr></w:tbl>"; };
  struct LimitCase {
    const char* what;
    std::string body;
    std::vector<std::size_t> rows;  // of each table block, in order
    std::vector<std::string> warnings;
  };
  // With 10 cells a row, 6000 rows hold 60,000 cells and are cut after 5000, while exactly 5000
  // rows pass without a warning. In the third case the first table uses 45,000 cells, which leaves
  // 5000, or 500 rows, for the second and nothing for the third. In the nested case the outer
  // table keeps its single row, and its warning names the row in which the cut happened.
  const std::vector<LimitCase> cases = {
      {"one table over the limit", table(6000, 10) + para("after"), {5000},
       {"Table 1 cut after 5000 of 6000 rows: a document's tables keep at most 50000 cells."}},
      {"exactly the limit", table(5000, 10) + para("after"), {5000}, {}},
      {"the second table is cut, the third left out", table(4500, 10) + table(1000, 10) + table(2, 2) + para("after"),
       {4500, 500},
       {"Table 2 cut after 500 of 1000 rows: a document's tables keep at most 50000 cells.",
        "Table 3 left out: a document's tables keep at most 50000 cells."}},
      {"a nested table's cells count", nested(6000, 10) + para("after"), {1},
       {kNestedTables, "Table 1 cut in row 1 of 1, inside a nested table: a document's tables keep at most 50000 cells."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = write_docx(tmp_ / "cells.docx", {.body = c.body});
    auto result = docx_read_document(path.string(), std::nullopt, {});
    ASSERT_TRUE(result) << result.error();
    std::vector<std::size_t> rows;
    // Collects the row count of the table blocks only, so a table that was left out shows up as a
    // missing entry, not as a zero.
    for (const auto& block : result->blocks)
      if (const auto* t = std::get_if<DocxExportBlock::Table>(&block.value)) rows.push_back(t->rows.size());
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(summarize(result->blocks.back()), "p: after");
    EXPECT_EQ(result->warnings, c.warnings);
  }
}

// List items count as blocks toward the 10,000-block limit (a list of 310,000 items once took a
// gigabyte); the items read before the limit stay, as one list.
TEST_F(DocxBody, ListItemsCountTowardTheBlockLimit) {
  // The opening paragraph uses one block of the limit, so the list can keep 9999 items.
  std::string body = para("intro");
  const std::string item = li("item", 5);
  for (int i = 0; i < 12000; ++i) body += item;
  const auto path = write_docx(tmp_ / "list.docx", {.body = body + para("after"), .numbering = numbering_xml()});
  auto result = docx_read_document(path.string(), std::nullopt, {});
  ASSERT_TRUE(result) << result.error();
  // Two blocks mean that the list was not split at the limit and that the closing paragraph, which
  // lies beyond it, was not read.
  ASSERT_EQ(result->blocks.size(), 2u);
  const auto* list = std::get_if<DocxExportBlock::OrderedList>(&result->blocks[1].value);
  // The pointer is null if the block is of another kind, so the test must stop before using it.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->items.size(), 9999u);  // with the paragraph before them, 10,000
  EXPECT_EQ(result->warnings, std::vector<std::string>{"Document truncated after 10000 blocks (limit 10000)."});
}

// One paragraph of alternating one-letter runs (each run differs from its neighbour, so none merge)
// once cost the square of their number. A paragraph keeps its first 10,000 runs and an import its
// first 100,000, the later ones only counted; the warning names the paragraph, what it kept and
// what it held, and the text after a cut paragraph is still read. Runs that show nothing (no text,
// formatting alone, field codes, an empty equation or link) neither use up a paragraph's runs nor
// count in the warning: empty runs before the text once used up the paragraph's runs and lost it.
TEST_F(DocxBody, ParagraphsAndImportsKeepAtMostTheirRuns) {
  // The two runs differ in bold, so neighbours cannot merge and the number of runs written equals
  // the number the reader has to handle.
  const std::string a = "<w:r><w:t>a</w:t></w:r>", b = "<w:r><w:rPr><w:b/></w:rPr><w:t>b</w:t></w:r>";
  // Every empty form, one after the other.
  const std::string empties[] = {"<w:r/>",
                                 "<w:r><w:rPr><w:b/></w:rPr></w:r>",
                                 "<w:r><w:t/></w:r>",
                                 "<w:r><w:t></w:t></w:r>",
                                 "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>",
                                 "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>",
                                 "<w:r><w:lastRenderedPageBreak/></w:r>",
                                 "<w:hyperlink w:anchor=\"x\"><w:r/></w:hyperlink>",
                                 "<m:oMath></m:oMath>"};
  // Goes through the empty forms in turn, starting at first_form and beginning again after the
  // last.
  auto empty_runs = [&](std::size_t count, std::size_t first_form = 0) {
    std::string inner;
    for (std::size_t i = 0; i < count; ++i) inner += empties[(first_form + i) % std::size(empties)];
    return inner;
  };
  // `runs` alternating runs, with `empty` empty runs before each.
  auto runs_of = [&](std::size_t runs, std::size_t empty = 0) {
    std::string inner;
    // Only an estimate to avoid repeated growth: b is the longer of the two runs, and the string
    // still grows if the empty forms need more room.
    inner.reserve(runs * (b.size() + empty * 24));
    for (std::size_t i = 0; i < runs; ++i) {
      // Starting at i * empty carries the cycle on from run to run. With one empty run before
      // each, run 0 gets the first form, run 1 the second, and so on, whereas a fixed start would
      // repeat the first form alone.
      inner += empty_runs(empty, i * empty);
      inner += i % 2 ? b : a;
    }
    return inner;
  };
  auto alternating = [&](std::size_t runs) { return p(runs_of(runs)); };
  auto paragraphs = [&](std::size_t count, std::size_t runs) {
    const std::string one = alternating(runs);
    std::string body;
    for (std::size_t i = 0; i < count; ++i) body += one;
    return body;
  };
  // How the warning names a paragraph: its opening text in quotes, shortened with an ellipsis.
  // Bold does not show in it.
  const std::string opening = "\"abababababababababababababababababababab\u2026\"";
  struct RunCase {
    const char* what;
    std::string body;
    std::vector<std::size_t> runs;  // of each block, in order
    std::vector<std::string> warnings;
  };
  // Two limits meet here. A paragraph over 10,000 runs is cut and reading goes on, so "after"
  // still appears as a block of one run. Once the import has 100,000 runs it stops, so the 1,000
  // paragraphs of 1,000 runs leave 100 blocks and "after" is missing. The 100,000 empty runs use
  // up nothing, and in the case of 20,000 runs the warning does not count the empty ones between
  // them.
  const std::vector<RunCase> cases = {
      {"exactly the paragraph's limit", alternating(10000) + para("after"), {10000, 1}, {}},
      {"100,000 runs in one paragraph", alternating(100000) + para("after"), {10000, 1},
       {"Paragraph " + opening + " cut after 10000 of 100000 runs: a paragraph keeps at most 10000 runs."}},
      {"1,000,000 runs in one paragraph", alternating(1000000) + para("after"), {10000, 1},
       {"Paragraph " + opening + " cut after 10000 of 1000000 runs: a paragraph keeps at most 10000 runs."}},
      {"1,000,000 runs in 1,000 paragraphs", paragraphs(1000, 1000) + para("after"), std::vector<std::size_t>(100, 1000),
       {"Document truncated after 100000 runs (limit 100000)."}},
      // Ten times the paragraph's runs, all empty, then as many runs as it keeps.
      {"100,000 empty runs before the text", p(empty_runs(100000) + runs_of(10000)) + para("after"), {10000, 1}, {}},
      {"an empty run before each of 20,000 runs", p(runs_of(20000, 1)) + para("after"), {10000, 1},
       {"Paragraph " + opening + " cut after 10000 of 20000 runs: a paragraph keeps at most 10000 runs."}},
      {"the budget spent inside a paragraph", paragraphs(99, 1000) + alternating(3000) + para("after"),
       [] {
         // The first 99 paragraphs use 99,000 runs, so the one with 3000 runs keeps 1000. It is
         // well under its own limit, so only the warning for the document appears.
         std::vector<std::size_t> runs(99, 1000);
         runs.push_back(1000);
         return runs;
       }(),
       {"Document truncated after 100000 runs (limit 100000)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = write_docx(tmp_ / "runs.docx", {.body = c.body});
    auto result = docx_read_document(path.string(), std::nullopt, {});
    ASSERT_TRUE(result) << result.error();
    std::vector<std::size_t> runs;
    for (const auto& block : result->blocks)
      if (const auto* paragraph = std::get_if<DocxExportBlock::Paragraph>(&block.value)) runs.push_back(paragraph->runs.size());
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(result->warnings, c.warnings);
    // Each case begins with a paragraph of at least two runs, so both indexes exist. The
    // comparison shows that the first runs kept are the visible a and the bold b, also where empty
    // runs come before them.
    const auto& first = std::get<DocxExportBlock::Paragraph>(result->blocks.front().value);
    EXPECT_EQ(summarize_runs({first.runs[0], first.runs[1]}), "a|**b**");
  }
}

}  // namespace
}  // namespace papyrel::docx
