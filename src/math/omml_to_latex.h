// Office Math (OMML) to LaTeX: Word keeps an equation as an `m:oMath` element (inline) or an
// `m:oMathPara` element (an equation paragraph); the editor keeps LaTeX without math delimiters.
//
// The conversion is one recursive walk with a rule per OMML construct (fractions, scripts, radicals,
// n-ary operators, functions, delimiters, matrices, equation arrays, accents, bars, group
// characters, limits, phantoms, boxes), a character mapping for the text of `m:t`, and a final pass
// of textual clean-ups. The text of a run keeps its meaning: its maths style (`m:sty`, `m:scr`)
// and the mathematical alphanumeric characters become \mathbf, \mathbb, \mathcal and their kind,
// an upright function name its command (\exp), normal text (`m:nor`) \text; spaces of a width
// become \quad, \, and their kind, and "&" in a line of an equation array stays the alignment
// point. It never fails: an unknown math element contributes the LaTeX of its
// children, an element of another namespace contributes nothing, missing children count as empty
// text. Tracked deletions (`w:del`) inside an equation are left out, insertions kept. A command word
// is never glued to the letters that follow it ("\partial x"). The walk stops descending at
// `kMaxXmlDepth` and takes deeper content as plain text, so a crafted file cannot exhaust the stack.
//
// Elements must come from a tree parsed with `parse_ooxml_text` (namespaces resolved).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace papyrel::math {

// The entry point for one `m:oMath` or `m:oMathPara` element: the walk and the clean-ups. When the
// walk met content nested deeper than `kMaxXmlDepth`, `*depth_exceeded` is set (when given).
std::string omml_math_to_latex(pugi::xml_node element, bool* depth_exceeded = nullptr);

// The walk alone, without the clean-ups.
std::string omml_to_latex(pugi::xml_node element);

// The LaTeX of the text of one `m:t`.
std::string omml_text_to_latex(std::string_view text);
// A function name (the LaTeX of an `m:fName`) as a LaTeX operator: "\sin", "\operatorname{arg}".
std::string omml_function_name(std::string_view text);
// The operator of an `m:nary` from its character: "\sum", "\int", "\mathop{⨁}".
std::string omml_nary_operator(std::string_view text);
// A delimiter of an `m:d` from its character, `fallback` when absent: "(", "\langle", "." for none.
std::string omml_delimiter(std::optional<std::string_view> value, std::string_view fallback);

}  // namespace papyrel::math
