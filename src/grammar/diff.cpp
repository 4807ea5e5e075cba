/*
 * Turns two token lists into an ordered list of edit operations, and a sentence with its
 * correction into UTF-16 ranges to replace. Data passes through three stages: Myers marks tokens
 * as changed or unchanged, compact slides runs of marks over equal tokens, and diff_sequences
 * walks both mark lists side by side to build operations. The unmarked tokens of the two sides
 * have to pair up in order, and both marking stages keep that true. Word and character diffs take
 * the same path and differ in the token type.
 */
#include "grammar/diff.h"

#include "utils/text.h"
#include "utils/text_breaks.h"
#include "grammar/offsets.h"

namespace papyrel::grammar {

namespace {

// Myers' O(ND) difference algorithm in linear space (the middle-snake recursion), leaving one mark
// per token: deleted from `a`, inserted into `b`.
template <class T>
class Myers {
 public:
  Myers(const std::vector<T>& a, const std::vector<T>& b)
      : a_(a), b_(b), deleted_(a.size(), false), inserted_(b.size(), false) {
    // Diagonals run from -(dmax + 1) to dmax + 1, so the arrays need room on both sides of zero.
    // With 3 and 2 tokens, span is 7, the arrays hold 15 entries and k stays within -4 to 4, which
    // lands on indexes 3 to 11.
    const std::size_t span = a.size() + b.size() + 2;
    offset_ = static_cast<long>(span);
    forward_.assign(2 * span + 1, 0);
    backward_.assign(2 * span + 1, 0);
    // The whole diff runs here, so the marks are complete once the constructor returns.
    compare(0, static_cast<long>(a.size()), 0, static_cast<long>(b.size()));
  }

  // Handed out by reference so that compact can move marks in place; the references die with this
  // object.
  std::vector<bool>& deleted() { return deleted_; }
  std::vector<bool>& inserted() { return inserted_; }

 private:
  // A run of equal tokens from (x0, y0) to (x1, y1), where x counts tokens of `a` and y tokens of
  // `b`. It may be empty, with both ends the same.
  struct Snake {
    long x0, y0, x1, y1;  // relative to the sub-problem's origin
  };

  // k is the diagonal x - y and can be negative; offset_ shifts it to a valid index.
  long& vf(long k) { return forward_[static_cast<std::size_t>(k + offset_)]; }
  long& vb(long k) { return backward_[static_cast<std::size_t>(k + offset_)]; }

  // Marks the difference between a[a0, a1) and b[b0, b1). Equal tokens at both ends are skipped
  // and stay unmarked, which also guarantees that a split below makes progress.
  void compare(long a0, long a1, long b0, long b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
    // With one side used up, what remains on the other is changed. For {x} against {x, y}, the
    // common start leaves b[1, 2), so y is marked inserted.
    if (a0 == a1 || b0 == b1) {
      for (long j = b0; j < b1; ++j) inserted_[j] = true;
      for (long i = a0; i < a1; ++i) deleted_[i] = true;
      return;
    }
    const Snake s = middle_snake(a0, a1, b0, b1);
    const long n = a1 - a0;
    const long m = b1 - b0;
    // A split at either corner would pass one of the calls below the same ranges again, and the
    // recursion would not end.
    if ((s.x0 == 0 && s.y0 == 0 && s.x1 == 0 && s.y1 == 0) || (s.x0 == n && s.y0 == m)) {
      // Cannot happen once equal ends are stripped; marking everything keeps the result valid.
      for (long j = b0; j < b1; ++j) inserted_[j] = true;
      for (long i = a0; i < a1; ++i) deleted_[i] = true;
      return;
    }
    // The tokens of the snake lie between the two ranges and so stay unmarked, as the common part.
    compare(a0, a0 + s.x0, b0, b0 + s.y0);
    compare(a0 + s.x1, a1, b0 + s.y1, b1);
  }

