#include "grammar/gec_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace papyrel::grammar {
namespace {

// A stand-in for the model: fixes "go" and "sentense", records every sentence it is given.
struct FakeModel {
  std::vector<std::string> seen;
  GecCorrector corrector() {
    return [this](std::string_view s, std::uint64_t) -> tl::expected<std::string, GecError> {
      seen.emplace_back(s);
      std::string out(s);
      for (auto [from, to] : {std::pair<std::string, std::string>{" go", " goes"}, {"sentense", "sentence"}}) {
        for (std::size_t p = out.find(from); p != std::string::npos; p = out.find(from, p + to.size())) {
          const std::size_t after = p + from.size();
          if (after < out.size() && std::isalpha(static_cast<unsigned char>(out[after]))) continue;
          out.replace(p, from.size(), to);
        }
      }
      return out;
    };
  }
};

struct CheckRun {
  Result<GecCheckResult> result;
  std::vector<GecProgressEvent> events;
};

CheckRun check(std::string_view text, const GecCorrector& correct, std::optional<std::vector<std::uint64_t>> lines = {},
          bool with_request_id = true) {
  CheckRun run;
  std::optional<GecProgressTarget> target;
  if (with_request_id) target = GecProgressTarget{"req-1", [&run](const GecProgressEvent& e) { run.events.push_back(e); }};
  std::uint32_t seq = 0;
  const std::uint64_t generation = advance_gec_generation();
  run.result = run_gec_check(text, lines, std::move(target), seq, generation, correct);
  return run;
}

std::vector<std::pair<std::size_t, std::size_t>> ranges(const std::vector<GecSpan>& spans) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& s : spans) out.emplace_back(s.start, s.end);
  return out;
}

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(RunGecCheck, OffsetsRunOverLinesSentencesAndSkippedLines) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint64_t>> lines;
    Ranges spans;
    std::vector<std::string> sentences;
    std::size_t events;
  };
  const std::vector<Case> cases = {
      // The empty line is skipped but counted.
      {"He go.\n\nShe go.", std::nullopt, {{3, 5}, {12, 14}}, {"He go.", "She go."}, 2},
      // The model gets the sentence without its trailing "\r"; later offsets still count it.
      {"Bad sentense.\r\nWe go.", std::nullopt, {{4, 12}, {18, 20}}, {"Bad sentense.", "We go."}, 2},
      // Two sentences on one line, each corrected on its own.
      {"He go. She go home.", std::nullopt, {{3, 5}, {11, 13}}, {"He go.", "She go home."}, 2},
      // No existing line selected: the whole text is checked.
      {"He go.\nShe go.\nIt go.", std::vector<std::uint64_t>{5}, {{3, 5}, {11, 13}, {18, 20}},
       {"He go.", "She go.", "It go."}, 3},
      // One line (duplicates collapse): events are sent.
      {"He go.\nShe go.\nIt go.", std::vector<std::uint64_t>{1, 1}, {{11, 13}}, {"She go."}, 1},
      // Several lines: only those, whole-text offsets, and no events.
      {"He go.\nShe go.\nIt go.", std::vector<std::uint64_t>{0, 2}, {{3, 5}, {18, 20}}, {"He go.", "It go."}, 0},
      {"He go.\nShe go.", std::vector<std::uint64_t>{}, {{3, 5}, {11, 13}}, {"He go.", "She go."}, 2},
      // An astral character before the edit counts two units.
      {"\xF0\x9F\x98\x80 He go.", std::nullopt, {{6, 8}}, {"\xF0\x9F\x98\x80 He go."}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeModel model;
    CheckRun run = check(c.text, model.corrector(), c.lines);
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(ranges(run.result->spans), c.spans);
    EXPECT_EQ(model.seen, c.sentences);
    EXPECT_EQ(run.events.size(), c.events);
    EXPECT_EQ(run.result->debug.span_count, run.result->spans.size());
    EXPECT_FALSE(run.result->debug.short_circuit.has_value());
  }
}

