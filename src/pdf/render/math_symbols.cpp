/*
 * Maps single characters to LaTeX and tidies finished formulas. unicode_to_latex looks a code
 * point up in a fixed table and falls back to its UTF-8 form. The polish side works on whole
 * strings: polish_formula_latex passes the text through three regex rewrites, each compiled once
 * and shared by later calls.
 */
#include "pdf/render/math_symbols.h"

#include <stdexcept>

#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::pdf {

namespace {

// Code points that look alike share a command, such as the micro sign and Greek mu, and the en
// dash, em dash and minus sign all become a plain hyphen. A null result means there is no entry
// and the character stands for itself.
const char* latex_command(char32_t c) {
  switch (c) {
    case U'#': return "\\#";
    case U'$': return "\\$";
    case U'%': return "\\%";
    case U'&': return "\\&";
    // A raised group rather than a bare command, so the degree sign sits as an exponent on what
    // precedes it.
    case 0x00B0: return "^{\\circ}";
    case 0x00B1: return "\\pm";
    case 0x00B5: case 0x03BC: return "\\mu";
    case 0x00B7: case 0x2219: return "\\cdot";
    case 0x00D7: return "\\times";
    case 0x0393: return "\\Gamma";
    case 0x0394: return "\\Delta";
    case 0x0398: return "\\Theta";
    case 0x039B: return "\\Lambda";
    case 0x039E: return "\\Xi";
    case 0x03A0: return "\\Pi";
    case 0x03A3: return "\\Sigma";
    case 0x03A6: return "\\Phi";
    case 0x03A8: return "\\Psi";
    case 0x03A9: return "\\Omega";
    case 0x03B1: return "\\alpha";
    case 0x03B2: return "\\beta";
    case 0x03B3: return "\\gamma";
    case 0x03B4: return "\\delta";
    case 0x03B5: case 0x03F5: return "\\epsilon";
    case 0x03B6: return "\\zeta";
    case 0x03B7: return "\\eta";
    case 0x03B8: return "\\theta";
    case 0x03B9: return "\\iota";
    case 0x03BA: return "\\kappa";
    case 0x03BB: return "\\lambda";
    case 0x03BD: return "\\nu";
    case 0x03BE: return "\\xi";
    case 0x03C0: return "\\pi";
    case 0x03C1: return "\\rho";
    case 0x03C3: return "\\sigma";
    case 0x03C4: return "\\tau";
    case 0x03C5: return "\\upsilon";
    case 0x03C6: case 0x03D5: return "\\phi";
    case 0x03C7: return "\\chi";
    case 0x03C8: return "\\psi";
    case 0x03C9: return "\\omega";
    case 0x2013: case 0x2014: case 0x2212: return "-";
    case 0x2192: return "\\to";
    case 0x2194: return "\\leftrightarrow";
    case 0x21D2: return "\\Rightarrow";
    case 0x2202: return "\\partial";
    case 0x2207: return "\\nabla";
    case 0x2208: return "\\in";
    case 0x2209: return "\\notin";
    case 0x220F: return "\\prod";
    case 0x2211: return "\\sum";
    case 0x2213: return "\\mp";
    case 0x221A: return "\\sqrt";
    case 0x221D: return "\\propto";
    case 0x221E: return "\\infty";
    case 0x2225: return "\\parallel";
    case 0x2229: return "\\cap";
    case 0x222A: return "\\cup";
    case 0x222B: return "\\int";
    case 0x2243: case 0x2245: return "\\simeq";
    case 0x2248: return "\\approx";
    case 0x2260: return "\\neq";
    case 0x2261: return "\\equiv";
    case 0x2264: case 0x2A7D: return "\\leq";
    case 0x2265: case 0x2A7E: return "\\geq";
    case 0x2282: return "\\subset";
    case 0x22A5: return "\\perp";
    case 0x27E8: case 0x3008: return "\\langle";
    case 0x27E9: case 0x3009: return "\\rangle";
    default: return nullptr;
  }
}

const utils::Regex& polish_regex(MathPolishRule rule) {
  auto build = [](const char* pattern) {
    auto r = utils::Regex::compile(pattern);
    // The patterns are constants, so a failed compile is a programming error and not a result for
    // the caller to handle.
    if (!r) throw std::logic_error("math polish regex");
    return std::move(*r);
  };
  // Function-local statics are built on the first call, under the language's own guard against
  // concurrent initialisation, and live until the program ends, so the returned reference stays
  // valid. The subscript may not contain a closing brace.
  static const utils::Regex derivative = build(R"((?i)\bdN_\{([^}]+)\}\s*dt\b)");
  // The first pattern allows only white space before dt, so the form with a slash needs its own.
  static const utils::Regex derivative_slash = build(R"((?i)\bdN_\{([^}]+)\}\s*/\s*dt\b)");
  // Both arguments stop at the first closing brace: (\frac{a}{b}) matches, while (\frac{x_{1}}{2})
  // has an inner group and is left as it is.
  static const utils::Regex fraction = build(R"(\(\s*\\frac\{([^}]+)\}\{([^}]+)\}\s*\))");
  switch (rule) {
    case MathPolishRule::derivative: return derivative;
    case MathPolishRule::derivative_slash: return derivative_slash;
    case MathPolishRule::parenthesised_fraction: break;
  }
  return fraction;
}

}  // namespace

std::string unicode_to_latex(char32_t code_point) {
  // The space ends the command name: alpha followed by x gives "\alpha x", where "\alphax" would
  // be read as one unknown command.
  if (const char* command = latex_command(code_point)) return std::string(command) + " ";
  std::string out;
  utils::append_utf8(out, code_point);
  return out;
}

std::string apply_math_polish(std::string_view text, MathPolishRule rule) {
  const utils::Regex& regex = polish_regex(rule);
  if (rule == MathPolishRule::parenthesised_fraction) {
    return regex.replace_all(text, [](std::string_view s, const utils::RegexMatch& m) {
      return "\\left(\\frac{" + std::string(m.group(s, 1)) + "}{" + std::string(m.group(s, 2)) + "}\\right)";
    });
  }
  // Both derivative rules share this replacement: dN_{i} dt and dN_{i} / dt each give
  // \frac{dN_{i}}{dt}. The patterns ignore case, but the d, N and dt written here are fixed.
  return regex.replace_all(text, [](std::string_view s, const utils::RegexMatch& m) {
    return "\\frac{dN_{" + std::string(m.group(s, 1)) + "}}{dt}";
  });
}

// A fraction made by the derivative rules carries the inner brace of its subscript, so the last
// rule does not match it: (dN_{i} dt) keeps its plain parentheses around the new fraction.
std::string polish_formula_latex(std::string_view text) {
  std::string out = apply_math_polish(text, MathPolishRule::derivative);
  out = apply_math_polish(out, MathPolishRule::derivative_slash);
  return apply_math_polish(out, MathPolishRule::parenthesised_fraction);
}

}  // namespace papyrel::pdf
