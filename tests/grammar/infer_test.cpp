/*
 * Runs the grammar model on small generated folders and checks the pieces around it: picking the
 * next token, laying out the key/value cache and remembering corrected sentences. make_gec_model
 * writes a folder, load_gec_model opens it and gec_generate decodes one sentence;
 * gec_correct_sentence adds the folder search, the sentence cache and a lock around the shared
 * model. Work carries a generation number and is cancelled once advance_gec_generation moves past
 * it. That number, GEC_MODEL_DIR, the shared model and the sentence cache belong to the whole
 * process, so tests of gec_correct_sentence start from a reset.
 */
#include "grammar/infer.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/gec_model.h"
#include "support/temp_dir.h"
#include "grammar/model_files.h"
#include "grammar/records.h"

namespace papyrel::grammar {
namespace {

namespace fs = std::filesystem;
using testing::GecModelVariant;
using testing::TempDir;

constexpr int kHeToken = 4;  // "▁He" in the generated tokenizer

F32Array array(std::vector<std::int64_t> shape, std::vector<float> data) { return {std::move(shape), std::move(data)}; }

TEST(ArgmaxLastPosition, LowestIndexWinsAndEmptyDimensionsFail) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(argmax_last_position(array({1, 2, 3}, {9, 0, 0, 0.5f, 2, 2})), 1u);  // last position, tie -> lower
  // NaN does not win over a number, wherever it stands in the row, and a row of nothing but NaN
  // falls back to index 0.
  EXPECT_EQ(argmax_last_position(array({1, 1, 3}, {nan, nan, nan})), 0u);
  EXPECT_EQ(argmax_last_position(array({1, 1, 3}, {nan, -1, nan})), 1u);
  // -1e30 is still greater than minus infinity, so index 1 wins. A search that started from an
  // ordinary value such as 0 would stay at index 0.
  EXPECT_EQ(argmax_last_position(array({1, 1, 2}, {-std::numeric_limits<float>::infinity(), -1e30f})), 1u);
  // A zero in any of the three dimensions leaves no last row to read, which must come back as an
  // error and not as an index.
  for (auto shape : {std::vector<std::int64_t>{0, 1, 3}, {1, 0, 3}, {1, 2, 0}}) {
    auto r = argmax_last_position(array(shape, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "empty logits");
  }
}

TEST(KvCacheLayout, CountsSplitsAndInterleaves) {
  std::vector<std::string> outputs{"logits"};
  std::vector<std::string> inputs{"input_ids", "encoder_attention_mask"};
  // The order of the four kinds within a layer matters: the split and the merge below work by
  // position, not by name.
  for (int l = 0; l < 6; ++l) {
    for (const char* kind : {"decoder.key", "decoder.value", "encoder.key", "encoder.value"}) {
      outputs.push_back("present." + std::to_string(l) + "." + kind);
      inputs.push_back("past_key_values." + std::to_string(l) + "." + kind);
    }
  }
  EXPECT_EQ(count_kv_layers(outputs), 6u);
  // A decoder key under another prefix is not counted, and a decoder value alone does not make a
  // layer.
  EXPECT_EQ(count_kv_layers({"present_key_values.0.decoder.key", "present.0.decoder.value"}), 0u);
  // The token ids and the attention mask are left out, leaving 6 layers times 4 entries.
  EXPECT_EQ(past_input_names(inputs).size(), 24u);
  EXPECT_EQ(past_input_names(inputs).front(), "past_key_values.0.decoder.key");

  // Six layers: 24 entries become 12 and 12; entry i carries the value i.
  std::vector<F32Array> entries;
  for (int i = 0; i < 24; ++i) entries.push_back(array({1}, {static_cast<float>(i)}));
  // Layer n owns entries 4n to 4n+3; the first two go to dec and the last two to enc. dec
  // therefore carries 0, 1, 4, 5 and so on, and enc 2, 3, 6, 7 and so on, which puts layer 1 at
  // indexes 2 and 3 of both.
  auto [dec, enc] = split_present_kv(entries, 6);
  ASSERT_EQ(dec.size(), 12u);
  ASSERT_EQ(enc.size(), 12u);
  EXPECT_EQ(dec[2].data[0], 4.0f);  // layer 1 decoder key
  EXPECT_EQ(enc[3].data[0], 7.0f);  // layer 1 encoder value
  // The merge undoes the split: it takes two entries from each half in turn until the order 0 to
  // 23 is back.
  auto past = interleave_kv_cache(dec, enc, 24);
  ASSERT_TRUE(past.has_value());
  for (int i = 0; i < 24; ++i) EXPECT_EQ((*past)[i]->data[0], static_cast<float>(i));

  // An incomplete last layer contributes nothing; entries beyond the layer count are ignored.
  auto [dec2, enc2] = split_present_kv(std::vector<F32Array>(entries.begin(), entries.begin() + 23), 6);
  // Entries 0 to 22 hold five whole layers; the sixth lacks its encoder value, so 5 times 2
  // decoder entries remain.
  EXPECT_EQ(dec2.size(), 10u);
  auto [dec3, enc3] = split_present_kv(entries, 2);
  EXPECT_EQ(enc3.size(), 4u);

  struct Case {
    std::vector<F32Array> dec, enc;
    std::size_t past_inputs;
    std::string error;
  };
  std::vector<F32Array> dec24(entries.begin(), entries.end());
  // A matching count is not enough. In the second case 24 inputs are expected and 24 reported, yet
  // the merge fails because the halves differ in length, 24 against 12.
  const std::vector<Case> cases = {
      {dec, enc, 20, "KV cache length mismatch: model expects 20 past inputs, got 24 (dec=12, enc=12)"},
      // A decoder with past that returns four cache outputs per layer.
      {dec24, enc, 24, "KV cache length mismatch: model expects 24 past inputs, got 24 (dec=24, enc=12)"},
      {{}, {}, 4, "KV cache length mismatch: model expects 4 past inputs, got 0 (dec=0, enc=0)"},
  };
  for (const auto& c : cases) {
    auto r = interleave_kv_cache(c.dec, c.enc, c.past_inputs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(GecSentenceCache, EvictsAQuarterWhenFull) {
  GecSentenceCache cache;
  // 511 entries leave one place free, so replacing s0 and then adding s511 both fit without
  // shedding anything.
  for (int i = 0; i < 511; ++i) cache.put("s" + std::to_string(i), "c");
  cache.put("s0", "again");  // the same text replaces its entry
  EXPECT_EQ(cache.size(), 511u);
  EXPECT_EQ(cache.get("s0"), "again");
  cache.put("s511", "c");
  EXPECT_EQ(cache.size(), 512u);
  cache.put("new", "corrected");  // a full map first sheds 128 entries
  // 512 - 128 + 1 = 385. Which entries are shed is left open here; only the new one has to be
  // present.
  EXPECT_EQ(cache.size(), 385u);
  EXPECT_EQ(cache.get("new"), "corrected");
  EXPECT_EQ(cache.get("absent"), std::nullopt);
}

// One generated model folder per variant, made once per test program.
const fs::path& model_dir(const GecModelVariant& variant, const std::string& key) {
  // The root lives until the program ends, so tests can share these folders. A test that changes
  // or deletes model files must use a TempDir of its own.
  static TempDir root;
  static std::map<std::string, fs::path> made;
  // Only the key is looked up. A second call with the same key gets the first folder whatever
  // variant it passes, so each variant needs a key of its own.
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  const fs::path dir = root / key;
  testing::make_gec_model(dir, variant);
  // Adding entries to a std::map does not move the existing ones, so references handed out earlier
  // stay valid.
  return made.emplace(key, dir).first->second;
}

std::shared_ptr<GecModel> load(const GecModelVariant& variant, const std::string& key) {
  auto model = load_gec_model(model_dir(variant, key));
  // GoogleTest evaluates the streamed part only when the check fails, so error() is not read on a
  // loaded model. A failed load gives null, which callers test before use.
  EXPECT_TRUE(model.has_value()) << model.error();
  return model ? *model : nullptr;
}

TEST(GecGenerate, CopiesTheSentenceWithTheOneCorrectionOnEveryDecodingPath) {
  struct Case {
    std::string key;
    GecModelVariant variant;
    bool cached;
    std::size_t kv_layers;
  };
  const std::vector<Case> cases = {
      {"normal", {}, true, 2},
      {"six-layers", {.layers = 6}, true, 6},
      {"none", {.past = "none"}, false, 0},
      {"reads-hidden", {.past = "reads-hidden"}, true, 2},
      // Cache layouts the loop cannot hand back: whole-sequence decoding instead of failing.
      {"fewer-inputs", {.past = "fewer-inputs", .layers = 6}, false, 0},
      {"four-per-layer", {.past = "four-per-layer"}, false, 0},
      {"unnamed", {.past = "unnamed"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto model = load(c.variant, c.key);
    ASSERT_NE(model, nullptr);
    const GecModelInfo info = describe_gec_model(*model);
    EXPECT_EQ(info.cached_decoding, c.cached);
    EXPECT_EQ(info.kv_layers, c.kv_layers);
    // A second decoder can be present and still go unused: "unnamed" has one, but reports no cache
    // layers and no cached decoding.
    EXPECT_EQ(info.has_decoder_with_past, c.key != "none");
    const std::uint64_t generation = current_gec_generation();
    GecSentenceTimings timings;
    auto corrected = gec_generate(*model, "He go to school.", generation, &timings);
    ASSERT_TRUE(corrected.has_value()) << corrected.error();
    EXPECT_EQ(*corrected, "He goes to school.");
    EXPECT_EQ(timings.input_tokens, 6u);  // ▁He ▁go ▁to ▁school . </s>
    EXPECT_EQ(timings.steps, 6u);         // five tokens, then the end token
    // The corrected text is the same on every path, so this flag is what shows which one ran.
    EXPECT_EQ(timings.used_kv_cache, c.cached);
    // A sentence without the known error has to come back word for word, which a model with one
    // fixed answer could not do.
    auto unchanged = gec_generate(*model, "She likes apples every day.", generation);
    ASSERT_TRUE(unchanged.has_value()) << unchanged.error();
    EXPECT_EQ(*unchanged, "She likes apples every day.");
  }
}

TEST(GecGenerate, EndTokenFirstGivesEmptyTextAndNoEndTokenStopsAt128Steps) {
  for (const std::string past : {"normal", "none"}) {
    SCOPED_TRACE(past);
    // constant_token makes the model pick the same token at each step. Token 1 is the end token,
    // so decoding stops after one step with empty text, and that counts as success.
    auto at_once = load({.past = past, .constant_token = 1}, "end-" + past);
    auto never = load({.past = past, .constant_token = kHeToken}, "never-" + past);
    ASSERT_TRUE(at_once && never);
    GecSentenceTimings timings;
    auto empty = gec_generate(*at_once, "He go to school.", current_gec_generation(), &timings);
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(*empty, "");
    EXPECT_EQ(timings.steps, 1u);
    auto endless = gec_generate(*never, "He go.", current_gec_generation(), &timings);
    ASSERT_TRUE(endless.has_value()) << endless.error();
    // timings still held the one step of the call before, so exactly 128, not 129, shows that the
    // count starts anew with each call.
    EXPECT_EQ(timings.steps, 128u);
    // Reaching the step limit is also a success and returns the text so far: 128 words, the first
    // without a leading space.
    std::string expected = "He";
    for (int i = 1; i < 128; ++i) expected += " He";
    EXPECT_EQ(*endless, expected);
  }
}

TEST(GecGenerate, CancelStopsANeverEndingModelBetweenDecoderSteps) {
  // Both decoding paths have to notice the cancel, so each is tried.
  for (const std::string past : {"normal", "none"}) {
    SCOPED_TRACE(past);
    // Each step multiplies two 512x512 matrices, so 128 steps take far longer than the wait below.
    auto model = load({.past = past, .constant_token = kHeToken, .slow_dim = 512}, "slow-" + past);
    ASSERT_NE(model, nullptr);
    // Advancing returns the number that is now current, so the run starts out valid. The second
    // advance makes it stale while it is decoding.
    const std::uint64_t generation = advance_gec_generation();
    GecSentenceTimings timings;
    // launch::async forces a separate thread; a deferred call would not start before get(), when
    // the generation is already stale. The lambda refers to locals of this loop, so they must
    // outlive the run.
    auto running = std::async(std::launch::async, [&] { return gec_generate(*model, "He go.", generation, &timings); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    advance_gec_generation();
    auto result = running.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kGecCancelled);
  }
}

TEST(LoadGecModel, BrokenFilesNameTheFailingPart) {
  struct Case {
    std::string key;
    GecModelVariant variant;
    std::string prefix;
  };
  // The second decoder may be absent, as the "none" variant shows, but a file that is there has to
  // load: a truncated one fails the whole load and does not fall back to decoding without it.
  const std::vector<Case> cases = {
      {"trunc-encoder", {.truncate = kGecEncoderFile}, "load encoder: "},
      {"trunc-decoder", {.truncate = kGecDecoderFile}, "load decoder_init: "},
      {"trunc-past", {.truncate = kGecDecoderWithPastFile}, "load decoder_with_past: "},
      {"bad-tokenizer", {.bad_tokenizer = true}, "tokenizer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto model = load_gec_model(model_dir(c.variant, c.key));
    ASSERT_FALSE(model.has_value());
    // With position 0, rfind can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(model.error().rfind(c.prefix, 0), 0u) << model.error();
    // The message must go on after the prefix, so that it also gives a reason.
    EXPECT_GT(model.error().size(), c.prefix.size());
  }
}

// gec_correct_sentence over GEC_MODEL_DIR, restored afterwards.
class CorrectSentence : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied at once, because the pointer from getenv may not survive the setenv
    // calls that follow.
    if (const char* v = std::getenv("GEC_MODEL_DIR")) old_env_ = v;
    // A model or sentence kept from an earlier test could otherwise answer in place of the folder
    // under test.
    reset_gec_model_for_tests();
  }
  void TearDown() override {
    // A variable that was not set has to be removed again, not left blank, since the folder search
    // treats a blank value as the working folder.
    if (old_env_)
      ::setenv("GEC_MODEL_DIR", old_env_->c_str(), 1);
    else
      ::unsetenv("GEC_MODEL_DIR");
    reset_gec_model_for_tests();
  }
  void point_at(const fs::path& dir) { ::setenv("GEC_MODEL_DIR", dir.c_str(), 1); }
  std::optional<std::string> old_env_;
};

TEST_F(CorrectSentence, RetriesAFailedLoadAndAnswersRepeatsFromTheCache) {
  TempDir tmp;
  const fs::path dir = tmp / "gec";
  testing::make_gec_model(dir, {.truncate = kGecEncoderFile});
  point_at(dir);
  std::uint64_t generation = advance_gec_generation();
  auto broken = gec_correct_sentence("He go to school.", generation);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, GecFailure::ModelUnavailable);
  EXPECT_EQ(broken.error().message.rfind("load encoder: ", 0), 0u);

  testing::make_gec_model(dir);  // repaired: the next sentence loads the model
  // The failed load is not remembered: the same sentence under the same generation now succeeds.
  auto fixed = gec_correct_sentence("He go to school.", generation);
  ASSERT_TRUE(fixed.has_value()) << fixed.error().message;
  EXPECT_EQ(*fixed, "He goes to school.");

  // Once corrected, a sentence is answered from the cache even without the model folder.
  fs::remove_all(dir);
  auto cached = gec_correct_sentence("He go to school.", generation);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, "He goes to school.");
  // The model loaded earlier does not help here. A sentence that is not cached needs the folder
  // again, and its absence is reported.
  auto uncached = gec_correct_sentence("She go home.", generation);
  ASSERT_FALSE(uncached.has_value());
  EXPECT_EQ(uncached.error().kind, GecFailure::ModelUnavailable);
  EXPECT_EQ(uncached.error().message, kGecModelDirNotFound);

  // A stale generation stops before anything else, cache included.
  advance_gec_generation();
  auto stale = gec_correct_sentence("He go to school.", generation);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, GecFailure::Cancelled);
  EXPECT_EQ(stale.error().message, kGecCancelled);
}

TEST_F(CorrectSentence, AModelThatLoadsButFailsWhenRunSaysWhatFailed) {
  struct Case {
    std::string key;
    GecModelVariant variant;
    std::string prefix;
  };
  // The prefix tells how far a run got. "past-int32-ids" fails only in the second decoder, after
  // the encoder and the first decoder have run. The same mask fault is reported as decoder_init or
  // decoder_init(kv), depending on whether the cache is in use.
  const std::vector<Case> cases = {
      {"encoder-int32", {.fault = "encoder-int32"}, "encoder run: "},
      {"encoder-2d", {.fault = "encoder-2d"}, "no 3D f32 logits/hidden in outputs"},
      {"mask-int32-whole", {.past = "none", .fault = "decoder-int32-mask"}, "decoder_init run: "},
      {"mask-int32-cached", {.fault = "decoder-int32-mask"}, "decoder_init(kv) run: "},
      {"logits-2d", {.past = "none", .fault = "logits-2d"}, "no 3D f32 logits/hidden in outputs"},
      {"empty-vocab", {.fault = "empty-vocab"}, "empty logits"},
      {"past-int32-ids", {.fault = "past-int32-ids"}, "decoder_with_past run: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    reset_gec_model_for_tests();
    const fs::path dir = model_dir(c.variant, "fault-" + c.key);
    ASSERT_TRUE(load_gec_model(dir).has_value());  // the model loads: only its run fails
    point_at(dir);
    const std::uint64_t generation = advance_gec_generation();
    // The second attempt must fail in the same way: the first failure is neither stored as an
    // answer nor turned into ModelUnavailable.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto failed = gec_correct_sentence("He go to school.", generation);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().kind, GecFailure::RunFailed);
      EXPECT_EQ(failed.error().message.rfind(c.prefix, 0), 0u) << failed.error().message;
    }
    EXPECT_EQ(gec_sentence_cache().size(), 0u);  // a failure is never cached
  }
}

TEST_F(CorrectSentence, AWaiterForTheModelLockChecksItsGenerationOnceItGetsIt) {
  TempDir tmp;
  // This model does not end by itself, and its large matrices make each step slow, so the holder
  // is still decoding when the cancel comes.
  testing::make_gec_model(tmp / "gec", {.constant_token = kHeToken, .slow_dim = 768});
  point_at(tmp / "gec");
  const std::uint64_t generation = advance_gec_generation();
  // The first caller loads the model and decodes; the second waits for the model lock.
  auto holder = std::async(std::launch::async, [&] { return gec_correct_sentence("He go.", generation); });
  // The pause gives the first caller time to take the lock. Both calls carry the same generation,
  // so one advance makes both stale.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto waiter = std::async(std::launch::async, [&] { return gec_correct_sentence("She go.", generation); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  advance_gec_generation();
  for (auto* call : {&holder, &waiter}) {
    // If the waiter checked its number only before waiting, it would start decoding as soon as the
    // holder let go of the lock.
    auto result = call->get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, GecFailure::Cancelled);
  }
  // Nothing was cached, and the lock is free for the next check.
  EXPECT_EQ(gec_sentence_cache().size(), 0u);
  testing::make_gec_model(tmp / "gec");
  // The folder now holds a model that ends normally; the reset makes the next call load it instead
  // of going on with the slow one.
  reset_gec_model_for_tests();
  auto next = gec_correct_sentence("He go.", advance_gec_generation());
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(*next, "He goes.");
}

TEST_F(CorrectSentence, TheRealT5TokenizerRoundTripsThroughTheModel) {
  const fs::path t5 = fs::path(PAPYREL_TESTDATA_DIR) / "models" / "t5-tokenizer" / "tokenizer.json";
  // The tokenizer is separate test data, so its absence skips the test and does not fail it.
  if (!fs::exists(t5)) GTEST_SKIP() << "T5 tokenizer not found at " << t5;
  TempDir tmp;
  testing::make_gec_model(tmp / "gec", {.tokenizer = t5});
  point_at(tmp / "gec");
  const std::uint64_t generation = advance_gec_generation();
  // The second sentence holds nothing to correct. Its curly quotes, three bytes each in UTF-8, its
  // abbreviation and its percentage must survive encoding and decoding unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"He go to school.", "He goes to school."},
      {"The results were \xE2\x80\x9Cgood\xE2\x80\x9D, e.g. 3.5% of them.",
       "The results were \xE2\x80\x9Cgood\xE2\x80\x9D, e.g. 3.5% of them."},
  };
  for (const auto& [sentence, expected] : cases) {
    auto corrected = gec_correct_sentence(sentence, generation);
    ASSERT_TRUE(corrected.has_value()) << corrected.error().message;
    EXPECT_EQ(*corrected, expected);
  }
}

}  // namespace
}  // namespace papyrel::grammar
