#include <gtest/gtest.h>

#include "utils/json_strict.h"

using papyrel::utils::parse_json_bounded;
using nlohmann::json;

TEST(JsonBounded, DepthLimitNumbersAndTrailingText) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {R"({"a":[{"b":1}]})", nullptr},  // three levels
      {R"({"a":[{"b":[]}]})", "nesting deeper than 3 levels"},
      {"[[[[", "nesting deeper than 3 levels"},  // stops before the missing closers matter
      {std::string(2000000, '['), "nesting deeper than 3 levels"},
      {"[1e400]", "number overflow parsing '1e400'"},
      {"-1e400", "number overflow parsing '-1e400'"},
      {"[1e300, 18446744073709551616, -9223372036854775809]", nullptr},
      {R"({"a":1} x)", "syntax error"},
      {"", "syntax error"},
      {std::string("[1]\0[2]", 7), "NUL byte at column 4"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_bounded(c.text, 3);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.text.substr(0, 40);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text.substr(0, 40) << ": " << r.error();
    }
  }
  EXPECT_EQ(*parse_json_bounded(R"({"k":[1,"two",null,{"x":true}]})", 3),
            json::parse(R"({"k":[1,"two",null,{"x":true}]})"));
}
