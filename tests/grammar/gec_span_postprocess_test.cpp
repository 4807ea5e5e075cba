/*
 * Feeds short sentences and raw model edits to postprocess_gec_spans and compares whole suggestion
 * records, so a changed offset, label or message fails a test. raw() locates a flagged phrase and
 * gives its range in UTF-16 units, and suggestion() builds the record expected back. The cases
 * cover citation trimming, the guards that drop an edit, labelling, and the joining of
 * neighbouring edits. The last two tests check the token helpers and the exact JSON of the result
 * records.
 */
#include "grammar/gec_span_postprocess.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grammar/offsets.h"

namespace papyrel::grammar {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of GecSpan
// and not in the unnamed one below.
void PrintTo(const GecSpan& s, std::ostream* os) {
  *os << "{" << s.start << ", " << s.end << ", " << s.severity << ", " << s.message.value_or("null") << ", \""
      << s.replacement.value_or("null") << "\"}";
}

namespace {

// A raw span over the first occurrence of `flagged` at or after `from` in `text`.
GecRawSpan raw(std::string_view text, std::string_view flagged, std::string replacement, std::size_t from = 0) {
  const std::size_t b = text.find(flagged, from);
  EXPECT_NE(b, std::string_view::npos) << flagged;
  // The search runs on UTF-8 bytes while spans count UTF-16 units. In the emoji sentence further
  // down, "go" starts at byte 8 but at unit 6.
  auto range = byte_range_to_utf16(text, b, b + flagged.size());
  return {std::move(replacement), range->first, range->second};
}

// One flag sets both severity and message, so an expected span cannot mix them: "error" goes with
// "Spelling", "warning" with "Grammar".
GecSpan suggestion(std::size_t start, std::size_t end, std::string replacement, bool spelling) {
  return {start, end, spelling ? "error" : "warning", spelling ? "Spelling" : "Grammar", "gec.t5",
          std::move(replacement)};
}

TEST(PostprocessGecSpans, CitationMarkersStayOutOfSuggestions) {
  struct Case {
    std::string text;
    std::string flagged;
    std::string replacement;
    std::vector<GecSpan> expected;
  };
  // Expected offsets are those of the trimmed text. "results [12]" covers units 4 to 16, and
  // without the marker and the space before it 4 to 11 is left. A leading marker moves the start
  // instead, from 6 to 11 in the second case. If the flagged text is nothing but a marker, no
  // suggestion remains.
  const std::vector<Case> cases = {
      {"The results [12] agree.", "results [12]", "result [12]", {suggestion(4, 11, "result", true)}},
      {"As in [4], which show it.", "[4], which show", "[4], which shows", {suggestion(11, 21, "which shows", false)}},
      // The marker leaves the flagged text only; the replacement keeps its own text.
      {"Our data [5] is new.", "data [5]", "dataset", {suggestion(4, 8, "dataset", true)}},
      // The full stop goes with the marker on both sides.
      {"It was shown.[7]", "shown.[7]", "showed.[7]", {suggestion(7, 12, "showed", true)}},
      {"See [3] there.", "[3]", "[4]", {}},
      {"Two [3-5b] refs.", "Two [3-5b]", "Three [3-5b]", {suggestion(0, 3, "Three", true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(postprocess_gec_spans(c.text, {raw(c.text, c.flagged, c.replacement)}), c.expected);
  }
}

TEST(PostprocessGecSpans, GuardsAndLabels) {
  struct Case {
    std::string text;
    std::string flagged;
    std::string replacement;
    std::optional<bool> spelling;  // nullopt: dropped
  };
  // Some guards look at the surroundings as well as the word. "Smith" is dropped in mid-sentence
  // but kept at the start of the text or after a full stop, where any word has a capital. "colour"
  // is dropped when the text holds it twice and kept when it stands there once.
  const std::vector<Case> cases = {
      // General guards: acronyms, numbers, abbreviations, case-only changes.
      {"We used DNA here.", "DNA", "RNA", std::nullopt},
      {"In the U.S. today.", "U.S.", "US", std::nullopt},
      {"The COVID-19 wave.", "COVID-19", "Covid", std::nullopt},
      {"In 2019 we met.", "2019", "2020", std::nullopt},
      {"It rose 3.5% today.", "3.5%", "3.5 %", std::nullopt},
      {"We have 10,000 items.", "10,000", "10000", std::nullopt},
      {"A 5G network.", "5G", "5 G", std::nullopt},
      {"Cats, dogs, etc. came.", "etc.", "etc", std::nullopt},
      {"Smith et al said.", "et al", "et al.", std::nullopt},
      {"We love paris.", "paris", "Paris", std::nullopt},
      // Single-token guards: letters with digits, inner capitals, non-ASCII letters, names, terms.
      {"The p53 gene.", "p53", "P53", std::nullopt},
      {"An iPhone case.", "iPhone", "phone", std::nullopt},
      {"The McDonald case.", "McDonald", "Macdonald", std::nullopt},
      {"A caf\xC3\xA9 here.", "caf\xC3\xA9", "cafe", std::nullopt},
      {"He said Smith go.", "Smith", "Smiths", std::nullopt},
      {"It ended. Smith go.", "Smith", "Smiths", true},
      {"Smith go home.", "Smith", "Smiths", true},
      {"The colour and colour again.", "colour", "color", std::nullopt},
      {"The colour is red.", "colour", "color", true},
      // Labels: one word of letters is spelling, anything else grammar.
      {"I recieve it.", "recieve", "receive", true},
      {"It was good.", "was good", "were good", false},
      {"He go home.", "go", "goes", true},
      {"Yes, we can.", ",", "", false},
      {"Yes, we can.", ",", ";", false},
      {"A well-known case.", "well-known", "well known", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " [" + c.flagged + " -> " + c.replacement + "]");
    const GecRawSpan r = raw(c.text, c.flagged, c.replacement);
    const auto got = postprocess_gec_spans(c.text, {r});
    if (!c.spelling) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // A kept edit comes back with its range and replacement untouched. The label follows the
    // flagged text, not the replacement: "well-known" counts as spelling although "well known" is
    // two words.
    EXPECT_EQ(got, (std::vector<GecSpan>{suggestion(r.start, r.end, c.replacement, *c.spelling)}));
  }
}

TEST(PostprocessGecSpans, JoinsNearEdits) {
  const std::string text = "I saw teh cta today.";
  // The edits cover 6 to 9 and 10 to 13, and the space between them is copied into the joined
  // replacement. The label is decided for the joined text: "teh cta" is two words, hence grammar.
  EXPECT_EQ(postprocess_gec_spans(text, {raw(text, "teh", "the"), raw(text, "cta", "cat")}),
            (std::vector<GecSpan>{suggestion(6, 13, "the cat", false)}));
  // A gap of punctuation and space is joined and carried into the replacement.
  const std::string list = "apple, banan";
  EXPECT_EQ(postprocess_gec_spans(list, {raw(list, "apple", "apples"), raw(list, "banan", "bananas")}),
            (std::vector<GecSpan>{suggestion(0, 12, "apples, bananas", false)}));
  // Words between edits keep them apart; so does a gap of 31 units or more.
  const std::string apart = "teh big cta";
  EXPECT_EQ(postprocess_gec_spans(apart, {raw(apart, "teh", "the"), raw(apart, "cta", "cat")}).size(), 2u);
  // The gap holds nothing but spaces, so its length of 40 units alone keeps these edits apart.
  const std::string far = "teh" + std::string(40, ' ') + "cta";
  EXPECT_EQ(postprocess_gec_spans(far, {raw(far, "teh", "the"), raw(far, "cta", "cat")}).size(), 2u);
  // Touching edits join without a gap.
  const std::string touching = "abcdef";
  // Ends are exclusive, so 3 closes the first span and opens the second. "abcdef" is one word of
  // letters, which makes the joined edit spelling.
  EXPECT_EQ(postprocess_gec_spans(touching, {{"X", 0, 3}, {"Y", 3, 6}}),
            (std::vector<GecSpan>{suggestion(0, 6, "XY", true)}));
}

TEST(PostprocessGecSpans, OffsetsCountAstralCharactersAndTheOutputIsStable) {
  const std::string text = "\xF0\x9F\x98\x80 He go home.";
  const auto spans = postprocess_gec_spans(text, {raw(text, "go", "goes")});
  EXPECT_EQ(spans, (std::vector<GecSpan>{suggestion(6, 8, "goes", true)}));
  EXPECT_EQ(postprocess_gec_spans(text, {raw(text, "go", "goes")}), spans);
  EXPECT_TRUE(postprocess_gec_spans(text, {{"x", 1, 2}}).empty());  // inside the surrogate pair
}

TEST(SingleTokenHelpers, ShapesAndUppercasePositions) {
  // Outer spaces are ignored, and apostrophes, dots, slashes and hyphens may stand inside a token.
  // A comma or an inner space breaks it, and blank text is no token.
  EXPECT_TRUE(is_single_token(" don't "));
  EXPECT_TRUE(is_single_token("e.g./x-y"));
  EXPECT_FALSE(is_single_token("two words"));
  EXPECT_FALSE(is_single_token("a,b"));
  EXPECT_FALSE(is_single_token("  "));
  // Positions count characters, not bytes: the first letter takes two bytes, so the "A" is at byte
  // 3 but at position 2.
  EXPECT_EQ(uppercase_char_positions("\xC3\x89tAt"), (std::vector<std::size_t>{0, 2}));
}

TEST(GecRecords, WriteCamelCaseKeysAndNullsForAbsentTexts) {
  GecSpan bare{1, 2, "warning", std::nullopt, std::nullopt, std::nullopt};
  // ordered_json keeps keys in the order they were added, so comparing the dumped string pins the
  // key order as well as the names.
  EXPECT_EQ(nlohmann::ordered_json(bare).dump(),
            R"({"start":1,"end":2,"severity":"warning","message":null,"ruleId":null,"replacement":null})");
  GecCheckResult blank;
  blank.debug.short_circuit = "empty_text";
  EXPECT_EQ(nlohmann::ordered_json(blank).dump(), R"({"spans":[],"debug":{"shortCircuit":"empty_text","spanCount":0}})");
  GecCheckResult failed;
  failed.debug.model_error = "load encoder: bad file";
  // Absent values are written differently by field: shortCircuit becomes null, while modelError
  // appears only when set, as the blank result above shows.
  EXPECT_EQ(nlohmann::ordered_json(failed).dump(),
            R"({"spans":[],"debug":{"shortCircuit":null,"spanCount":0,"modelError":"load encoder: bad file"}})");
  EXPECT_EQ(nlohmann::ordered_json(GecProgressEvent{"r1", 3, {}}).dump(), R"({"requestId":"r1","progressSeq":3,"spans":[]})");
}

}  // namespace
}  // namespace papyrel::grammar
