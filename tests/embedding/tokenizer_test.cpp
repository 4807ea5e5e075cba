/*
 * Checks the tokenizer against reference encodings and against rules probed with small tokenizer
 * files built in memory. Two families are covered: BERT-style WordPiece with the MiniLM sample,
 * and SentencePiece-style Unigram with the T5 sample. The samples are loaded once each and their
 * tests skip when the files are absent. Both golden tests share compare_golden_encodings(), while
 * the rule tests patch a JSON template, load it with from_json_text() and compare exact ids,
 * offsets or error messages.
 */
#include "embedding/tokenizer.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "utils/text.h"

namespace papyrel::embedding {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path minilm_dir() { return fs::path(PAPYREL_TESTDATA_DIR) / "models" / "all-MiniLM-L6-v2"; }

// The static is loaded on first use and shared by the tests, so the returned pointer stays valid
// while they run. A file that is missing or fails to load gives nullptr, which REQUIRE_MINILM()
// turns into a skip.
const Tokenizer* minilm() {
  static const auto tokenizer = Tokenizer::from_file(minilm_dir() / "tokenizer.json");
  return tokenizer ? &*tokenizer : nullptr;
}

// A macro and not a function, because GTEST_SKIP() returns from the function it is written in. It
// has to stand directly in a test body, before the first use of minilm().
#define REQUIRE_MINILM()                                                                   \
  if (minilm() == nullptr) GTEST_SKIP() << "sample tokenizer not found under " << minilm_dir()

// The tokenizer reports byte offsets and the references count characters. In "Café!" the
// exclamation mark starts at byte 5 but at character 4, since é takes two bytes in UTF-8.
std::size_t char_offset(std::string_view text, std::size_t byte) {
  return utils::count_code_points(text.substr(0, byte));
}

// Uses EXPECT because an ASSERT cannot return from a function with a result; a failed encoding is
// recorded and yields an empty list. With the default options the file's own truncation and
// padding apply.
std::vector<std::uint32_t> ids_of(const Tokenizer& t, std::string_view text, EncodeOptions options = {}) {
  auto enc = t.encode(text, options);
  EXPECT_TRUE(enc.has_value()) << (enc ? "" : enc.error());
  return enc ? enc->ids : std::vector<std::uint32_t>{};
}

constexpr EncodeOptions kPlain{true, false, false};  // specials added, truncation and padding off

// The reference encodings: ids, character offsets and attention masks of 143 texts.
// Compares the encoding of every text in a reference file (one JSON object a line) with its ids,
// character offsets and attention mask, then hands both to `check_tokens`; answers how many
// references were read.
int compare_golden_encodings(const Tokenizer& tokenizer, const fs::path& file,
                             const std::function<void(const json&, const Encoding&)>& check_tokens) {
  std::ifstream in(file);
  EXPECT_TRUE(in) << file.filename().string() << " missing";
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // Blank lines, such as one at the end of the file, are neither parsed nor counted.
    if (line.empty()) continue;
    json g = json::parse(line);
    const std::string text = g["text"];
    SCOPED_TRACE(g["id"].get<std::string>());
    // Counted before the checks, so a text that fails to encode does not also upset the total the
    // caller compares.
    ++count;
    auto enc = tokenizer.encode(text, kPlain);
    EXPECT_TRUE(enc.has_value()) << (enc ? std::string() : enc.error());
    if (!enc) continue;
    EXPECT_EQ(enc->ids, g["ids"].get<std::vector<std::uint32_t>>());
    EXPECT_EQ(enc->offsets.size(), g["offsets"].size());
    // The loop below indexes both lists by the same i, so unequal lengths end the work on this
    // reference; check_tokens is skipped with it.
    if (enc->offsets.size() != g["offsets"].size()) continue;
    for (std::size_t i = 0; i < enc->offsets.size(); ++i) {
      std::pair<std::size_t, std::size_t> chars{char_offset(text, enc->offsets[i].first),
                                                char_offset(text, enc->offsets[i].second)};
      EXPECT_EQ(chars.first, g["offsets"][i][0].get<std::size_t>()) << "token " << i;
      EXPECT_EQ(chars.second, g["offsets"][i][1].get<std::size_t>()) << "token " << i;
    }
    EXPECT_EQ(enc->attention_mask, g["attention_mask"].get<std::vector<std::uint8_t>>());
    check_tokens(g, *enc);
  }
  return count;
}

