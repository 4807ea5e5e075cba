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

// The memory limit follows what the value holds, not the length of its text: a list of tiny
// elements is refused where a long string of the same length passes.
TEST(JsonBounded, MemoryLimitCountsElementsNotText) {
  constexpr std::size_t kLimit = 4 << 20;  // four times a 1 MiB text
  auto repeated = [](const std::string& open, const std::string& item, const std::string& close) {
    std::string text = open + item;
    while (text.size() < (1u << 20)) text += "," + item;
    return text + close;
  };
  struct Case {
    const char* what;
    std::string text;
    bool fits;
  };
  const Case cases[] = {
      {"one long string", "\"" + std::string(1u << 20, 's') + "\"", true},
      {"strings of a sentence", repeated("[", "\"a sentence of some forty characters long\"", "]"), true},
      {"floats", repeated("[", "0.123456789012", "]"), true},
      {"empty objects", repeated("[", "{}", "]"), false},
      {"empty lists", repeated("[", "[]", "]"), false},
      {"single digits", repeated("[", "1", "]"), false},
      {"one-letter members", repeated("{\"a\":{", "\"b\":0", "}}"), false},
  };
  for (const auto& c : cases) {
    auto r = parse_json_bounded(c.text, 8, kLimit);
    EXPECT_EQ(r.has_value(), c.fits) << c.what << ": " << (r ? "" : r.error());
    if (!c.fits && !r) {
      EXPECT_EQ(r.error(), "the value needs more than 4194304 bytes of memory") << c.what;
    }
  }
  // No limit: the same list parses.
  EXPECT_TRUE(parse_json_bounded(repeated("[", "{}", "]"), 8).has_value());
}
