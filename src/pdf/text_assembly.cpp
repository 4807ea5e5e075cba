#include "pdf/text_assembly.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pdf/accents.h"
#include "pdf/line_end_hyphens.h"
#include "pdf/reading_order.h"
#include "pdf/text_quality.h"
#include "pdf/word_vocabulary.h"
#include "utils/text.h"

namespace papyrel::pdf {

using utils::is_ascii_upper;
using utils::is_ascii_lower;
using utils::append_utf8;
using utils::is_unicode_whitespace;

namespace {

// IEEE 754 total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double v) {
  std::int64_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// The element at position count / 2 of the sorted values (the upper median).
double upper_median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end(), total_less);
  return *middle;
}

double right_edge(const TextChar& c) { return c.bbox.x + c.bbox.width; }

std::size_t count_visible(const std::vector<const TextChar*>& row, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t k = from; k < to; ++k)
    if (!is_unicode_whitespace(row[k]->ch)) ++n;
  return n;
}

std::optional<BBox> union_box(const std::vector<const TextChar*>& chars) {
  if (chars.empty()) return std::nullopt;
  double left = chars[0]->bbox.x, top = chars[0]->bbox.y;
  double right = right_edge(*chars[0]), bottom = chars[0]->bbox.y + chars[0]->bbox.height;
  for (const TextChar* c : chars) {
    left = std::min(left, c->bbox.x);
    top = std::min(top, c->bbox.y);
    right = std::max(right, right_edge(*c));
    bottom = std::max(bottom, c->bbox.y + c->bbox.height);
  }
  return BBox{left, top, std::max(right - left, 0.0), std::max(bottom - top, 0.0)};
}

std::string raw_text_of(const std::vector<const TextChar*>& ordered, double threshold) {
  std::string raw;
  raw.reserve(ordered.size() + 8);
  for (std::size_t k = 0; k < ordered.size(); ++k) {
    if (k > 0 && needs_space_between(*ordered[k - 1], *ordered[k], threshold) &&
        (raw.empty() || raw.back() != ' '))
      raw.push_back(' ');
    append_utf8(raw, ordered[k]->ch);
    if (ordered[k]->mark != 0) append_utf8(raw, ordered[k]->mark);
  }
  return raw;
}

std::pair<std::optional<std::string>, std::optional<float>> dominant_font_of(const std::vector<const TextChar*>& chars) {
  if (chars.empty()) return {std::nullopt, std::nullopt};
  // Neighbouring characters nearly always share their font, so each one's bucket is found by
  // comparing with its predecessor before searching the (short) list of fonts.
  std::vector<std::pair<const std::optional<std::string>*, std::size_t>> counts;
  std::vector<std::size_t> bucket(chars.size());
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const std::optional<std::string>& name = chars[k]->font_name;
    if (k > 0 && chars[k - 1]->font_name == name) {
      bucket[k] = bucket[k - 1];
    } else {
      std::size_t b = 0;
      while (b < counts.size() && !(*counts[b].first == name)) ++b;
      if (b == counts.size()) counts.emplace_back(&name, 0);
      bucket[k] = b;
    }
    ++counts[bucket[k]].second;
  }
  const TextChar* kept = nullptr;
  std::size_t kept_count = 0;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const TextChar* c = chars[k];
    const std::size_t n = counts[bucket[k]].second;
    if (kept == nullptr || n >= kept_count) {
      kept = c;
      kept_count = n;
    }
  }
  return {kept->font_name, kept->font_size};
}

bool font_changes(const TextChar& a, const TextChar& b) {
  if (a.font_name != b.font_name) return true;
  if (a.font_size.has_value() != b.font_size.has_value()) return true;
  if (a.font_size && b.font_size && std::fabs(*a.font_size - *b.font_size) > 0.6f) return true;
  return false;
}