TEST(TokenizerGolden, MatchesAllReferenceEncodings) {
  REQUIRE_MINILM();
  // Token texts are optional in these references. An id without a vocabulary entry becomes "?",
  // which shows up as a mismatch instead of ending the test.
  auto check_tokens = [](const json& g, const Encoding& enc) {
    if (!g.contains("tokens")) return;
    std::vector<std::string> tokens;
    for (auto id : enc.ids) tokens.push_back(minilm()->id_to_token(id).value_or("?"));
    EXPECT_EQ(tokens, g["tokens"].get<std::vector<std::string>>());
  };
  // The exact total makes a shortened reference file fail instead of passing with fewer texts.
  EXPECT_EQ(compare_golden_encodings(*minilm(), minilm_dir() / "golden_encodings.jsonl", check_tokens), 143);
}

TEST(TokenizerFileSettings, PadsToFixedLengthAndTruncatesAsTheFileSays) {
  REQUIRE_MINILM();
  // No options are given, so the file's fixed length of 128 applies. The text takes six tokens,
  // with 101 and 102 as the opening and closing markers, which leaves 128 - 6 = 122 padding
  // positions with mask 0.
  auto short_enc = minilm()->encode("Hello, world!");
  ASSERT_TRUE(short_enc.has_value());
  ASSERT_EQ(short_enc->ids.size(), 128u);
  EXPECT_EQ(std::vector<std::uint32_t>(short_enc->ids.begin(), short_enc->ids.begin() + 6),
            (std::vector<std::uint32_t>{101, 7592, 1010, 2088, 999, 102}));
  EXPECT_EQ(short_enc->ids[6], 0u);
  EXPECT_EQ(std::count(short_enc->attention_mask.begin(), short_enc->attention_mask.end(), 0), 122);

  std::string long_text;
  // 300 words need more than 128 tokens. The two markers count towards the limit, so 126 positions
  // remain for the text and no padding is added.
  for (int i = 0; i < 300; ++i) long_text += "word ";
  auto long_enc = minilm()->encode(long_text);
  ASSERT_TRUE(long_enc.has_value());
  ASSERT_EQ(long_enc->ids.size(), 128u);
  EXPECT_EQ(long_enc->ids.front(), 101u);
  EXPECT_EQ(long_enc->ids.back(), 102u);  // the closing marker survives truncation
  EXPECT_EQ(std::count(long_enc->attention_mask.begin(), long_enc->attention_mask.end(), 1), 128);
}

TEST(TokenizerNormalizer, InputsThatEncodeLikeTheirPlainForm) {
  REQUIRE_MINILM();
  // Each pair is compared by ids and needs no vocabulary numbers here. Some literals are split, as
  // in "\x01" "b", because a hex escape would otherwise swallow a following letter that is also a
  // hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Control and format characters vanish; other white space separates words.
      {"a\x01" "b\xE2\x80\x8B" "c\x7F", "abc"},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\r\nd", "a b c d"},
      // Dotted capital I decomposes, loses its dot, then lower-cases.
      {"\xC4\xB0stanbul", "istanbul"},
      // A compatibility ideograph is spaced as a Chinese character, then canonically decomposed.
      {"a\xEF\xA4\x80" "b", "a \xE8\xB1\x88 b"},
      // Non-ASCII punctuation is a word of its own; accents are stripped.
      {"x\xC2\xBFy Caf\xC3\xA9", "x \xC2\xBF y cafe"},
  };
  for (const auto& [text, plain] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(ids_of(*minilm(), text, kPlain), ids_of(*minilm(), plain, kPlain));
  }
}

TEST(TokenizerWordPiece, WordsOverTheCharacterLimitBecomeOneUnknown) {
  REQUIRE_MINILM();
  // 100 characters is the longest word that is still split. More than three ids means at least two
  // pieces between the markers, none of them the unknown token, 100.
  const std::string word100(100, 'a');
  const std::string word101(101, 'a');
  auto ids100 = ids_of(*minilm(), word100, kPlain);
  EXPECT_GT(ids100.size(), 3u);
  EXPECT_EQ(std::count(ids100.begin(), ids100.end(), 100u), 0);
  auto enc = minilm()->encode("x " + word101 + " y", kPlain);
  ASSERT_TRUE(enc.has_value());
  // Two markers, x, the unknown token and y make five. The long word starts at byte 2, after "x ",
  // and ends at 2 + 101 = 103, so the unknown token covers all of it.
  ASSERT_EQ(enc->ids.size(), 5u);
  EXPECT_EQ(enc->ids[2], 100u);  // [UNK]
  EXPECT_EQ(enc->offsets[2], (std::pair<std::size_t, std::size_t>{2, 103}));
}

