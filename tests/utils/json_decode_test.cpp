/*
 * Checks decode_as on parsed JSON, covering integer ranges, wrong types and lists, with errors
 * compared word for word.
 */
#include <gtest/gtest.h>

#include "utils/json_decode.h"

namespace papyrel::utils {
namespace {

using nlohmann::json;

// Covers both ends of u32, 0 and 4294967295, and the first value beyond each. A number outside the
// range is an invalid value, while a fraction, string or null is an invalid type.
TEST(JsonDecode, IntegerRangesAndTypes) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: decodes
  };
  const Case u32_cases[] = {
      {"0", nullptr},
      {"4294967295", nullptr},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"\"7\"", "invalid type: string \"7\", expected u32"},
      {"null", "invalid type: null, expected u32"},
  };
  for (const auto& c : u32_cases) {
    auto r = decode_as<std::uint32_t>(json::parse(c.text));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // This is 2^63, one above the largest i64; the JSON library holds it as unsigned, so a plain
  // cast would turn it negative.
  EXPECT_EQ(decode_as<std::int64_t>(json::parse("9223372036854775808")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(*decode_as<std::int64_t>(json::parse("-1")), -1);
}

TEST(JsonDecode, ListsReportTheBadElement) {
  auto r = decode_as<std::vector<std::string>>(json::parse(R"(["a", 3])"));
  ASSERT_FALSE(r);
  // The list fails with the element's own error, which carries no index.
  EXPECT_EQ(r.error(), "invalid type: integer `3`, expected a string");
  EXPECT_TRUE(decode_as<std::vector<std::string>>(json::array()).has_value());
  EXPECT_EQ(decode_as<std::vector<std::string>>(json::parse("{}")).error(), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace papyrel::utils
