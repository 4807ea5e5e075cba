// Whole-word and separator-tolerant patterns of a single-word keyword query.
#include <gtest/gtest.h>

#include "store/keyword_terms.h"

namespace papyrel::store {
namespace {

// Builds the two optional patterns for one keyword with build_keyword_term_regex and checks their
// text, then their effect on sample strings. The whole-word pattern is the escaped text between \b
// marks. The separator-tolerant one appears in these cases when the text holds a hyphen, and there
// hyphens and underscores alike turn into a class that accepts a run of whitespace, hyphens or
// underscores.
TEST(KeywordTerms, Patterns) {
  struct Case {
    const char* text;
    const char* whole;     // nullptr: absent
    const char* tolerant;  // nullptr: absent
  };
  const Case cases[] = {
      {"alpha", "\\balpha\\b", nullptr},
      {"c++", "\\bc\\+\\+\\b", nullptr},
      {"a-b", "\\ba\\-b\\b", "\\ba[\\s\\-_]+b\\b"},
      {"a_b-c", "\\ba_b\\-c\\b", "\\ba[\\s\\-_]+b[\\s\\-_]+c\\b"},
      {"-", "\\b\\-\\b", "\\b[\\s\\-_]+\\b"},
      // User text stays literal: "(" is escaped, so the pattern compiles and means what was typed.
      {"x(-y", "\\bx\\(\\-y\\b", "\\bx\\([\\s\\-_]+y\\b"},
  };
  for (const auto& c : cases) {
    auto r = build_keyword_term_regex(c.text, 1, false);
    EXPECT_EQ(r.whole_word ? r.whole_word->pattern() : std::string("<absent>"), c.whole ? c.whole : "<absent>")
        << c.text;
    if (c.tolerant) {
      ASSERT_TRUE(r.separator_tolerant) << c.text;
      EXPECT_EQ(r.separator_tolerant->pattern(), c.tolerant);
    } else {
      EXPECT_FALSE(r.separator_tolerant) << c.text;
    }
  }
}

TEST(KeywordTerms, MatchingAndAbsence) {
  auto r = build_keyword_term_regex("a-b", 1, false);
  for (const char* hit : {"x a - b y", "a__b", "a b"}) EXPECT_TRUE(r.separator_tolerant->is_match(hit)) << hit;
  // The class needs at least one separator, so "ab" misses, and "+" is not a member of it.
  for (const char* miss : {"ab", "a+b"}) EXPECT_FALSE(r.separator_tolerant->is_match(miss)) << miss;
  EXPECT_TRUE(build_keyword_term_regex("v1.2", 1, false).whole_word->is_match("see v1.2 now"));
  EXPECT_FALSE(build_keyword_term_regex("v1.2", 1, false).whole_word->is_match("see v1x2 now"));

  // A count of 2, or a true flag, suppresses both patterns, although "a-b" with 1 and false yields
  // both.
  auto two = build_keyword_term_regex("a b", 2, false);
  EXPECT_FALSE(two.whole_word);
  EXPECT_FALSE(two.separator_tolerant);
  auto flagged = build_keyword_term_regex("a-b", 1, true);
  EXPECT_FALSE(flagged.whole_word);
  EXPECT_FALSE(flagged.separator_tolerant);
}

}  // namespace
}  // namespace papyrel::store
