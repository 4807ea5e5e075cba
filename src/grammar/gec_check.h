// One grammar check: the text is cut into lines and sentences, each sentence is corrected by the
// grammar model, every difference becomes suggestion spans in UTF-16 offsets of the whole text,
// which are filtered and post-processed; progress goes to the user interface after each sentence
// the model answered. A partial check re-examines only the selected lines, while every offset it
// reports still refers to the whole text.
//
// The check gives up with kGecCancelled as soon as its generation is no longer current: before
// the text, before each line, before each sentence, and inside the model before every decoder step.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"
#include "grammar/infer.h"
#include "grammar/records.h"

namespace papyrel::grammar {

inline constexpr std::size_t kMaxGecTextUtf16 = 500000;

// Where progress events go; absent: no events.
struct GecProgressTarget {
  std::string request_id;  // trimmed, never empty
  std::function<void(const GecProgressEvent&)> emit;
};

using GecCorrector = std::function<tl::expected<std::string, GecError>(std::string_view, std::uint64_t)>;

// `progress_seq` is owned by the caller (starting at 0) and counts the events sent. `correct`
// turns one sentence into its correction (the grammar model; tests pass their own).
Result<GecCheckResult> run_gec_check(std::string_view text, const std::optional<std::vector<std::uint64_t>>& line_indices,
                                     std::optional<GecProgressTarget> progress, std::uint32_t& progress_seq,
                                     std::uint64_t generation, const GecCorrector& correct = gec_correct_sentence);

}  // namespace papyrel::grammar
