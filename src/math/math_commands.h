// The single-run commands of LaTeX maths: Greek letters, operators, relations, arrows and other
// symbols, upright operator names, spacing and the style switches that draw nothing. Commands that
// take arguments or build structure (fractions, roots, accents, \left, environments...) are the
// converter's own (latex_omml.h); a name in neither place is refused there, so this table decides
// which formulas of a document can be exported as Office Math at all.
//
// The table is fixed at build time and read-only, so it may be used from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace papyrel::math {

enum class MathCommandKind {
  Symbol,        // a plain run of `text`
  OperatorName,  // an upright run of the command name itself (sin, log, ...)
  Space,         // a plain run of `text`, spaces of the command's width
  Nothing,       // no output at all (\limits, \displaystyle, ...)
};

struct MathCommand {
  MathCommandKind kind;
  std::string_view text;  // the symbol's or the space's characters (UTF-8); empty for the other kinds
};

// Exact, case-sensitive lookup of a command name (the ASCII letters after the backslash).
std::optional<MathCommand> lookup_math_command(std::string_view name);

}  // namespace papyrel::math