  // Searches from both ends at once, one more edit per round, and returns the run on which the two
  // paths first meet. Keeping just the furthest point per diagonal makes the memory linear.
  Snake middle_snake(long a0, long a1, long b0, long b1) {
    const long n = a1 - a0;
    const long m = b1 - b0;
    const long delta = n - m;
    // The number of edits has the same parity as delta. An odd total is met in the forward half (d
    // plus d - 1 edits), an even one in the backward half (d plus d).
    const bool odd = (delta % 2) != 0;
    const long dmax = (n + m + 1) / 2;
    // Round 0 reads diagonal 1, so this seed starts both searches at 0. Values left by an earlier
    // call do no harm, because later reads touch diagonals already written in this call.
    vf(1) = 0;
    vb(1) = 0;
    for (long d = 0; d <= dmax; ++d) {
      for (long k = -d; k <= d; k += 2) {
        // Reaches diagonal k by inserting a token of `b` (from k + 1, same x) or deleting one of
        // `a` (from k - 1, x + 1), whichever gets further. The outermost diagonals have one
        // neighbour to come from.
        long x = (k == -d || (k != d && vf(k - 1) < vf(k + 1))) ? vf(k + 1) : vf(k - 1) + 1;
        long y = x - k;
        const long xs = x;
        const long ys = y;
        while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
        vf(k) = x;
        // The same diagonal as the backward search numbers it: with n = 3 and m = 2, forward 1 is
        // backward 0. The paths overlap once their distances along `a` add up to at least n.
        const long c = delta - k;
        if (odd && c >= -(d - 1) && c <= d - 1 && vf(k) + vb(c) >= n) return {xs, ys, x, y};
      }
      for (long k = -d; k <= d; k += 2) {
        long u = (k == -d || (k != d && vb(k - 1) < vb(k + 1))) ? vb(k + 1) : vb(k - 1) + 1;
        long v = u - k;
        const long us = u;
        const long vs = v;
        while (u < n && v < m && a_[a0 + n - u - 1] == b_[b0 + m - v - 1]) ++u, ++v;
        vb(k) = u;
        const long c = delta - k;
        // Backward distances count from the ends, so they are subtracted from n and m, and the
        // furthest point becomes the start of the snake.
        if (!odd && c >= -d && c <= d && vb(k) + vf(c) >= n) return {n - u, m - v, n - us, m - vs};
      }
    }
    return {0, 0, 0, 0};
  }

  // Held by reference: both lists must outlive this object.
  const std::vector<T>& a_;
  const std::vector<T>& b_;
  std::vector<bool> deleted_;
  std::vector<bool> inserted_;
  std::vector<long> forward_;
  std::vector<long> backward_;
  long offset_ = 0;
};

// For each gap between unchanged tokens of one side (gap u lies before the u-th unchanged token,
// counting from 0; the last gap after the last one), whether it holds changed tokens.
std::vector<bool> changed_gaps(const std::vector<bool>& marks) {
  // Marks {0, 1, 1, 0} give {false, true, false}: an unchanged token closes one gap and opens the
  // next, so there is one more gap than unchanged tokens.
  std::vector<bool> gaps(1, false);
  for (bool changed : marks) {
    if (changed)
      gaps.back() = true;
    else
      gaps.push_back(false);
  }
  return gaps;
}

// Slides each group of changed tokens of one side as far as equal tokens allow: up, then down,
// swallowing groups it meets, then back up to the lowest place where it faces a change of the
// other side (so a deletion and an insertion become one replacement), else it stays at the bottom.
template <class T>
void compact(const std::vector<T>& seq, std::vector<bool>& marks, const std::vector<bool>& other_gaps) {
  const std::size_t n = seq.size();
  std::size_t unchanged_before = 0;  // unchanged tokens before `start`
  std::size_t start = 0;
  while (start < n) {
    if (!marks[start]) {
      ++unchanged_before;
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < n && marks[end]) ++end;
    // Also the index of the gap on the other side that this group faces, since unchanged tokens
    // pair up.
    std::size_t u = unchanged_before;
    std::size_t aligned_end = 0;
    bool aligned = false;
    std::size_t length;
    // Merging with a neighbour makes the group longer and may open new slides, so both directions
    // repeat until the length settles.
    do {
      length = end - start;
      // In "a b [a b]" the group can move up to "[a b] a b": the unchanged tokens still read the
      // same, so the pairing holds.
      while (start > 0 && seq[start - 1] == seq[end - 1]) {
        marks[start - 1] = true;
        marks[end - 1] = false;
        --start;
        --end;
        --u;
        while (start > 0 && marks[start - 1]) --start;
      }
      aligned = false;
      if (u < other_gaps.size() && other_gaps[u]) {
        aligned = true;
        aligned_end = end;
      }
      while (end < n && seq[start] == seq[end]) {
        marks[start] = false;
        marks[end] = true;
        ++start;
        ++end;
        ++u;
        while (end < n && marks[end]) ++end;
        if (u < other_gaps.size() && other_gaps[u]) {
          aligned = true;
          aligned_end = end;
        }
      }
    } while (end - start != length);
    // The last pass merged nothing, as the length did not change, so its downward steps can be
    // undone one by one without comparing tokens again.
    if (aligned) {
      while (end > aligned_end) {
        marks[start - 1] = true;
        marks[end - 1] = false;
        --start;
        --end;
        --u;
      }
    }
    unchanged_before = u;
    start = end;
  }
}

template <class T>
std::vector<DiffOp> diff_sequences(const std::vector<T>& a, const std::vector<T>& b) {
  Myers<T> myers(a, b);
  std::vector<bool>& del = myers.deleted();
  std::vector<bool>& ins = myers.inserted();
  // The second call must see the deletions where the first one left them, or insertions would line
  // up with old places.
  compact(a, del, changed_gaps(ins));
  compact(b, ins, changed_gaps(del));

  std::vector<DiffOp> ops;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && !del[i] && !ins[j]) {
      DiffOp op{DiffTag::Equal, i, 0, j, 0};
      while (i < a.size() && j < b.size() && !del[i] && !ins[j]) ++i, ++j;
      op.old_len = op.new_len = i - op.old_index;
      ops.push_back(op);
      continue;
    }
    // The tag is a placeholder until both lengths are known. {the, cat} against {the, dog} gives
    // Equal for "the", then one Replace of length 1 on both sides.
    DiffOp op{DiffTag::Equal, i, 0, j, 0};
    while (i < a.size() && del[i]) ++i;
    while (j < b.size() && ins[j]) ++j;
    op.old_len = i - op.old_index;
    op.new_len = j - op.new_index;
    if (op.old_len == 0 && op.new_len == 0) {
      // The marks always pair up; should they not, the rest is one replacement.
      op.old_len = a.size() - i;
      op.new_len = b.size() - j;
      i = a.size();
      j = b.size();
    }
    op.tag = op.old_len == 0 ? DiffTag::Insert : op.new_len == 0 ? DiffTag::Delete : DiffTag::Replace;
    ops.push_back(op);
  }
  return ops;
}