// The text, box, font and source of a span or a line built from `chars`; false when the text is
// blank (no span or line is made then).
template <class Piece>
bool fill_text_fields(Piece& piece, std::string raw_text, const std::vector<const TextChar*>& chars,
                      TextSourceType source) {
  piece.raw_text = std::move(raw_text);
  piece.normalized_text = utils::collapse_whitespace(piece.raw_text);
  if (piece.normalized_text.empty()) return false;
  piece.bbox = union_box(chars);
  auto [name, size] = dominant_font_of(chars);
  piece.font_name = std::move(name);
  piece.font_size = size;
  piece.search_text = make_search_text(piece.normalized_text);
  piece.source_type = source;
  return true;
}

std::optional<StructuredSpan> span_from(const std::vector<const TextChar*>& run, double threshold,
                                        TextSourceType source) {
  if (run.empty()) return std::nullopt;
  StructuredSpan span;
  if (!fill_text_fields(span, raw_text_of(run, threshold), run, source)) return std::nullopt;
  return span;
}

std::optional<std::size_t> column_split_of(const std::vector<const TextChar*>& row, double m) {
  const std::size_t n = row.size();
  if (n < 20 || !(row[0]->bbox.x < 0.35) || !(right_edge(*row[n - 1]) > 0.65)) return std::nullopt;
  const double min_gap = std::max(1.2 * m, 0.016);
  std::vector<std::size_t> visible_prefix(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k)
    visible_prefix[k + 1] = visible_prefix[k] + (is_unicode_whitespace(row[k]->ch) ? 0 : 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double e = right_edge(*row[i]);
    const double c = row[i + 1]->bbox.x;
    if (c <= 0.62 && e >= 0.3 && e <= 0.51 && c >= 0.49 && c - e >= min_gap && visible_prefix[i + 1] >= 8 &&
        visible_prefix[n] - visible_prefix[i + 1] >= 8)
      return i + 1;
  }
  return std::nullopt;
}

