/*
 * Turns an Office Math tree into LaTeX by recursive descent. `convert` chooses a form by the
 * element's local name, and the helpers fetch the parts by name and convert them further down; a
 * missing part comes back as an empty string, so each form decides what an absent script or degree
 * means. append_latex joins pieces where a letter could otherwise lengthen a command. Past
 * kMaxXmlDepth the recursion stops, flattens the rest to its text and sets `depth_exceeded`.
 * omml_to_latex returns the bare result, while omml_math_to_latex adds textual clean-ups and
 * reports the flag.
 */
#include "commands/omml_import/omml_to_latex.h"

#include <array>
#include <utility>
#include <vector>

#include "commands/omml_import/latex_text.h"
#include "commands/omml_import/xml_names.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::commands::omml_import {

namespace {

const utils::Regex& caret_number_pattern() {
  static const utils::Regex re = *utils::Regex::compile(R"(^\^(-?\d+)$)");
  return re;
}

// At least two digits must follow the X: '3X14' fits and '3X5' does not. omml_math_to_latex writes
// a point in place of the X.
const utils::Regex& digit_x_digits_pattern() {
  static const utils::Regex re = *utils::Regex::compile(R"((\d)X(\d{2,}))");
  return re;
}

// An empty result means that the character has no mapping, and map_chars_to_latex then copies its
// own bytes.
std::string_view mapped_char(char32_t c) {
  switch (c) {
    case U'#': return "\\#";
    case U'$': return "\\$";
    case U'%': return "\\%";
    case U'&': return "\\&";
    case U'_': return "\\_";
    case U'{': return "\\{";
    case U'}': return "\\}";
    case U'\\': return "\\textbackslash{}";
    case U'^': return "\\mbox{^}";
    case U'\u00B1': return "\\pm";
    case U'\u00B5':
    case U'\u03BC': return "\\mu";
    case U'\u00D7': return "\\times";
    case U'\u03A9':
    case U'\u2126': return "\\Omega";
    case U'\u2192': return "\\to";
    case U'\u2202': return "\\partial";
    case U'\u220F': return "\\prod";
    case U'\u2211': return "\\sum";
    case U'\u2212': return "-";
    case U'\u221E': return "\\infty";
    case U'\u222B': return "\\int";
    case U'\u2248': return "\\approx";
    case U'\u2260': return "\\neq";
    case U'\u2264': return "\\leq";
    case U'\u2265': return "\\geq";
    default: return {};
  }
}

std::string trimmed(std::string_view text) { return utils::trim(text); }

class Converter {
 public:
  // Set when a branch is cut off and not reset, so a Converter serves one conversion.
  bool depth_exceeded = false;

