#include <gtest/gtest.h>

#include "utils/json_strict.h"

namespace papyrel::utils {
namespace {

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

// A key met again in the same object is reported by its JSON pointer (escaped as pointers escape
// "~" and "/"), wherever it stands; the value keeps the later member, as a plain parse does.
TEST(JsonBounded, DuplicateKeysAreReportedByPath) {
  struct Case {
    const char* text;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2})", {"/a"}},
      {R"({"args":{"config":{"x":1,"x":2},"list":[{"k":1},{"k":1,"k":2}]}})", {"/args/config/x", "/args/list/1/k"}},
      {R"({"a/b~c":{"d":1,"d":2}})", {"/a~1b~0c/d"}},
      {R"([[1,{"e":[],"e":{}}]])", {"/0/1/e"}},
      {R"({"a":{"x":1},"a":{"x":2,"x":3}})", {"/a", "/a/x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> duplicates;
    BoundedJsonOptions options;
    options.duplicates = &duplicates;
    auto r = papyrel::utils::parse_json_bounded(c.text, options);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(duplicates, c.paths) << c.text;
    EXPECT_EQ(*r, json::parse(c.text)) << c.text;
  }
}

TEST(JsonBounded, OrderedValuesAndTheDefaultDepth) {
  auto ordered = parse_ordered_json_bounded(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
  // Without a depth of its own, nothing from outside is read deeper than 512 levels.
  const std::string deep_512 = std::string(512, '[') + std::string(512, ']');
  const std::string deep_513 = std::string(513, '[') + std::string(513, ']');
  EXPECT_TRUE(parse_json_bounded(deep_512).has_value());
  EXPECT_EQ(parse_json_bounded(deep_513).error(), "nesting deeper than 512 levels");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_ordered_json_bounded(objects).error(), "nesting deeper than 512 levels");
}

// Text cut between the two halves of a character keeps everything else of its string.
TEST(JsonBounded, LoneSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    const char* text;
    const char* repaired;
  };
  const Case cases[] = {
      {R"({"t":"a\ud800b"})", R"({"t":"a\uFFFDb"})"},
      {R"({"t":"\udc00x"})", R"({"t":"\uFFFDx"})"},
      {R"({"t":"\ud83d\ude00 ok"})", R"({"t":"\ud83d\ude00 ok"})"},    // a pair stays
      {R"({"t":"\ud83d\u0041"})", R"({"t":"\uFFFD\u0041"})"},          // high half before a letter
      {R"({"t":"\\ud800"})", R"({"t":"\\ud800"})"},                    // an escaped backslash
      {R"({"\ud800k":"v"})", R"({"\uFFFDk":"v"})"},                    // keys too
      {R"([1, "x", true])", R"([1, "x", true])"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_lone_surrogate_escapes(c.text), c.repaired) << c.text;
  BoundedJsonOptions options;
  options.replace_lone_surrogates = true;
  auto r = papyrel::utils::parse_json_bounded(R"({"t":"a\ud800b"})", options);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["t"], "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(parse_json_bounded(R"({"t":"a\ud800b"})").has_value());
}

}  // namespace
}  // namespace papyrel::utils
