// The title as the laid-out first page sets it: the largest-type block, and a plain-text title cut
// where the page drops to smaller type.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "metadata/title.h"
#include "metadata/title_block.h"

namespace papyrel::metadata {
namespace {

using pdf::BBox;
using pdf::StructuredBlock;
using pdf::StructuredLine;
using pdf::StructuredPage;
using pdf::StructuredSpan;

// A line of one span in `size`, then smaller marks after it (footnote stars and the like).
StructuredLine line(std::string text, float size, double y, std::vector<std::pair<std::string, float>> marks = {}) {
  StructuredLine l;
  // Joins the spans with single spaces, so the marks are part of the line's text and the code
  // under test has to drop them itself.
  auto add_span = [&](const std::string& t, float z) {
    StructuredSpan span;
    span.normalized_text = t;
    span.font_size = z;
    l.spans.push_back(span);
    l.normalized_text += (l.normalized_text.empty() ? "" : " ") + t;
  };
  add_span(text, size);
  for (const auto& [t, z] : marks) add_span(t, z);
  // The line keeps the size of its main text; smaller marks show only in their own spans.
  l.font_size = size;
  // Positions and sizes are fractions of the page. Height follows the type size: 17.2 gives
  // 0.0215, which decides how large the gap to the next line is.
  l.bbox = BBox{0.1, y, 0.8, size / 800.0};
  return l;
}

// Needs at least one line, since front() on an empty vector is undefined. The box is that of the
// first line alone, not of the whole block.
StructuredBlock block(std::vector<StructuredLine> lines, std::optional<std::string> role = std::nullopt) {
  StructuredBlock b;
  for (const auto& l : lines) b.normalized_text += (b.normalized_text.empty() ? "" : " ") + l.normalized_text;
  b.bbox = lines.front().bbox;
  b.role = std::move(role);
  // The lines are moved last, because the text and the box above are taken from them.
  b.lines = std::move(lines);
  return b;
}

// A journal first page: banner, a two-line title in large type with a footnote star, authors,
// then body text in the body size.
StructuredPage journal_page(std::vector<StructuredLine> title_lines) {
  StructuredPage page;
  page.blocks.push_back(block({line("Journal of Statistical Software", 9.0f, 0.05)}));
  page.blocks.push_back(block(std::move(title_lines)));
  page.blocks.push_back(block({line("Maria Rossi", 12.0f, 0.22), line("Example University", 10.0f, 0.24)}));
  std::vector<StructuredLine> body;
  // Twelve lines make 10.0 the most used size on the page, which gives the title's type something
  // to be measured against.
  for (int k = 0; k < 12; ++k)
    body.push_back(line("Body text of the paper that runs on for a while in the body size.", 10.0f, 0.3 + 0.02 * k));
  page.blocks.push_back(block(std::move(body)));
  return page;
}

// Each case puts other lines in the title's place on the same journal page. When they do not
// qualify, the result must be empty and not the banner or the author line.
TEST(TitleBlock, LargestTypeLinesAreTheTitle) {
  struct Case {
    const char* name;
    std::vector<StructuredLine> title;
    std::optional<std::string> expected;
  };
  // Length and size count together: three words pass at 17.2 over a body of 10.0, but not at 12.5.
  // "A B C D" has four words and is still too short. A closing colon means that the rest of the
  // title is missing, so half a title is refused rather than returned.
  const std::vector<Case> cases = {
      {"two lines, closing star left out",
       {line("Finite Mixture Model Diagnostics", 17.2f, 0.12),
        line("Using Resampling Methods", 17.2f, 0.145, {{"\u2217", 8.0f}})},
       "Finite Mixture Model Diagnostics Using Resampling Methods"},
      {"a logo letter inside the title keeps the line's size",
       {line("Bare-Bones L A TEX Template for AIAA Papers", 17.2f, 0.12)},
       "Bare-Bones L A TEX Template for AIAA Papers"},
      {"three words in a type well above the body's", {line("Illustrations and Examples", 17.2f, 0.12)},
       "Illustrations and Examples"},
      {"three words only a little above the body type", {line("Illustrations and Examples", 12.5f, 0.12)},
       std::nullopt},
      {"too short", {line("A B C D", 17.2f, 0.12)}, std::nullopt},
      {"a page heading in large type", {line("Table of Contents", 17.2f, 0.12)}, std::nullopt},
      {"low on the page", {line("Finite Mixture Model Diagnostics Using Resampling", 17.2f, 0.7)}, std::nullopt},
      {"first half of a title", {line("Finite Mixture Model Diagnostics:", 17.2f, 0.12)}, std::nullopt},
      {"a broken font encoding",
       {line("P\u2761\u2665\u275b\u2767\u2710\u2462\u2761\u275e \u2767\u2761\u275bst sq\u2709\u275br\u2761s", 17.2f,
             0.12)},
       std::nullopt},
      {"the title in body type is no title block",
       {line("Finite Mixture Model Diagnostics Using Resampling Methods", 10.0f, 0.12)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(largest_type_title_block(journal_page(c.title)), c.expected);
  }

  // Two words in the title type are a title; one word is not, and the author line's smaller type
  // never stands for the title then.
  EXPECT_EQ(largest_type_title_block(journal_page({line("xts FAQ", 17.2f, 0.18)})), "xts FAQ");
  EXPECT_EQ(largest_type_title_block(journal_page({line("FAQ", 17.2f, 0.18)})), std::nullopt);
  // A gap of more than a line splits two runs of the same size; the longer wins.
  EXPECT_EQ(largest_type_title_block(journal_page({line("Short Heading Of Four", 17.2f, 0.10),
                                                   line("A Much Longer Title Line Here For Us", 17.2f, 0.18)})),
            "A Much Longer Title Line Here For Us");
}

// A line in smaller type right under the title, within its width, belongs to the title block
// when it is no line of names, no date, no heading and no paragraph.
TEST(TitleBlock, SmallerTypeSubtitleUnderTheTitle) {
  // The tested lines go into the same block as the title, so block borders cannot separate them;
  // position, size and wording have to decide.
  auto page_with = [](std::vector<StructuredLine> under) {
    StructuredPage page;
    std::vector<StructuredLine> title = {line("Using the raschtree function for detecting", 17.2f, 0.10),
                                         line("differential item functioning in the Rasch model", 17.2f, 0.125)};
    for (auto& l : under) title.push_back(std::move(l));
    page.blocks.push_back(block(std::move(title)));
    page.blocks.push_back(block({line("Carolin Strobl Julia Kopf", 12.0f, 0.22)}));
    std::vector<StructuredLine> body;
    for (int k = 0; k < 12; ++k)
      body.push_back(line("Body text of the paper that runs on for a while in the body size.", 10.0f, 0.3 + 0.02 * k));
    page.blocks.push_back(block(std::move(body)));
    return page;
  };
  const std::string title = "Using the raschtree function for detecting differential item functioning in the Rasch model";
  struct Case {
    const char* name;
    std::vector<StructuredLine> under;
    std::string expected;
  };
  // The title spans 0.1 to 0.9 across the page. Starting at 0.92, this line lies wholly to its
  // right.
  auto narrow = [](StructuredLine l) {
    l.bbox->x = 0.92;
    l.bbox->width = 0.07;
    return l;
  };
  // The second title line starts at 0.125 and is 0.0215 high, so it ends at 0.1465. A line at 0.15
  // follows directly, while one at 0.19 leaves a gap of about two title lines and is refused. Two
  // smaller lines still make a subtitle, three make a paragraph.
  const std::vector<Case> cases = {
      {"a subtitle in body type",
       {line("Updated May 2021, including new section on stability assessment", 10.0f, 0.15)},
       title + " Updated May 2021, including new section on stability assessment"},
      {"a subtitle over two lines",
       {line("A practical guide for the applied", 12.0f, 0.15), line("researcher in psychometrics", 12.0f, 0.166)},
       title + " A practical guide for the applied researcher in psychometrics"},
      {"a line of names", {line("Carolin Strobl Lennart Schneider", 12.0f, 0.15)}, title},
      {"a date", {line("February 5, 2023", 12.0f, 0.15)}, title},
      {"an affiliation", {line("Department of Psychology, University of Zurich", 12.0f, 0.15)}, title},
      {"the abstract heading", {line("Abstract", 10.0f, 0.15)}, title},
      {"a paragraph of three lines",
       {line("The psychotree package contains the function raschtree, that", 10.0f, 0.15),
        line("can be used to detect differential item functioning in the", 10.0f, 0.163),
        line("Rasch model with the method of model-based recursive", 10.0f, 0.176)},
       title},
      {"far below the title", {line("Updated May 2021, including new section on stability", 10.0f, 0.19)}, title},
      {"off to the side of the title", {narrow(line("including a new section on stability", 10.0f, 0.15))}, title},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(largest_type_title_block(page_with(c.under)), c.expected);
  }
}

// A title page sets more of its few characters in the title's type than in any other; a short
// page of body text sets more lines in its largest type, and its paragraph is no title.
TEST(TitleBlock, TitlePageAndShortPage) {
  // The title has 38 characters in 17.2, the names and the date together 31 in 14.4. The title's
  // type is thus the most used one on the page and must still be accepted.
  StructuredPage title_page;
  title_page.blocks.push_back(block({line("Survival Analysis and Kernel Smoothing", 17.2f, 0.25)}));
  title_page.blocks.push_back(block({line("Maria Rossi Tom Kraus", 14.4f, 0.32)}));
  title_page.blocks.push_back(block({line("March 2021", 14.4f, 0.36)}));
  EXPECT_EQ(largest_type_title_block(title_page), "Survival Analysis and Kernel Smoothing");

  StructuredPage short_page;
  short_page.blocks.push_back(block({line("MARKOV CHAINS AND MIXING TIMES", 10.0f, 0.1)}));
  short_page.blocks.push_back(block({line("JIRI HAJEK", 8.0f, 0.13)}));
  std::vector<StructuredLine> paragraph;
  // With the heading, five of the six lines are in 10.0. That is the page's largest type but also
  // its body type, so neither the paragraph nor the heading is taken as a title.
  for (int k = 0; k < 4; ++k)
    paragraph.push_back(line("Kernel methods map the data into a space of functions", 10.0f, 0.2 + 0.015 * k));
  short_page.blocks.push_back(block(std::move(paragraph)));
  EXPECT_EQ(largest_type_title_block(short_page), std::nullopt);
}

TEST(TitleBlock, BlocksLabelledTitleByTheLayoutPass) {
  // The banner takes the title's place in the journal page, which has four blocks, so the labelled
  // blocks added below get the indexes 4, 5 and 6.
  StructuredPage page = journal_page({line("Some Large Banner Text In Big Type", 24.0f, 0.02)});
  page.blocks.push_back(block({line("Layout Found This Title Block Here", 14.0f, 0.15)}, "title"));
  page.blocks.push_back(block({line("Another Title Block Of Equal Sizes", 14.0f, 0.5)}, "title"));
  page.blocks.push_back(block({line("A Third One Lower On The Page Here", 14.0f, 0.7)}, "title"));
  // The labelled blocks alone compete (the banner in bigger type does not, nor the block low on
  // the page); equal sizes and lengths: the later one.
  EXPECT_EQ(largest_type_title_block(page), "Another Title Block Of Equal Sizes");
  // Only the span is enlarged and the line's own font_size stays 14.0, so the next two checks show
  // that a block is measured by its spans.
  page.blocks[4].lines[0].spans[0].font_size = 16.0f;
  EXPECT_FLOAT_EQ(block_max_font_size(page.blocks[4]), 16.0f);
  // At 16.0 the first labelled block beats the later one at 14.0: size decides before the order on
  // the page does.
  EXPECT_EQ(largest_type_title_block(page), "Layout Found This Title Block Here");
}

// The title is followed line by line through the page and cut where the type gets smaller.
TEST(TitleBlock, PlainTextTitleCutAtADropInTypeSize) {
  const std::vector<LaidOutLine> lines = {{"Draft version February 26, 2021", 8.0f},
                                          {"Template Article with Examples: v6.31\u2217", 10.0f},
                                          {"Greg J. Schwarz, 1 August Muench, 1", 9.0f},
                                          {"Loss modeling features", 17.2f},
                                          {"of actuar", 17.2f},
                                          {"Christophe Dutang Universit\u00e9 Paris Dauphine", 12.0f}};
  struct Case {
    std::string title;
    std::string expected;
  };
  // In the first case the type falls from 10.0 to 9.0 at the author's name, and the star before
  // the cut goes too. In the second, two lines in 17.2 stay together and the drop to 12.0 ends the
  // title. A title without a drop, or one not found on the page, comes back unchanged.
  const std::vector<Case> cases = {
      {"Template Article with Examples: v6.31\u2217 Greg J. Schwarz", "Template Article with Examples: v6.31"},
      {"Loss modeling features of actuar Christophe Dutang Universit\u00e9 Paris Dauphine",
       "Loss modeling features of actuar"},
      {"Loss modeling features of actuar", "Loss modeling features of actuar"},
      {"A title not on the page at all", "A title not on the page at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_title_at_font_drop(c.title, lines), c.expected) << c.title;
}

// The plain-text title never runs into the author, affiliation or date line after it.
TEST(ExtractTitle, NeverRunsIntoAuthorsAffiliationsOrDates) {
  // The article label before the title is skipped and the three title lines are joined with
  // spaces, up to the affiliation.
  EXPECT_EQ(extract_title("RESEARCH ARTICLE\n\nGraphene growth on copper foils under\nlow pressure chemical vapour "
                          "deposition\nDepartment of Physics, Example University\n\nAlice Smith1, Bob Jones2\n"),
            "Graphene growth on copper foils under low pressure chemical vapour deposition");
  const std::string banner = "Journal of Statistical Software\n";
  for (const char* after : {"November 1, 2022", "Christophe Dutang Universit\u00e9 Paris Dauphine",
                            "jane.doe@example.org"}) {
    SCOPED_TRACE(after);
    // The title ends in a colon, which invites the next line as its continuation; a date, a name
    // with an affiliation or an address must still not be joined to it.
    const std::string text = banner + "0\n1\n2\n3\n4\nMultivariate modelling of single-cell omics data:\n\n" + after +
                             "\n\nAbstract\nWe study things at length in this paper.\n";
    auto title = extract_title(text);
    ASSERT_TRUE(title);
    // Only the absence of the following line is checked, not the exact title.
    EXPECT_EQ(title->find(after), std::string::npos) << *title;
  }
}

TEST(TitleBlock, ReadsTheFirstPageOfAPdf) {
  // Runs before the skip below, so the error for a missing file is tested even where the sample
  // papers are not installed.
  const auto missing = read_first_page_layout((testing::TempDir().path() / "none.pdf").string());
  EXPECT_FALSE(missing);
  const std::filesystem::path pdf =
      std::filesystem::path(PAPYREL_TESTDATA_DIR) / "rvignettes-jss" / "pdf" / "flexmix__bootstrapping.pdf";
  if (!std::filesystem::exists(pdf)) GTEST_SKIP() << "sample papers not present";
  auto layout = read_first_page_layout(pdf.string());
  ASSERT_TRUE(layout) << layout.error();
  // The same title as in the first made-up case above, this time read from a real page.
  EXPECT_EQ(layout->title_block, "Finite Mixture Model Diagnostics Using Resampling Methods");
  EXPECT_GT(layout->lines.size(), 10u);
}

}  // namespace
}  // namespace papyrel::metadata
