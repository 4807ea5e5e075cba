/*
 * Writes one line of positioned characters as LaTeX by geometry alone. chars_to_latex sorts the
 * characters by left edge and cuts them into clusters at wide gaps; each cluster is tried as a
 * stacked fraction and, when that is refused, written as bases with their scripts. The two parts
 * of a fraction go back through chars_to_latex, so fractions can nest, with m passed down
 * unchanged. Centres grow downward: a smaller cy is higher on the page.
 */
#include "pdf/render/formula_chars.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "pdf/render/math_symbols.h"
#include "utils/text.h"

namespace papyrel::pdf {

namespace {

// Sorts compare with `<`: a NaN compares equal, so its character keeps its place.
void sort_by_left(std::vector<PageChar>& chars) {
  std::stable_sort(chars.begin(), chars.end(), [](const PageChar& a, const PageChar& b) { return a.x0 < b.x0; });
}

enum class Kind { base, superscript, subscript };

// A script must be both small and off the baseline; a height of zero or NaN counts as base. With m
// = 0.010 and the baseline at 0.500, a character 0.006 high is a superscript at 0.497 (above
// 0.4982) and still base at 0.501.
Kind kind_of(const PageChar& c, double baseline, double m) {
  const bool small = c.height > 0.0 && c.height < 0.8 * m;
  if (!small) return Kind::base;
  if (c.cy < baseline - 0.18 * m) return Kind::superscript;
  if (c.cy > baseline + 0.18 * m) return Kind::subscript;
  return Kind::base;
}

// std::max gives its first argument when either one is NaN, so a NaN right edge would stick and
// make the later gap tests false.
double max_skipping_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

std::optional<std::string> fraction_latex(const std::vector<PageChar>& cluster, double m) {
  for (const PageChar& c : cluster)
    if (c.height > 1.6 * m) return std::nullopt;
  // Only full-height characters decide the rows; otherwise the scripts of a plain line could pass
  // for a second row.
  std::vector<PageChar> full;
  for (const PageChar& c : cluster)
    if (c.height >= 0.8 * m) full.push_back(c);
  const auto rows = group_rows_with_tolerance(full, 0.7 * m);
  if (rows.size() != 2) return std::nullopt;
  auto extent = [](const std::vector<PageChar>& row) {
    double l = std::numeric_limits<double>::infinity(), r = -std::numeric_limits<double>::infinity();
    for (const PageChar& c : row) {
      if (!std::isnan(c.x0)) l = std::min(l, c.x0);
      if (!std::isnan(c.x1)) r = std::max(r, c.x1);
    }
    return std::pair{l, r};
  };
  const auto [l1, r1] = extent(rows[0]);
  const auto [l2, r2] = extent(rows[1]);
  const double overlap = std::max(std::min(r1, r2) - std::max(l1, l2), 0.0);
  // The floor keeps the division below defined for a row without width. Rows spanning 0.10–0.20
  // and 0.18–0.30 overlap by 0.02 of 0.10, a ratio of 0.2, and are refused as merely neighbouring.
  const double narrower = std::max(std::min(r1 - l1, r2 - l2), 0.000001);
  if (overlap / narrower < 0.4) return std::nullopt;

  // The split lies between the two rows' medians, so each part gets at least one character and the
  // recursion works on smaller sets until it ends.
  const double split = (median_centre_y(rows[0]) + median_centre_y(rows[1])) / 2.0;
  std::vector<PageChar> numerator, denominator;
  // The small characters left out of the row test come back here, each on its side of the split. A
  // NaN centre passes neither test, so that character is left out.
  for (const PageChar& c : cluster) {
    if (c.cy < split) {
      numerator.push_back(c);
    } else if (c.cy >= split) {
      denominator.push_back(c);
    }
  }
  return "\\frac{" + utils::trim(chars_to_latex(numerator, m)) + "}{" + utils::trim(chars_to_latex(denominator, m)) +
         "}";
}

std::string token_line_latex(std::vector<PageChar> cluster, double m) {
  // Scripts are kept out of the baseline so that many of them cannot pull it up or down; without a
  // full-height character all centres count.
  std::vector<double> centres;
  for (const PageChar& c : cluster)
    if (c.height >= 0.8 * m) centres.push_back(c.cy);
  if (centres.empty())
    for (const PageChar& c : cluster) centres.push_back(c.cy);
  const double baseline = upper_median(centres, 0.0);

  sort_by_left(cluster);
  std::string out;
  bool written = false;
  double previous_right = 0.0;
  std::size_t i = 0;
  while (i < cluster.size()) {
    const PageChar& c = cluster[i];
    const Kind kind = kind_of(c, baseline, m);
    if (kind != Kind::base) {
      // A script run of its own, not attached to a base.
      std::vector<PageChar> run;
      // The character at i has this kind itself, so the run holds at least one character:
      // run.back() is valid and the outer loop moves on.
      std::size_t j = i;
      while (j < cluster.size() && kind_of(cluster[j], baseline, m) == kind) run.push_back(cluster[j++]);
      out += kind == Kind::superscript ? "^{" : "_{";
      out += script_group_latex(run);
      out += "}";
      written = true;
      previous_right = run.back().x1;
      i = j;
      continue;
    }
    // With m = 0.010 a gap of 0.015 gives a space here, yet is too narrow (up to 0.016) to have
    // cut the cluster.
    if (written && c.x0 - previous_right > 1.2 * m) out.push_back(' ');
    out += unicode_to_latex(c.ch);
    previous_right = c.x1;
    std::vector<PageChar> sup, sub;
    std::size_t j = i + 1;
    // Both kinds are gathered in one pass, so an index set under an exponent attaches to the same
    // base whichever starts further left; the superscript is written first.
    for (; j < cluster.size(); ++j) {
      const PageChar& s = cluster[j];
      const Kind k = kind_of(s, baseline, m);
      if (k == Kind::base || s.x0 - previous_right > 2.5 * m) break;
      (k == Kind::superscript ? sup : sub).push_back(s);
      previous_right = max_skipping_nan(previous_right, s.x1);
    }
    if (!sup.empty()) out += "^{" + script_group_latex(sup) + "}";
    if (!sub.empty()) out += "_{" + script_group_latex(sub) + "}";
    written = true;
    i = j;
  }
  return out;
}

}  // namespace

double upper_median(std::vector<double> values, double fallback) {
  if (values.empty()) return fallback;
  // For 1, 2, 3, 4 the result is 3, a value that occurs in the input, not the mean of the middle
  // two.
  std::stable_sort(values.begin(), values.end(), [](double a, double b) { return a < b; });
  return values[values.size() / 2];
}

double median_centre_y(const std::vector<PageChar>& row) {
  std::vector<double> centres;
  centres.reserve(row.size());
  for (const PageChar& c : row) centres.push_back(c.cy);
  return upper_median(std::move(centres), 0.0);
}

std::vector<std::vector<PageChar>> group_rows_with_tolerance(const std::vector<PageChar>& chars, double tolerance) {
  std::vector<PageChar> sorted = chars;
  // Sorted by centre, a character need only be compared with the last row. The row's median moves
  // as it grows: with tolerance 0.007, centres 0.100, 0.105 and 0.110 form one row, since the
  // median is 0.105 when the third arrives.
  std::stable_sort(sorted.begin(), sorted.end(), [](const PageChar& a, const PageChar& b) { return a.cy < b.cy; });
  std::vector<std::vector<PageChar>> rows;
  for (PageChar& c : sorted) {
    if (!rows.empty()) {
      const double d = std::fabs(c.cy - median_centre_y(rows.back()));
      if (d <= tolerance) {
        rows.back().push_back(std::move(c));
        continue;
      }
    }
    rows.push_back({std::move(c)});
  }
  for (auto& row : rows) sort_by_left(row);
  return rows;
}

std::string script_group_latex(std::vector<PageChar> chars) {
  sort_by_left(chars);
  std::string out;
  for (const PageChar& c : chars) out += unicode_to_latex(c.ch);
  return utils::trim(out);
}

std::string chars_to_latex(const std::vector<PageChar>& chars, double m) {
  if (chars.empty()) return "";
  std::vector<PageChar> sorted = chars;
  sort_by_left(sorted);
  std::vector<std::vector<PageChar>> clusters;
  double right = -std::numeric_limits<double>::infinity();
  for (PageChar& c : sorted) {
    // The gap is measured from the furthest right edge so far, not from the previous character, so
    // a short denominator under a long numerator does not break the cluster.
    if (!clusters.empty() && c.x0 - right <= 1.6 * m) {
      right = max_skipping_nan(right, c.x1);
      clusters.back().push_back(std::move(c));
      continue;
    }
    right = c.x1;
    clusters.push_back({std::move(c)});
  }
  std::string out;
  bool first = true;
  for (const auto& cluster : clusters) {
    std::string text;
    if (auto fraction = fraction_latex(cluster, m)) {
      text = std::move(*fraction);
    } else {
      text = token_line_latex(cluster, m);
    }
    // A blank cluster leaves `first` as it is, so it adds no separator.
    if (utils::trim(text).empty()) continue;
    if (!first) out.push_back(' ');
    out += text;
    first = false;
  }
  return out;
}

}  // namespace papyrel::pdf
