// Letters and the accents drawn apart from them: over or under the letter they are one character
// (composed where a composed character exists), beside it or over no letter they stay as they are;
// TeX's stroke through an L or l is Ł or ł; text of the second engine (a letter and a combining
// mark) comes out composed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdf/accents.h"
#include "pdf/text_assembly.h"
#include "utils/text.h"

namespace papyrel::pdf {
namespace {

// A character at x (page fractions) with the given width, on a line whose top is `y`.
TextChar at(char32_t ch, double x, double width, double y = 0.10, double height = 0.014) {
  TextChar c;
  c.ch = ch;
  c.bbox = BBox{x, y, width, height};
  c.font_name = std::string("CMR10");
  c.font_size = 10.0f;
  return c;
}

std::string text_of(const std::vector<TextChar>& chars) {
  std::string out;
  for (const auto& c : chars) {
    utils::append_utf8(out, c.ch);
    if (c.mark != 0) utils::append_utf8(out, c.mark);
  }
  return out;
}

TEST(DrawnAccents, ComposeWhereTheAccentSitsOnALetter) {
  struct Case {
    const char* name;
    std::vector<TextChar> chars;  // content order
    std::string expected;         // the characters after composition, marks after their letters
  };
  const std::vector<Case> cases = {
      // TeX draws the accent first, centred over the letter that follows.
      {"diaeresis over a", {at('t', 0.10, 0.006), at(U'\u00A8', 0.1075, 0.008), at('a', 0.106, 0.009)}, "t\u00E4"},
      {"acute over e, letter drawn first", {at('e', 0.20, 0.008), at(U'\u00B4', 0.2005, 0.007)}, "\u00E9"},
      {"grave as the backquote over e", {at('`', 0.30, 0.007), at('e', 0.2995, 0.008)}, "\u00E8"},
      {"cedilla under c", {at(U'\u00B8', 0.40, 0.006, 0.104), at('c', 0.399, 0.008)}, "\u00E7"},
      {"diaeresis over a dotless i", {at(U'\u00A8', 0.50, 0.008), at(U'\u0131', 0.5015, 0.005)}, "\u00EF"},
      {"caron raised over a capital", {at(U'\u02C7', 0.60, 0.008, 0.096), at('S', 0.5995, 0.009)}, "\u0160"},
      {"circumflex over beta: no composed form", {at(U'\u02C6', 0.70, 0.009), at(U'\u03B2', 0.7, 0.010)}, "\u03B2\u0302"},
      // The accent belongs to the letter under its middle, not to a small index beside it.
      {"hat over f, not its index", {at(U'\u02C6', 0.1400, 0.0092), at('f', 0.1361, 0.0090), at('j', 0.1450, 0.0058, 0.105, 0.0095)},
       "\u0066\u0302j"},
      // TeX's stroke (drawn first, as the glyph named "suppress") through an L or l: Ł, ł. Over
      // no letter it is no text; over another letter it stays a mark.
      {"stroke through L", {at(U'\u0337', 0.2816, 0.0053), at('L', 0.2808, 0.0119), at('u', 0.2934, 0.0106)}, "\u0141u"},
      {"stroke through l", {at('a', 0.3960, 0.0080), at(U'\u0337', 0.4046, 0.0040), at('l', 0.4040, 0.0045)}, "a\u0142"},
      {"stroke over no letter", {at('a', 0.10, 0.008), at(' ', 0.108, 0.004), at(U'\u0337', 0.20, 0.005, 0.30)}, "a "},
      {"stroke through o", {at(U'\u0337', 0.5005, 0.005), at('o', 0.50, 0.008)}, "o\u0337"},
      // Beside a letter, or over no letter, an accent stays.
      {"acute beside a letter", {at('t', 0.10, 0.006), at(U'\u00B4', 0.107, 0.007)}, "t\u00B4"},
      {"accent alone", {at(U'\u00A8', 0.10, 0.008), at(' ', 0.108, 0.004), at('x', 0.13, 0.008)}, "\u00A8 x"},
      {"accent a line above its neighbour", {at(U'\u00B4', 0.10, 0.007, 0.05), at('e', 0.10, 0.008)}, "\u00B4e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto composed = with_drawn_accents_composed(c.chars);
    EXPECT_EQ(composed ? text_of(*composed) : text_of(c.chars), c.expected);
  }
}

TEST(DrawnAccents, LinesReadTheComposedLetters) {
  // "Fern´andez": the acute drawn before the a, over it; the assembled line reads the word whole.
  std::vector<TextChar> chars;
  double x = 0.10;
  for (char32_t ch : std::u32string(U"Fern")) {
    chars.push_back(at(ch, x, 0.008));
    x += 0.008;
  }
  chars.push_back(at(U'\u00B4', x + 0.001, 0.007));
  for (char32_t ch : std::u32string(U"andez")) {
    chars.push_back(at(ch, x, 0.008));
    x += 0.008;
  }
  for (std::size_t k = 0; k < chars.size(); ++k) chars[k].index = static_cast<std::int32_t>(k);
  const auto lines = lines_from_chars(chars);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].normalized_text, "Fern\u00E1ndez");
  EXPECT_EQ(lines[0].search_text, "fern\u00E1ndez");
}

TEST(ComposeAccentedLetters, TextComesOutComposed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Universita\u0308t", "Universit\u00E4t"},
      {"na\u0131\u0308ve", "na\u00EFve"},            // a dotless i under a diaeresis reads as i
      {"\u03B2\u0302 stays", "\u03B2\u0302 stays"},  // no composed form: letter and mark
      {"\u0131 alone", "\u0131 alone"},
      {"plain ASCII", "plain ASCII"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(compose_accented_letters(input), expected) << input;
}

}  // namespace
}  // namespace papyrel::pdf