  std::string convert(pugi::xml_node node, int depth) {
    if (!is_element(node) || element_ns(node) != XmlNs::Math) return {};
    // The limit keeps the recursion, and with it the stack, bounded. Text below this point is
    // kept, but its structure is lost.
    if (depth > kMaxXmlDepth) {
      depth_exceeded = true;
      return omml_text_to_latex(subtree_text(node, "t", XmlNs::Math));
    }
    const std::string_view name = local_name(node);
    if (name == "t") return omml_text_to_latex(first_text(node));
    if (name == "f") return fraction(node, depth);
    if (name == "sSub") return scripted(child(node, "e", depth), "_", child(node, "sub", depth));
    if (name == "sSup") return scripted(child(node, "e", depth), "^", child(node, "sup", depth));
    if (name == "sSubSup") return sub_sup(node, depth);
    if (name == "sPre") {
      // Scripts in front of the base hang on an empty group: sub a, sup b and base x give
      // '{}_{a}^{b}x'.
      std::string out = "{}_{";
      append_latex(out, child(node, "sub", depth));
      out += "}^{";
      append_latex(out, child(node, "sup", depth));
      out += "}";
      append_latex(out, child(node, "e", depth));
      return out;
    }
    if (name == "rad") return radical(node, depth);
    if (name == "nary") return nary(node, depth);
    if (name == "func") return function(node, depth);
    if (name == "d") return delimited(node, depth);
    if (name == "m") return matrix(node, depth);
    if (name == "eqArr") return joined_children(node, "e", " \\\\ ", depth, "\\begin{aligned}", "\\end{aligned}");
    if (name == "acc") return accent(node, depth);
    if (name == "bar") {
      const auto pos = property(node, "barPr", "pos");
      return wrapped(pos && *pos == "bot" ? "\\underline{" : "\\overline{", child(node, "e", depth));
    }
    if (name == "groupChr") {
      const auto pos = property(node, "groupChrPr", "pos");
      const auto chr = property(node, "groupChrPr", "chr");
      const bool under = (pos && *pos == "bot") || (chr && *chr == "\u23DF");
      return wrapped(under ? "\\underbrace{" : "\\overbrace{", child(node, "e", depth));
    }
    if (name == "limLow") {
      // The base may have come out as plain text or as a command; both spellings give one \lim,
      // under which TeX sets the script in display style. Any other base gets an ordinary
      // subscript.
      std::string e = child(node, "e", depth);
      const std::string base = trimmed(e);
      if (base == "lim" || base == "\\lim") return "\\lim_{" + child(node, "lim", depth) + "}";
      return scripted_always(std::move(e), "_", child(node, "lim", depth));
    }
    if (name == "limUpp") return scripted_always(child(node, "e", depth), "^", child(node, "lim", depth));
    if (name == "phant") return wrapped("\\phantom{", child(node, "e", depth));
    if (name == "borderBox") return wrapped("\\boxed{", child(node, "e", depth));
    // Runs, holders such as `e` or `num` and the outer formula element have no form of their own
    // and yield their children.
    return children(node, depth);
  }

  // The LaTeX of the element's children, skipping property elements, deletions and proofing marks.
  std::string children(pugi::xml_node node, int depth) {
    std::string out;
    for (auto c = node.first_child(); c; c = c.next_sibling()) {
      if (!is_element(c)) continue;
      const XmlNs ns = element_ns(c);
      const std::string_view name = local_name(c);
      if (ns == XmlNs::Math && name.size() >= 2 && name.substr(name.size() - 2) == "Pr") continue;
      if (ns == XmlNs::Word) {
        if (name == "del" || name == "proofErr" || name == "rPr") continue;
        // convert gives nothing for a Word element, so the contents of insertions and moves are
        // walked here. The source of a move, `moveFrom`, falls through to convert and vanishes, so
        // moved text appears once.
        if (name == "ins" || name == "moveTo") {
          if (depth + 1 > kMaxXmlDepth) {
            depth_exceeded = true;
            append_latex(out, omml_text_to_latex(subtree_text(c, "t", XmlNs::Math)));
          } else {
            append_latex(out, children(c, depth + 1));
          }
          continue;
        }
      }
      append_latex(out, convert(c, depth + 1));
    }
    return out;
  }

 private:
  std::string child(pugi::xml_node node, std::string_view name, int depth) {
    auto c = first_math_child(node, name);
    return c ? convert(c, depth + 1) : std::string();
  }

  // Gives nothing when the property block or the property in it is missing, so callers pick their
  // own default.
  static std::optional<std::string_view> property(pugi::xml_node node, std::string_view pr, std::string_view name) {
    auto p = first_math_child(node, pr);
    if (!p) return std::nullopt;
    auto c = first_math_child(p, name);
    if (!c) return std::nullopt;
    return attribute(c, "val");
  }

  static std::string wrapped(std::string_view open, std::string_view body) {
    std::string out(open);
    append_latex(out, body);
    out += "}";
    return out;
  }

