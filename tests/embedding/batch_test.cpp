/*
 * Tests embed_in_batches: the progress events it sends, the batch sizes it accepts, and how it
 * answers cancel and pause flags. A Recorder supplies hooks that append each event to a vector,
 * which the tests then compare with the expected sequence. The fixture tests share one tokenizer,
 * loaded into process-wide state before they start, so they see no initialisation events. The cold
 * tests need that state empty and therefore run in a fresh process. The pause test runs the work
 * on a second thread and steers it through atomics.
 */
#include "embedding/batch.h"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fresh_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace papyrel::embedding {
namespace {

namespace fs = std::filesystem;

const fs::path kMinilm = fs::path(PAPYREL_TESTDATA_DIR) / "models" / "all-MiniLM-L6-v2" / "tokenizer.json";

// The index makes every text different, so a vector that lands in the wrong position shows up in a
// comparison.
std::vector<std::string> numbered_texts(std::size_t n) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i) texts.push_back("text number " + std::to_string(i) + " about regression");
  return texts;
}

// The report hook captures this, so a Recorder must stay in place and outlive the run that uses
// its hooks. The vector has no lock; the threaded pause test counts reports in an atomic instead.
struct Recorder {
  std::vector<BatchProgress> events;
  BatchHooks hooks() {
    BatchHooks h;
    h.report = [this](const BatchProgress& p) { events.push_back(p); };
    return h;
  }
};

// Compares bit patterns because == on floats treats 0.0 and -0.0 as equal and a NaN as different
// from itself. The size checks come first and keep the indexing of b in range.
bool same_bits(const std::vector<Embedding>& a, const std::vector<Embedding>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t k = 0; k < a[i].size(); ++k)
      if (std::bit_cast<std::uint32_t>(a[i][k]) != std::bit_cast<std::uint32_t>(b[i][k])) return false;
  }
  return true;
}

class BatchEmbedding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (fs::exists(kMinilm)) {
      ASSERT_TRUE(load_tokenizer_file(kMinilm, std::chrono::steady_clock::now()).has_value());
    }
  }
  // A missing sample file skips each test here, before its body runs; SetUpTestSuite only leaves
  // the tokenizer unloaded.
  void SetUp() override {
    if (!fs::exists(kMinilm)) GTEST_SKIP() << "sample tokenizer not found: " << kMinilm;
  }
};

TEST_F(BatchEmbedding, OneTextWithAReadyModelSendsTwoEvents) {
  Recorder r;
  auto result = embed_in_batches({"one"}, 32, r.hooks());
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].message, "Generating embeddings: 1/1 texts");
  // Exact equality holds: 1/1 * 0.95f + 0.05f rounds to 1.0f in float arithmetic.
  EXPECT_EQ(r.events[0].progress, 1.0f);
  EXPECT_EQ(r.events[0].current, 1u);
  EXPECT_EQ(r.events[0].total, 1u);
  EXPECT_EQ(r.events[1].message, "Embeddings generated successfully");
  EXPECT_EQ(r.events[1].progress, 1.0f);
  EXPECT_EQ(r.events[1].current, 1u);
}

TEST_F(BatchEmbedding, ReportingRuleForShortAndLongRuns) {
  struct Case {
    std::size_t total;
    std::size_t batch;
    std::vector<std::uint64_t> reported;
  };
  // With 1000 texts in batches of 32, batch index 8 ends at 9 * 32 = 288 and index 16 at 17 * 32 =
  // 544. With 401 texts the limit of 4 * 100 is passed by one, so the batches ending at 200, 300
  // and 400 go unreported.
  const std::vector<Case> cases = {
      {250, 100, {100, 200, 250}},               // short run: every batch
      {1000, 32, {32, 288, 544, 800, 1000}},      // batches 0, 8, 16, 24 and the last
      {401, 100, {100, 401}},                     // just over four batches' worth
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    Recorder r;
    auto result = embed_in_batches(numbered_texts(c.total), c.batch, r.hooks());
    ASSERT_TRUE(result.has_value());
    // The extra event is the closing success message. The assertion also keeps the indexing below
    // within the recorded events.
    ASSERT_EQ(r.events.size(), c.reported.size() + 1);
    for (std::size_t i = 0; i < c.reported.size(); ++i) {
      const auto done = c.reported[i];
      EXPECT_EQ(r.events[i].current, done);
      EXPECT_EQ(r.events[i].total, c.total);
      EXPECT_EQ(r.events[i].message, "Generating embeddings: " + std::to_string(done) + "/" +
                                         std::to_string(c.total) + " texts");
      // Embedding fills the range above the 0.05 that initialisation takes: 100 of 250 gives 0.4 *
      // 0.95 + 0.05 = 0.43. The comparison is exact, so the order of the float operations matters.
      const float expected = (static_cast<float>(done) / static_cast<float>(c.total)) * 0.95f + 0.05f;
      EXPECT_EQ(r.events[i].progress, expected);
    }
    EXPECT_EQ(r.events.back().message, "Embeddings generated successfully");
  }
}

TEST_F(BatchEmbedding, BatchSizeDoesNotChangeTheVectors) {
  const auto texts = numbered_texts(40);
  auto reference = embed_texts(texts);
  ASSERT_TRUE(reference.has_value());
  // For 40 texts these sizes give forty batches of one, six batches with a short last one of 5,
  // and a single batch larger than the list.
  for (std::size_t batch : {1u, 7u, 1000u}) {
    auto result = embed_in_batches(texts, batch, {});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(same_bits(*result, *reference)) << batch;
  }
}

