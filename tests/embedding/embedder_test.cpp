/*
 * Checks how text becomes a vector: token ids are hashed to vectors, the vectors are cached, and
 * their mean is scaled to unit length. The lower-level functions are held to fixed bit patterns,
 * and the text functions are then compared with them or with themselves. The tokenizer and the
 * vector cache live in process-wide state behind a lock. The EmbedTexts fixture fills that state
 * for the rest of this process, so tests that need it empty or poisoned run in a fresh one.
 */
#include "embedding/embedder.h"

#include <bit>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "embedding/siphash.h"
#include "fresh_process.h"
#include "support/temp_dir.h"

namespace papyrel::embedding {
namespace {

namespace fs = std::filesystem;

fs::path minilm_tokenizer() {
  return fs::path(PAPYREL_TESTDATA_DIR) / "models" / "all-MiniLM-L6-v2" / "tokenizer.json";
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The square root is left out because a vector has length 1 exactly when its squared length is 1.
float squared_length(const Embedding& v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  return s;
}

// Stricter than comparing floats: 0.0 and -0.0 count as different, and equal NaN patterns count as
// the same.
bool bit_identical(const Embedding& a, const Embedding& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (bits(a[i]) != bits(b[i])) return false;
  return true;
}

TEST(HashedTokenVector, ReproducesTheWorkedValue) {
  EXPECT_EQ(siphash13_u32(101), 0x80e92526e6ddf243ULL);
  // The product does not fit in 64 bits. Unsigned multiplication wraps modulo 2^64, and the
  // expected value is the wrapped one.
  EXPECT_EQ(siphash13_u32(101) * 31u, 0x9c3b7fb5f4e0561dULL);
  // 101 is 0x65, written here as four little-endian bytes, so the integer form must hash the same
  // bytes on every platform.
  const std::uint8_t le[4] = {0x65, 0, 0, 0};
  EXPECT_EQ(siphash13(le), siphash13_u32(101));

  Embedding v = hashed_token_vector(101, kEmbeddingDimension);
  ASSERT_EQ(v.size(), kEmbeddingDimension);
  // The exact bits pin down the hash, the arithmetic and the scaling together. The first value is
  // about -0.0117 and the second about 0.0712.
  EXPECT_EQ(bits(v[0]), 0xbc40123fu);
  EXPECT_EQ(bits(v[1]), 0x3d91b9d3u);
  EXPECT_NEAR(squared_length(v), 1.0f, 1e-5f);
  EXPECT_TRUE(bit_identical(v, hashed_token_vector(101, kEmbeddingDimension)));
}

TEST(HashedTokenVector, CacheGivesTheComputedVector) {
  TokenVectorCache cache;
  // The ids run from 0 to 5000000, so the cache has to cope with large, widely spaced ids.
  for (std::uint32_t id : {0u, 101u, 30521u, 5000000u}) {
    const float* cached = cache.get(id);
    EXPECT_TRUE(bit_identical(Embedding(cached, cached + kEmbeddingDimension), hashed_token_vector(id, kEmbeddingDimension)));
    EXPECT_EQ(cache.get(id), cached);  // computed once
  }
  // Each of the four ids was requested twice, yet only one entry per id is kept.
  EXPECT_EQ(cache.size(), 4u);
}

TEST(MeanTokenEmbedding, ReproducesTheWorkedValue) {
  TokenVectorCache cache;
  const std::uint32_t ids[] = {101, 102};
  Embedding v = mean_token_embedding(ids, cache);
  EXPECT_EQ(bits(v[0]), 0x3c06c21du);
  EXPECT_EQ(bits(v[1]), 0x3dc41a9du);
  EXPECT_NEAR(squared_length(v), 1.0f, 1e-5f);
}

TEST(MeanTokenEmbedding, EveryOccurrenceCountsAndNoIdsGiveZeros) {
  TokenVectorCache cache;
  const std::uint32_t abb[] = {7, 9, 9};
  const std::uint32_t ab[] = {7, 9};
  Embedding a = hashed_token_vector(7, kEmbeddingDimension);
  Embedding b = hashed_token_vector(9, kEmbeddingDimension);
  Embedding expected(kEmbeddingDimension);
  float s = 0.0f;
  for (std::size_t i = 0; i < kEmbeddingDimension; ++i) {
    // For the ids 7, 9, 9 the sum is a + b + b, divided by 3. Float addition is not associative,
    // so adding 2 * b instead could change the last bit. Starting from 0.0f also turns a -0.0 in a
    // into +0.0.
    expected[i] = ((0.0f + a[i]) + b[i] + b[i]) / 3.0f;
    s += expected[i] * expected[i];
  }
  // Divides by the length; multiplying by its reciprocal could round differently and break the bit
  // comparison.
  for (auto& x : expected) x /= std::sqrt(s);
  EXPECT_TRUE(bit_identical(mean_token_embedding(abb, cache), expected));
  EXPECT_FALSE(bit_identical(mean_token_embedding(ab, cache), expected));
  // With no ids there is neither a count nor a length to divide by, so the result is zeros and not
  // NaN.
  EXPECT_EQ(mean_token_embedding({}, cache), Embedding(kEmbeddingDimension, 0.0f));
}

TEST(EmbedEncoding, PaddingIsLeftOutOfTheMean) {
  TokenVectorCache cache;
  Encoding padded;
  // Id 0 has a non-zero vector of its own, so counting the three masked entries would change the
  // mean.
  padded.ids = {101, 7592, 102, 0, 0, 0};
  padded.attention_mask = {1, 1, 1, 0, 0, 0};
  Encoding plain;
  plain.ids = {101, 7592, 102};
  plain.attention_mask = {1, 1, 1};
  EXPECT_TRUE(bit_identical(embed_encoding(padded, cache), embed_encoding(plain, cache)));
}

TEST(EmbeddingLogs, VerboseSwitchTakesOnlyExactValues) {
  for (const char* on : {"1", "true", "TRUE"}) {
    setenv("PAPYREL_VERBOSE_EMBEDDING", on, 1);
    EXPECT_TRUE(embedding_verbose_enabled()) << on;
  }
  // No case folding and no trimming: mixed case and a leading space both count as off. The
  // variable is read again on each call, since the changes take effect within one process.
  for (const char* off : {"True", "yes", " 1", "0", ""}) {
    setenv("PAPYREL_VERBOSE_EMBEDDING", off, 1);
    EXPECT_FALSE(embedding_verbose_enabled()) << off;
  }
  // Covers the unset case and also clears the variable for later tests in this process.
  unsetenv("PAPYREL_VERBOSE_EMBEDDING");
  EXPECT_FALSE(embedding_verbose_enabled());
}

// ---------------------------------------------------------------------------------------------
// With the sample tokenizer installed (this process keeps it).

class EmbedTexts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(minilm_tokenizer())) return;
    ASSERT_TRUE(load_tokenizer_file(minilm_tokenizer(), std::chrono::steady_clock::now()).has_value());
  }
  void SetUp() override {
    if (!fs::exists(minilm_tokenizer())) GTEST_SKIP() << "sample tokenizer not found: " << minilm_tokenizer();
  }
};