// A small tokenizer file for the rules the sample file does not exercise.
std::string small_tokenizer(const json& overrides) {
  // The vocabulary is small enough to trace by hand: 0 to 3 are the markers, 4 to 6 the pieces of
  // "unaffable", 7 to 10 the letters a to d. Entry 11 is lower-case so that the added token "<X>"
  // can meet it after normalisation.
  json j = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens",
       json::array({{{"id", 0}, {"content", "[PAD]"}, {"special", true}, {"normalized", false}},
                    {{"id", 1}, {"content", "[UNK]"}, {"special", true}, {"normalized", false}},
                    {{"id", 2}, {"content", "[CLS]"}, {"special", true}, {"normalized", false}},
                    {{"id", 3}, {"content", "[SEP]"}, {"special", true}, {"normalized", false}}})},
      {"normalizer",
       {{"type", "BertNormalizer"},
        {"clean_text", true},
        {"handle_chinese_chars", true},
        {"strip_accents", nullptr},
        {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", json::array({{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
                                {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}})},
        {"special_tokens",
         {{"[CLS]", {{"id", "[CLS]"}, {"ids", {2}}, {"tokens", {"[CLS]"}}}},
          {"[SEP]", {{"id", "[SEP]"}, {"ids", {3}}, {"tokens", {"[SEP]"}}}}}}}},
      {"model",
       {{"type", "WordPiece"},
        {"unk_token", "[UNK]"},
        {"continuing_subword_prefix", "##"},
        {"max_input_chars_per_word", 100},
        {"vocab",
         {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"un", 4}, {"##aff", 5}, {"##able", 6},
          {"a", 7}, {"b", 8}, {"c", 9}, {"d", 10}, {"<x>", 11}}}}},
  };
  // A merge patch combines objects key by key, replaces arrays whole and deletes a key whose
  // override is null. An override of just "type" therefore leaves the section's other settings in
  // place.
  j.merge_patch(overrides);
  return j.dump();
}