bool is_right_to_left(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

// A line's glyph runs drawn out of their visual order (a line number drawn after its line, plot
// labels, table cells) read in content order would run together at the jumps ("language28",
// "RidolfiStrozzi"). Runs that stand side by side without overlapping are put in their order on
// the line, so that the gaps between them decide the spaces; overlapping runs (accents and marks
// drawn over letters) and right-to-left text keep the content order.
void put_glyph_runs_in_visual_order(std::vector<const TextChar*>& ordered, double median_height) {
  struct GlyphRun {
    std::size_t begin = 0;
    std::size_t end = 0;
    double left = 0.0;
    double right = 0.0;
  };
  const double back = 0.25 * median_height;
  std::vector<GlyphRun> runs;
  for (std::size_t k = 0; k < ordered.size(); ++k) {
    const TextChar* c = ordered[k];
    if (is_right_to_left(c->ch)) return;
    if (runs.empty() || c->bbox.x < ordered[k - 1]->bbox.x - back) {
      if (runs.size() == 8) return;
      runs.push_back({k, k, c->bbox.x, right_edge(*c)});
    }
    GlyphRun& run = runs.back();
    run.end = k + 1;
    run.left = std::min(run.left, c->bbox.x);
    run.right = std::max(run.right, right_edge(*c));
  }
  if (runs.size() < 2) return;
  for (const GlyphRun& run : runs)
    if (count_visible(ordered, run.begin, run.end) < 2) return;
  std::vector<std::size_t> by_x(runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) by_x[r] = r;
  std::stable_sort(by_x.begin(), by_x.end(),
                   [&](std::size_t a, std::size_t b) { return total_less(runs[a].left, runs[b].left); });
  for (std::size_t r = 1; r < by_x.size(); ++r)
    if (runs[by_x[r]].left < runs[by_x[r - 1]].right - back) return;
  std::vector<const TextChar*> visual;
  visual.reserve(ordered.size());
  for (std::size_t r : by_x) visual.insert(visual.end(), ordered.begin() + static_cast<std::ptrdiff_t>(runs[r].begin),
                                           ordered.begin() + static_cast<std::ptrdiff_t>(runs[r].end));
  ordered = std::move(visual);
}

// A two-column gutter is at least this wide (page-width fractions, about 6 points on A4): wider
// than the word gaps of nearly all lines.
constexpr double kMinGutter = 0.010;

// ... and at most this wide: a wider gap is a line number or an equation's margin, not a gutter.
constexpr double kMaxGutter = 0.06;

// Gaps of gutter width between neighbouring visible characters of a row (left to right), with at
// least 8 visible characters on either side: (right edge before, left edge after).
std::vector<std::pair<double, double>> gutter_gaps(const std::vector<const TextChar*>& row) {
  std::vector<std::pair<double, double>> gaps;
  std::vector<std::size_t> visible_before;
  const TextChar* last = nullptr;
  std::size_t visible = 0;
  for (const TextChar* c : row) {
    if (is_unicode_whitespace(c->ch)) continue;
    if (last != nullptr) {
      const double gap = c->bbox.x - right_edge(*last);
      if (gap >= kMinGutter && gap <= kMaxGutter && visible >= 8) {
        gaps.emplace_back(right_edge(*last), c->bbox.x);
        visible_before.push_back(visible);
      }
    }
    ++visible;
    if (last == nullptr || right_edge(*c) > right_edge(*last)) last = c;
  }
  std::vector<std::pair<double, double>> out;
  for (std::size_t g = 0; g < gaps.size(); ++g)
    if (visible - visible_before[g] >= 8) out.push_back(gaps[g]);
  return out;
}

// The x of a white band between two columns: among the rows whose text crosses the middle of the
// page, at least 4 and at least 40% hold a gutter-wide gap at that x with text on either side. The middle of the widest stretch of
// best-covered positions is taken.
std::optional<double> white_band_gutter(const std::vector<std::vector<const TextChar*>>& rows) {
  constexpr double kFrom = 0.3;
  constexpr double kTo = 0.7;
  constexpr double kStep = 0.0025;
  constexpr std::size_t kSlots = static_cast<std::size_t>((kTo - kFrom) / kStep) + 1;
  std::vector<std::size_t> covered(kSlots, 0);
  std::size_t crossing = 0;
  for (const auto& row : rows) {
    const TextChar* first = nullptr;
    const TextChar* last = nullptr;
    for (const TextChar* c : row) {
      if (is_unicode_whitespace(c->ch)) continue;
      if (first == nullptr) first = c;
      if (last == nullptr || right_edge(*c) > right_edge(*last)) last = c;
    }
    if (first == nullptr || !(first->bbox.x < 0.4) || !(right_edge(*last) > 0.6)) continue;
    ++crossing;
    for (const auto& [e, c] : gutter_gaps(row))
      for (std::size_t s = 0; s < kSlots; ++s) {
        const double x = kFrom + kStep * static_cast<double>(s);
        if (e <= x && x <= c) ++covered[s];
      }
  }
  std::size_t best = 0;
  for (std::size_t v : covered) best = std::max(best, v);
  if (best < 4 || best * 10 < crossing * 4) return std::nullopt;
  std::size_t run_start = 0, run_length = 0, best_start = 0, best_length = 0;
  for (std::size_t s = 0; s < kSlots; ++s) {
    if (covered[s] == best) {
      if (run_length == 0) run_start = s;
      if (++run_length > best_length) {
        best_length = run_length;
        best_start = run_start;
      }
    } else {
      run_length = 0;
    }
  }
  return kFrom + kStep * (static_cast<double>(best_start) + static_cast<double>(best_length - 1) / 2.0);
}

// The row position where a wide gap holding the band's x starts, if any.
std::optional<std::size_t> split_at_band(const std::vector<const TextChar*>& row, double band) {
  const TextChar* last = nullptr;
  for (std::size_t k = 0; k < row.size(); ++k) {
    const TextChar* c = row[k];
    if (is_unicode_whitespace(c->ch)) continue;
    const double gap = last != nullptr ? c->bbox.x - right_edge(*last) : 0.0;
    if (last != nullptr && gap >= kMinGutter && gap <= kMaxGutter && right_edge(*last) <= band && band <= c->bbox.x)
      return k;
    if (last == nullptr || right_edge(*c) > right_edge(*last)) last = c;
  }
  return std::nullopt;
}

// A justified line stretches every word gap of the line alike, an underfull one to the width of a
// column gap; a gap between two texts that merely share a row (a table's cells, a running head and
// its page number, a column not found as such) stands out against the word gaps beside it. A row's
// gap wider than the piece gap therefore separates pieces only when the row holds too few word gaps
// to judge (fewer than two) or when it is well over the row's usual word gap: more than 3.5 times
// their median, which stays above the wider gap TeX leaves after a sentence's end. Returns that
// limit, or nothing when every gap wider than the piece gap separates.
constexpr double kOverWordGaps = 3.5;

std::optional<double> own_word_gap_limit(const std::vector<const TextChar*>& row, double word_gap) {
  std::vector<double> gaps;
  const TextChar* last = nullptr;
  for (const TextChar* c : row) {
    if (is_unicode_whitespace(c->ch)) continue;
    if (last != nullptr) {
      const double gap = c->bbox.x - right_edge(*last);
      if (gap > word_gap) gaps.push_back(gap);
    }
    if (last == nullptr || right_edge(*c) > right_edge(*last)) last = c;
  }
  if (gaps.size() < 2) return std::nullopt;
  // The lower median: of two gaps, the narrower is the row's word gap.
  const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>((gaps.size() - 1) / 2);
  std::nth_element(gaps.begin(), middle, gaps.end(), total_less);
  return kOverWordGaps * *middle;
}

std::optional<StructuredLine> line_from(const std::vector<const TextChar*>& segment, double base_threshold) {
  if (segment.empty()) return std::nullopt;
  const TextSourceType source = segment[0]->source_type;

  std::vector<const TextChar*> ordered = segment;
  const bool any_index =
      std::any_of(segment.begin(), segment.end(), [](const TextChar* c) { return c->index != 0; });
  const auto by_index = [](const TextChar* a, const TextChar* b) { return a->index < b->index; };
  if (any_index && !std::is_sorted(ordered.begin(), ordered.end(), by_index))
    std::stable_sort(ordered.begin(), ordered.end(), by_index);

  std::vector<double> heights;
  heights.reserve(segment.size());
  for (const TextChar* c : segment) heights.push_back(c->bbox.height);
  const double h = upper_median(heights);
  if (any_index) put_glyph_runs_in_visual_order(ordered, h);

  double min_x = segment[0]->bbox.x;
  for (const TextChar* c : segment) min_x = std::min(min_x, c->bbox.x);
  for (std::size_t k = 0; k < ordered.size(); ++k) {
    const TextChar* c = ordered[k];
    if (is_ascii_upper(c->ch) && c->bbox.height > 1.7 * h && c->bbox.x <= min_x) {
      std::rotate(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(k),
                  ordered.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      break;
    }
  }

  std::vector<double> gaps;
  for (std::size_t k = 0; k + 1 < segment.size(); ++k) {
    const TextChar* a = segment[k];
    const TextChar* b = segment[k + 1];
    if (is_alphabetic(a->ch) && is_alphabetic(b->ch)) gaps.push_back(std::max(b->bbox.x - right_edge(*a), 0.0));
  }
  const double threshold = gaps.empty() ? base_threshold : std::max(base_threshold, 2.5 * upper_median(gaps));

  StructuredLine line;
  if (!fill_text_fields(line, raw_text_of(ordered, threshold), segment, source)) return std::nullopt;

  std::vector<const TextChar*> run;
  for (const TextChar* c : ordered) {
    if (!run.empty() && font_changes(*run.back(), *c)) {
      if (auto span = span_from(run, threshold, source)) line.spans.push_back(std::move(*span));
      run.clear();
    }
    run.push_back(c);
  }
  if (line.spans.empty() && run.size() == ordered.size()) {
    // One run over the whole line: its texts and box are the line's own.
    StructuredSpan span;
    span.raw_text = line.raw_text;
    span.normalized_text = line.normalized_text;
    span.search_text = line.search_text;
    span.bbox = line.bbox;
    auto [span_font, span_size] = dominant_font_of(run);
    span.font_name = std::move(span_font);
    span.font_size = span_size;
    span.source_type = source;
    line.spans.push_back(std::move(span));
  } else if (auto span = span_from(run, threshold, source)) {
    line.spans.push_back(std::move(*span));
  }
  return line;
}

}  // namespace

bool needs_space_between(const TextChar& a, const TextChar& b, double threshold) {
  if (is_unicode_whitespace(a.ch) || is_unicode_whitespace(b.ch)) return false;
  if (is_cjk_ideograph(a.ch) || is_cjk_ideograph(b.ch)) return false;
  // A word gap is a word gap next to punctuation too: a sentence's full stop and the capital after
  // it ("computing. After") stand as far apart as two words when the text layer has no space.
  return b.bbox.x - right_edge(a) > threshold;
}

std::pair<std::optional<std::string>, std::optional<float>> dominant_font(const std::vector<TextChar>& chars) {
  std::vector<const TextChar*> refs;
  refs.reserve(chars.size());
  for (const auto& c : chars) refs.push_back(&c);
  return dominant_font_of(refs);
}

std::optional<StructuredLine> build_text_line(const std::vector<TextChar>& segment, double base_space_threshold) {
  std::vector<const TextChar*> refs;
  refs.reserve(segment.size());
  for (const auto& c : segment) refs.push_back(&c);
  return line_from(refs, base_space_threshold);
}

std::vector<StructuredLine> lines_from_chars(const std::vector<TextChar>& layer_chars) {
  std::vector<StructuredLine> lines;
  if (layer_chars.empty()) return lines;
  // Accents drawn over or under their letters are read with them, before anything is measured.
  const std::optional<std::vector<TextChar>> composed = with_drawn_accents_composed(layer_chars);
  const std::vector<TextChar>& chars = composed ? *composed : layer_chars;

  std::vector<double> positive_heights;
  for (const auto& c : chars)
    if (c.bbox.height > 0) positive_heights.push_back(c.bbox.height);
  const double m = positive_heights.empty() ? 0.012 : upper_median(std::move(positive_heights));

  // Effective centres; a drop capital is placed on the line that starts at its top.
  std::vector<double> centre(chars.size());
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const TextChar& c = chars[k];
    centre[k] = c.bbox.y + c.bbox.height / 2.0;
    if (!is_ascii_upper(c.ch) || !(c.bbox.height > 1.7 * m)) continue;
    const double r = right_edge(c);
    for (const auto& d : chars) {
      if (is_ascii_lower(d.ch) && d.bbox.height < 1.4 * m && r - 0.002 <= d.bbox.x && d.bbox.x < r + 0.025 &&
          std::fabs(d.bbox.y - c.bbox.y) < 0.6 * m) {
        centre[k] = c.bbox.y + m / 2.0;
        break;
      }
    }
  }

  struct SortKey {
    std::int64_t centre;
    std::int64_t x;
    std::size_t index;
  };
  std::vector<SortKey> keys(chars.size());
  for (std::size_t k = 0; k < chars.size(); ++k)
    keys[k] = SortKey{total_order_key(centre[k]), total_order_key(chars[k].bbox.x), k};
  std::stable_sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    return a.centre < b.centre || (a.centre == b.centre && a.x < b.x);
  });
  std::vector<std::size_t> order(chars.size());
  for (std::size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].index;

  const double row_tolerance = std::max(0.65 * m, 0.004);
  const double segment_gap = std::max(3.4 * m, 0.045);
  const double base_space = std::max(0.35 * m, 0.002);
  // Gaps between the letters of a word stay under this; word gaps are wider.
  const double word_gap = 0.15 * m;

  // The row's mean centre moves as characters join it, so a line of one column that sits between
  // two lines of the other (baselines out of step) could carry the row from the first of those
  // lines into the second. A character therefore never joins a row holding a character at (or
  // right beside) its own x whose centre is most of a line's height away: two lines of one column
  // never share a row, in small type (footnotes, references) too. Two lines of text are set in
  // type of about one size; a mark far smaller than the letters it stands beside (a footnote star
  // over the end of a title's last word) is no line of its own and keeps its row.
  const double beside = m;
  auto lines_apart = [&](std::size_t a, std::size_t b) {
    const double low = std::min(chars[a].bbox.height, chars[b].bbox.height);
    const double high = std::max(chars[a].bbox.height, chars[b].bbox.height);
    if (low > 0.0 && low < 0.5 * high) return false;
    return std::fabs(centre[a] - centre[b]) > std::max(0.7 * (low > 0.0 ? low : m), 0.004);
  };
  std::vector<std::vector<const TextChar*>> rows;
  std::vector<std::size_t> row_by_x;  // the current row's characters (indexes into chars) by x
  auto blocked_by_row = [&](std::size_t k) {
    const TextChar& c = chars[k];
    const double left = c.bbox.x;
    const double right = right_edge(c);
    const auto at = std::lower_bound(row_by_x.begin(), row_by_x.end(), left, [&](std::size_t r, double x) {
      return total_less(chars[r].bbox.x, x);
    });
    for (auto it = at; it != row_by_x.end() && chars[*it].bbox.x <= right + beside; ++it)
      if (lines_apart(*it, k)) return true;
    std::size_t looked = 0;
    for (auto it = at; it != row_by_x.begin() && looked < 8; ++looked) {
      --it;
      if (right_edge(chars[*it]) < left - beside) continue;
      if (lines_apart(*it, k)) return true;
    }
    return false;
  };
  auto add_to_row = [&](std::size_t k) {
    const auto at = std::upper_bound(row_by_x.begin(), row_by_x.end(), chars[k].bbox.x, [&](double x, std::size_t r) {
      return total_less(x, chars[r].bbox.x);
    });
    row_by_x.insert(at, k);
    rows.back().push_back(&chars[k]);
  };
  double row_centre = 0.0;
  for (std::size_t k : order) {
    const double e = centre[k];
    if (!rows.empty() && std::fabs(e - row_centre) <= row_tolerance && !blocked_by_row(k)) {
      const double count = static_cast<double>(rows.back().size());
      row_centre = (row_centre * count + e) / (count + 1.0);
      add_to_row(k);
    } else {
      rows.emplace_back();
      row_by_x.clear();
      add_to_row(k);
      row_centre = e;
    }
  }
  for (auto& row : rows)
    std::stable_sort(row.begin(), row.end(),
                     [](const TextChar* a, const TextChar* b) { return total_less(a->bbox.x, b->bbox.x); });

  std::optional<double> gutter;
  {
    std::vector<double> values;
    for (const auto& row : rows)
      if (auto p = column_split_of(row, m)) values.push_back(row[*p]->bbox.x);
    if (values.size() >= 4) {
      std::stable_sort(values.begin(), values.end(), total_less);
      const double g = values[values.size() / 2];
      std::size_t near = 0;
      for (double v : values)
        if (std::fabs(v - g) <= 0.008) ++near;
      if (near >= 4) gutter = g;
    }
  }

  // Without a gutter found by the gaps above (a gutter narrower than the rule's minimum, common
  // with large type boxes), a band of white that runs down most rows crossing the middle of the
  // page stands for one.
  std::optional<double> band;
  if (!gutter) band = white_band_gutter(rows);

  for (const auto& row : rows) {
    std::optional<std::size_t> split;
    if (band) split = split_at_band(row, *band);
    if (gutter) {
      split = column_split_of(row, m);
      if (!split && row.size() >= 12 && row[0]->bbox.x < 0.35) {
        const double g = *gutter;
        const double min_gap = std::max(0.4 * m, 0.005);
        for (std::size_t i = 0; i + 1 < row.size(); ++i) {
          const double e = right_edge(*row[i]);
          const double c = row[i + 1]->bbox.x;
          if (e >= 0.3 && e < g && std::fabs(c - g) <= 0.008 && c - e >= min_gap &&
              count_visible(row, 0, i + 1) >= 8 && count_visible(row, i + 1, row.size()) >= 3) {
            split = i + 1;
            break;
          }
        }
      }
    }
    // Gaps wider than the piece gap that are the row's own word spacing (a justified line) keep the
    // row's pieces together.
    const std::optional<double> own_gaps = own_word_gap_limit(row, word_gap);
    std::vector<const TextChar*> segment;
    for (std::size_t k = 0; k < row.size(); ++k) {
      const TextChar* c = row[k];
      if (!segment.empty()) {
        const TextChar* last = segment.back();
        const double gap = c->bbox.x - right_edge(*last);
        if ((gap > segment_gap && (!own_gaps || gap > *own_gaps)) || (split && k == *split)) {
          if (auto line = line_from(segment, base_space)) lines.push_back(std::move(*line));
          segment.clear();
        }
      }
      segment.push_back(c);
    }
    if (auto line = line_from(segment, base_space)) lines.push_back(std::move(*line));
  }
  return lines;
}