TEST_F(EmbedTexts, EmptyTextIsTheMeanOfTheTwoMarkersDespiteThePadding) {
  // The file pads every encoding to 128 ids; the worked value of the two markers must hold.
  auto v = embed_text("");
  ASSERT_TRUE(v.has_value()) << v.error();
  // These are the bits that MeanTokenEmbedding expects for the ids 101 and 102. Counting the 126
  // padding ids as well would give a different mean.
  EXPECT_EQ(bits((*v)[0]), 0x3c06c21du);
  EXPECT_EQ(bits((*v)[1]), 0x3dc41a9du);
}

TEST_F(EmbedTexts, PaddingDoesNotChangeTheVectorOfAText) {
  const std::string text = "Maximum likelihood estimation of mixed models";
  auto v = embed_text(text);
  ASSERT_TRUE(v.has_value());
  // Proves that the callback ran. Inside it only EXPECT macros are possible, because ASSERT
  // returns without a value and the lambda must return a Status.
  bool done = false;
  ASSERT_TRUE(with_embedding_state([&](EmbeddingModelState& s) -> Status {
                auto enc = s.tokenizer->encode(text, {true, true, false});
                EXPECT_TRUE(enc.has_value());
                // This mean takes no attention mask, so every id in the encoding counts.
                EXPECT_TRUE(bit_identical(*v, mean_token_embedding(enc->ids, s.token_vector_cache)));
                done = true;
                return {};
              }).has_value());
  EXPECT_TRUE(done);
}