TEST_F(BatchEmbedding, NothingToEmbedAndZeroBatchSize) {
  Recorder r;
  // An empty list succeeds even with batch size 0, so emptiness has to be decided before the batch
  // size is checked.
  auto none = embed_in_batches({}, 0, r.hooks());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(r.events.empty());
  auto zero = embed_in_batches({"a"}, 0, r.hooks());
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), "Invalid batch size: 0 (must be at least 1)");
}

TEST_F(BatchEmbedding, CancelStopsBeforeTheNextBatch) {
  Recorder r;
  BatchHooks hooks = r.hooks();
  int checks = 0;
  // The first two checks let the run go on and the third cancels it. Five batches are due, so the
  // run has reported something by then but cannot have finished.
  hooks.is_cancelled = [&] { return ++checks > 2; };
  hooks.is_paused = [] { return false; };
  auto result = embed_in_batches(numbered_texts(10), 2, hooks);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Import cancelled");
  EXPECT_EQ(result.error().code, ErrorCode::cancelled);
  ASSERT_FALSE(r.events.empty());
  EXPECT_NE(r.events.back().message, "Embeddings generated successfully");
}

// The run goes on the test's side thread; the test moves on when it has seen the run ask the pause
// flag again and again, so the run is waiting in its pause.
TEST_F(BatchEmbedding, PauseWaitsAndACancelWhilePausedEndsItPromptly) {
  // The hooks refer to these flags from the other thread. The futures are declared later, so they
  // are destroyed first, and their destructors wait for the thread to end.
  std::atomic<bool> paused{true};
  std::atomic<bool> cancelled{false};
  std::atomic<int> pause_checks{0};
  std::atomic<int> pause_checks_after_cancel{0};
  std::atomic<int> reports{0};
  BatchHooks hooks;
  hooks.report = [&](const BatchProgress&) { ++reports; };
  hooks.is_cancelled = [&] { return cancelled.load(); };
  hooks.is_paused = [&] {
    ++pause_checks;
    if (cancelled.load()) ++pause_checks_after_cancel;
    return paused.load();
  };
  hooks.pause_poll = std::chrono::milliseconds(1);
  // Ends a run that is stuck in its pause, so that a failing test does not hang.
  auto finish = [&](std::future<Result<std::vector<Embedding>>>& run) {
    if (run.wait_for(testing::kEventLimit) == std::future_status::ready) return run.get();
    ADD_FAILURE() << "the run did not end";
    paused = false;
    return run.get();
  };

  // Paused before its first batch: it embeds nothing until it is resumed.
  auto first = std::async(std::launch::async, [&] { return embed_in_batches(numbered_texts(3), 1, hooks); });
  // Three checks mean that the run came back to the flag after being told to wait, so zero reports
  // is a real result and not just a slow start.
  ASSERT_TRUE(testing::eventually([&] { return pause_checks.load() >= 3; }));
  EXPECT_EQ(reports.load(), 0);
  paused = false;
  auto resumed = finish(first);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->size(), 3u);

  // A cancel while paused ends the run at its next look at the flags: the pause is never lifted.
  paused = true;
  // The first run has already ended, so nothing else writes the counters while they are reset.
  pause_checks = 0;
  reports = 0;
  auto second = std::async(std::launch::async, [&] { return embed_in_batches(numbered_texts(3), 1, hooks); });
  ASSERT_TRUE(testing::eventually([&] { return pause_checks.load() >= 3; }));
  cancelled = true;
  auto result = finish(second);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Import cancelled");
  // One check is allowed because the run may have read the cancel flag just before it was set and
  // then ask the pause flag once more.
  EXPECT_LE(pause_checks_after_cancel.load(), 1);
  EXPECT_EQ(reports.load(), 0);
  // Shows that the cancel ended the run, not the time-out branch of finish, which would have
  // lifted the pause.
  EXPECT_TRUE(paused.load());
}

// Before the tokenizer is ready.

TEST(BatchEmbeddingCold, InitialisationEventsComeFirst) {
  // The skip is decided outside the child, which can only report back through its exit code.
  if (!fs::exists(kMinilm)) GTEST_SKIP() << "sample tokenizer not found: " << kMinilm;
  IN_FRESH_PROCESS({
    testing::TempDir dir;
    fs::copy_file(kMinilm, dir / "tokenizer.json");
    set_embedding_resource_dir(dir.path());
    Recorder r;
    auto result = embed_in_batches({"a", "b"}, 1, r.hooks());
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(r.events.size(), 5u);
    EXPECT_EQ(r.events[0].message, "Initializing embedding model...");
    EXPECT_EQ(r.events[0].progress, 0.0f);
    EXPECT_EQ(r.events[0].current, std::nullopt);
    EXPECT_EQ(r.events[1].message, "Model initialized, starting embedding generation...");
    EXPECT_EQ(r.events[1].progress, 0.05f);
    EXPECT_EQ(r.events[2].message, "Generating embeddings: 1/2 texts");
  });
}

TEST(BatchEmbeddingCold, InitialisationFailurePassesItsErrorThrough) {
  // The prefix check uses rfind with position 0, which matches only at the start. The single event
  // shows that the run announces initialisation and then stops without claiming that the model is
  // ready.
  IN_FRESH_PROCESS({
    testing::TempDir dir;
    testing::write_text(dir / "tokenizer.json", "broken");
    set_embedding_resource_dir(dir.path());
    Recorder r;
    auto result = embed_in_batches({"a"}, 1, r.hooks());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().rfind("Failed to load tokenizer: ", 0), 0u) << result.error();
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].message, "Initializing embedding model...");
  });
}

}  // namespace
}  // namespace papyrel::embedding
