// The vocabulary of the formula reader: the LaTeX of one text-layer character (a command for Greek
// letters, operators, relations, arrows and a few LaTeX special characters, the character itself
// otherwise) and the three polish rewrites applied to a finished formula (dN_{i} dt and
// dN_{i} / dt into fractions, a fraction in plain parentheses into growing delimiters).
#pragma once

#include <string>
#include <string_view>

namespace papyrel::pdf {

// A mapped character gives its command followed by one space; any other character itself.
std::string unicode_to_latex(char32_t code_point);

enum class MathPolishRule { derivative, derivative_slash, parenthesised_fraction };

// Every match of the rule's pattern replaced (leftmost first, without overlap).
std::string apply_math_polish(std::string_view text, MathPolishRule rule);

// The three rules in their order, each on the output of the one before.
std::string polish_formula_latex(std::string_view text);

}  // namespace papyrel::pdf
