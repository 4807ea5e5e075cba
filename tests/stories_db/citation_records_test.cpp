/*
 * Pins down how citation records turn into JSON and back. The reader tests start from one valid
 * reference object, change or drop a key, and compare the exact error text or the decoded values.
 * The writer tests go the other way: they write filled records, read the text back and expect
 * equal values. Two readers are exercised: decode_as works on a json value that is already parsed,
 * while read_json_text takes raw text and can therefore also report repeated keys, trailing text
 * and positions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "stories_db/citation_records.h"
#include "utils/json_decode.h"

namespace papyrel::stories_db {
namespace {

using json = nlohmann::json;

// Has to stay valid as it stands, because ReaderAcceptsWhatTheRecordAllows decodes it unchanged.
// Keys such as year and meshTerms are left out to show that they may be absent.
const char* kReference = R"({"id":"r1","documentId":"d","sourceDocumentId":"lib-1","title":"T","authors":[],
  "metadataConfirmed":false,"orderIndex":0,"createdAt":1,"updatedAt":2})";

// Replaces a key or adds one: orderIndex is already there, year is not. The text is parsed again
// on each call, so no change leaks into another case.
json reference_with(const std::string& key, const json& value) {
  json j = json::parse(kReference);
  j[key] = value;
  return j;
}

// Erasing a key that is not there does nothing, so a misspelt key leaves the reference valid and
// the case sees <ok>.
json reference_without(const std::string& key) {
  json j = json::parse(kReference);
  j.erase(key);
  return j;
}

// Gives "<ok>" when decoding succeeds, so a value that is wrongly accepted shows up as a string
// mismatch beside the expected message.
template <class T>
std::string read_error(const json& j) {
  auto r = utils::decode_as<T>(j);
  return r ? std::string("<ok>") : r.error();
}

TEST(CitationRecords, ReaderMessages) {
  // The error is computed while the table is built, which lets each row decode a different type
  // and leaves the loop only strings to compare.
  struct Case {
    const char* name;
    std::string error;
    std::string expected;
  };
  // Numbers are refused just past their range (i32 ends at 2147483647), and 3.0 is no integer
  // although it is whole. The reference given as an array has 15 elements: the next place,
  // meshTerms, takes its default, so the error for metadataSource says 16 and not 15.
  const Case cases[] = {
      {"meshTerms null", read_error<StoryReference>(reference_with("meshTerms", nullptr)),
       "invalid type: null, expected a sequence"},
      {"metadataConfirmed null", read_error<StoryReference>(reference_with("metadataConfirmed", nullptr)),
       "invalid type: null, expected a boolean"},
      {"metadataConfirmed missing", read_error<StoryReference>(reference_without("metadataConfirmed")),
       "missing field `metadataConfirmed`"},
      {"title and authors missing: title first",
       read_error<StoryReference>([] {
         // The parsed object sorts its keys and holds authors before title, so naming title shows
         // that fields are checked in the record's order.
         json j = reference_without("title");
         j.erase("authors");
         return j;
       }()),
       "missing field `title`"},
      {"empty citation object", read_error<StoryCitation>(json::object()), "missing field `id`"},
      {"year above i32", read_error<StoryReference>(reference_with("year", 2147483648LL)),
       "invalid value: integer `2147483648`, expected i32"},
      {"byteStart negative",
       read_error<StoryCitation>(json::parse(R"({"id":"c","documentId":"d","referenceId":"r","quote":"q",
         "createdAt":1,"byteStart":-1})")),
       "invalid value: integer `-1`, expected u64"},
      {"pageNumber 3.0",
       read_error<StoryCitation>(json::parse(R"({"id":"c","documentId":"d","referenceId":"r","quote":"q",
         "createdAt":1,"pageNumber":3.0})")),
       "invalid type: floating point `3.0`, expected u32"},
      {"pageNumber 3.5",
       read_error<StoryCitation>(json::parse(R"({"id":"c","documentId":"d","referenceId":"r","quote":"q",
         "createdAt":1,"pageNumber":3.5})")),
       "invalid type: floating point `3.5`, expected u32"},
      {"snake_case author key", read_error<StoryAuthor>(json::parse(R"({"display_name":"A"})")),
       "missing field `displayName`"},
      {"author key in other case", read_error<StoryAuthor>(json::parse(R"({"DisplayName":"A"})")),
       "missing field `displayName`"},
      {"author array of two", read_error<StoryAuthor>(json::parse(R"(["A","B"])")),
       "invalid length 2, expected struct CitationAuthor with 3 elements"},
      {"author array of four", read_error<StoryAuthor>(json::parse(R"(["A",null,null,null])")),
       "invalid length 4, expected fewer elements in array"},
      {"author as a string", read_error<StoryAuthor>(json("A")),
       "invalid type: string \"A\", expected struct CitationAuthor"},
      {"reference array missing metadataSource after a defaulted meshTerms",
       read_error<StoryReference>(json::parse(
           R"(["r","d",null,"s",null,null,"T",[],null,null,null,null,null,null,null])")),
       "invalid length 16, expected struct StoryReference with 22 elements"},
      {"state without occurrences", read_error<StoryCitationState>(json::parse(R"({"style":"apa","references":[]})")),
       "missing field `occurrences`"},
      {"references not a list", read_error<StoryCitationState>(json::parse(
                                    R"({"style":"apa","references":{},"occurrences":[]})")),
       "invalid type: map, expected a sequence"},
      {"one bad element fails the list",
       read_error<std::vector<StoryReference>>(json::array({json::parse(kReference), json::object()})),
       "missing field `id`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

TEST(CitationRecords, ReaderAcceptsWhatTheRecordAllows) {
  auto without_mesh = utils::decode_as<StoryReference>(json::parse(kReference));
  ASSERT_TRUE(without_mesh) << without_mesh.error();
  EXPECT_TRUE(without_mesh->mesh_terms.empty());

  json j = reference_with("orderIndex", -3);
  j["year"] = -44;
  j["createdAt"] = -1;
  // An integer is accepted for a floating-point field, whereas a floating-point number for an
  // integer field is refused above.
  j["matchConfidence"] = 1;
  // The braces build the array [1,2]. A key the record does not have must not fail the read.
  j["unknownKey"] = {1, 2};
  auto r = utils::decode_as<StoryReference>(j);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->order_index, -3);
  EXPECT_EQ(r->year, -44);
  EXPECT_EQ(r->created_at, -1);
  EXPECT_EQ(r->match_confidence, 1.0);

  // In the array form the place decides the field: displayName, familyName, givenName. The nulls
  // must be written out, since an array of two is refused above.
  auto author = utils::decode_as<StoryAuthor>(json::parse(R"(["Ada",null,null])"));
  ASSERT_TRUE(author);
  EXPECT_EQ(*author, (StoryAuthor{"Ada", std::nullopt, std::nullopt}));
  auto null_family = utils::decode_as<StoryAuthor>(json::parse(R"({"displayName":"A","familyName":null})"));
  auto no_family = utils::decode_as<StoryAuthor>(json::parse(R"({"displayName":"A"})"));
  ASSERT_TRUE(null_family && no_family);
  EXPECT_EQ(*null_family, *no_family);
  EXPECT_EQ(to_compact_json(nlohmann::ordered_json(*no_family)),
            R"({"displayName":"A","familyName":null,"givenName":null})");

  auto state = utils::decode_as<StoryCitationState>(json::parse(R"({"style":"x","references":[],"occurrences":[]})"));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->references.empty() && state->occurrences.empty());
}

TEST(CitationRecords, WriteReadRoundTripKeepsEveryValueAndText) {
  StoryReference ref;
  ref.id = "r\"1\\";
  ref.document_id = "d";
  ref.library_name = "lib";
  ref.source_document_id = "lib-7";
  // Mixes short escapes, a control byte without one (0x07), DEL and UTF-8. A C++ hex escape takes
  // in every hex digit that follows it, so the character after each one must not be a hex digit.
  ref.title = "Tab\there, line\nbreak, bell\x07, del\x7f, \xC3\xA9t\xC3\xA9 \xE6\x96\x87";
  ref.authors = {{"Ada Lovelace", "Lovelace", std::nullopt}};
  ref.year = -12;
  ref.mesh_terms = {"Humans", "Mice"};
  ref.match_confidence = 0.1;
  ref.metadata_confirmed = true;
  ref.order_index = 2;
  ref.created_at = 1;
  ref.updated_at = std::numeric_limits<std::int64_t>::max();
  StoryCitation cite;
  cite.id = "c";
  cite.document_id = "d";
  cite.reference_id = "r";
  // The largest u64 fits neither a signed 64-bit integer nor, exactly, a double, so it survives
  // only if it stays unsigned all the way.
  cite.byte_start = std::numeric_limits<std::uint64_t>::max();
  cite.page_number = 4294967295u;
  cite.quote = "q";
  StoryCitationState state{"apa", {ref}, {cite}};

  // ordered_json keeps the order in which keys are written, which the prefix check below needs;
  // plain json would sort them and put occurrences before style.
  const std::string text = to_compact_json(nlohmann::ordered_json(state));
  EXPECT_NE(text.find(R"("title":"Tab\there, line\nbreak, bell\u0007, del)"), std::string::npos) << text;
  EXPECT_NE(text.find("\xC3\xA9t\xC3\xA9"), std::string::npos) << "non-ASCII is written unchanged";
  // rfind from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(text.rfind(R"({"style":"apa","references":[{"id":"r\"1\\","documentId":"d","libraryName":"lib",)", 0), 0u)
      << text;
  auto back = read_json_text<StoryCitationState>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, state);
  EXPECT_EQ(to_compact_json(nlohmann::ordered_json(*back)), text);

  // A confidence that is not a number is written as null and reads back as absent.
  ref.match_confidence = std::nan("");
  const std::string nan_text = to_compact_json(nlohmann::ordered_json(ref));
  EXPECT_NE(nan_text.find(R"("matchConfidence":null)"), std::string::npos);
  auto nan_back = read_json_text<StoryReference>(nan_text);
  ASSERT_TRUE(nan_back);
  EXPECT_FALSE(nan_back->match_confidence);
}

// Both ways of writing a string have to give the same bytes, surrounding quotes included, or the
// stored text would depend on which one wrote it.
TEST(CitationRecords, DirectStringEscapingMatchesTheJsonWriter) {
  std::string every_control;
  // Built in a loop because it starts with a zero byte, which would end a string made from a plain
  // literal.
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  // The last two texts are bytes that are not valid UTF-8 and a long run without escapes that ends
  // in one.
  const std::string cases[] = {"", "plain", "quote \" and \\ backslash", every_control, "del \x7f / slash",
                               "\xC3\xA9t\xC3\xA9 \xE6\x96\x87 \xF0\x9F\x98\x80", "bad \xFF\xC3 bytes",
                               std::string(1000, 'x') + "\n"};
  for (const std::string& text : cases) {
    std::string direct;
    append_json_string(direct, text);
    EXPECT_EQ(direct, to_compact_json(nlohmann::ordered_json(text))) << text;
  }
}

TEST(CitationRecords, TextReadersRefuseRepeatsAndTrailingText) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"displayName":"A","displayName":"B"})", "duplicate field `displayName`"},
      {R"([{"displayName":"A"}] x)", "parse error"},
      {R"({"familyName":"F"})", "missing field `displayName` at line 1 column 18"},
      {"[\n {\"familyName\":\"F\"}\n]", "missing field `displayName` at line 3 column 1"},
  };
  for (auto [text, expected] : cases) {
    // A leading bracket selects the list reader. The two results hold different types, so map
    // drops the value to give both branches of the conditional one common type.
    auto r = std::string(text).front() == '[' ? read_json_text<std::vector<StoryAuthor>>(text).map([](auto) {})
                                              : read_json_text<StoryAuthor>(text).map([](auto) {});
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(expected), std::string::npos) << text << " -> " << r.error();
  }
}

}  // namespace
}  // namespace papyrel::stories_db
