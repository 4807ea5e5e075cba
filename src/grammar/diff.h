// The difference between a sentence and its correction as raw suggestion spans, and the text diff
// underneath: Myers' algorithm (linear space, no time limit) over Unicode word segments or over
// characters, a compaction pass that slides edits where equal tokens allow so that neighbouring
// edits join, and adjacent deletions and insertions reported as one replacement.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace papyrel::grammar {

// A suggestion before post-processing: replace UTF-16 [start, end) by `replacement` (possibly
// empty); start < end.
struct GecRawSpan {
  std::string replacement;
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const GecRawSpan&) const = default;
};

enum class DiffTag { Equal, Delete, Insert, Replace };

// Index ranges into the two token lists; an Insert has old_len 0, a Delete new_len 0.
struct DiffOp {
  DiffTag tag = DiffTag::Equal;
  std::size_t old_index = 0;
  std::size_t old_len = 0;
  std::size_t new_index = 0;
  std::size_t new_len = 0;

  bool operator==(const DiffOp&) const = default;
};

// The operations turning `a` into `b`, in order, covering both lists completely.
std::vector<DiffOp> diff_tokens(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);
std::vector<DiffOp> diff_chars(const std::u32string& a, const std::u32string& b);

// 2 × (tokens in equal operations) / (tokens of both sides), in single precision; 1 for two
// empty sides.
float diff_ratio(const std::vector<DiffOp>& ops, std::size_t old_count, std::size_t new_count);

// The similarity ratio of the character diff of two strings.
float text_diff_ratio(std::string_view a, std::string_view b);

// Byte ranges of the Unicode word-boundary segments (default word boundaries): words, runs of
// spaces and punctuation marks are separate segments; together they cover `s`.
std::vector<std::pair<std::size_t, std::size_t>> word_segments(std::string_view s);

// Raw spans, in UTF-16 offsets of `sentence`: deletions (empty replacement) and replacements of
// the word diff; insertions make no span.
std::vector<GecRawSpan> raw_spans_from_diff(std::string_view sentence, std::string_view correction);

}  // namespace papyrel::grammar
