// Synthetic formatting of plain text lines.
#include <gtest/gtest.h>

#include "metadata/formatting.h"

namespace papyrel::metadata {
namespace {

using chunking::TextSegment;

// Checks how plain text lines get a font size, a bold flag and a font name when the source carries
// no styling. Single lines go through style_of, which formats one line and condenses its segment
// into a Style for comparison with expected values. Tests on empty input, line splitting and
// relative line length call the formatter directly, because they need the raw optionals or several
// segments at once.
struct Style {
  std::optional<bool> bold;
  float size;
  std::optional<std::string> font;
};

// Text must be a single line that yields one segment. An absent size becomes -1, which matches no
// expected size, so a missing value fails the comparison instead of being read from an empty
// optional.
Style style_of(const std::string& text) {
  auto segments = format_text_segments(text);
  EXPECT_EQ(segments.size(), 1u) << text;
  const auto& s = segments.at(0);
  EXPECT_FALSE(s.is_italic.has_value());
  return {s.is_bold, s.font_size.value_or(-1.0f), s.font_name};
}

TEST(FormatTextSegments, EmptyAndBlankInput) {
  auto empty = format_text_segments("");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], (TextSegment{"", 12.0f, std::nullopt, std::nullopt, std::nullopt}));

  // Blank input still yields a segment, holding one space, and its bold flag stays unset. Ordinary
  // body lines differ here: they report bold as false.
  auto blank = format_text_segments("\n");
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0], (TextSegment{" ", 12.0f, std::nullopt, std::nullopt, std::nullopt}));

  auto two = format_text_segments("  a \r\nb");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].text, "a");
  EXPECT_EQ(two[1].text, "b");
}

TEST(FormatTextSegments, LineKinds) {
  struct Case {
    std::string line;
    std::optional<bool> bold;
    float size;
    std::optional<std::string> font;
  };
  const std::string math = "math";
  const std::vector<Case> cases = {
      {"E = mc2 (1)", false, 12.0f, math},                                     // rule A
      {"α + β ≥ γ", false, 12.0f, math},                                       // rule B
      {"velocity equals distance over time = v (3)", false, 12.0f, math},     // rule C only
      {"ABCDEFGHIJ KLMNOPQRS", true, 18.0f, std::nullopt},                    // 20 bytes, capitals
      {"ABCDEFGHIJ KLMNOPQRST", true, 20.0f, std::nullopt},                   // 21 bytes
      {"1990-2000", false, 12.0f, std::nullopt},                               // range-like
      {"Values were measured at,", false, 12.0f, std::nullopt},               // ends with a comma
      {"Department of Physics", false, 12.0f, std::nullopt},                  // front matter
      {"freely available online", false, 12.0f, std::nullopt},                // "LAB" inside a word
      {"alice@example.org", false, 12.0f, std::nullopt},
      {"INTRODUCTION", false, 12.0f, std::nullopt},                            // section heading stays body
      {"Hello", true, 16.0f, std::nullopt},                                    // capital start hint
      {"IV. Results and outlook for the next decade", true, 14.0f, std::nullopt},
      {"Results are shown. We discuss them here too", false, 12.0f, std::nullopt},  // sentence period
      {"note on the method:", true, 16.0f, std::nullopt},                    // colon end, under 30 bytes
      {"this is a longer note about the method:", true, 14.0f, std::nullopt},  // colon end, 30..79 bytes
      {"中文标题的测试", false, 12.0f, std::nullopt},                              // caseless, no hint
  };
  // Each line is formatted alone, so no longer neighbour can turn it into a short heading. The
  // checks are non-fatal and print the line, so one run shows every failing case.
  for (const auto& c : cases) {
    auto s = style_of(c.line);
    EXPECT_EQ(s.bold, c.bold) << c.line;
    EXPECT_FLOAT_EQ(s.size, c.size) << c.line;
    EXPECT_EQ(s.font, c.font) << c.line;
  }
}

TEST(FormatTextSegments, NumberedAndShortHeadingsDependOnLength) {
  // Numbered: 16 under 30 bytes, 14 from 30 to 79, never at 80 or more.
  EXPECT_FLOAT_EQ(style_of("2.1 Growth of the films here").size, 16.0f);         // 28 bytes
  EXPECT_FLOAT_EQ(style_of("2.1 Growth of the thin films on copper").size, 14.0f);  // 38 bytes
  // The prefix takes 4 bytes and the filler 76, which lands exactly on 80, the first length where
  // a numbered line falls back to body style.
  auto long_numbered = style_of("2.1 " + std::string(76, 'x'));
  EXPECT_FLOAT_EQ(long_numbered.size, 12.0f);
  EXPECT_EQ(long_numbered.bold, false);

  // Short heading: a short line among long ones (n < H).
  const std::string body(120, 'a');
  // The first line has no number, capital or colon, so its 16 bytes beside two lines of 120 are
  // what make it a heading.
  auto segments = format_text_segments("results in brief\n" + body + "\n" + body);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].is_bold, true);
  EXPECT_FLOAT_EQ(*segments[0].font_size, 16.0f);
  EXPECT_EQ(segments[1].is_bold, false);
}

}  // namespace
}  // namespace papyrel::metadata