StructuredPage page_from_lines(std::uint32_t page_number, float width, float height, TextSourceType source,
                               std::vector<StructuredLine> lines) {
  order_lines_for_reading(lines);
  const std::size_t line_count = lines.size();
  StructuredPage page;
  // The page's words decide the hyphens that end its lines; read only when a line ends in one.
  InlineWords page_words;
  bool any_hyphen = false;
  for (const auto& line : lines) {
    any_hyphen = any_hyphen || line.normalized_text.ends_with('-');
    if (any_hyphen) break;
  }
  if (any_hyphen)
    for (const auto& line : lines) page_words.add_text(line.normalized_text);
  page.blocks = group_lines_into_blocks(std::move(lines), source, any_hyphen ? &page_words : nullptr);
  std::string raw;
  std::string normalized;
  for (std::size_t k = 0; k < page.blocks.size(); ++k) {
    if (k > 0) {
      raw += "\n\n";
      normalized += "\n\n";
    }
    raw += page.blocks[k].raw_text;
    for (const LineEndJoin& join : page.blocks[k].line_end_joins)
      page.line_end_joins.push_back(LineEndJoin{normalized.size() + join.point, join.kind});
    normalized += page.blocks[k].normalized_text;
  }
  TextQuality quality = score_text_quality(normalized, line_count);
  page.page = page_number;
  page.width = width;
  page.height = height;
  page.raw_text = std::move(raw);
  // The search form of blocks joined by blank lines is their search forms joined by one space.
  for (const auto& block : page.blocks) {
    if (block.search_text.empty()) continue;
    if (!page.search_text.empty()) page.search_text.push_back(' ');
    page.search_text += block.search_text;
  }
  page.text = normalized;
  page.normalized_text = std::move(normalized);
  page.source_type = source;
  page.quality_score = quality.score;
  page.quality_issues = std::move(quality.issues);
  return page;
}

