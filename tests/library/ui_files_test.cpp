/*
 * Checks how two JSON files in a library's data folder are read and written: a record of domain
 * labels and a map of history keywords. Tests write through the setters or plant raw bytes, then
 * compare the getter's result or the file's text. Setting labels replaces the whole record, while
 * appending keywords merges into the stored map and therefore fails if that map cannot be read.
 * The prefix of an error tells a failed read from a failed parse.
 */
#include "library/ui_files.h"

#include <gtest/gtest.h>

#include "support/library_fixture.h"

namespace papyrel::library {
namespace {

using testing::LibraryFixture;
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;
using nlohmann::ordered_json;

class DomainLabels : public LibraryFixture {};

TEST_F(DomainLabels, BlankOrNulKeysReadNullAndWriteNothing) {
  // The explicit length 3 keeps the NUL inside the key; built from the literal alone, the string
  // would end at "a".
  for (std::string key : {std::string(""), std::string("  "), std::string("a\0b", 3)}) {
    auto got = get_domain_labels(key);
    ASSERT_TRUE(got);
    // The result has two layers: the call succeeds, and the optional inside it is empty.
    EXPECT_FALSE(*got);
    EXPECT_TRUE(set_domain_labels(key, {"x"}, 1, std::nullopt, std::nullopt));
  }
  // The setter answered success above without creating even the parent folder.
  EXPECT_FALSE(fs::exists(app() / "libraries"));
}

TEST_F(DomainLabels, WritesTheRecordAndReadsItBack) {
  ASSERT_TRUE(set_domain_labels("lib", {}, 0, std::nullopt, std::nullopt));
  // Fields without a value are left out rather than written as null, and the file ends without a
  // newline.
  EXPECT_EQ(read_text(data_dir("lib") / "domain_labels.json"), "{\n  \"labels\": [],\n  \"ts\": 0\n}");
  // This time is 2^64 - 1, the largest unsigned 64-bit value; passing it through a signed integer
  // or a double would change it.
  ASSERT_TRUE(set_domain_labels("lib", {"Biology", "Ökologie"}, 18446744073709551615ULL, std::string("h"),
                                std::vector<std::string>{"k1"}));
  auto got = get_domain_labels("lib");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(ordered_json(**got).dump(),
            R"({"labels":["Biology","Ökologie"],"ts":18446744073709551615,"titlesHash":"h","titleKeys":["k1"]})");
  // A second write replaces the record as a whole.
  ASSERT_TRUE(set_domain_labels("lib", {"a"}, 5, std::nullopt, std::nullopt));
  EXPECT_EQ(ordered_json(**get_domain_labels("lib")).dump(), R"({"labels":["a"],"ts":5})");
}

TEST_F(DomainLabels, FileErrors) {
  struct Case {
    std::string bytes;
    std::string prefix;
  };
  // A negative, fractional, missing or repeated ts, text after the object and a leading byte order
  // mark are parse errors. The byte 0xFF, which can't occur in UTF-8, is reported as a read error
  // instead.
  for (const auto& c : std::vector<Case>{{R"({"labels":[],"ts":-1})", "Parse domain_labels: "},
                                         {R"({"labels":[],"ts":1.5})", "Parse domain_labels: "},
                                         {R"({"labels":[]})", "Parse domain_labels: "},
                                         {R"({"labels":[],"ts":1} {})", "Parse domain_labels: "},
                                         {"\xEF\xBB\xBF{\"labels\":[],\"ts\":1}", "Parse domain_labels: "},
                                         {R"({"labels":[],"ts":1,"ts":2})", "Parse domain_labels: "},
                                         {"{\"labels\":[\"\xFF\"],\"ts\":1}", "Read domain_labels: "}}) {
    write_text(data_dir("lib") / "domain_labels.json", c.bytes);
    auto got = get_domain_labels("lib");
    ASSERT_FALSE(got) << c.bytes;
    EXPECT_EQ(got.error().rfind(c.prefix, 0), 0u) << got.error();
  }
  // Unknown members are ignored, and a null titlesHash is the same as none, so neither shows up in
  // the dump.
  write_text(data_dir("lib") / "domain_labels.json", R"({"labels":["a"],"ts":1,"extra":true,"titlesHash":null})");
  EXPECT_EQ(ordered_json(**get_domain_labels("lib")).dump(), R"({"labels":["a"],"ts":1})");
}

TEST_F(DomainLabels, InvalidKeysFailWithThePathError) {
  // Unlike blank keys, these are errors for both calls. Two dots are refused anywhere in the name,
  // even in "x..y", which is no parent reference.
  for (std::string key : {"a/b", "a\\b", "x..y"}) {
    auto got = get_domain_labels(key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Invalid library name for path: " + key);
    EXPECT_FALSE(set_domain_labels(key, {}, 0, std::nullopt, std::nullopt));
  }
}

class HistoryKeywords : public LibraryFixture {};

HistoryKeywordEntry entry(std::string term, std::optional<std::string> explanation = std::nullopt,
                          std::optional<bool> reject = std::nullopt) {
  // The braces fill the fields by position, so a change in the order of the struct's members has
  // to be repeated here.
  return {std::move(term), {"s1"}, std::move(explanation), reject, std::nullopt};
}

TEST_F(HistoryKeywords, NameChecksComeFirst) {
  for (std::string name : {"", "   "}) {
    EXPECT_EQ(get_history_keywords(name).error(), "Library name cannot be empty");
    EXPECT_EQ(set_history_keywords(name, {}).error(), "Library name cannot be empty");
    EXPECT_EQ(append_history_keywords(name, {}).error(), "Library name cannot be empty");
  }
  EXPECT_EQ(get_history_keywords("a/b").error(), "Invalid library name for path: a/b");
  // After deletion both writes are refused, as they would put files back for a library that is
  // gone, but reading still succeeds.
  store::mark_library_deleted("gone");
  EXPECT_EQ(set_history_keywords("gone", {}).error(), "Library was deleted");
  EXPECT_EQ(append_history_keywords("gone", {}).error(), "Library was deleted");
  EXPECT_TRUE(get_history_keywords("gone"));
}

TEST_F(HistoryKeywords, SetAppendAndGetMergeByMemberKey) {
  auto empty = get_history_keywords("lib");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(append_history_keywords("lib", {{"k1", entry("one", std::string("why"))}, {"K1", entry("other")}}));
  // The new entry replaces the old one whole, so the explanation "why" disappears. K1 is a
  // separate key, since letter case counts. A reject value of false is still written, whereas an
  // unset one is left out.
  ASSERT_TRUE(append_history_keywords("lib", {{"k1", entry("replaced", std::nullopt, false)}}));
  auto got = get_history_keywords("lib");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(ordered_json(got->at("k1")).dump(), R"({"term":"replaced","similarTerms":["s1"],"permanentReject":false})");
  EXPECT_EQ(ordered_json(got->at("K1")).dump(), R"({"term":"other","similarTerms":["s1"]})");
  // Nested closing braces are indented, so the first unindented one must be the last two bytes of
  // the file, with no newline after it.
  EXPECT_EQ(read_text(data_dir("lib") / "history_keywords.json").find("\n}"), read_text(data_dir("lib") / "history_keywords.json").size() - 2);

  // Unlike an append, setting does not merge: an empty map clears the history.
  ASSERT_TRUE(set_history_keywords("lib", {}));
  EXPECT_EQ(read_text(data_dir("lib") / "history_keywords.json"), "{}");
}

TEST_F(HistoryKeywords, DamagedFiles) {
  const auto file = data_dir("lib") / "history_keywords.json";
  write_text(file, R"({"a":{"term":"t","similarTerms":[],"judgedDomainTs":-1}})");
  EXPECT_EQ(get_history_keywords("lib").error().rfind("Parse history_keywords: ", 0), 0u);
  // An append over an unparsable file is its parse error: the user's history stays as it is.
  const std::string damaged = read_text(file);
  // Writing only the new entry here would wipe out the stored history, so the append has to stop
  // before it touches the file.
  auto appended = append_history_keywords("lib", {{"b", entry("b")}});
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().rfind("Parse history_keywords: ", 0), 0u);
  EXPECT_EQ(read_text(file), damaged);

  // A repeated key in the outer map is accepted and the later entry wins; the unknown member "x"
  // is ignored.
  write_text(file, R"({"a":{"term":"t","similarTerms":[],"x":1},"a":{"term":"later","similarTerms":[]}})");
  auto got = get_history_keywords("lib");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->at("a").term, "later");

  // Inside a single entry the rule is stricter: a repeated field makes the whole file fail.
  write_text(file, R"({"a":{"term":"t","term":"u","similarTerms":[]}})");
  EXPECT_FALSE(get_history_keywords("lib"));

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 can't continue it, so both reading and
  // appending stop with the read error.
  write_text(file, "{\"a\":{\"term\":\"\xC3\x28\",\"similarTerms\":[]}}");
  EXPECT_EQ(get_history_keywords("lib").error().rfind("Read history_keywords: ", 0), 0u);
  EXPECT_EQ(append_history_keywords("lib", {{"b", entry("b")}}).error().rfind("Read history_keywords: ", 0), 0u);
}

}  // namespace
}  // namespace papyrel::library
