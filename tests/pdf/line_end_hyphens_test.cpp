// The one decision about a hyphen at a line end: a word broken there joins, a compound keeps its
// hyphen, the first half of a suspended compound keeps it before "and", "or", "to"; the evidence is
// the next word, the words as the document writes them inside its lines, the halves' shape and a
// word list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdf/line_end_hyphens.h"
#include "pdf/text_assembly.h"
#include "pdf/word_vocabulary.h"

namespace papyrel::pdf {
namespace {

// A small dictionary in the form the word list file gives: "Al" is a name only, "het" no word.
WordVocabulary dictionary() {
  return WordVocabulary({"well", "known", "model", "based", "data", "driven", "state", "art", "re", "search", "research",
                         "co", "variance", "covariance", "non", "linear", "mix", "tools", "al", "in", "collection",
                         "estimator", "and", "or", "to", "tic", "ity", "do", "donor", "nor", "minor"},
                        {"well", "known", "model", "based", "data", "driven", "state", "art", "re", "search", "research",
                         "co", "variance", "non", "linear", "mix", "tools", "in", "collection", "estimator", "and", "or",
                         "to", "tic", "ity", "do", "donor", "nor", "minor"});
}

TEST(LineEndHyphens, DecisionsByKindOfEvidence) {
  const WordVocabulary words = dictionary();
  InlineWords seen;
  seen.add_text("the mixtools package fits a non-linear model");
  struct Case {
    const char* left;
    const char* right;
    HyphenKind expected;
  };
  const std::vector<Case> cases = {
      // The next word.
      {"We use pre", "and post-processing", HyphenKind::suspended},
      {"fixed", "or random-effects", HyphenKind::suspended},
      {"small", "to medium-sized", HyphenKind::suspended},
      {"a mi", "nor change", HyphenKind::broken_word},
      // The document's own spelling inside its lines wins over the word list.
      {"the mix", "tools package", HyphenKind::broken_word},
      {"a non", "linear fit", HyphenKind::compound},
      // The halves' shape.
      {"non", "Gaussian errors", HyphenKind::compound},
      {"COVID", "19 cases", HyphenKind::compound},
      {"NP", "hard problems", HyphenKind::compound},
      {"a state-of-the", "art method", HyphenKind::compound},
      // The word list: a whole word is a broken word; two words that make no word are a compound,
      // except after a prefix at which hyphenation breaks words.
      {"the re", "search group", HyphenKind::broken_word},
      {"a well", "known estimator", HyphenKind::compound},
      {"is model", "based", HyphenKind::compound},
      {"the co", "variance matrix", HyphenKind::broken_word},
      {"het", "eroscedasticity", HyphenKind::broken_word},
      {"Al", "gebra", HyphenKind::broken_word},
      // Not a word's hyphen.
      {"x ", "y", HyphenKind::broken_word},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.left) + "-|" + c.right);
    EXPECT_EQ(classify_hyphen(c.left, c.right, &seen, &words), c.expected);
  }
  // Without a word list or any text, a word counts as broken.
  EXPECT_EQ(classify_hyphen("a well", "known estimator", nullptr, nullptr), HyphenKind::broken_word);
}

TEST(LineEndHyphens, InlineWordsLeaveOutWordsJoinedAtLineEnds) {
  InlineWords seen;
  // "model-based" was joined at a line end (its join point after "model"); "well-known" stands
  // inside a line.
  const std::string text = "a well-known and model-based estimator";
  seen.add_text(text, {text.find("model") + 5});
  EXPECT_TRUE(seen.hyphenated("well", "known"));
  EXPECT_FALSE(seen.hyphenated("model", "based"));
  EXPECT_TRUE(seen.whole("estimator"));
  EXPECT_FALSE(seen.whole("based"));
}

// A page decided the hyphens of its lines on its own words; the document's words decide again,
// in place, and a chain of breaks stays consistent.
TEST(LineEndHyphens, TheDocumentsWordsDecideAgain) {
  const WordVocabulary words = dictionary();
  std::string text = "a multilevel model and a hetero-scedasticity test";
  std::vector<LineEndJoin> joins = {{std::string("a multi").size(), HyphenKind::broken_word},
                                    {std::string("a multilevel model and a hetero").size(), HyphenKind::compound}};
  InlineWords document;
  document.add_text("the multi-level model of page two, with heteroscedasticity");
  EXPECT_TRUE(redecide_line_end_joins(text, joins, &document, &words));
  EXPECT_EQ(text, "a multi-level model and a heteroscedasticity test");
  EXPECT_EQ(joins[0].kind, HyphenKind::compound);
  EXPECT_EQ(joins[1].kind, HyphenKind::broken_word);
  EXPECT_EQ(text.substr(joins[1].point, 8), "scedasti");
  // Deciding again on the same words changes nothing.
  EXPECT_FALSE(redecide_line_end_joins(text, joins, &document, &words));
}

// Pages assembled one by one, then decided again on the whole document: a word that the word list
// writes whole ("coauthor") but another page writes with its hyphen keeps it, and the page, search
// and block texts agree.
TEST(LineEndHyphens, PagesOfOneDocumentAgree) {
  auto line = [](const std::string& text, double y) {
    StructuredLine l;
    l.raw_text = l.normalized_text = text;
    l.bbox = BBox{0.1, y, 0.5, 0.012};
    return l;
  };
  std::vector<StructuredPage> pages;
  pages.push_back(page_from_lines(1, 595, 842, TextSourceType::native,
                                  {line("each co-", 0.10), line("author of the report signed", 0.113)}));
  pages.push_back(page_from_lines(2, 595, 842, TextSourceType::native,
                                  {line("the first co-author wrote page two", 0.10)}));
  if (pages[0].text != "each coauthor of the report signed") GTEST_SKIP() << "the dictionary's word list is not installed";
  redecide_hyphens_on_document_words(pages);
  EXPECT_EQ(pages[0].text, "each co-author of the report signed");
  EXPECT_EQ(pages[0].normalized_text, pages[0].text);
  EXPECT_EQ(pages[0].search_text, "each co-author of the report signed");
  ASSERT_EQ(pages[0].blocks.size(), 1u);
  EXPECT_EQ(pages[0].blocks[0].normalized_text, pages[0].text);
}

}  // namespace
}  // namespace papyrel::pdf
