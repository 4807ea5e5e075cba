// Abstract extraction: headings inline and as blocks, block ends, keywords first, paragraph scan,
// and the clean-up of candidates.
#include <gtest/gtest.h>

#include "metadata/abstract_extract.h"

namespace papyrel::metadata {
namespace {

std::string words(int n, std::string_view word = "data") {
  std::string out;
  for (int k = 0; k < n; ++k) {
    if (k) out.push_back(' ');
    out.append(word);
  }
  return out;
}

TEST(ExtractAbstract, NothingInBlankText) {
  EXPECT_EQ(extract_abstract(""), std::nullopt);
  EXPECT_EQ(extract_abstract(" \n\t"), std::nullopt);
}

TEST(ExtractAbstract, HeadingBlockAcrossSingleBlankLines) {
  for (std::string heading : {"Abstract", "ABSTRACT:", "abstract —", "摘要", "摘 要：", "A b s t r a c t"}) {
    std::string text = "Some title here\n" + heading + "\nFirst part of it.\n\nSecond part " + words(30) +
                       "\n\n\nNot included " + words(5) + "\n";
    auto a = extract_abstract(text);
    ASSERT_TRUE(a) << heading;
    EXPECT_EQ(*a, "First part of it. Second part " + words(30)) << heading;
  }
}

TEST(ExtractAbstract, BlockEnds) {
  const std::string head = "Title of the paper\nAbstract\nThe abstract text.\n";
  struct Case {
    std::string after;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"1. Introduction\nbody", "The abstract text."},
      {"INTRODUCTION AND SCOPE\nbody", "The abstract text."},
      {"Conclusions\nbody", "The abstract text."},
      {"研究背景\nbody", "The abstract text."},
      {"12\nmore text", "The abstract text. 12 more text"},
      // A mixed-case keywords line after a blank line is joined by a line feed and stays.
      {"\nKeywords: a, b\n\n\n\n\n\nlater", "The abstract text. Keywords: a, b"},
      // Five blank lines always end the block.
      {"\n\n\n\n\nlater text", "The abstract text."},
  };
  for (const auto& c : cases) {
    auto a = extract_abstract(head + c.after);
    ASSERT_TRUE(a) << c.after;
    EXPECT_EQ(*a, c.expected) << c.after;
  }
}

TEST(ExtractAbstract, InlineHeading) {
  std::string text = "A title\nAbstract: " + words(10) + "\nmore words here. Keywords: x, y\n\nlater\n";
  EXPECT_EQ(extract_abstract(text), words(10) + " more words here.");
  // Fewer than 8 words after the colon: the block form from the next line.
  std::string short_inline = "A title\nAbstract: a short note\nBlock text follows here.\n";
  EXPECT_EQ(extract_abstract(short_inline), "Block text follows here.");
}

TEST(ExtractAbstract, EmptyBlockSkipsToLaterStages) {
  // The heading is followed by a numbered heading; the keywords-first stage finds the text.
  std::string text = "Keywords: graphene, copper\n" + words(40, "alpha") + "\nAbstract\n1. Introduction\n";
  EXPECT_EQ(extract_abstract(text), words(40, "alpha") + " Abstract");
}

TEST(ExtractAbstract, ParagraphScanDropsTitleLikeFirstLine) {
  std::string text = "Growth of layered oxide films on copper\n" + words(35, "beta") + ".\n\n";
  EXPECT_EQ(extract_abstract(text), words(35, "beta") + ".");
  std::string mid = "First we have " + words(20, "gamma") + "\nGrowth of layered oxide films on copper\n" +
                    words(12, "delta") + "\n\n";
  EXPECT_EQ(extract_abstract(mid),
            "First we have " + words(20, "gamma") + " Growth of layered oxide films on copper " + words(12, "delta"));
}

// Lines of exactly 100 bytes, each told apart by its number, none of them heading- or title-like.
std::string hundred_byte_line(int k) {
  std::string line = "segment " + std::to_string(100 + k) + " of the running text";
  while (line.size() < 100) line += " more";
  line.resize(100, 'x');
  return line;
}

TEST(ExtractAbstract, SizeLimitsCountTheLineJustAppended) {
  // The limits are judged on the buffer with the new line in it (before its trailing space): the
  // block stops after the line that takes it past 3999 bytes, the paragraph scan after the line
  // that brings it to 2000 bytes; neither takes one more line.
  auto joined = [](int first, int count) {
    std::string out;
    for (int k = first; k < first + count; ++k) {
      if (!out.empty()) out.push_back(' ');
      out += hundred_byte_line(k);
    }
    return out;
  };
  std::string block = "Abstract\n";
  for (int k = 1; k <= 45; ++k) block += hundred_byte_line(k) + "\n";
  // After n lines the buffer holds 101n - 1 bytes before the trailing space: 4039 at n = 40.
  EXPECT_EQ(extract_abstract(block), joined(1, 40));

  std::string paragraph = "we measured it. then\n";
  for (int k = 1; k <= 30; ++k) paragraph += hundred_byte_line(k) + "\n";
  // 21 + 19 * 101 = 1940 bytes before filler line 20; its 100 bytes reach 2040.
  EXPECT_EQ(extract_abstract(paragraph), "we measured it. then " + joined(1, 20));
}

TEST(FinishAbstract, LeadingAuthorListAndHeadingPrefix) {
  const std::string body = words(30, "omega");
  EXPECT_EQ(finish_abstract("A. One, B. Two, C. Three, D. Four and Dan Smith* " + body, ""), body);
  // Too few words remain: the list stays.
  EXPECT_EQ(finish_abstract("A. One, B. Two, C. Three, D. Four and Dan Smith* " + words(5, "omega"), ""),
            "A. One, B. Two, C. Three, D. Four and Dan Smith* " + words(5, "omega"));
  EXPECT_EQ(finish_abstract("Abstract: The text\n  of it", ""), "The text of it");
}

TEST(FinishAbstract, ReceptionDatesAndGluedTitle) {
  EXPECT_EQ(finish_abstract("Received 1 May, accepted 2 June. In this paper we study x.", ""),
            "this paper we study x.");
  const std::string doc = "RESEARCH ARTICLE\n\nGraphene growth on copper foils under\nlow pressure chemical vapour "
                          "deposition\n\nAlice Smith, Bob Jones\n";
  const std::string title = "Graphene growth on copper foils under low pressure chemical vapour deposition";
  EXPECT_EQ(finish_abstract(title + " " + words(16, "eta"), doc), words(16, "eta"));
  EXPECT_EQ(finish_abstract(title + " " + words(15, "eta"), doc), title + " " + words(15, "eta"));
}

TEST(FindAbstractEnd, EarliestMarkerAndNoLeadingSpace) {
  EXPECT_EQ(find_abstract_end("Text here 1 Introduction and KEYWORDS: x"), "Text here");
  EXPECT_EQ(find_abstract_end("1. 引言 正文"), "");
  EXPECT_EQ(find_abstract_end("no marker "), "no marker");
}

TEST(AbstractHelpers, WordCountsAndNotices) {
  EXPECT_TRUE(has_enough_words(words(30), 30, 60));
  EXPECT_FALSE(has_enough_words(words(29), 30, 60));
  EXPECT_TRUE(has_enough_words("本文提出", 30, 4));
  EXPECT_FALSE(has_enough_words("本文提出", 30, 5));
  EXPECT_TRUE(is_publisher_notice_line("Licensed under a Creative Commons Attribution licence"));
  EXPECT_FALSE(is_publisher_notice_line("We present a method"));
}

}  // namespace
}  // namespace papyrel::metadata
