// What a glyph's name says it is, by the standard glyph list: ligatures (also spelled as their
// components), letters and "uniXXXX" names; names of no character give nothing.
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

}  // namespace
}  // namespace papyrel::pdf