  // The marks ("_", "^") of the script groups that close `latex`, last first: "x_{i}^{2}" gives
  // "^_", "\frac{a}{b}" and "x" give nothing. Escaped braces ("\}") close no group.
  static std::string trailing_script_marks(std::string_view latex) {
    auto escaped = [&](std::size_t at) {
      std::size_t backslashes = 0;
      while (at > backslashes && latex[at - backslashes - 1] == '\\') ++backslashes;
      return backslashes % 2 == 1;
    };
    std::string marks;
    std::size_t end = latex.size();
    // Walks back group by group. In "x_{i}^{2}" the last "}" pairs with the "{" at index 6, and
    // index 5 is "^"; then the "}" at 4 pairs with the "{" at 2, and index 1 is "_". At "x" there
    // is no brace and the walk stops.
    while (end > 0 && latex[end - 1] == '}' && !escaped(end - 1)) {
      int depth = 0;
      std::size_t open = end - 1;
      for (;; --open) {
        const char c = latex[open];
        if ((c == '}' || c == '{') && !escaped(open)) depth += c == '}' ? 1 : -1;
        if (depth == 0 || open == 0) break;
      }
      if (depth != 0 || open == 0 || (latex[open - 1] != '_' && latex[open - 1] != '^')) break;
      marks += latex[open - 1];
      end = open - 1;
    }
    return marks;
  }

  // A base that already carries a script of a kind about to be added is braced first: TeX refuses
  // "a_{x}_{y}" (a double subscript), while "{a_{x}}_{y}" is the nested script Office Math holds.
  static std::string script_base(std::string base, std::string_view marks) {
    // Only a mark of the same kind counts: "x_{i}" takes a "^" without braces, since TeX allows
    // one script of each kind.
    const std::string present = trailing_script_marks(base);
    if (present.find_first_of(marks) == std::string::npos) return base;
    return "{" + base + "}";
  }

  // base + mark + "{" + script + "}"
  static std::string scripted_always(std::string base, std::string_view mark, std::string_view script) {
    base = script_base(std::move(base), mark);
    base += mark;
    base += "{";
    append_latex(base, script);
    base += "}";
    return base;
  }

  static std::string scripted(std::string base, std::string_view mark, std::string_view script) {
    if (base.empty() && script.empty()) return {};
    return scripted_always(std::move(base), mark, script);
  }

  std::string fraction(pugi::xml_node node, int depth) {
    // A missing type means a bar. "noBar" gives '\binom{a}{b}', "lin" gives '{a}/{b}', and every
    // other type becomes '\frac{a}{b}'.
    const std::string_view type = property(node, "fPr", "type").value_or("bar");
    const std::string num = child(node, "num", depth);
    const std::string den = child(node, "den", depth);
    std::string out;
    if (type == "noBar") {
      out = "\\binom{";
    } else if (type == "lin") {
      out = "{";
    } else {
      out = "\\frac{";
    }
    append_latex(out, num);
    out += type == "lin" ? "}/{" : "}{";
    append_latex(out, den);
    out += "}";
    return out;
  }

  std::string sub_sup(pugi::xml_node node, int depth) {
    std::string e = child(node, "e", depth);
    const std::string sub = child(node, "sub", depth);
    const std::string sup = child(node, "sup", depth);
    if (sub.empty() && sup.empty()) return e;
    if (sub.empty()) return scripted_always(std::move(e), "^", sup);
    if (sup.empty()) return scripted_always(std::move(e), "_", sub);
    // The base is tested against both marks before either script is added. For "a^{x}" with i and
    // 2 this gives "{a^{x}}_{i}^{2}"; tested one at a time, the second step would brace the new
    // subscript as well: "{a^{x}_{i}}^{2}".
    return scripted_always(scripted_always(script_base(std::move(e), "_^"), "_", sub), "^", sup);
  }

  std::string radical(pugi::xml_node node, int depth) {
    const std::string e = child(node, "e", depth);
    const std::string deg = child(node, "deg", depth);
    if (deg.empty()) return wrapped("\\sqrt{", e);
    std::string out = "\\sqrt[";
    append_latex(out, deg);
    out += "]{";
    append_latex(out, e);
    out += "}";
    return out;
  }

