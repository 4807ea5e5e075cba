// What a glyph's name says it is, by the standard glyph list: ligatures (also spelled as their
// components), letters and "uniXXXX" names; names of no character give nothing. A glyph without a
// usable mapping reads as its name says only when the name is a letter's, a figure's, a ligature's
// or a punctuation mark's (or TeX's stroke for Ł and ł).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdf/glyph_names.h"

namespace papyrel::pdf {
namespace {

TEST(GlyphNames, StandardNamesGiveTheirCharacters) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"ff", 0xFB00},  {"fi", 0xFB01},       {"fl", 0xFB02},     {"ffi", 0xFB03},    {"ffl", 0xFB04},
      {"f_f", 0xFB00}, {"f_f_i", 0xFB03},    {"f_l", 0xFB02},    {"ff.sc", 0xFB00},  {"eacute", 0x00E9},
      {"a", 'a'},      {"uni00E9", 0x00E9},  {"germandbls", 0xDF},
      // No character: a glyph index, an unknown name, components that spell no ligature.
      {"g123", 0},     {"", 0},              {"c_h", 0},         {"uniE000", 0},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(unicode_from_standard_glyph_name(name.c_str()), expected) << name;
}

TEST(GlyphNames, UnmappedGlyphsReadByLetterNamesOnly) {
  struct Case {
    const char* what;
    int mapped;
    const char* name;
    int expected;
  };
  const std::vector<Case> cases = {
      {"ligature mapped to nothing", 0, "ff", 0xFB00},
      {"ligature mapped to U+FFFD", 0xFFFD, "ffi", 0xFB03},
      {"ligature mapped to a space", ' ', "fl", 0xFB02},
      {"ligature mapped to a private-use code", 0xE001, "f_f_l", 0xFB04},
      {"ligature mapped to a control character", 0x0C, "fi", 0xFB01},
      {"letter mapped to U+FFFD", 0xFFFD, "Lslash", 0x0141},
      {"letter of its own language", 0xFFFD, "OE", 0x0152},
      {"figure", 0xFFFD, "seven", '7'},
      {"punctuation mapped to U+FFFD", 0xFFFD, "comma", ','},
      {"TeX's stroke for Ł and ł", 0xFFFD, "suppress", static_cast<int>(kStrokeOverlayMark)},
      // Kept as mapped.
      {"space named a space", ' ', "space", 0},
      {"punctuation named for a glyph mapped to a space", ' ', "comma", 0},
      {"symbol", 0xFFFD, "summation", 0},
      {"name of no character", 0xFFFD, "g17", 0},
      {"no name", 0xFFFD, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(is_unusable_mapping(c.mapped));
    EXPECT_EQ(character_for_unmapped_glyph(c.mapped, c.name), c.expected);
  }
  for (const int usable : std::vector<int>{'a', 0x00E9, 0xFB01, 0x0141, '-', 0x2019}) EXPECT_FALSE(is_unusable_mapping(usable)) << usable;
}

}  // namespace
}  // namespace papyrel::pdf
