#include "grammar/diff.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace papyrel::grammar {

void PrintTo(const GecRawSpan& s, std::ostream* os) { *os << "{\"" << s.replacement << "\", " << s.start << ", " << s.end << "}"; }
void PrintTo(const DiffOp& op, std::ostream* os) {
  *os << "{" << static_cast<int>(op.tag) << ", " << op.old_index << "+" << op.old_len << ", " << op.new_index << "+"
      << op.new_len << "}";
}

namespace {

TEST(RawSpansFromDiff, ReplacementsAndDeletionsButNoInsertions) {
  struct Case {
    std::string sentence;
    std::string correction;
    std::vector<GecRawSpan> spans;
  };
  const std::vector<Case> cases = {
      {"He go to school.", "He goes to school.", {{"goes", 3, 5}}},
      {"I have apple.", "I have an apple.", {}},
      {"Its a test.", "It's a test.", {{"It's", 0, 3}}},
      {"The results was good.", "The results were good.", {{"were", 12, 15}}},
      // An emoji before the edit counts two UTF-16 units.
      {"\xF0\x9F\x98\x80 He go.", "\xF0\x9F\x98\x80 He goes.", {{"goes", 6, 8}}},
      {"Same text.", "Same text.", {}},
      // A deleted word takes a space with it; the replacement is empty.
      {"It is is fine.", "It is fine.", {{"", 6, 9}}},
      // Adjacent changed words become one replacement of the whole run.
      {"She go home yesterday.", "She went home.", {{"went", 4, 6}, {"", 11, 21}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence + " -> " + c.correction);
    EXPECT_EQ(raw_spans_from_diff(c.sentence, c.correction), c.spans);
  }
}

TEST(WordSegments, SplitsWordsSpacesAndPunctuation) {
  const std::string s = "He goes. It's 3.5%";
  std::vector<std::string> pieces;
  for (auto [b, e] : word_segments(s)) pieces.push_back(s.substr(b, e - b));
  EXPECT_EQ(pieces, (std::vector<std::string>{"He", " ", "goes", ".", " ", "It's", " ", "3.5", "%"}));
}

TEST(TextDiffRatio, TwiceTheMatchedCharactersOverBothLengths) {
  EXPECT_FLOAT_EQ(text_diff_ratio("abc", "abd"), 2.0f * 2 / 6);
  EXPECT_FLOAT_EQ(text_diff_ratio("", ""), 1.0f);
  EXPECT_FLOAT_EQ(text_diff_ratio("abc", ""), 0.0f);
  EXPECT_FLOAT_EQ(text_diff_ratio("recieve", "receive"), 12.0f / 14);
  EXPECT_FLOAT_EQ(text_diff_ratio("effect", "impact"), 4.0f / 12);
  EXPECT_FLOAT_EQ(text_diff_ratio("Their", "There"), 8.0f / 10);
  // Characters, not bytes: one accented letter differs.
  EXPECT_FLOAT_EQ(text_diff_ratio("caf\xC3\xA9", "cafe"), 6.0f / 8);
}

// Length of the longest common subsequence, by dynamic programming.
std::size_t lcs(const std::u32string& a, const std::u32string& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

// On random inputs over a small alphabet (many equal tokens, many ways to align), the operations
// cover both sides in order, equal runs are equal, changed runs are never empty, and the matched
// length is the longest common subsequence: the script is a shortest one.
TEST(DiffChars, ProducesAShortestCompleteEditScript) {
  std::mt19937 rng(20);
  for (int round = 0; round < 400; ++round) {
    std::uniform_int_distribution<int> len(0, 14), letter(0, 2);
    std::u32string a, b;
    for (int i = len(rng); i > 0; --i) a.push_back(U'a' + letter(rng));
    for (int i = len(rng); i > 0; --i) b.push_back(U'a' + letter(rng));
    SCOPED_TRACE(testing::Message() << "round " << round);
    const auto ops = diff_chars(a, b);
    std::size_t i = 0, j = 0, matched = 0;
    for (const DiffOp& op : ops) {
      ASSERT_EQ(op.old_index, i);
      ASSERT_EQ(op.new_index, j);
      switch (op.tag) {
        case DiffTag::Equal:
          ASSERT_EQ(op.old_len, op.new_len);
          ASSERT_EQ(a.substr(i, op.old_len), b.substr(j, op.new_len));
          matched += op.old_len;
          break;
        case DiffTag::Delete:
          ASSERT_GT(op.old_len, 0u);
          ASSERT_EQ(op.new_len, 0u);
          break;
        case DiffTag::Insert:
          ASSERT_GT(op.new_len, 0u);
          ASSERT_EQ(op.old_len, 0u);
          break;
        case DiffTag::Replace:
          ASSERT_GT(op.old_len, 0u);
          ASSERT_GT(op.new_len, 0u);
          break;
      }
      i += op.old_len;
      j += op.new_len;
    }
    EXPECT_EQ(i, a.size());
    EXPECT_EQ(j, b.size());
    EXPECT_EQ(matched, lcs(a, b));
    for (std::size_t k = 1; k < ops.size(); ++k) {
      // Neighbouring changes are always reported as one operation.
      EXPECT_TRUE(ops[k - 1].tag == DiffTag::Equal || ops[k].tag == DiffTag::Equal);
    }
  }
}

TEST(DiffTokens, SlidesAnEditSoThatNeighbouringEditsJoin) {
  // Whichever equal token the diff keeps, the deletion slides next to the insertion and the two
  // become one replacement.
  struct Case {
    std::vector<std::string_view> a, b;
    std::vector<DiffOp> ops;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "b"}, {"a", "c", "b"},
       {{DiffTag::Equal, 0, 1, 0, 1}, {DiffTag::Replace, 1, 1, 1, 1}, {DiffTag::Equal, 2, 1, 2, 1}}},
      {{"a", "b", "b"}, {"a", "b", "c"}, {{DiffTag::Equal, 0, 2, 0, 2}, {DiffTag::Replace, 2, 1, 2, 1}}},
      {{"b", "b", "a"}, {"c", "b", "a"}, {{DiffTag::Replace, 0, 1, 0, 1}, {DiffTag::Equal, 1, 2, 1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.size() << " " << c.a.back());
    EXPECT_EQ(diff_tokens(c.a, c.b), c.ops);
  }
}

}  // namespace
}  // namespace papyrel::grammar