  std::string nary(pugi::xml_node node, int depth) {
    std::string out = omml_nary_operator(property(node, "naryPr", "chr").value_or("\u222B"));
    const std::string sub = child(node, "sub", depth);
    const std::string sup = child(node, "sup", depth);
    const std::string e = child(node, "e", depth);
    if (!sub.empty()) out = scripted_always(std::move(out), "_", sub);
    if (!sup.empty()) out = scripted_always(std::move(out), "^", sup);
    if (!e.empty()) {
      // The space keeps a letter from joining the operator's name: '\sum' and 'x' give '\sum x'.
      out += " ";
      out += e;
    }
    return out;
  }

  std::string function(pugi::xml_node node, int depth) {
    auto fname = first_math_child(node, "fName");
    // `fName` may hold structure, such as a limit below "lim", so its children are converted
    // before the name is looked up. Without a name only the argument is left, and the trim removes
    // the space in front of it.
    std::string out = omml_function_name(fname ? children(fname, depth + 1) : std::string());
    out += " ";
    out += child(node, "e", depth);
    return trimmed(out);
  }

  // The noBar fraction that round brackets enclose alone, or an empty node.
  static pugi::xml_node bracketed_binomial(pugi::xml_node d, std::string_view begin, std::string_view end) {
    // Only round brackets qualify, because those are the ones \binom draws. A second `e`, or
    // anything besides the fraction in the single one, makes these ordinary brackets; property
    // elements do not count.
    if (begin != "(" || end != ")") return {};
    pugi::xml_node e;
    for (auto c = d.first_child(); c; c = c.next_sibling()) {
      if (!is_math_element(c, "e")) continue;
      if (e) return {};
      e = c;
    }
    if (!e) return {};
    pugi::xml_node f;
    for (auto c = e.first_child(); c; c = c.next_sibling()) {
      if (!is_element(c) || (element_ns(c) == XmlNs::Math && local_name(c).ends_with("Pr"))) continue;
      if (f || !is_math_element(c, "f")) return {};
      f = c;
    }
    if (!f || property(f, "fPr", "type").value_or("bar") != "noBar") return {};
    return f;
  }

  // The shortcut for a binomial passes depth + 2 because the fraction lies two levels down, `d` to
  // `e` to `f`; the ordinary walk would arrive with the same number.
  std::string delimited(pugi::xml_node node, int depth) {
    const std::string begin = omml_delimiter(property(node, "dPr", "begChr"), "(");
    const std::string end = omml_delimiter(property(node, "dPr", "endChr"), ")");
    // A binomial coefficient is a noBar fraction in round brackets, and \binom draws those
    // brackets itself: writing them again would double them on every import.
    if (auto f = bracketed_binomial(node, begin, end)) return convert(f, depth + 2);
    const std::string separator = " " + omml_delimiter(property(node, "dPr", "sepChr"), "|") + " ";
    std::string body;
    bool first = true;
    for (auto c = node.first_child(); c; c = c.next_sibling()) {
      if (!is_math_element(c, "e")) continue;
      if (!first) body += separator;
      first = false;
      append_latex(body, convert(c, depth + 1));
    }
    // append_latex adds a space only where a letter follows a command: angle brackets around x
    // give '\left\langle x\right\rangle'.
    std::string out = "\\left";
    append_latex(out, begin);
    append_latex(out, body);
    out += "\\right";
    append_latex(out, end);
    return out;
  }

  // open + the LaTeX of every math child `name`, joined by `separator` + close
  std::string joined_children(pugi::xml_node node, std::string_view name, std::string_view separator, int depth,
                              std::string_view open, std::string_view close) {
    std::string out(open);
    bool first = true;
    for (auto c = node.first_child(); c; c = c.next_sibling()) {
      if (!is_math_element(c, name)) continue;
      // The separator depends on the position and not on the content, so an empty cell keeps its
      // column: a, nothing and c joined by " & " give 'a &  & c'.
      if (!first) out += separator;
      first = false;
      append_latex(out, convert(c, depth + 1));
    }
    out += close;
    return out;
  }

