// The Unicode-to-LaTeX map: mathematical characters typed as Unicode (Greek letters, operators,
// subscript and superscript digits, mathematical italic letters) and Greek commands written in
// running text are rewritten into LaTeX the engine accepts. It runs once over the whole prepared
// document, after the sanitizer and before the last repair passes. Also home of the building blocks
// other passes share: the Greek command names, the glued-Greek fix and the two group matchers.
//
// Every function is pure: it reads its text, returns a new one and never fails. Its patterns are
// compiled once per process and shared read-only.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace papyrel::latex {

// The 36 Greek command names, in the fixed order in which patterns try them.
inline constexpr std::array<std::string_view, 36> GREEK_COMMAND_NAMES = {
    "alpha", "beta",  "gamma", "delta",   "epsilon", "zeta",  "eta",     "theta", "iota",
    "kappa", "lambda", "mu",   "nu",      "xi",      "omicron", "pi",    "rho",   "varsigma",
    "sigma", "tau",   "upsilon", "phi",   "chi",     "psi",   "omega",   "varepsilon", "Gamma",
    "Delta", "Theta", "Lambda", "Xi",     "Pi",      "Sigma", "Phi",     "Psi",   "Omega"};

// The names joined by "|".
const std::string& greek_alternation();

std::string unicode_to_latex_map(std::string_view text);

// '\alpha12' -> '\alpha_{12}', '\Deltatemp' -> '\Delta\,\mathrm{temp}', '\alphai ' -> '\alpha_{i} '.
// A command whose whole name is known (see KnownCommands) and the letters after a line break
// ("\\alpha") are left alone.
std::string fix_glued_greek_commands(std::string_view text);

// The "\ensuremath" command that starts exactly at `pos`, through the brace that closes its first
// group; nothing when there is none.
std::optional<std::string_view> ensuremath_group_at(std::string_view text, std::size_t pos);

// The "\includegraphics" command that starts exactly at `pos`, through the brace that closes its
// path group; nothing when there is none.
std::optional<std::string_view> includegraphics_command_at(std::string_view text, std::size_t pos);

// The "\includegraphics" command or the "\ensuremath" group that starts exactly at `pos`: text the
// scanning passes copy whole.
std::optional<std::string_view> graphics_or_ensuremath_at(std::string_view text, std::size_t pos);

// '\ensuremath{\alpha}_{i}' -> '\ensuremath{\alpha_{i}}' (also "^{...}" and trailing digits).
std::string merge_greek_scripts_into_ensuremath(std::string_view text);
// '\ensuremath{\ensuremath{x}}' -> '\ensuremath{x}', when the inner group holds no brace.
std::string collapse_nested_ensuremath(std::string_view text);

// The single steps of unicode_to_latex_map, exposed for tests. The two "outside maths" steps follow
// the mode with LatexModeScanner; the Greek wrapping also leaves a command alone that is the bare
// argument of what stands before it ('\hat\beta'), and the escaping of scripts leaves the preamble
// alone.
std::string wrap_bare_greek_outside_math(std::string_view text);
std::string escape_underscore_after_linebreak(std::string_view text);
std::string escape_scripts_outside_math(std::string_view text);
std::string hyphenate_includegraphics_paths(std::string_view text);

}  // namespace papyrel::latex
