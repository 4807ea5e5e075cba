/*
 * Tests the text rules beneath keyword search: cutting a query into terms, telling exact terms
 * from ordinary ones, and turning terms into patterns. The pattern builders return pattern text or
 * a compiled expression that may be absent, so the tests assert it exists before matching. Two
 * concerns run through the cases: query text must stay literal, and ideographs, written without
 * spaces, need rules other than word boundaries.
 */
#include "store/search/keyword_terms.h"

#include <gtest/gtest.h>

namespace papyrel::store::search {
namespace {

TEST(KeywordTerms, SplitKeywordTerms) {
  // Punctuation is trimmed from the ends of a term, which turns a quoted "c++" into "c", but
  // hyphens and underscores are kept even when nothing else is left, as in "-_-". A text of
  // nothing but other punctuation gives an empty list.
  struct Case {
    std::string text;
    std::vector<std::string> terms;
  } cases[] = {
      {"neural network", {"neural", "network"}},
      {"  (bert)  ", {"bert"}},
      {"!!!", {}},
      {"self-attention", {"self-attention"}},
      {"a,b", {"a,b"}},                                 // the ASCII comma is no separator
      {"alpha\xEF\xBC\x8C" "beta", {"alpha", "beta"}},  // fullwidth comma
      {"x\xE3\x80\x82y\xE3\x80\x81z", {"x", "y", "z"}},
      {"\"c++\"", {"c"}},
      {"-_-", {"-_-"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_keyword_terms(c.text), c.terms) << c.text;
}

TEST(KeywordTerms, IsExactTerm) {
  // A leading capital makes "Bert" exact, but not the common words "The" and "These". The
  // two-character terms stay ordinary even with a capital or digit ("Ab", "x1"), while a hyphen or
  // underscore inside makes "a_b" exact. "iPhone" shows that a capital further in does not count.
  struct Case {
    const char* text;
    bool exact;
  } cases[] = {
      {"BERT", true},   {"Bert", true},      {"bert", false},  {"The", false},  {"These", false},
      {"An", false},    {"Ab", false},       {"x1", false},    {"gpt2", true},  {"self-attention", true},
      {"a_b", true},    {"ab", false},       {"IL-2-R", true}, {"", false},     {"transform", false},
      {"iPhone", false}, {"Éclair", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_exact_term(c.text), c.exact) << c.text;
}

TEST(KeywordTerms, CollapseWhitespace) {
  // Mixed blanks shrink to one space and the ends are trimmed, so texts that differ only in
  // spacing compare equal.
  EXPECT_EQ(collapse_whitespace("  a \t\n b  "), "a b");
  EXPECT_EQ(collapse_whitespace("a\xC2\xA0" "b"), "a b");  // no-break space is white space
  EXPECT_EQ(collapse_whitespace(""), "");
}

TEST(KeywordTerms, PhraseRegex) {
  auto re = build_phrase_regex({"neural", "network"});
  ASSERT_TRUE(re);
  // Blanks, a hyphen, a comma or an opening bracket may stand between the terms, alone or together
  // as in ", ".
  for (const char* hit : {"a neural network", "neural-network", "neural, network", "neural (network)"})
    EXPECT_TRUE(re->is_match(hit)) << hit;
  // The misses need a boundary after the last term, at least one separator, no word in between,
  // and no slash as separator.
  for (const char* miss : {"neural networks", "neuralnetwork", "neural big network", "neural/network"})
    EXPECT_FALSE(re->is_match(miss)) << miss;
  // A single term is no phrase, so the result is empty and callers must check it.
  EXPECT_FALSE(build_phrase_regex({"one"}));
  // Two or more CJK ideographs match inside a longer run of ideographs (no word boundaries).
  auto cjk = build_phrase_regex({"\xE7\xA5\x9E\xE7\xBB\x8F", "\xE7\xBD\x91\xE7\xBB\x9C"});
  ASSERT_TRUE(cjk);
  // Other ideographs stand directly before the first term here; a word boundary required at that
  // point would lose the match.
  EXPECT_TRUE(cjk->is_match("\xE4\xBA\xBA\xE5\xB7\xA5\xE7\xA5\x9E\xE7\xBB\x8F \xE7\xBD\x91\xE7\xBB\x9C"));
}

TEST(KeywordTerms, PhraseRegexTreatsQueryAsLiteral) {
  auto re = build_phrase_regex({"a+b", "x.y"});
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->is_match("a+b x.y"));
  // Read as pattern syntax, "a+b" would match "aab" and "x.y" would match "xzy"; the miss shows
  // that both are escaped.
  EXPECT_FALSE(re->is_match("aab xzy"));
  // Pattern syntax in the query stays literal: no nested quantifier reaches the engine.
  auto evil = build_phrase_regex({"(a+)+$", "[x"});
  // An unescaped "[x" is an unclosed character class and would not compile, so getting a pattern
  // at all already shows the escaping.
  ASSERT_TRUE(evil);
  EXPECT_FALSE(evil->is_match(std::string(5000, 'a') + "!"));
}

TEST(KeywordTerms, TokenPrefix) {
  EXPECT_TRUE(has_token_prefix("graphene sheets", "graph"));
  EXPECT_TRUE(has_token_prefix("x self-attention", "self-att"));
  // The prefix has to start a token: "graph" lies inside "paragraph" but not at its beginning.
  EXPECT_FALSE(has_token_prefix("paragraph", "graph"));
  // One letter is too short to count, even when the text is that same letter. The accented prefix
  // further down passes with two characters.
  EXPECT_FALSE(has_token_prefix("g", "g"));
  EXPECT_FALSE(has_token_prefix("", "graph"));
  EXPECT_TRUE(has_token_prefix("\xC3\xA9tude", "\xC3\xA9t"));
}

// This check finds a term anywhere in a field, without boundaries, so it is kept to terms of two
// or more ideographs. A lone ideograph would match far too much, and "deep" is refused even where
// the field equals it.
TEST(KeywordTerms, TermMatchesChunkFieldsNeedsTwoIdeographs) {
  const std::string word = "\xE6\xB7\xB1\xE5\xBA\xA6\xE5\xAD\xA6\xE4\xB9\xA0";  // four ideographs
  EXPECT_TRUE(term_matches_chunk_fields(word, "", "\xE5\x9F\xBA\xE4\xBA\x8E" + word + "\xE7\x9A\x84", ""));
  EXPECT_FALSE(term_matches_chunk_fields("\xE6\xB7\xB1", "\xE6\xB7\xB1", "", ""));
  EXPECT_FALSE(term_matches_chunk_fields("deep", "deep", "", ""));
}

TEST(KeywordTerms, SplitQueryTerms) {
  // Hyphens and underscores split here, unlike in split_keyword_terms, and the one-character
  // pieces "2" and "x" are dropped. That can leave nothing, as for "a-b" below.
  EXPECT_EQ(split_query_terms("il-2-receptor_x"), (std::vector<std::string>{"il", "receptor"}));
  EXPECT_EQ(split_query_terms("a-b"), std::vector<std::string>{});
}

// The separator-tolerant pattern: separators tolerate runs of blanks, hyphens and underscores;
// everything else is literal text, so no query can inject pattern syntax.
TEST(KeywordTerms, SeparatorFlexiblePattern) {
  // A null pattern means that only the behaviour is checked, not the exact text. "[-" has no hits
  // because its point is that it compiles at all.
  struct Case {
    const char* term;
    const char* pattern;
    std::vector<const char*> hits, misses;
  } cases[] = {
      {"a-b", "\\ba[\\s\\-_]+b\\b", {"a - b", "a__b", "a b", "x a-b y"}, {"ab", "a+b"}},
      {"a_b-c", "\\ba[\\s\\-_]+b[\\s\\-_]+c\\b", {"a b c", "a-b_c"}, {"abc"}},
      {"self-attention", nullptr, {"self attention", "self_attention", "self-attention"}, {"selfattention"}},
      {"c++-x", nullptr, {"c++ x"}, {"cc x", "c x"}},
      {"x(a+)+-y", nullptr, {"x(a+)+ y"}, {"xaaaa y"}},
      {"[-", nullptr, {}, {"x"}},
  };
  for (const auto& c : cases) {
    auto pattern = separator_flexible_pattern(c.term);
    if (c.pattern) {
      EXPECT_EQ(pattern, c.pattern);
    }
    auto re = compile_optional(pattern);
    ASSERT_TRUE(re) << pattern;
    for (auto* t : c.hits) EXPECT_TRUE(re->is_match(t)) << c.term << " / " << t;
    for (auto* t : c.misses) EXPECT_FALSE(re->is_match(t)) << c.term << " / " << t;
  }
}

TEST(KeywordTerms, WholeWordPatternIsLiteral) {
  // Unescaped, the plus signs would act as repetition. The "a.b" half tests both sides, since a
  // miss alone would also come from a pattern that matches nothing.
  auto re = compile_optional(whole_word_pattern("c++"));
  ASSERT_TRUE(re);
  EXPECT_FALSE(re->is_match("cxx"));
  auto dot = compile_optional(whole_word_pattern("a.b"));
  ASSERT_TRUE(dot);
  EXPECT_TRUE(dot->is_match("x a.b y"));
  EXPECT_FALSE(dot->is_match("x axb y"));
}

}  // namespace
}  // namespace papyrel::store::search