void redecide_hyphens_on_document_words(std::vector<StructuredPage>& pages) {
  const bool any = std::any_of(pages.begin(), pages.end(), [](const StructuredPage& p) { return !p.line_end_joins.empty(); });
  if (!any) return;
  InlineWords document;
  for (const auto& page : pages) {
    std::vector<std::size_t> points;
    points.reserve(page.line_end_joins.size());
    for (const LineEndJoin& join : page.line_end_joins) points.push_back(join.point);
    document.add_text(page.text, points);
  }
  const WordVocabulary* words = shared_hyphenation_words();
  for (auto& page : pages) {
    if (page.line_end_joins.empty()) continue;
    const bool normalized_is_text = page.normalized_text == page.text;
    if (!redecide_line_end_joins(page.text, page.line_end_joins, &document, words)) continue;
    if (normalized_is_text) page.normalized_text = page.text;
    page.search_text = make_search_text(page.text);
    for (auto& block : page.blocks)
      if (!block.line_end_joins.empty() && redecide_line_end_joins(block.normalized_text, block.line_end_joins, &document, words))
        block.search_text = make_search_text(block.normalized_text);
  }
}

StructuredPage page_from_text_chars(std::uint32_t page_number, float width, float height, TextSourceType source,
                                    std::vector<TextChar> chars) {
  std::vector<StructuredLine> lines = lines_from_chars(chars);
  StructuredPage page = page_from_lines(page_number, width, height, source, std::move(lines));
  page.chars = std::move(chars);
  return page;
}

}  // namespace papyrel::pdf
