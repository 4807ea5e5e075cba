#include "embedding/tokenizer.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "utils/text.h"

namespace papyrel::embedding {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path minilm_dir() { return fs::path(PAPYREL_TESTDATA_DIR) / "models" / "all-MiniLM-L6-v2"; }

const Tokenizer* minilm() {
  static const auto tokenizer = Tokenizer::from_file(minilm_dir() / "tokenizer.json");
  return tokenizer ? &*tokenizer : nullptr;
}

#define REQUIRE_MINILM()                                                                   \
  if (minilm() == nullptr) GTEST_SKIP() << "sample tokenizer not found under " << minilm_dir()

std::size_t char_offset(std::string_view text, std::size_t byte) {
  return utils::count_code_points(text.substr(0, byte));
}

std::vector<std::uint32_t> ids_of(const Tokenizer& t, std::string_view text, EncodeOptions options = {}) {
  auto enc = t.encode(text, options);
  EXPECT_TRUE(enc.has_value()) << (enc ? "" : enc.error());
  return enc ? enc->ids : std::vector<std::uint32_t>{};
}

constexpr EncodeOptions kPlain{true, false, false};  // specials added, truncation and padding off

// The reference encodings: ids, character offsets and attention masks of 143 texts.
TEST(TokenizerGolden, MatchesAllReferenceEncodings) {
  REQUIRE_MINILM();
  std::ifstream in(minilm_dir() / "golden_encodings.jsonl");
  ASSERT_TRUE(in) << "golden_encodings.jsonl missing";
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json g = json::parse(line);
    const std::string text = g["text"];
    SCOPED_TRACE(g["id"].get<std::string>());
    auto enc = minilm()->encode(text, kPlain);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    EXPECT_EQ(enc->ids, g["ids"].get<std::vector<std::uint32_t>>());
    ASSERT_EQ(enc->offsets.size(), g["offsets"].size());
    for (std::size_t i = 0; i < enc->offsets.size(); ++i) {
      std::pair<std::size_t, std::size_t> chars{char_offset(text, enc->offsets[i].first),
                                                char_offset(text, enc->offsets[i].second)};
      EXPECT_EQ(chars.first, g["offsets"][i][0].get<std::size_t>()) << "token " << i;
      EXPECT_EQ(chars.second, g["offsets"][i][1].get<std::size_t>()) << "token " << i;
    }
    EXPECT_EQ(enc->attention_mask, g["attention_mask"].get<std::vector<std::uint8_t>>());
    if (g.contains("tokens")) {
      std::vector<std::string> tokens;
      for (auto id : enc->ids) tokens.push_back(minilm()->id_to_token(id).value_or("?"));
      EXPECT_EQ(tokens, g["tokens"].get<std::vector<std::string>>());
    }
    ++count;
  }
  EXPECT_EQ(count, 143);
}

TEST(TokenizerFileSettings, PadsToFixedLengthAndTruncatesAsTheFileSays) {
  REQUIRE_MINILM();
  auto short_enc = minilm()->encode("Hello, world!");
  ASSERT_TRUE(short_enc.has_value());
  ASSERT_EQ(short_enc->ids.size(), 128u);
  EXPECT_EQ(std::vector<std::uint32_t>(short_enc->ids.begin(), short_enc->ids.begin() + 6),
            (std::vector<std::uint32_t>{101, 7592, 1010, 2088, 999, 102}));
  EXPECT_EQ(short_enc->ids[6], 0u);
  EXPECT_EQ(std::count(short_enc->attention_mask.begin(), short_enc->attention_mask.end(), 0), 122);

  std::string long_text;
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
  const std::string word100(100, 'a');
  const std::string word101(101, 'a');
  auto ids100 = ids_of(*minilm(), word100, kPlain);
  EXPECT_GT(ids100.size(), 3u);
  EXPECT_EQ(std::count(ids100.begin(), ids100.end(), 100u), 0);
  auto enc = minilm()->encode("x " + word101 + " y", kPlain);
  ASSERT_TRUE(enc.has_value());
  ASSERT_EQ(enc->ids.size(), 5u);
  EXPECT_EQ(enc->ids[2], 100u);  // [UNK]
  EXPECT_EQ(enc->offsets[2], (std::pair<std::size_t, std::size_t>{2, 103}));
}

// A small tokenizer file for the rules the sample file does not exercise.
std::string small_tokenizer(const json& overrides) {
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
  j.merge_patch(overrides);
  return j.dump();
}

TEST(TokenizerFile, AppliesTruncationAndPaddingSettingsInBothDirections) {
  struct Case {
    json overrides;
    std::vector<std::uint32_t> ids;
    std::vector<std::uint8_t> mask;
  };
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
    auto enc = t->encode("a b c d");
    ASSERT_TRUE(enc.has_value()) << enc.error();
    EXPECT_EQ(enc->ids, c.ids);
    EXPECT_EQ(enc->attention_mask, c.mask);
  }
}

TEST(TokenizerFile, ContinuationPiecesAndAddedTokens) {
  auto t = Tokenizer::from_json_text(small_tokenizer(json::object()));
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(ids_of(*t, "Unaffable"), (std::vector<std::uint32_t>{2, 4, 5, 6, 3}));
  // A piece outside the vocabulary turns the whole word into one unknown token.
  EXPECT_EQ(ids_of(*t, "unaffz a"), (std::vector<std::uint32_t>{2, 1, 7, 3}));
  // Special tokens in the text are matched as written, before normalisation.
  EXPECT_EQ(ids_of(*t, "a[SEP]b [sep]"), (std::vector<std::uint32_t>{2, 7, 3, 8, 1, 1, 1, 3}));
  EXPECT_EQ(ids_of(*t, "a", {false, true, true}), (std::vector<std::uint32_t>{7}));
}

TEST(TokenizerFile, NormalizedAddedTokenMatchesTheNormalisedText) {
  json overrides = {{"added_tokens", json::array({{{"id", 1}, {"content", "[UNK]"}, {"special", true}},
                                                   {{"id", 2}, {"content", "[CLS]"}, {"special", true}},
                                                   {{"id", 3}, {"content", "[SEP]"}, {"special", true}},
                                                   {{"id", 11},
                                                    {"content", "<X>"},
                                                    {"special", false},
                                                    {"normalized", true}}})}};
  auto t = Tokenizer::from_json_text(small_tokenizer(overrides));
  ASSERT_TRUE(t.has_value()) << t.error();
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
  EXPECT_FALSE(Tokenizer::from_json_text("{not json").has_value());
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("/nonexistent/tokenizer.json"), std::string::npos);
}

}  // namespace
}  // namespace papyrel::embedding