TEST(TokenizerFile, AppliesTruncationAndPaddingSettingsInBothDirections) {
  struct Case {
    json overrides;
    std::vector<std::uint32_t> ids;
    std::vector<std::uint8_t> mask;
  };
  // Unchanged, "a b c d" encodes as 2 7 8 9 10 3. A limit of 4 leaves room for two letters beside
  // the markers: a b when cutting on the right, c d when cutting on the left. Fixed lengths of 8
  // and 7 add two zeros behind or one in front, and a multiple of 4 rounds 6 up to 8.
  const std::vector<Case> cases = {
      {{{"truncation", {{"max_length", 4}, {"strategy", "LongestFirst"}, {"stride", 0}}}}, {2, 7, 8, 3}, {1, 1, 1, 1}},
      {{{"truncation", {{"max_length", 4}, {"strategy", "OnlyFirst"}, {"direction", "Left"}}}},
       {2, 9, 10, 3},
       {1, 1, 1, 1}},
      {{{"padding", {{"strategy", {{"Fixed", 8}}}, {"direction", "Right"}, {"pad_id", 0}}}},
       {2, 7, 8, 9, 10, 3, 0, 0},
       {1, 1, 1, 1, 1, 1, 0, 0}},
      {{{"padding", {{"strategy", {{"Fixed", 7}}}, {"direction", "Left"}, {"pad_id", 0}}}},
       {0, 2, 7, 8, 9, 10, 3},
       {0, 1, 1, 1, 1, 1, 1}},
      {{{"padding", {{"strategy", "BatchLongest"}, {"pad_to_multiple_of", 4}, {"pad_id", 0}}}},
       {2, 7, 8, 9, 10, 3, 0, 0},
       {1, 1, 1, 1, 1, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overrides.dump());
    auto t = Tokenizer::from_json_text(small_tokenizer(c.overrides));
    ASSERT_TRUE(t.has_value()) << t.error();
    // Encoded with the default options, since kPlain would switch off the very settings under
    // test.
    auto enc = t->encode("a b c d");
    ASSERT_TRUE(enc.has_value()) << enc.error();
    EXPECT_EQ(enc->ids, c.ids);
    EXPECT_EQ(enc->attention_mask, c.mask);
  }
}

TEST(TokenizerFile, ContinuationPiecesAndAddedTokens) {
  auto t = Tokenizer::from_json_text(small_tokenizer(json::object()));
  ASSERT_TRUE(t.has_value()) << t.error();
  // Lower-casing comes first, then the longest matching pieces are taken: un, ##aff, ##able. With
  // the markers that gives 2 4 5 6 3. Further down, "[sep]" is no special token, so its bracket,
  // word and bracket are three unknowns.
  EXPECT_EQ(ids_of(*t, "Unaffable"), (std::vector<std::uint32_t>{2, 4, 5, 6, 3}));
  // A piece outside the vocabulary turns the whole word into one unknown token.
  EXPECT_EQ(ids_of(*t, "unaffz a"), (std::vector<std::uint32_t>{2, 1, 7, 3}));
  // Special tokens in the text are matched as written, before normalisation.
  EXPECT_EQ(ids_of(*t, "a[SEP]b [sep]"), (std::vector<std::uint32_t>{2, 7, 3, 8, 1, 1, 1, 3}));
  // The first flag turns the markers off, leaving the letter alone. Truncation and padding are on
  // but change nothing, because both are null in this file.
  EXPECT_EQ(ids_of(*t, "a", {false, true, true}), (std::vector<std::uint32_t>{7}));
}

TEST(TokenizerFile, NormalizedAddedTokenMatchesTheNormalisedText) {
  // The override replaces the whole added_tokens array, so the markers have to be listed again
  // beside the new token.
  json overrides = {{"added_tokens", json::array({{{"id", 1}, {"content", "[UNK]"}, {"special", true}},
                                                   {{"id", 2}, {"content", "[CLS]"}, {"special", true}},
                                                   {{"id", 3}, {"content", "[SEP]"}, {"special", true}},
                                                   {{"id", 11},
                                                    {"content", "<X>"},
                                                    {"special", false},
                                                    {"normalized", true}}})}};
  auto t = Tokenizer::from_json_text(small_tokenizer(overrides));
  ASSERT_TRUE(t.has_value()) << t.error();
  // The token is written "<X>" and the text has "<x>"; they meet because the token is lower-cased
  // like the text. Its offsets 1 to 4 are the bytes it covers in the input.
  auto enc = t->encode("a<x>b", kPlain);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->ids, (std::vector<std::uint32_t>{2, 7, 11, 8, 3}));
  EXPECT_EQ(enc->offsets[2], (std::pair<std::size_t, std::size_t>{1, 4}));
}