  std::string matrix(pugi::xml_node node, int depth) {
    std::string out = "\\begin{matrix}";
    bool first_row = true;
    for (auto row = node.first_child(); row; row = row.next_sibling()) {
      if (!is_math_element(row, "mr")) continue;
      if (!first_row) out += " \\\\ ";
      first_row = false;
      // Rows do not pass through convert, so its depth test is repeated here; the cells are then
      // two levels below the matrix.
      if (depth + 1 > kMaxXmlDepth) {
        depth_exceeded = true;
        append_latex(out, omml_text_to_latex(subtree_text(row, "t", XmlNs::Math)));
        continue;
      }
      append_latex(out, joined_children(row, "e", " & ", depth + 1, "", ""));
    }
    out += "\\end{matrix}";
    return out;
  }

  std::string accent(pugi::xml_node node, int depth) {
    std::string b = child(node, "e", depth);
    const std::string c = trimmed(property(node, "accPr", "chr").value_or(""));
    // Word writes either the combining mark or its spacing form (U+02D9, U+02C6, U+00A8); the
    // export writes the spacing forms, so both must read back as the same accent.
    if (c == "." || c == "\u0307" || c == "\u02D9") return wrapped("\\dot{", b);
    if (c == "^" || c == "\u0302" || c == "\u02C6") return wrapped("\\hat{", b);
    if (c == "~" || c == "\u0303") return wrapped("\\tilde{", b);
    if (c == "\u20D7" || c == "\u2192") return wrapped("\\vec{", b);
    if (c == "\u0304" || c == "\u00AF") return wrapped("\\bar{", b);
    if (c == "\u0308" || c == "\u00A8") return wrapped("\\ddot{", b);
    if (c == "\u02DA" || c == "\u00B0" || c.find("circ") != std::string::npos) return b + "^{\\circ}";
    return b;
  }
};

// Writes "^{n}" for a caret followed by a bare (optionally negative) number: "x^2" -> "x^{2}".
std::string brace_numeric_exponents(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // TeX raises just one token after a bare "^", so 'x^12' would leave the 2 on the line; here it
    // becomes 'x^{12}'. A caret that already has a group, or that ends the text, is copied.
    if (s[i] != '^' || i + 1 >= s.size() || s[i + 1] == '{') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t pos = i + 1;
    bool negative = false;
    if (s[pos] == '-') {
      negative = true;
      ++pos;
    } else if (s.substr(pos, 3) == "\u2212") {
      negative = true;
      pos += 3;
    }
    std::size_t end = pos;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    // No digits follow, as in 'x^-a': only the caret is copied, and the sign is read again in the
    // next turn.
    if (end == pos) {
      out.push_back('^');
      ++i;
      continue;
    }
    out += "^{";
    if (negative) out.push_back('-');
    out.append(s.substr(pos, end - pos));
    out += "}";
    i = end;
  }
  return out;
}

}  // namespace

std::string omml_text_to_latex(std::string_view text) {
  const std::string t = trimmed(text);
  // These come before the test for a finished command below, which would return '\le' unchanged.
  if (t == "\\le") return "\\leq";
  if (t == "\\ge") return "\\geq";
  if (t == "\\ne") return "\\neq";
  if (t.empty()) return {};
  // A text that is one command without braces, such as '\alpha', is LaTeX already; the character
  // mapping would turn its backslash into '\textbackslash{}'. A lone backslash is too short for
  // this test and does get mapped.
  if (t.size() > 1 && t.front() == '\\' && t.find('{') == std::string::npos &&
      t.find('\\', 1) == std::string::npos)
    return t;
  // Has to come before the mapping, which would replace the caret: '^2' gives '^{2}'.
  if (auto m = caret_number_pattern().find(t)) return "^{" + std::string(m->group(t, 1)) + "}";
  return map_chars_to_latex(t, mapped_char);
}

