// LaTeX maths to Office Math (OMML), for the equations of an exported DOCX file.
//
// The converter accepts the subset of LaTeX maths that the editor and the DOCX import produce and
// writes OMML element text directly. It never guesses: whatever it cannot render it refuses with a
// message, and the DOCX export stops with that message rather than write the formula as text. It
// is a pure function of its input (no state, no I/O), safe on any thread, and its recursion is
// bounded by kMaxNestingDepth so that a crafted formula is refused instead of exhausting the stack.
//
// What a reader of the document sees keeps the formula's meaning: a big operator (\sum, \int, ...)
// is an n-ary element over the term it acts on, with its limits where \limits, \nolimits or its
// own kind put them; maths alphabets (\mathbf, \mathcal, \mathbb, ...) are run styles; spacing
// commands are spaces of their width; aligned environments are equation arrays whose "&" marks
// the alignment points.
//
// Output conventions: elements use the prefix `m:` and are concatenated with no white space
// between them; run texts are XML-escaped; every result is a well-formed XML fragment.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace papyrel::math {

// The transitional Office Math namespace that the prefix `m` stands for in Word documents.
inline constexpr std::string_view kOmmlNamespace = "http://schemas.openxmlformats.org/officeDocument/2006/math";

// Atoms nested deeper than this (groups, scripts, arguments, \left pairs, environments) are
// refused with "formula nested more than 256 levels deep".
inline constexpr std::size_t kMaxNestingDepth = 256;

// One formula (LaTeX without $ or display brackets) to the OMML elements that go inside one
// <m:oMath> element, without that element and without a namespace declaration.
// A blank formula gives the one-space run `<m:r><m:t> </m:t></m:r>`.
// Errors name what failed; a single-line formula's message ends in " in formula `{latex}`", for
// example "unsupported LaTeX math command: \mathscr in formula `\mathscr{A}`".
Result<std::string> latex_to_omml(std::string_view latex);

// A display formula: latex_to_omml's content inside a complete
// <m:oMathPara xmlns:m="..."><m:oMathParaPr><m:jc m:val="centerGroup"/></m:oMathParaPr><m:oMath>...
// element. An error of latex_to_omml is passed on unchanged.
Result<std::string> latex_to_omml_paragraph(std::string_view latex);

}  // namespace papyrel::math
