#include "math/math_commands.h"

#include <string_view>
#include <unordered_map>

namespace papyrel::math {

namespace {

using Kind = MathCommandKind;

struct NamedCommand {
  std::string_view name;
  MathCommand command;
};

constexpr MathCommand sym(std::string_view text) { return {Kind::Symbol, text}; }
constexpr MathCommand op() { return {Kind::OperatorName, {}}; }
constexpr MathCommand space(std::string_view text) { return {Kind::Space, text}; }
constexpr MathCommand nothing() { return {Kind::Nothing, {}}; }

// The DOCX import writes some of these (\le, \mp, \Gamma, \varphi, \bigcup, \sinh, \dots, ...) into
// the LaTeX of the equations it reads, so every one of them must convert back when that document
// is exported again.
constexpr NamedCommand kEntries[] = {
    // Greek letters.
    {"alpha", sym("\u03B1")},
    {"beta", sym("\u03B2")},
    {"gamma", sym("\u03B3")},
    {"Gamma", sym("\u0393")},
    {"delta", sym("\u03B4")},
    {"Delta", sym("\u0394")},
    // TeX's \epsilon is the lunate form; \varepsilon is the open one, the common Greek letter.
    {"epsilon", sym("\u03F5")},
    {"varepsilon", sym("\u03B5")},
    {"zeta", sym("\u03B6")},
    {"eta", sym("\u03B7")},
    {"theta", sym("\u03B8")},
    {"Theta", sym("\u0398")},
    {"iota", sym("\u03B9")},
    {"kappa", sym("\u03BA")},
    {"lambda", sym("\u03BB")},
    {"Lambda", sym("\u039B")},
    {"mu", sym("\u03BC")},
    {"nu", sym("\u03BD")},
    {"xi", sym("\u03BE")},
    {"Xi", sym("\u039E")},
    {"pi", sym("\u03C0")},
    {"Pi", sym("\u03A0")},
    {"rho", sym("\u03C1")},
    {"sigma", sym("\u03C3")},
    {"Sigma", sym("\u03A3")},
    {"tau", sym("\u03C4")},
    {"upsilon", sym("\u03C5")},
    {"Upsilon", sym("\u03A5")},
    {"phi", sym("\u03C6")},
    // The curly phi that TeX draws for \varphi is U+03C6 in mathematical fonts.
    {"varphi", sym("\u03C6")},
    {"Phi", sym("\u03A6")},
    {"chi", sym("\u03C7")},
    {"psi", sym("\u03C8")},
    {"Psi", sym("\u03A8")},
    {"omega", sym("\u03C9")},
    {"Omega", sym("\u03A9")},
    // Operators and relations.
    {"pm", sym("\u00B1")},
    {"mp", sym("\u2213")},
    {"times", sym("\u00D7")},
    {"div", sym("\u00F7")},
    {"cdot", sym("\u00B7")},
    {"leq", sym("\u2264")},
    {"le", sym("\u2264")},
    {"geq", sym("\u2265")},
    {"ge", sym("\u2265")},
    {"neq", sym("\u2260")},
    {"ne", sym("\u2260")},
    {"approx", sym("\u2248")},
    {"sim", sym("\u223C")},
    {"equiv", sym("\u2261")},
    {"propto", sym("\u221D")},
    {"circ", sym("\u00B0")},
    {"infty", sym("\u221E")},
    {"partial", sym("\u2202")},
    {"nabla", sym("\u2207")},
    {"sum", sym("\u2211")},
    {"prod", sym("\u220F")},
    {"coprod", sym("\u2210")},
    {"int", sym("\u222B")},
    {"iint", sym("\u222C")},
    {"iiint", sym("\u222D")},
    {"oint", sym("\u222E")},
    {"bigcup", sym("\u22C3")},
    {"bigcap", sym("\u22C2")},
    {"bigvee", sym("\u22C1")},
    {"bigwedge", sym("\u22C0")},
    {"ell", sym("\u2113")},
    {"in", sym("\u2208")},
    {"notin", sym("\u2209")},
    {"subset", sym("\u2282")},
    {"subseteq", sym("\u2286")},
    {"cap", sym("\u2229")},
    {"cup", sym("\u222A")},
    {"forall", sym("\u2200")},
    {"exists", sym("\u2203")},
    {"emptyset", sym("\u2205")},
    {"langle", sym("\u27E8")},
    {"rangle", sym("\u27E9")},
    {"textbackslash", sym("\\")},
    // Arrows.
    {"to", sym("\u2192")},
    {"rightarrow", sym("\u2192")},
    {"leftarrow", sym("\u2190")},
    {"leftrightarrow", sym("\u2194")},
    {"Rightarrow", sym("\u21D2")},
    {"Leftarrow", sym("\u21D0")},
    {"Leftrightarrow", sym("\u21D4")},
    // Dots.
    {"ldots", sym("\u2026")},
    {"cdots", sym("\u2026")},
    {"dots", sym("\u2026")},
    // Upright operator names.
    {"lim", op()},
    {"ln", op()},
    {"sin", op()},
    {"cos", op()},
    {"tan", op()},
    {"cot", op()},
    {"sec", op()},
    {"csc", op()},
    {"sinh", op()},
    {"cosh", op()},
    {"tanh", op()},
    {"arcsin", op()},
    {"arccos", op()},
    {"arctan", op()},
    {"log", op()},
    {"exp", op()},
    {"min", op()},
    {"max", op()},
    {"sup", op()},
    {"inf", op()},
    {"det", op()},
    {"gcd", op()},
    // Spacing.
    // An em space, and two of them.
    {"quad", space("\u2003")},
    {"qquad", space("\u2003\u2003")},
    // Style switches and limit placement draw nothing.
    {"limits", nothing()},
    {"nolimits", nothing()},
    {"displaystyle", nothing()},
    {"textstyle", nothing()},
    {"scriptstyle", nothing()},
    {"scriptscriptstyle", nothing()},
};

const std::unordered_map<std::string_view, MathCommand>& command_map() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, MathCommand>();
    for (const auto& e : kEntries) m->emplace(e.name, e.command);
    return m;
  }();
  return *map;
}

}  // namespace

std::optional<MathCommand> lookup_math_command(std::string_view name) {
  const auto& map = command_map();
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace papyrel::math