std::string omml_function_name(std::string_view text) {
  static constexpr std::array<std::string_view, 22> kKnown = {
      "ln",  "sin", "cos", "tan", "cot", "sec",  "csc",  "log",  "exp",    "lim",    "min",
      "max", "sup", "inf", "det", "gcd", "sinh", "cosh", "tanh", "arcsin", "arccos", "arctan"};
  const std::string t = trimmed(text);
  // Compared without its backslashes, so 'sin' and '\sin' both give '\sin'.
  std::string_view n = t;
  while (!n.empty() && n.front() == '\\') n.remove_prefix(1);
  for (auto known : kKnown)
    if (n == known) return "\\" + std::string(n);
  if (t.empty()) return {};
  // An unlisted command is kept with whatever hangs on it, such as '\lim_{n}' from a limit
  // element.
  if (t.front() == '\\') return t;
  // The name is the LaTeX of its `m:t` runs already: mapping it again would escape it twice.
  return "\\operatorname{" + t + "}";
}

std::string omml_nary_operator(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kOperators = {{
      {"\u2211", "\\sum"},     {"sum", "\\sum"},       {"\u220F", "\\prod"},     {"prod", "\\prod"},
      {"\u2210", "\\coprod"},  {"coprod", "\\coprod"}, {"\u222B", "\\int"},      {"int", "\\int"},
      {"\u222C", "\\iint"},    {"iint", "\\iint"},     {"\u222D", "\\iiint"},    {"iiint", "\\iiint"},
      {"\u222E", "\\oint"},    {"oint", "\\oint"},     {"\u22C3", "\\bigcup"},   {"bigcup", "\\bigcup"},
      {"\u22C2", "\\bigcap"},  {"bigcap", "\\bigcap"}, {"\u22C1", "\\bigvee"},   {"bigvee", "\\bigvee"},
      {"\u22C0", "\\bigwedge"}, {"bigwedge", "\\bigwedge"},
  }};
  const std::string t = trimmed(text);
  if (t.empty()) return "\\int";
  for (const auto& [chr, op] : kOperators)
    if (t == chr) return std::string(op);
  // A command is taken as it is. Any other text becomes an operator through \mathop, so that
  // scripts attach to it as they do to \sum: 'R' gives '\mathop{R}'.
  if (t.front() == '\\') return t;
  return "\\mathop{" + omml_text_to_latex(t) + "}";
}

std::string omml_delimiter(std::optional<std::string_view> value, std::string_view fallback) {
  // The fallback stands in only for a missing value. A value that is present but empty means no
  // bracket, and "." is what \left and \right take for that.
  const std::string t = trimmed(value.value_or(fallback));
  if (t.empty()) return ".";
  if (t == "\u27E8" || t == "\u2329") return "\\langle";
  if (t == "\u27E9" || t == "\u232A") return "\\rangle";
  // A bare brace would open or close a group in TeX instead of being drawn.
  if (t == "{") return "\\{";
  if (t == "}") return "\\}";
  return t;
}

std::string omml_to_latex(pugi::xml_node element) {
  Converter converter;
  return converter.convert(element, 0);
}

std::string omml_math_to_latex(pugi::xml_node element, bool* depth_exceeded) {
  Converter converter;
  std::string s = converter.convert(element, 0);
  // The pointer may be null; otherwise it is written in both cases, so the caller need not clear
  // it first.
  if (depth_exceeded) *depth_exceeded = converter.depth_exceeded;
  s = utils::replace_all(s, "\\cdotp", "\\cdot");
  // A \circ with an empty script of its own leaves an inner '^{}' behind: '90^{\circ^{}}' becomes
  // '90^{\circ}'.
  s = utils::replace_all(s, "^{\\circ^{}}", "^{\\circ}");
  s = utils::replace_all(s, "_{\\circ_{}}", "_{\\circ}");
  s = digit_x_digits_pattern().replace_all(s, [](std::string_view subject, const utils::RegexMatch& m) {
    return std::string(m.group(subject, 1)) + "." + std::string(m.group(subject, 2));
  });
  return brace_numeric_exponents(s);
}

}  // namespace papyrel::commands::omml_import
