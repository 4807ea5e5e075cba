#include "grammar/offsets.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace papyrel::grammar {
namespace {

std::vector<std::string> sentences(std::string_view line) {
  std::vector<std::string> out;
  for (auto s : split_gec_sentences(line)) out.emplace_back(s);
  return out;
}

TEST(SplitGecSentences, CutsAfterTerminatorsClosersAndBeforeCjk) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"It works. Does it?", {"It works. ", "Does it?"}},
      {"He said \"no.\" Then left.", {"He said \"no.\" ", "Then left."}},
      {"\xE8\xA7\x81\xE4\xB8\x8B\xE6\x96\x87\xE3\x80\x82\xE7\x84\xB6\xE5\x90\x8E\xE7\xBB\xA7\xE7\xBB\xAD",
       {"\xE8\xA7\x81\xE4\xB8\x8B\xE6\x96\x87\xE3\x80\x82", "\xE7\x84\xB6\xE5\x90\x8E\xE7\xBB\xA7\xE7\xBB\xAD"}},
      {"Version 3.14 is out.", {"Version 3.14 is out."}},
      {"Wait... what", {"Wait... ", "what"}},
      {"Done.   ", {"Done.   "}},
      {"end.Next", {"end.Next"}},
      // A terminator, closers, then a CJK character: the next sentence starts at the CJK character.
      {"\xE3\x80\x82\xE3\x80\x8D\xE7\x84\xB6\xE5\x90\x8E", {"\xE3\x80\x82\xE3\x80\x8D", "\xE7\x84\xB6\xE5\x90\x8E"}},
      // Colon and comma never end a sentence; the ellipsis character and the semicolon do.
      {"a: b, c", {"a: b, c"}},
      {"one\xE2\x80\xA6 two; three", {"one\xE2\x80\xA6 ", "two; ", "three"}},
      // White space at the start of a line stays in the first sentence; runs of spaces follow it.
      {"  Lead. Next.  More", {"  Lead. ", "Next.  ", "More"}},
      {"e.g.x and (see [3].) Then", {"e.g.x and (see [3].) ", "Then"}},
      {"", {}},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(sentences(line), expected);
  }
}

TEST(Utf16Offsets, CountAstralCharactersAsTwoUnits) {
  const std::string s = "a\xF0\x9F\x98\x80" "b";  // a😀b
  EXPECT_EQ(utf16_len(s), 4u);
  EXPECT_EQ(utf16_offsets(s), (std::vector<std::size_t>{0, 1, 3, 4}));
  EXPECT_EQ(char_range_to_utf16(s, 1, 2), (Utf16Range{1, 3}));
  EXPECT_EQ(char_range_to_utf16(s, 2, 4), std::nullopt);
  EXPECT_EQ(char_range_to_utf16(s, 2, 1), std::nullopt);

  struct SliceCase {
    std::size_t start, end;
    std::optional<std::string> expected;
  };
  const std::vector<SliceCase> slices = {
      {1, 3, "\xF0\x9F\x98\x80"}, {2, 3, std::nullopt}, {2, 2, ""}, {3, 1, std::nullopt},
      {0, 4, s},                  {3, 4, "b"},          {0, 5, std::nullopt},
  };
  for (const auto& c : slices) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
    auto got = slice_utf16_range(s, c.start, c.end);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(std::string(*got), *c.expected);
    }
  }

  EXPECT_EQ(byte_range_to_utf16(s, 1, 5), (Utf16Range{1, 3}));
  EXPECT_EQ(byte_range_to_utf16(s, 2, 5), std::nullopt);  // not a character boundary
  EXPECT_EQ(byte_range_to_utf16(s, 5, 6), (Utf16Range{3, 4}));
  EXPECT_EQ(byte_range_to_utf16(s, 5, 7), std::nullopt);  // beyond the end
  EXPECT_EQ(byte_range_to_utf16(s, 5, 1), std::nullopt);
}

}  // namespace
}  // namespace papyrel::grammar
