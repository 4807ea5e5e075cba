/*
 * Checks how a document's tags are tidied, refused and listed, with the document "doc" created
 * before each test body runs. Tags go in through set_story_tags and are read back through
 * list_document_tags, so a refusal is checked both by its message and by the stored tags it leaves
 * alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "stories_db/documents.h"
#include "stories_db/tags.h"
#include "store_fixture.h"

namespace papyrel::stories_db {
namespace {

using Tags = std::vector<std::string>;

// The base set-up comes first because create_document needs the store it prepares. A failed ASSERT
// here keeps the test body from running.
class DocumentTags : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(create_document(std::string("doc")));
  }
};

std::string repeat(const std::string& unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

TEST_F(DocumentTags, SetKeepsTheFirstOfEachLowercaseFormInOrder) {
  Tags many;
  for (int i = 0; i < 20; ++i) many.push_back("t" + std::to_string(i));
  // T0 to T4 repeat t0 to t4 in the other case, so 25 entries hold 20 distinct tags: the limit
  // applies after repeats are dropped.
  Tags with_repeats = many;
  for (int i = 0; i < 5; ++i) with_repeats.push_back("T" + std::to_string(i));
  Tags too_many = many;
  too_many.push_back("t20");
  struct Case {
    const char* name;
    Tags given;
    Tags stored;       // when accepted
    std::string error;  // when refused
  };
  // The limit of 32 counts characters, not bytes: 32 three-byte characters take 96 bytes and pass.
  // The literal for U+0085 is split before b because a hex escape would otherwise read the b as
  // one more digit.
  const Case cases[] = {
      {"trim, drop empty and case repeats", {"  Alpha ", "alpha", "", "Beta"}, {"Alpha", "Beta"}, ""},
      {"Unicode lowercase repeats", {"\xC3\x84rger", "\xC3\xA4RGER"}, {"\xC3\x84rger"}, ""},
      {"25 collapsing to 20", with_repeats, many, ""},
      {"32 CJK characters", {repeat("\xE5\xAD\x97", 32)}, {repeat("\xE5\xAD\x97", 32)}, ""},
      {"empty list clears", {}, {}, ""},
      {"21 distinct", too_many, {}, "Maximum 20 tags per document"},
      {"33 characters", {repeat("\xE5\xAD\x97", 33)}, {}, "Invalid tag (max 32 characters)"},
      {"tab inside", {"a\tb"}, {}, "Invalid tag (max 32 characters)"},
      {"line break inside", {"a\nb"}, {}, "Invalid tag (max 32 characters)"},
      {"C1 control", {"a\xC2\x85" "b"}, {}, "Invalid tag (max 32 characters)"},
      {"over-long duplicate still fails", {"x", std::string(33, 'X')}, {}, "Invalid tag (max 32 characters)"},
  };
  // Without a tag already in place, the case of the empty list would pass even if clearing did
  // nothing.
  ASSERT_TRUE(set_story_tags("doc", {"old"}));
  for (const Case& c : cases) {
    auto r = set_story_tags("doc", c.given);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.stored) << c.name;
      auto listed = list_document_tags();
      // A document without tags has no entry in the listing, so a missing key counts as an empty
      // list. Both sides are sorted because the listing has its own order, not the order given.
      Tags now = listed->count("doc") ? listed->at("doc") : Tags{};
      std::sort(now.begin(), now.end());
      Tags expected = c.stored;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(now, expected) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    ASSERT_TRUE(set_story_tags("doc", {"old"}));
  }
}

TEST_F(DocumentTags, RefusalsLeaveTheOldTags) {
  ASSERT_TRUE(set_story_tags("doc", {"keep"}));
  EXPECT_EQ(set_story_tags("nobody", {"a"}).error(), "Document not found");
  // With both the document and the tag wrong, the tag's error comes back: tags are checked before
  // the document is looked up.
  EXPECT_EQ(set_story_tags("nobody", {std::string(40, 'a')}).error(), "Invalid tag (max 32 characters)");
  Tags too_many;
  for (int i = 0; i < 21; ++i) too_many.push_back("t" + std::to_string(i));
  EXPECT_EQ(set_story_tags("doc", too_many).error(), "Maximum 20 tags per document");
  EXPECT_EQ(list_document_tags()->at("doc"), (Tags{"keep"}));
  EXPECT_FALSE(list_document_tags()->count("nobody"));
}

TEST_F(DocumentTags, ListingGroupsByDocumentUnderNocase) {
  EXPECT_TRUE(list_document_tags()->empty());
  ASSERT_TRUE(create_document(std::string("two")));
  ASSERT_TRUE(set_story_tags("doc", {"beta", "Alpha", "gamma"}));
  ASSERT_TRUE(set_story_tags("two", {"Zed", "apple"}));
  auto listed = list_document_tags();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at("doc"), (Tags{"Alpha", "beta", "gamma"}));
  // By byte value "Zed" would come before "apple" (0x5A against 0x61), so this pair shows that
  // case is ignored in the order.
  EXPECT_EQ(listed->at("two"), (Tags{"apple", "Zed"}));
  ASSERT_TRUE(set_story_tags("two", {}));
  EXPECT_FALSE(list_document_tags()->count("two"));
}

}  // namespace
}  // namespace papyrel::stories_db
