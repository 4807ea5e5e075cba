// Whether LaTeX read out of a PDF's text layer for a formula region is a usable formula. The check
// is a fixed sequence of tests on the trimmed text, the first failing test naming the rejection
// (running text, references, ligature decode noise, subscripts flattened into plain letters...).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace papyrel::pdf {

// Nothing when accepted, else the rejection message ("formula LaTeX empty", ...).
std::optional<std::string> check_formula_latex_quality(std::string_view latex);

bool has_fragmented_text_tokens(std::string_view t);
bool has_repeated_ligature_noise(std::string_view t);
bool starts_with_detached_fragment(std::string_view t);
bool looks_like_flattened_text_layer(std::string_view t);
bool contains_prose_or_citation(std::string_view t);
// "_{" + "^{" + backslashes + 2 × line breaks "\\".
std::size_t math_structure_score(std::string_view t);

}  // namespace papyrel::pdf