TEST(TokenizerFile, RefusesWhatItCannotReproduce) {
  struct Case {
    json overrides;
    std::string message;
  };
  // Each override changes one section's type and leaves the rest of the file valid, so the message
  // must name exactly that section.
  const std::vector<Case> cases = {
      {{{"normalizer", {{"type", "NFKC"}}}}, "unsupported normalizer `NFKC`"},
      {{{"pre_tokenizer", {{"type", "Metaspace"}}}}, "unsupported pre_tokenizer `Metaspace`"},
      {{{"model", {{"type", "Unigram"}}}}, "unsupported model `Unigram`"},
      {{{"post_processor", {{"type", "RobertaProcessing"}}}}, "unsupported post_processor `RobertaProcessing`"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json_text(small_tokenizer(c.overrides));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), c.message);
  }
  // Broken JSON comes back as an error result and not as an exception from the parser.
  EXPECT_FALSE(Tokenizer::from_json_text("{not json").has_value());
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("/nonexistent/tokenizer.json"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The SentencePiece family: a real T5 file (Precompiled, WhitespaceSplit + Metaspace, Unigram).

fs::path t5_dir() { return fs::path(PAPYREL_TESTDATA_DIR) / "models" / "t5-tokenizer"; }

// Loaded apart from the MiniLM sample, so a checkout that has only one of the two still runs the
// tests for it.
const Tokenizer* t5() {
  static const auto tokenizer = Tokenizer::from_file(t5_dir() / "tokenizer.json");
  return tokenizer ? &*tokenizer : nullptr;
}

#define REQUIRE_T5() \
  if (t5() == nullptr) GTEST_SKIP() << "T5 tokenizer not found under " << t5_dir()

TEST(TokenizerT5Golden, MatchesAllReferenceEncodings) {
  REQUIRE_T5();
  // The reference lists an unknown token by the text it covers; ours by its vocabulary entry.
  auto check_tokens = [](const json& g, const Encoding& enc) {
    // Read without a check for the key, so each T5 reference has to list its tokens.
    auto expected_tokens = g["tokens"].get<std::vector<std::string>>();
    std::vector<std::string> tokens;
    // Id 2 is the unknown token. Its expected text is copied over, which makes that position
    // match; the ids themselves have already been compared by compare_golden_encodings().
    for (std::size_t i = 0; i < enc.ids.size(); ++i)
      tokens.push_back(enc.ids[i] == 2 ? expected_tokens.at(i) : t5()->id_to_token(enc.ids[i]).value_or("?"));
    EXPECT_EQ(tokens, expected_tokens);
  };
  EXPECT_EQ(compare_golden_encodings(*t5(), t5_dir() / "golden_encodings.jsonl", check_tokens), 143);
}

TEST(TokenizerT5, DecodesIdsBackToText) {
  REQUIRE_T5();
  struct Case {
    std::string text;
    bool skip_special;
    std::string decoded;
  };
  // Decoding does not restore the input exactly: runs of white space come back as one space and
  // those at the ends are gone. The end marker appears only when special tokens are kept.
  const std::vector<Case> cases = {
      {"He go to school.", true, "He go to school."},
      {"  leading and trailing spaces  ", true, "leading and trailing spaces"},
      {"tab\tand\nnewline", true, "tab and newline"},
      // The character map folds compatibility forms; a character without a piece is lost.
      {"\xEF\xAC\x81ne x\xC2\xB2 Na\xC3\xAFve", true, "fine x2 Nave"},
      {"Hello, world!", false, "Hello, world!</s>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = t5()->decode(ids_of(*t5(), c.text), c.skip_special);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, c.decoded);
  }
  // The start token the grammar model's decoder begins with is a special token as well.
  auto with_start = t5()->decode({0, 8774, 6, 1}, true);
  ASSERT_TRUE(with_start.has_value());
  // The ids 0 and 1 at the two ends are dropped as special tokens, so only the text of 8774 and 6
  // remains.
  EXPECT_EQ(*with_start, "Hello,");
}

// A small file of the SentencePiece family for the rules the sample file does not exercise.
std::string small_unigram(const json& overrides) {
  // A piece's id is its position in vocab: 3 is "▁", 4 a, 5 b, 6 "▁ab", 7 "ab" and 8 "▁a". The
  // number beside a piece is its score; scores add up along a segmentation and the highest sum
  // wins.
  json j = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", json::array({{{"id", 0}, {"content", "<pad>"}, {"special", true}, {"normalized", false}},
                                    {{"id", 1}, {"content", "</s>"}, {"special", true}, {"normalized", false}},
                                    {{"id", 2}, {"content", "<unk>"}, {"special", true}, {"normalized", false}}})},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         json::array({{{"type", "WhitespaceSplit"}},
                      {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}})}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", json::array({{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}})},
        {"special_tokens", {{"</s>", {{"id", "</s>"}, {"ids", {1}}, {"tokens", {"</s>"}}}}}}}},
      {"decoder", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}},
      {"model",
       {{"type", "Unigram"},
        {"unk_id", 2},
        {"vocab", json::array({json::array({"<pad>", 0.0}), json::array({"</s>", 0.0}), json::array({"<unk>", 0.0}),
                               json::array({"\u2581", -2.0}), json::array({"a", -3.0}), json::array({"b", -3.0}),
                               json::array({"\u2581ab", -1.0}), json::array({"ab", -1.5}),
                               json::array({"\u2581a", -2.5})})}}},
  };
  // Because null deletes a key, an override can take unk_id away altogether, which the last part
  // of the refusal test relies on.
  j.merge_patch(overrides);
  return j.dump();
}

