#include "grammar/span_filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grammar/offsets.h"

namespace papyrel::grammar {
namespace {

// A span over the first occurrence of `flagged` in `sentence`.
GecRawSpan span_over(std::string_view sentence, std::string_view flagged, std::string replacement) {
  const std::size_t b = sentence.find(flagged);
  EXPECT_NE(b, std::string_view::npos) << flagged;
  auto range = byte_range_to_utf16(sentence, b, b + flagged.size());
  return {std::move(replacement), range->first, range->second};
}

TEST(KeepSpanAtWordBoundaries, VerdictsPerTest) {
  struct Case {
    std::string sentence;
    std::string flagged;
    std::string replacement;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"He go to school.", "go", "goes", true},
      // Word boundaries: a span inside a word is rejected.
      {"Do not concatenate them.", "cat", "dog", false},
      // Deleting the hyphen of a compound passes every test.
      {"A well-known fact.", "-", "", true},
      // One token becoming several: a plain split or an expanded contraction passes.
      {"There is alot of it.", "alot", "a lot", true},
      {"I don't know.", "don't", "do not", true},
      {"I dont know.", "dont", "do not", false},
      // Short letter-only words change freely; longer ones must stay similar.
      {"It is in the box.", "in", "on", true},
      {"They is here.", "is", "are", true},
      {"Please recieve it.", "recieve", "receive", true},
      {"The effect is big.", "effect", "impact", false},
      {"Their is a cat.", "Their", "There", true},
      // Echo: a replacement contained in an unrelated word of the sentence is rejected; equal to
      // another word it is not an echo.
      {"Check the database date.", "date", "data", false},
      {"The data and date differ.", "date", "data", true},
      // Junction: the replacement may not glue onto a neighbouring word.
      {"two word,list", ",", "s,", false},
      {"two word,list", ",", ", ", true},
      // A span ending inside a surrogate pair has no text.
      {"a\xF0\x9F\x98\x80" "b", "a", "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence + " [" + c.flagged + " -> " + c.replacement + "]");
    EXPECT_EQ(keep_span_at_word_boundaries(c.sentence, span_over(c.sentence, c.flagged, c.replacement)), c.kept);
  }
  EXPECT_FALSE(keep_span_at_word_boundaries("a\xF0\x9F\x98\x80" "b", {"x", 1, 2}));
  EXPECT_FALSE(keep_span_at_word_boundaries("abc", {"x", 2, 2}));
}

TEST(FilterGecSpans, DropsEverySpanOfADissimilarCorrection) {
  const std::string sentence = "He go to school.";
  const GecRawSpan go{"goes", 3, 5};
  EXPECT_EQ(filter_gec_spans(sentence, "He goes to school.", {go}), std::vector<GecRawSpan>{go});
  // Ratio below 0.68: nothing survives, even the good edit inside it.
  EXPECT_TRUE(filter_gec_spans(sentence, "He goes to the big old school by car.", {go}).empty());
  EXPECT_TRUE(filter_gec_spans(sentence, "He goes to school.", {}).empty());
  // Spans keep their input order; a rejected one between kept ones disappears.
  const std::string s2 = "She like apples and concatenate pears.";
  const std::vector<GecRawSpan> spans{{"likes", 4, 8}, {"dog", 23, 26}, {"peers", 32, 37}};
  EXPECT_EQ(filter_gec_spans(s2, "She likes apples and concatenate peers.", spans),
            (std::vector<GecRawSpan>{{"likes", 4, 8}, {"peers", 32, 37}}));
}

}  // namespace
}  // namespace papyrel::grammar
