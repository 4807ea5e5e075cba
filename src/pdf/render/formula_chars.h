// One line of a formula written as LaTeX from nothing but its text-layer characters (boxes and
// code points): the line is cut into horizontal clusters; a cluster whose full-height characters
// form two overlapping rows is a stacked fraction, any other is written left to right with smaller
// raised and lowered characters as superscripts and subscripts. Every threshold is a multiple of
// `m`, the median character height of the formula region.
#pragma once

#include <vector>

#include "pdf/native_text.h"

namespace papyrel::pdf {

// The LaTeX of the characters as one line; empty input gives "".
std::string chars_to_latex(const std::vector<PageChar>& chars, double m);

// Rows top to bottom (each left to right): a character joins the most recent row when its centre
// lies within `tolerance` of the row's upper-median centre.
std::vector<std::vector<PageChar>> group_rows_with_tolerance(const std::vector<PageChar>& chars, double tolerance);

// The upper median of the rows' vertical centres; 0 for an empty row.
double median_centre_y(const std::vector<PageChar>& row);

// The members of a superscript or subscript, left to right, trimmed.
std::string script_group_latex(std::vector<PageChar> chars);

// The element at position count / 2 of the sorted values (NaN compares equal); `fallback` when
// there are none.
double upper_median(std::vector<double> values, double fallback);

}  // namespace papyrel::pdf
