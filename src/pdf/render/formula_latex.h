// Formula LaTeX read from a region's text-layer characters (no image recognition): regions that
// look like a matrix or table of short entries are refused, rows of running prose dropped, every
// text line converted (formula_chars.h) and the lines joined with " \\ ", a trailing equation
// number such as "(12)" cut, and the polish rules applied. The result may be empty; the figure
// pipeline judges it with check_formula_latex_quality.
#pragma once

#include <string>
#include <vector>

#include "pdf/native_text.h"
#include "utils/result.h"

namespace papyrel::pdf {

// The conversion of a region's characters: "formula region looks like a 2D matrix" for a region of
// 12 or more characters with two or more matrix-like rows.
Result<std::string> formula_latex_from_chars(const std::vector<PageChar>& chars);

// Rows by vertical centre (then left edge) with a tolerance taken from the characters' heights.
std::vector<std::vector<PageChar>> group_rows_by_height(const std::vector<PageChar>& chars);

// 3 to 8 cells (split at gaps wider than 1.4 × the row's median height) of at most 6 characters
// (upper median).
bool is_matrix_row(const std::vector<PageChar>& row);

// At least 14 ASCII letters and none of the math signs ( ) + - / = Δ Ω α β γ ∑ ∝ ∫ ℏ.
bool is_prose_row(const std::vector<PageChar>& row);

// A trailing "(digits)" cut with the white space before it.
std::string cut_equation_number(std::string text);

}  // namespace papyrel::pdf
