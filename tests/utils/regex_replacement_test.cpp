// The replacement-template expander and the dialect options of the regex wrapper: group
// references in both spellings, literal dollars, absent groups, and "$" that matches only at the
// very end of the text.
#include <gtest/gtest.h>

#include "utils/regex.h"

namespace papyrel::utils {
namespace {

TEST(RegexReplacement, ExpandsTemplates) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* templ;
    const char* expected;
  };
  const Case cases[] = {
      {"(a)(b)", "ab", "$2$1", "ba"},
      {"(a)(b)", "ab", "${2}x${1}", "bxa"},
      {"(a)", "a", "$1$", "a$"},                 // a final dollar is literal
      {"(a)", "a", "$x$1", "$xa"},               // a dollar before a non-digit is literal
      {"(a)", "a", "${x}", "${x}"},              // a malformed brace form is literal
      {"(a)", "a", "${1", "${1"},
      {"(a)", "a", "$12", ""},                   // the whole digit run is the group number
      {"(a)", "a", "${1}2", "a2"},               // braces end the number
      {"(a)|(b)", "b", "[$1]", "[]"},            // a group that took no part inserts nothing
      {"(a)", "a", "$0$0", "aa"},
      {"(\\d+)", "x12y", "<$1>", "x<12>y"},
      {"(a)", "a", "\\$1", "\\a"},               // a backslash is an ordinary character
      {"(a)", "a", "$$1", "$a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.templ);
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re) << re.error();
    EXPECT_EQ(re->replace_all_expand(c.subject, c.templ), c.expected);
  }
}

TEST(RegexReplacement, DollarEndOnlyAndLineFeedNewlines) {
  RegexOptions end_only;
  end_only.dollar_end_only = true;
  EXPECT_FALSE(Regex::fixed("a$", end_only).is_match("a\n"));
  EXPECT_TRUE(Regex::fixed("a$", end_only).is_match("xa"));
  EXPECT_TRUE(Regex::fixed("a$").is_match("a\n"));
  // Lines end at a line feed only: a carriage return is an ordinary character for "." and "^".
  EXPECT_TRUE(Regex::fixed("a.b").is_match("a\rb"));
  EXPECT_FALSE(Regex::fixed("(?m)^b").is_match("a\rb"));
  EXPECT_TRUE(Regex::fixed("(?m)^b").is_match("a\nb"));
}

}  // namespace
}  // namespace papyrel::utils
