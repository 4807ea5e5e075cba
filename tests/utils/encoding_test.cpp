/*
 * Tests the base64 functions in both directions, including the exact refusal messages, and the
 * shape and uniqueness of generated UUIDs.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "utils/encoding.h"

namespace papyrel::utils {
namespace {

TEST(Base64, EncodesPaddedAndDecodesStrictly) {
  const std::pair<std::string, std::string> round_trips[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const auto& [bytes, text] : round_trips) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto back = base64_decode(text);
    // ASSERT leaves the test here on failure, so an error result is not dereferenced below.
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, bytes);
  }
  // Decoding accepts one spelling per value. "Zg==" is the byte "f"; in "Zh==" the h is 33, binary
  // 100001, whose last four bits belong to no byte and must be zero, so it is refused at offset 1.
  const std::pair<const char*, const char*> refused[] = {
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Z", "Invalid input length."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"data:image/png;base64,Zm9v", "Invalid symbol 58, offset 4."},
      {"Zg=a", "Invalid symbol 97, offset 3."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
  };
  for (auto [text, message] : refused) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(Uuid, RandomVersionFourLowerCase) {
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits.
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, re)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 64 shows that no id was repeated.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace papyrel::utils
