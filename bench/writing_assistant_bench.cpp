// Grammar-check throughput and cancel latency. No real grammar model is obtainable here, so the
// model is the generated copy-and-correct sequence-to-sequence graph of the tests, built with the
// real T5 tokenizer's 32,100-entry vocabulary: every decoder step produces full-width logits (the
// whole-sequence decoder for every position so far, the cached one for the newest token only).
// The sentences are those of the sample papers.
//   bench_writing_assistant   BM_GecSentences/whole, /cached: sentences per second (one thread)
//                             BM_GecCancelLatency: milliseconds from cancel_gec_check to the
//                             cancelled answer of a running check, beside one decoder step's time
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kernel/app_handle.h"
#include "grammar/commands.h"
#include "pdf/plain_text.h"
#include "support/gec_model.h"
#include "support/temp_dir.h"
#include "utils/text.h"
#include "grammar/infer.h"
#include "grammar/offsets.h"
#include "grammar/records.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kT5Tokenizer = fs::path(PAPYREL_TESTDATA_DIR) / "models" / "t5-tokenizer" / "tokenizer.json";

struct Models {
  papyrel::testing::TempDir root;
  fs::path cached, whole, endless;
  std::string error;
};

const Models& models() {
  static Models m;
  static const bool made = [] {
    m.cached = m.root / "cached";
    m.whole = m.root / "whole";
    m.endless = m.root / "endless";
    try {
      papyrel::testing::make_gec_model(m.cached, {.tokenizer = kT5Tokenizer});
      papyrel::testing::make_gec_model(m.whole, {.past = "none", .tokenizer = kT5Tokenizer});
      papyrel::testing::make_gec_model(m.endless, {.past = "none", .constant_token = 3, .tokenizer = kT5Tokenizer});
    } catch (const std::exception& e) {
      m.error = e.what();
    }
    return true;
  }();
  (void)made;
  return m;
}

// Sentences of 30 to 300 bytes from the sample papers' text, at most 300 of them.
const std::vector<std::string>& paper_sentences() {
  static const std::vector<std::string> sentences = [] {
    std::vector<std::string> out;
    const fs::path dir = fs::path(PAPYREL_TESTDATA_DIR) / "rvignettes-jss" / "pdf";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().extension() != ".pdf") continue;
      auto pages = papyrel::pdf::plain_text_pages(entry.path().string());
      if (!pages) continue;
      for (const auto& page : *pages) {
        for (auto line : papyrel::utils::split_lines(page)) {
          for (auto sentence : papyrel::grammar::split_gec_sentences(line)) {
            std::string s = papyrel::utils::trim(sentence);
            if (s.size() >= 30 && s.size() <= 300) out.push_back(std::move(s));
            if (out.size() >= 300) return out;
          }
        }
      }
    }
    return out;
  }();
  return sentences;
}

bool ready(benchmark::State& state) {
  if (!fs::exists(kT5Tokenizer)) {
    state.SkipWithError("T5 tokenizer not found in the shared test data");
    return false;
  }
  if (!models().error.empty()) {
    state.SkipWithError(models().error.c_str());
    return false;
  }
  return true;
}

void BM_GecSentences(benchmark::State& state, bool cached) {
  if (!ready(state)) return;
  const auto& sentences = paper_sentences();
  if (sentences.empty()) {
    state.SkipWithError("no sample papers");
    return;
  }
  auto model = papyrel::grammar::load_gec_model(cached ? models().cached : models().whole);
  if (!model) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  const std::uint64_t generation = papyrel::grammar::current_gec_generation();
  std::size_t i = 0;
  std::size_t steps = 0;
  for (auto _ : state) {
    papyrel::grammar::GecSentenceTimings timings;
    auto corrected = papyrel::grammar::gec_generate(**model, sentences[i++ % sentences.size()], generation, &timings);
    if (!corrected) {
      state.SkipWithError(corrected.error().c_str());
      return;
    }
    steps += timings.steps;
    benchmark::DoNotOptimize(corrected);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["steps_per_sentence"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(BM_GecSentences, whole, false)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_GecSentences, cached, true)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A check of a paragraph on a model that never emits the end token (whole-sequence decoding, the
// slower steps) runs for a while; then cancel_gec_check is called and the answer awaited.
void BM_GecCancelLatency(benchmark::State& state) {
  if (!ready(state)) return;
  ::setenv("GEC_MODEL_DIR", models().endless.c_str(), 1);
  papyrel::grammar::reset_gec_model_for_tests();

  // One decoder step of this model, late in a sentence (128 steps).
  auto model = papyrel::grammar::load_gec_model(models().endless);
  if (!model) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  papyrel::grammar::GecSentenceTimings timings;
  if (!papyrel::grammar::gec_generate(**model, "He go to school.", papyrel::grammar::current_gec_generation(),
                                      &timings)) {
    state.SkipWithError("warm-up generation failed");
    return;
  }
  const double step_ms = timings.decode_loop_ms / static_cast<double>(timings.steps);
  // Loads the model behind the command path once, outside the timed part.
  (void)papyrel::grammar::gec_correct_sentence("Warm up.", papyrel::grammar::current_gec_generation());

  int round = 0;
  for (auto _ : state) {
    ++round;
    std::string paragraph;
    for (int s = 0; s < 4; ++s) paragraph += fmt::format("He go to school number {} in round {}. ", s, round);
    const std::uint64_t generation = papyrel::grammar::advance_gec_generation();
    auto running = std::async(std::launch::async, [&] {
      return papyrel::grammar::gec_check_paragraph_command(
          papyrel::kernel::app_handle(), paragraph, "bench", std::nullopt, std::nullopt, generation);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const auto start = Clock::now();
    papyrel::grammar::cancel_gec_check_command();
    auto answer = running.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (answer || answer.error() != papyrel::grammar::kGecCancelled) {
      state.SkipWithError("the check was not cancelled");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["mean_step_ms"] = step_ms;
}
BENCHMARK(BM_GecCancelLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
