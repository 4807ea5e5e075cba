#include "utils/text_breaks.h"

#include <gtest/gtest.h>

namespace papyrel::utils {
namespace {

TEST(TextBreaks, GraphemeAndWordBoundariesInBytes) {
  struct Case {
    std::string text;
    std::vector<std::size_t> graphemes;
    std::vector<std::size_t> words;
  };
  const std::vector<Case> cases = {
      {"", {0}, {0}},
      // e + combining acute is one cluster (and one word with the next letter); CR LF is one; a
      // thumbs-up with a skin tone is one.
      {"e\xCC\x81" "a\r\n\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", {0, 3, 4, 6, 14}, {0, 4, 6, 14}},
      {"He goes. It's 3.5%", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
       {0, 2, 3, 7, 8, 9, 13, 14, 17, 18}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(grapheme_boundaries(c.text), c.graphemes);
    EXPECT_EQ(word_boundaries(c.text), c.words);
  }
}

}  // namespace
}  // namespace papyrel::utils