// One entry per character, so that a character diff cannot cut through a UTF-8 sequence.
std::u32string to_chars(std::string_view s) {
  std::u32string out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(utils::next_code_point(s, pos));
  return out;
}

}  // namespace

std::vector<DiffOp> diff_tokens(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  return diff_sequences(a, b);
}

std::vector<DiffOp> diff_chars(const std::u32string& a, const std::u32string& b) {
  return diff_sequences(std::vector<char32_t>(a.begin(), a.end()), std::vector<char32_t>(b.begin(), b.end()));
}

float diff_ratio(const std::vector<DiffOp>& ops, std::size_t old_count, std::size_t new_count) {
  const std::size_t total = old_count + new_count;
  if (total == 0) return 1.0f;
  std::size_t matched = 0;
  for (const DiffOp& op : ops)
    if (op.tag == DiffTag::Equal) matched += op.old_len;
  return static_cast<float>(2 * matched) / static_cast<float>(total);
}

// "cat" against "cut" shares two characters of three, which gives 4 / 6, about 0.67.
float text_diff_ratio(std::string_view a, std::string_view b) {
  const std::u32string ca = to_chars(a);
  const std::u32string cb = to_chars(b);
  return diff_ratio(diff_chars(ca, cb), ca.size(), cb.size());
}

std::vector<std::pair<std::size_t, std::size_t>> word_segments(std::string_view s) {
  const std::vector<std::size_t> bounds = utils::word_boundaries(s);
  std::vector<std::pair<std::size_t, std::size_t>> segments;
  // Writing the test as i + 1 keeps it from wrapping around when there are no boundaries.
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) segments.emplace_back(bounds[i], bounds[i + 1]);
  return segments;
}

// For "He go home" and "He goes home" the third segment is replaced, which gives the span 3 to 5
// with "goes".
std::vector<GecRawSpan> raw_spans_from_diff(std::string_view sentence, std::string_view correction) {
  const auto old_segments = word_segments(sentence);
  const auto new_segments = word_segments(correction);
  auto views = [](std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& segments) {
    std::vector<std::string_view> out;
    out.reserve(segments.size());
    for (const auto& [b, e] : segments) out.push_back(text.substr(b, e - b));
    return out;
  };
  const auto ops = diff_tokens(views(sentence, old_segments), views(correction, new_segments));

  std::vector<GecRawSpan> spans;
  for (const DiffOp& op : ops) {
    // An insertion covers no text of the sentence, so there is no range to flag.
    if (op.tag != DiffTag::Delete && op.tag != DiffTag::Replace) continue;
    if (op.old_len == 0 || op.old_index + op.old_len > old_segments.size()) continue;
    // Segments touch one another, so the first start and the last end enclose the whole run.
    const std::size_t first = old_segments[op.old_index].first;
    const std::size_t last = old_segments[op.old_index + op.old_len - 1].second;
    auto range = byte_range_to_utf16(sentence, first, last);
    if (!range) continue;
    GecRawSpan span{"", range->first, range->second};
    if (op.tag == DiffTag::Replace && op.new_len > 0 && op.new_index + op.new_len <= new_segments.size()) {
      const std::size_t nb = new_segments[op.new_index].first;
      const std::size_t ne = new_segments[op.new_index + op.new_len - 1].second;
      span.replacement = std::string(correction.substr(nb, ne - nb));
    }
    spans.push_back(std::move(span));
  }
  return spans;
}

}  // namespace papyrel::grammar
