/*
 * Converts the characters of a formula region to LaTeX. The characters are grouped into rows
 * twice: first finely, to refuse matrices and drop prose, then with a wider tolerance, so that the
 * parts of a stacked fraction stay in one line for chars_to_latex. The joined lines lose their
 * equation number before the polish rules run. An empty string is a valid result; the error is
 * kept for matrix-like regions.
 */
#include "pdf/render/formula_latex.h"

#include <algorithm>
#include <cmath>

#include "pdf/render/formula_chars.h"
#include "pdf/render/math_symbols.h"
#include "pdf/render/pdfium_renderer.h"
#include "utils/text.h"

namespace papyrel::pdf {

namespace {

// Heights of zero or less, and NaN, would distort the medians that the thresholds are built on.
std::vector<double> positive_heights(const std::vector<PageChar>& chars) {
  std::vector<double> heights;
  for (const PageChar& c : chars)
    if (c.height > 0.0) heights.push_back(c.height);
  return heights;
}

bool is_math_sign(char32_t c) {
  switch (c) {
    case U'(': case U')': case U'+': case U'-': case U'/': case U'=':
    case 0x0394: case 0x03A9: case 0x03B1: case 0x03B2: case 0x03B3:
    case 0x2211: case 0x221D: case 0x222B: case 0x210F:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::vector<PageChar>> group_rows_by_height(const std::vector<PageChar>& chars) {
  const auto heights = positive_heights(chars);
  // A median height of 0.012 gives a tolerance of 0.009; below a height of 0.008 the floor of
  // 0.006 takes over.
  const double tolerance = heights.empty() ? 0.006 * 1.5 : std::max(0.75 * upper_median(heights, 0.0), 0.006);
  std::vector<PageChar> sorted = chars;
  std::stable_sort(sorted.begin(), sorted.end(), [](const PageChar& a, const PageChar& b) {
    if (a.cy < b.cy) return true;
    if (b.cy < a.cy) return false;
    return a.x0 < b.x0;
  });
  std::vector<std::vector<PageChar>> rows;
  for (PageChar& c : sorted) {
    if (!rows.empty() && std::fabs(c.cy - median_centre_y(rows.back())) <= tolerance) {
      rows.back().push_back(std::move(c));
      continue;
    }
    rows.push_back({std::move(c)});
  }
  for (auto& row : rows)
    std::stable_sort(row.begin(), row.end(), [](const PageChar& a, const PageChar& b) { return a.x0 < b.x0; });
  return rows;
}

// The row must already be sorted left to right, as group_rows_by_height leaves it, because gaps
// are measured between neighbours.
bool is_matrix_row(const std::vector<PageChar>& row) {
  if (row.empty()) return false;
  const auto heights = positive_heights(row);
  const double gap = heights.empty() ? 0.0168 : std::max(1.4 * upper_median(heights, 0.0), 0.012);
  std::vector<double> cell_sizes;
  double size = 1.0;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i].x0 - row[i - 1].x1 > gap) {
      cell_sizes.push_back(size);
      // Reset to 0, not 1: the character after the gap is counted just below. A row of a, bc and d
      // with wide gaps gives the sizes 1, 2, 1, hence three cells.
      size = 0.0;
    }
    size += 1.0;
  }
  cell_sizes.push_back(size);
  return cell_sizes.size() >= 3 && cell_sizes.size() <= 8 && upper_median(cell_sizes, 0.0) <= 6.0;
}

bool is_prose_row(const std::vector<PageChar>& row) {
  std::size_t letters = 0;
  for (const PageChar& c : row) {
    // One sign settles it, even after 14 letters have been counted.
    if (is_math_sign(c.ch)) return false;
    if ((c.ch >= U'A' && c.ch <= U'Z') || (c.ch >= U'a' && c.ch <= U'z')) ++letters;
  }
  return letters >= 14;
}

std::string cut_equation_number(std::string text) {
  if (text.empty() || text.back() != ')') return text;
  const std::size_t open = text.rfind('(');
  // The second test leaves an empty "()" alone. For "x (12)" the digits pass and "x" remains;
  // "(3a)" stays because of the letter.
  if (open == std::string::npos || open + 1 >= text.size() - 1) return text;
  for (std::size_t i = open + 1; i + 1 < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return text;
  return utils::trim_end(std::string_view(text).substr(0, open));
}

Result<std::string> formula_latex_from_chars(const std::vector<PageChar>& chars) {
  if (chars.size() >= 12) {
    const auto rows = group_rows_by_height(chars);
    // A single matrix-like row is accepted, since one equation with wide gaps can look like that.
    if (std::count_if(rows.begin(), rows.end(), [](const auto& row) { return is_matrix_row(row); }) > 1)
      return Err("formula region looks like a 2D matrix");
  }
  if (chars.empty()) return std::string();
  std::vector<PageChar> kept;
  for (auto& row : group_rows_by_height(chars)) {
    if (is_prose_row(row)) continue;
    for (auto& c : row) kept.push_back(std::move(c));
  }
  if (kept.empty()) return std::string();
  const auto heights = positive_heights(kept);
  // Measured after the prose rows are gone, so their type size does not shift the thresholds.
  const double m = heights.empty() ? 0.012 : upper_median(heights, 0.012);

  // With m = 0.010, a numerator and denominator whose centres are 0.012 apart share a line here
  // (limit 0.013), and fraction_latex can still tell them apart (limit 0.007).
  const auto lines = group_rows_with_tolerance(kept, 1.3 * m);
  std::string text;
  if (lines.size() <= 1) {
    text = chars_to_latex(kept, m);
  } else {
    bool first = true;
    for (const auto& line : lines) {
      std::string converted = chars_to_latex(line, m);
      if (utils::trim(converted).empty()) continue;
      if (!first) text += " \\\\ ";
      text += converted;
      first = false;
    }
  }
  // Trimmed first, because the cut looks for the closing parenthesis at the very end.
  text = cut_equation_number(utils::trim(text));
  return polish_formula_latex(text);
}

Result<std::string> extract_formula_latex(PdfiumRenderer& renderer, const std::string& pdf_path,
                                          std::uint32_t page_num, const LayoutBox& region) {
  PAPYREL_TRY(auto chars, load_region_chars(renderer, pdf_path, page_num, region));
  return formula_latex_from_chars(chars);
}

}  // namespace papyrel::pdf
