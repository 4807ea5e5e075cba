// JSON kept as text: reading an object's members without decoding them, and laying values out
// again without changing a token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "utils/json_text.h"

namespace papyrel::utils {
namespace {

TEST(JsonText, MembersAreReadAsTheirTextInTextOrder) {
  auto members = read_object_member_texts(
      "{ \"b\" : {\"z\": 1e-07, \"a\": [1, {}]},\n\"a\\u00e9\": \"x,}\\\"\", \"b\": null }");
  ASSERT_TRUE(members) << members.error();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].name, "b");
  EXPECT_EQ((*members)[0].value_text, "{\"z\": 1e-07, \"a\": [1, {}]}");
  EXPECT_EQ((*members)[1].name, "a\xC3\xA9");  // the name decoded
  EXPECT_EQ((*members)[1].value_text, "\"x,}\\\"\"");
  EXPECT_EQ((*members)[2].name, "b");  // a name given twice is there twice
  EXPECT_EQ((*members)[2].value_text, "null");
}

TEST(JsonText, OnlyOneWellFormedObjectIsRead) {
  for (const char* text : {"", "[]", "{\"a\": }", "{\"a\": 1} x", "{\"a\": 1", "\"text\""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_object_member_texts(text));
  }
  auto empty = read_object_member_texts(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(JsonText, RelayoutChangesOnlyTheSpaceBetweenTokens) {
  struct Case {
    const char* value;
    int indent;
    const char* laid_out;
    bool as_the_library_dumps = false;  // the JSON library's pretty form keeps every token here
  };
  const Case cases[] = {
      {"1e-07", 0, "1e-07"},
      {"{}", 2, "{}", true},
      {"[ ]", 2, "[]"},
      {"{\"title\":\"T\",\"abstract\":null}", 0, "{\n  \"title\": \"T\",\n  \"abstract\": null\n}", true},
      {"{\"z\": {\"b\": [1, 2.50], \"a\": {}}}", 2,
       "{\n    \"z\": {\n      \"b\": [\n        1,\n        2.50\n      ],\n      \"a\": {}\n    }\n  }"},
      // Braces, commas, colons and escaped quotes inside strings are text, not structure.
      {"[\"{,:}\", \"a\\\"]\\\\\", \"\\u00e9\"]", 0, "[\n  \"{,:}\",\n  \"a\\\"]\\\\\",\n  \"\\u00e9\"\n]"},
      // A member given twice stays twice.
      {"{\"a\":1,\"a\":2}", 0, "{\n  \"a\": 1,\n  \"a\": 2\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string laid_out = relayout_json_value(c.value, c.indent);
    EXPECT_EQ(laid_out, c.laid_out);
    if (c.as_the_library_dumps) {
      EXPECT_EQ(laid_out, nlohmann::ordered_json::parse(c.value).dump(2));
    }
  }
}

TEST(JsonText, ObjectWriterSeparatesMembersAndEscapesNames) {
  std::string out;
  JsonObjectWriter w(out, 0);
  w.member("a\"b\n") += "1";
  w.member("c") += "[]";
  w.close();
  EXPECT_EQ(out, "{\n  \"a\\\"b\\n\": 1,\n  \"c\": []\n}");
  std::string empty;
  JsonObjectWriter none(empty, 4);
  none.close();
  EXPECT_EQ(empty, "{}");
}

}  // namespace
}  // namespace papyrel::utils
