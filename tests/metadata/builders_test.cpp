// Candidate builders for titles and abstracts from special layouts.
#include <gtest/gtest.h>

#include "metadata/heuristics.h"

namespace papyrel::metadata {
namespace {

using Lines = std::vector<std::string_view>;

// The accepted line shows that the label matches in capitals, that blanks around the title are
// trimmed, and that a double blank inside it survives.
TEST(CandidateBuilders, TitleLabel) {
  EXPECT_EQ(title_from_title_label("Title: Graphene"), std::nullopt);
  EXPECT_EQ(title_from_title_label("Title : A study of X"), std::nullopt);
  EXPECT_EQ(title_from_title_label("  TITLE:  A study of  X "), "A study of  X");
}

// A kicker may hold digits and a hyphen, as COVID-19 does. Text after it that is in capitals too
// gives no title, since the change of case is what separates the two.
TEST(CandidateBuilders, CapsKicker) {
  EXPECT_EQ(title_after_caps_kicker("REVIEW Recent advances in perovskite solar cells"),
            "Recent advances in perovskite solar cells");
  EXPECT_EQ(title_after_caps_kicker("REVIEW RECENT ADVANCES"), std::nullopt);
  EXPECT_EQ(title_after_caps_kicker("COVID-19 Lessons from the first pandemic wave"),
            "Lessons from the first pandemic wave");
}

TEST(CandidateBuilders, CapsLeadLine) {
  EXPECT_EQ(title_from_caps_lead_line(Lines{"LETTER", "Atomic layers of boron nitride for optics"}),
            "LETTER Atomic layers of boron nitride for optics");
  // The pair accepted at the top now sits at indexes 40 and 41, so only its distance from the
  // start can cause the refusal.
  std::vector<std::string_view> late(40, "plain text line here");
  late.push_back("LETTER");
  late.push_back("Atomic layers of boron nitride for optics");
  EXPECT_EQ(title_from_caps_lead_line(late), std::nullopt);
}

TEST(CandidateBuilders, DropCap) {
  // The lone letter is joined without a blank to the next line that holds text, and the empty line
  // between them is passed over.
  EXPECT_EQ(title_from_drop_cap(Lines{"G", "", "raphene oxide membranes for water treatment"}),
            "Graphene oxide membranes for water treatment");
  // A second line that starts with a capital is not taken as the rest of a split word; joining
  // would give "GRaphene".
  EXPECT_EQ(title_from_drop_cap(Lines{"G", "Raphene oxide membranes for water treatment"}), std::nullopt);
}

TEST(CandidateBuilders, DoiLinkAndPhrase) {
  EXPECT_EQ(title_after_doi_link("https://doi.org/10.1038/ 1234-5678"), std::nullopt);
  // The result starts right after "10.1038/", so the last part of the DOI stays in it;
  // title_after_doi_phrase below drops the whole DOI.
  EXPECT_EQ(title_after_doi_link("Article https://doi.org/10.1038/s41467 Strong coupling of light and matter"),
            "s41467 Strong coupling of light and matter");
  EXPECT_EQ(title_after_doi_phrase("ARTICLE https://doi.org/10.1/x Observation of a new phase in layered oxides"),
            "Observation of a new phase in layered oxides");
  EXPECT_EQ(title_after_doi_phrase("doi.org/10.1/12.3-4 Layered oxides for new batteries"),
            "Layered oxides for new batteries");
}

TEST(CandidateBuilders, RunOnFrontMatter) {
  EXPECT_EQ(split_run_on_front_matter("Short text Alice Smith, Bob Jones wrote"), std::nullopt);
  const std::string abstract =
      "Abstract: We study the growth of graphene on copper foils under low pressure and show that the domain "
      "size increases with temperature while the defect density falls sharply. Keywords: graphene";
  // The title fills bytes 0 to 46 and the names start at byte 48, well past the 20 bytes that the
  // last check is about.
  const std::string page = "Graphene growth on copper foils at low pressure Alice Smith1, Bob Jones2 " + abstract;
  auto split = split_run_on_front_matter(page);
  // ASSERT_TRUE leaves the test on failure, so the checks below never read an empty optional.
  ASSERT_TRUE(split);
  EXPECT_EQ(split->title, "Graphene growth on copper foils at low pressure");
  ASSERT_TRUE(split->abstract);
  EXPECT_TRUE(split->abstract->starts_with("We study the growth"));
  EXPECT_TRUE(split->abstract->ends_with("falls sharply."));
  // The author pattern within the first 20 bytes gives nothing.
  EXPECT_EQ(split_run_on_front_matter("Alice Smith, Bob Jones " + std::string(200, 'x')), std::nullopt);
}

TEST(CandidateBuilders, AbstractFromRunOnTextFallsBackToStar) {
  // Eleven words after the label are too few; the text after the last '*' is taken instead.
  std::string words30;
  for (int k = 0; k < 30; ++k) words30 += "word ";
  const std::string text = "ABSTRACT: one two three four five six seven eight nine ten eleven KEYWORDS: x *" + words30;
  auto a = abstract_from_run_on_text(text);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->starts_with("word word"));
}

TEST(CandidateBuilders, TextHelpers) {
  EXPECT_EQ(cut_before_keywords("Text about it. 1 introduction and more"), "Text about it.");
  // The marker becomes a hyphen between a small letter and a capital, and vanishes between small
  // letters or at either end. In these literals the character after \x02 must not be a hex digit:
  // "\x02C" would be the single byte 0x2C.
  EXPECT_EQ(clean_hyphen_markers("Fe\x02N"), "Fe-N");
  EXPECT_EQ(clean_hyphen_markers("hydro\x02gen"), "hydrogen");
  EXPECT_EQ(clean_hyphen_markers("\x02x\x02"), "x");
  auto rest = rest_words("one  two three");
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0], "two");
  EXPECT_TRUE(rest_words("one").empty());
}

TEST(FrontMatterText, StopsAtAbstractHeadingAfterCjkTitle) {
  // The cut falls before the heading line: the names and their line break stay, the heading and
  // the body go.
  const std::string text = "基于深度学习的图像识别方法研究\n张三，李四\n摘要\n本文提出了一种方法。\n";
  EXPECT_EQ(front_matter_text(text), "基于深度学习的图像识别方法研究\n张三，李四\n");
  // Without a CJK title the heading is kept.
  EXPECT_EQ(front_matter_text("Title line\nAbstract\nBody\n"), "Title line\nAbstract\nBody\n");
  // Blank text falls back to the text itself.
  EXPECT_EQ(front_matter_text(" \n \n"), " \n \n");
}

}  // namespace
}  // namespace papyrel::metadata
