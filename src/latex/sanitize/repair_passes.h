// Repair passes for damage that converted or extracted LaTeX carries: units in running text, sums
// whose superscript is followed by a second script, a comma or closing dollar missing between an
// inline formula and the CJK text after it, and a subscript formula written outside maths. An
// escaped dollar "\$" is a printed dollar sign to every pass: none makes it open or close a
// formula. The sanitizer and the preview preparation call them at fixed points of their own
// sequences. Each pass is pure and never fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace papyrel::latex {

// '5~\mathrm{kg}' in running text -> '\ensuremath{5~\mathrm{kg}}' (the number or command before
// the unit is taken along). Maths in any form, "\ensuremath" groups, "\includegraphics", comments,
// verbatim text, definitions and a unit that is the bare argument of a script or a command
// ('M_\mathrm{HAC}') are left alone (see LatexModeScanner).
std::string wrap_units_outside_math(std::string_view text);
// The end of the unit expression that starts with the "\mathrm" at `pos`.
std::size_t find_unit_end(std::string_view text, std::size_t pos);

// '\sum_{i=1}^{N}_{j}' -> '\sum_{i=1}^{N_{j}}'.
std::string fix_sum_superscript_subscript(std::string_view text);
// '\sum_{d}^{nW_{d}}^{2}' -> '\sum_{d}^{n} W_{d}^{2}'; '\sum_{d}^{Nw_{d}}^{2}' -> '\sum_{d}^{N} w_{d}^{2}'.
std::string split_sum_double_superscript(std::string_view text);
// '$x=1.5$2个' -> '$x=1.5$，2个' (only before a CJK ideograph).
std::string insert_cjk_comma_after_math(std::string_view text);
// '$x=5，3个' -> '$x=5$，3个' (only before a CJK ideograph; '\$x=5，3个' is text and stays).
std::string close_math_before_cjk_comma(std::string_view text);
// '为d_{\text{p}}=2.5m\$' -> '为$d_{\text{p}}=2.5m$': a subscript formula in running text (which does
// not compile as written) ended by an escaped dollar; the same text inside maths is valid and stays.
std::string wrap_subscript_text_value(std::string_view text);

}  // namespace papyrel::latex
