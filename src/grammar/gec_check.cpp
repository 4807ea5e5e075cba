/*
 * Walks the text line by line and sentence by sentence, has the corrector rewrite each selected
 * sentence, and gathers the differences as spans placed in the whole text. Two running offsets,
 * one for the line and one for the sentence, have to advance even over parts that are skipped. Raw
 * spans accumulate across sentences and are post-processed together, for each progress event and
 * again for the final result.
 */
#include "grammar/gec_check.h"

#include <set>

#include "utils/text.h"
#include "grammar/diff.h"
#include "grammar/gec_span_postprocess.h"
#include "grammar/offsets.h"
#include "grammar/span_filter.h"

namespace papyrel::grammar {

namespace {

// Gives at least one line, and a final line feed yields an empty last one: "a\n" becomes "a" and
// "". The lines are views into `text`.
std::vector<std::string_view> split_at_line_feeds(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

// A successful result without spans; the reason is found in its debug data.
GecCheckResult short_circuit(const char* reason) {
  GecCheckResult result;
  result.debug.short_circuit = reason;
  return result;
}

}  // namespace

Result<GecCheckResult> run_gec_check(std::string_view text, const std::optional<std::vector<std::uint64_t>>& line_indices,
                                     std::optional<GecProgressTarget> progress, std::uint32_t& progress_seq,
                                     std::uint64_t generation, const GecCorrector& correct) {
  // Tested before the shortcuts, so a superseded check reports cancellation even for blank text.
  if (!is_gec_generation_current(generation)) return Err(ErrorCode::cancelled, kGecCancelled);
  if (utils::is_blank(text)) return short_circuit("empty_text");
  if (utf16_len(text) > kMaxGecTextUtf16) return short_circuit("text_too_long");

  const std::vector<std::string_view> lines = split_at_line_feeds(text);
  // The set drops repeated indexes, and those past the last line are ignored. If none remain, the
  // whole text is checked: index 9 in a text of three lines selects nothing.
  std::set<std::size_t> selected;
  if (line_indices) {
    for (std::uint64_t i : *line_indices)
      if (i < lines.size()) selected.insert(static_cast<std::size_t>(i));
  }
  const bool partial = !selected.empty();
  // A partial check of several lines sends no events.
  if (partial && selected.size() != 1) progress.reset();

  std::vector<GecRawSpan> accumulated;
  std::optional<std::string> model_error;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_gec_generation_current(generation)) return Err(ErrorCode::cancelled, kGecCancelled);
    const std::string_view line = lines[i];
    const std::size_t line_units = utf16_len(line);
    if ((partial && !selected.contains(i)) || line.empty()) {
      // The extra unit stands for the line feed. Skipped lines must count too, or later spans
      // would shift.
      line_start += line_units + 1;
      continue;
    }
    std::size_t sentence_offset = line_start;
    for (std::string_view sentence : split_gec_sentences(line)) {
      if (!is_gec_generation_current(generation)) return Err(ErrorCode::cancelled, kGecCancelled);
      const std::size_t sentence_units = utf16_len(sentence);
      // White space is cut from the end alone, so offsets within `s` are also offsets within
      // `sentence`.
      const std::string s = utils::trim_end(sentence);
      if (!s.empty()) {
        auto corrected = correct(s, generation);
        if (!corrected && corrected.error().kind == GecFailure::Cancelled)
          return Err(ErrorCode::cancelled, kGecCancelled);
        // The sentence goes unchecked; the first cause is reported with the result.
        if (!corrected && !model_error) model_error = corrected.error().message;
        if (corrected) {
          if (*corrected != s) {
            for (GecRawSpan& span : filter_gec_spans(s, *corrected, raw_spans_from_diff(s, *corrected))) {
              span.start += sentence_offset;
              span.end += sentence_offset;
              accumulated.push_back(std::move(span));
            }
          }
          if (progress) {
            ++progress_seq;
            // Each event carries the complete list so far, not just the new spans.
            progress->emit(GecProgressEvent{progress->request_id, progress_seq, postprocess_gec_spans(text, accumulated)});
          }
        }
      }
      // Uses the untrimmed length, so that the white space cut off above still counts.
      sentence_offset += sentence_units;
    }
    line_start += line_units + 1;
  }

  GecCheckResult result;
  result.spans = postprocess_gec_spans(text, accumulated);
  result.debug.span_count = result.spans.size();
  result.debug.model_error = std::move(model_error);
  return result;
}

}  // namespace papyrel::grammar