TEST(RunGecCheck, EventsCountFromOneAndTheLastEqualsTheResult) {
  FakeModel model;
  CheckRun run = check("He go. It is fine. She go.", model.corrector());
  ASSERT_TRUE(run.result.has_value());
  ASSERT_EQ(run.events.size(), 3u);  // the unchanged sentence still sends one
  for (std::uint32_t i = 0; i < run.events.size(); ++i) {
    EXPECT_EQ(run.events[i].progress_seq, i + 1);
    EXPECT_EQ(run.events[i].request_id, "req-1");
  }
  EXPECT_EQ(run.events[0].spans.size(), 1u);
  EXPECT_EQ(run.events[1].spans.size(), 1u);
  EXPECT_EQ(run.events.back().spans, run.result->spans);
  EXPECT_EQ(run.result->spans.size(), 2u);

  CheckRun quiet = check("He go.", model.corrector(), std::nullopt, false);
  EXPECT_TRUE(quiet.events.empty());
  EXPECT_EQ(quiet.result->spans.size(), 1u);
}

TEST(RunGecCheck, ShortCircuitsBlankAndOverlongText) {
  FakeModel model;
  struct Case {
    std::string text;
    std::optional<std::string> short_circuit;
  };
  std::string astral;
  for (int i = 0; i < 250001; ++i) astral += "\xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {"  \n\t ", "empty_text"},
      {std::string(600000, ' '), "empty_text"},
      {astral, "text_too_long"},
      {std::string(500001, 'a'), "text_too_long"},
      {std::string(500000, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    CheckRun run = check(c.text, model.corrector());
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.result->debug.short_circuit, c.short_circuit);
    EXPECT_TRUE(run.result->spans.empty());
    EXPECT_EQ(run.result->debug.span_count, 0u);
  }
  EXPECT_EQ(model.seen.size(), 1u);  // only the text of exactly 500,000 units reached the model
}

TEST(RunGecCheck, StopsAtOnceWhenSuperseded) {
  // A newer check starts while the second sentence is being corrected.
  std::vector<std::string> seen;
  GecCorrector correct = [&seen](std::string_view s, std::uint64_t generation) -> tl::expected<std::string, GecError> {
    seen.emplace_back(s);
    if (seen.size() == 2) advance_gec_generation();
    if (!is_gec_generation_current(generation)) return tl::unexpected(GecError{GecFailure::Cancelled, kGecCancelled});
    return std::string(s);
  };
  CheckRun run = check("One. Two. Three.\nFour.", correct);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), kGecCancelled);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(run.events.size(), 1u);

  // A check whose generation is already stale does nothing.
  std::uint32_t seq = 0;
  const std::uint64_t old_generation = advance_gec_generation();
  advance_gec_generation();
  auto stale = run_gec_check("He go.", std::nullopt, std::nullopt, seq, old_generation, correct);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), kGecCancelled);
}

TEST(RunGecCheck, FailedSentencesAreSkippedAndTheFirstModelFailureIsReported) {
  struct Case {
    GecFailure kind;
    std::string message;
  };
  // A model that is missing, fails to load, or loads but fails when run: each is reported.
  const std::vector<Case> cases = {
      {GecFailure::ModelUnavailable, kGecModelDirNotFound},
      {GecFailure::ModelUnavailable, "load encoder: bad file"},
      {GecFailure::RunFailed, "encoder run: Unexpected input data type"},
      {GecFailure::RunFailed, "no 3D f32 logits/hidden in outputs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    int calls = 0;
    GecCorrector failing = [&](std::string_view s, std::uint64_t) -> tl::expected<std::string, GecError> {
      ++calls;
      if (s == "She go.") return std::string("She goes.");
      // The third sentence fails differently: the first failure is the one reported.
      if (s == "It go.") return tl::unexpected(GecError{GecFailure::RunFailed, "decode: later"});
      return tl::unexpected(GecError{c.kind, c.message});
    };
    CheckRun run = check("He go. She go. It go.", failing);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(ranges(run.result->spans), (Ranges{{11, 13}}));
    EXPECT_EQ(run.events.size(), 1u);  // only the answered sentence
    EXPECT_EQ(run.result->debug.model_error, c.message);
    EXPECT_FALSE(run.result->debug.short_circuit.has_value());
  }

  // Every sentence answered: no model error, even when the model changed nothing.
  GecCorrector copying = [](std::string_view s, std::uint64_t) -> tl::expected<std::string, GecError> {
    return std::string(s);
  };
  CheckRun clean = check("He went. She left.", copying);
  ASSERT_TRUE(clean.result.has_value());
  EXPECT_FALSE(clean.result->debug.model_error.has_value());
}

}  // namespace
}  // namespace papyrel::grammar
