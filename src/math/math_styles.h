// Maths styles in imported equations: which LaTeX command keeps the look, and so the meaning, of a
// styled letter. Word marks a run of maths text as plain, bold, italic or bold italic and as
// script, fraktur, double-struck, sans-serif or monospace; MathML says the same with
// `mathvariant`; and either may instead hold the characters of the Mathematical Alphanumeric
// Symbols block (𝐱, ℝ, 𝓛), which carry their style themselves. A LaTeX reader knows these as
// \mathbf, \mathit, \boldsymbol, \mathrm, \mathcal, \mathfrak, \mathbb, \mathsf and \mathtt.
//
// `styled_math_text` turns one run of maths text into LaTeX under a style: letters and digits are
// wrapped in the commands of their style (neighbours of one style share one group: "\mathbf{xy}"),
// every other character goes through the converter's own character mapping. Upright words that
// name a known function become that function's command ("\exp", "\log"), so that "log y" keeps
// both its upright name and its space. The maths default (italic letters, upright digits) needs no
// command: a letter in maths style stays a letter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace papyrel::math {

enum class MathAlphabet { Plain, Script, Fraktur, DoubleStruck, SansSerif, Monospace };

struct MathTextStyle {
  MathAlphabet alphabet = MathAlphabet::Plain;
  bool bold = false;
  // Unset: the maths default (italic letters, upright digits); false: upright; true: italic asked
  // for explicitly.
  std::optional<bool> italic;
};

// The LaTeX of one run of maths text under `style`. `mapped(c)` is the converter's LaTeX for a
// character that is not a letter or digit (empty: the character stands for itself). The invisible
// operators U+2061 to U+2064 (function application, invisible times, separator, plus) are dropped;
// a word of upright letters that is a known function name becomes its command.
std::string styled_math_text(std::string_view text, const MathTextStyle& style, std::string_view (*mapped)(char32_t));

// The one table of characters to LaTeX that both readers of imported equations (Office Math and
// MathML) use for the characters of their maths text: the characters LaTeX reserves, escaped
// ("\%", "\_", "\textbackslash{}", "\mbox{^}"), the maths symbols written as their commands
// ("\pm", "\times", "\to", "\partial", "\infty", "\leq", ...) and the spaces of a width as the
// spacing commands ("\quad", "\,", "\:", "\;"); empty for a character that stands for itself.
std::string_view latex_of_math_char(char32_t c);

// The text without the invisible operators U+2061 to U+2064.
std::string without_invisible_operators(std::string_view text);

// True for the function names that LaTeX has a command for ("sin", "log", "max", ...).
bool is_known_function_name(std::string_view name);

// A style named by a MathML `mathvariant` value; nothing for a value that names none of the
// alphabets ("initial", "tailed", ...).
std::optional<MathTextStyle> mathvariant_style(std::string_view value);

}  // namespace papyrel::math