TEST(TokenizerUnigram, SegmentsByBestScoreWithTheMetaspaceSettings) {
  struct Case {
    json overrides;
    std::string text;
    std::vector<std::uint32_t> ids;
    std::vector<std::pair<std::size_t, std::size_t>> offsets;
  };
  // The pretokenizers array is replaced whole, so WhitespaceSplit is repeated. With no "▁" put in
  // front, both words match the plain piece "ab", id 7.
  const json never = {{"pre_tokenizer",
                       {{"type", "Sequence"},
                        {"pretokenizers", json::array({{{"type", "WhitespaceSplit"}},
                                                       {{"type", "Metaspace"}, {"prepend_scheme", "never"}}})}}}};
  // Only type and split are patched, so the template's pretokenizers list remains beside them; it
  // has no effect once the type is Metaspace.
  const json unsplit = {{"pre_tokenizer", {{"type", "Metaspace"}, {"split", false}}}};
  // Offsets are bytes of the input, and the closing marker has {0, 0}. The added "▁" covers no
  // byte of its own: before xyz it shares the range of x, {2, 3}, while the unknown run has {2,
  // 5}. In the unsplit case "▁" stands for a real space, so the second piece starts at 2.
  const std::vector<Case> cases = {
      // "▁ab" (-1) beats "▁a" + "b" (-5.5) and "▁" + "ab" (-3.5).
      {json::object(), "ab  ab", {6, 6, 1}, {{0, 2}, {4, 6}, {0, 0}}},
      // A run of characters without pieces is one unknown token.
      {json::object(), "a xyz", {8, 3, 2, 1}, {{0, 1}, {2, 3}, {2, 5}, {0, 0}}},
      {never, "ab ab", {7, 7, 1}, {{0, 2}, {3, 5}, {0, 0}}},
      // Without splitting, the space inside the word becomes the replacement and stays in it.
      {unsplit, "ab ab", {6, 6, 1}, {{0, 2}, {2, 5}, {0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overrides.dump() + " " + c.text);
    auto t = Tokenizer::from_json_text(small_unigram(c.overrides));
    ASSERT_TRUE(t.has_value()) << t.error();
    auto enc = t->encode(c.text);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    EXPECT_EQ(enc->ids, c.ids);
    EXPECT_EQ(enc->offsets, c.offsets);
  }
}

TEST(TokenizerUnigram, RefusesMixedFamiliesAndWhatItCannotReproduce) {
  struct Case {
    json overrides;
    std::string message;
  };
  // When two families are mixed, the message names the later section: a BERT pre-tokenizer makes
  // the Unigram model the misfit, and a BERT normalizer makes the Sequence one. The vocabulary has
  // nine entries, so the highest valid unk_id is 8.
  const std::vector<Case> cases = {
      {{{"pre_tokenizer", {{"type", "BertPreTokenizer"}}}}, "unsupported model `Unigram`"},
      {{{"normalizer", {{"type", "BertNormalizer"}}}}, "unsupported pre_tokenizer `Sequence`"},
      {{{"model", {{"byte_fallback", true}}}}, "unsupported Unigram option `byte_fallback`"},
      {{{"pre_tokenizer", {{"type", "Metaspace"}, {"prepend_scheme", "first"}}}},
       "Metaspace: unsupported prepend_scheme `first`"},
      {{{"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}}}},
       "Precompiled: invalid charsmap: too short"},
      {{{"model", {{"unk_id", 99}}}}, "Unigram: unk_id 99 out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overrides.dump());
    auto t = Tokenizer::from_json_text(small_unigram(c.overrides));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), c.message);
  }
  // Without an unknown token, a character that has no piece cannot be encoded.
  auto no_unk = Tokenizer::from_json_text(small_unigram({{"model", {{"unk_id", nullptr}}}}));
  // A missing unknown token does not stop the file from loading; the error comes when a text needs
  // it, here at z.
  ASSERT_TRUE(no_unk.has_value()) << no_unk.error();
  auto enc = no_unk->encode("a z");
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error(), "Unigram error: Encountered an unknown token but `unk_id` is missing");
  // The BERT file's decoder is not one this reader turns ids back with.
  REQUIRE_MINILM();
  // Comes last because REQUIRE_MINILM() leaves the test when the sample is absent, and the Unigram
  // checks have run by then. An unsupported decoder does not prevent loading or encoding; only
  // decode() reports it.
  auto decoded = minilm()->decode({101, 7592, 102}, true);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), "unsupported decoder `WordPiece`");
}

}  // namespace
}  // namespace papyrel::embedding