TEST_F(EmbedTexts, SameTextSameBitsAndUnitLength) {
  std::vector<std::string> texts = {"Hello, world!", "中文字符测试", "Emoji 😀 test", "",
                                    std::string(3000, 'x') + " long text beyond the truncation"};
  auto first = embed_texts(texts);
  auto second = embed_texts(texts);
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_EQ(first->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(bit_identical((*first)[i], (*second)[i])) << i;
    EXPECT_NEAR(squared_length((*first)[i]), 1.0f, 1e-5f) << i;
    // A text embedded alone must match its result from the list, so neighbouring texts may not
    // influence each other.
    auto single = embed_text(texts[i]);
    ASSERT_TRUE(single.has_value());
    EXPECT_TRUE(bit_identical(*single, (*first)[i])) << i;
  }
  auto none = embed_texts({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(EmbedTexts, SecondTokenizerFileChangesNothing) {
  testing::TempDir dir;
  const std::string other = R"({"model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":0}}})";
  testing::write_text(dir / "tokenizer.json", other);
  auto before = embed_text("semantic search");
  // Loading reports success although the first tokenizer stays in use. The other file knows only
  // [UNK], so taking it over would change the vector below.
  ASSERT_TRUE(load_tokenizer_file(dir / "tokenizer.json", std::chrono::steady_clock::now()).has_value());
  auto after = embed_text("semantic search");
  ASSERT_TRUE(before.has_value() && after.has_value());
  EXPECT_TRUE(bit_identical(*before, *after));
}

// ---------------------------------------------------------------------------------------------
// Before any tokenizer is installed.

TEST(EmbedderState, EmptyListNeedsNoTokenizer) {
  // An empty list is answered without loading anything, and the state is still not ready
  // afterwards.
  IN_FRESH_PROCESS({
    auto none = embed_texts({});
    EXPECT_TRUE(none.has_value());
    EXPECT_EQ(embedding_model_ready(), Result<bool>(false));
  });
}

TEST(EmbedderState, UnreadableTokenizerFileLeavesTheStateEmpty) {
  // The file is valid JSON but its model is a number. The failed load leaves the state merely not
  // ready: the last check gets false and not a lock error, as it would after a poisoning.
  IN_FRESH_PROCESS({
    testing::TempDir dir;
    testing::write_text(dir / "tokenizer.json", "{\"model\": 5}");
    auto status = load_tokenizer_file(dir / "tokenizer.json", std::chrono::steady_clock::now());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().rfind("Failed to load tokenizer: ", 0), 0u) << status.error();
    EXPECT_EQ(embedding_model_ready(), Result<bool>(false));
  });
}

TEST(EmbedderState, AFailureInsideTheLockPoisonsItForGood) {
  // The exception comes back as a failed result, and every later use of the state reports the lock
  // error. A fresh process keeps the poisoned lock away from the other tests.
  IN_FRESH_PROCESS({
    auto failed = with_embedding_state([](EmbeddingModelState&) -> Status { throw std::runtime_error("boom"); });
    EXPECT_FALSE(failed.has_value());
    const std::string lock_error = "Lock error: poisoned lock: another task failed inside";
    auto ready = embedding_model_ready();
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error(), lock_error);
    if (fs::exists(minilm_tokenizer())) {
      // Even a good tokenizer file cannot be installed once the lock is poisoned.
      auto load = load_tokenizer_file(minilm_tokenizer(), std::chrono::steady_clock::now());
      ASSERT_FALSE(load.has_value());
      EXPECT_EQ(load.error(), lock_error);
    }
    auto embedded = embed_text("x");
    ASSERT_FALSE(embedded.has_value());
    EXPECT_EQ(embedded.error(), lock_error);
  });
}

}  // namespace
}  // namespace papyrel::embedding
