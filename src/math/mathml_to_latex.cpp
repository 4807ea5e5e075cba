/*
 * Converts a MathML tree to LaTeX by recursive descent. mathml_to_latex starts a fresh converter
 * at the root; convert picks the LaTeX form by element name and reaches the children through
 * children or nth, which go one level deeper. Token text ends in styled_math_text or the operator
 * table, and fragments are joined with append_latex so that commands and letters stay apart. Two
 * members are shared along the way: the style in force, restored when each element ends, and the
 * flag that the depth limit was passed.
 */
#include "math/mathml_to_latex.h"

#include <array>
#include <vector>

#include "math/latex_text.h"
#include "math/math_styles.h"
#include "math/xml_names.h"
#include "utils/text.h"

namespace papyrel::math {

namespace {

// The characters of token text: the table both readers share.
std::string_view mapped_text_char(char32_t c) { return latex_of_math_char(c); }

// False for empty text, so a blank identifier is never taken for a function name.
bool all_ascii_letters(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// The accent command for the character of an over-script, or nothing.
std::optional<std::string_view> accent_command(std::string_view mark) {
  // Spacing, combining and arrow forms of one mark lead to the same command. The whole mark has to
  // match.
  static constexpr std::pair<std::string_view, std::string_view> kAccents[] = {
      {"^", "\\hat"},    {"\u02C6", "\\hat"},   {"\u0302", "\\hat"},  {"~", "\\tilde"},
      {"\u02DC", "\\tilde"}, {"\u0303", "\\tilde"}, {"\u02D9", "\\dot"}, {"\u0307", "\\dot"},
      {"\u00A8", "\\ddot"},  {"\u0308", "\\ddot"},  {"\u2192", "\\vec"}, {"\u20D7", "\\vec"},
  };
  for (const auto& [chr, command] : kAccents)
    if (mark == chr) return command;
  return std::nullopt;
}

bool is_bar_mark(std::string_view mark) {
  return mark == "\u00AF" || mark == "\u203E" || mark == "\u0304" || mark == "\u0305";
}

class MathmlConverter {
 public:
  // Once set it stays set for the rest of the conversion, so one branch that is too deep marks the
  // whole result.
  bool depth_exceeded = false;

  std::string convert(pugi::xml_node node, int depth) {
    if (!is_element(node)) return {};
    // Below the limit the recursion stops and the subtree is reduced to its text, without
    // structure or inherited style. Siblings higher up are still converted normally.
    if (depth > kMaxXmlDepth) {
      depth_exceeded = true;
      return mathml_text_to_latex(subtree_text(node, "", XmlNs::None));
    }
    const XmlNs ns = element_ns(node);
    const std::string_view name = local_name(node);
    // In a namespace classed as Other, only these seven names keep their MathML meaning; any other
    // element is a plain container whose children are converted.
    if (ns == XmlNs::Other && name != "mi" && name != "mn" && name != "mo" && name != "math" && name != "mrow" &&
        name != "msub" && name != "msup")
      return children(node, depth);

    // A `mathvariant` holds for the element and everything inside it.
    const std::optional<MathTextStyle> outer = variant_;
    // The destructor puts the outer style back on every return path below, so a variant set here
    // cannot leak into the following siblings.
    struct RestoreVariant {
      std::optional<MathTextStyle>& variant;
      std::optional<MathTextStyle> saved;
      ~RestoreVariant() { variant = saved; }
    } restore{variant_, outer};
    if (auto v = attribute(node, "mathvariant")) {
      // A value that names no known style leaves the inherited one in force.
      if (auto style = mathvariant_style(*v)) variant_ = style;
    }

    if (name == "mi") return identifier(first_text(node));
    if (name == "mn") return variant_ ? styled_math_text(first_text(node), *variant_, mapped_text_char)
                                      : mathml_text_to_latex(first_text(node));
    // Plain text and operators do not take the inherited variant; identifiers and numbers do.
    if (name == "mtext") return mathml_text_to_latex(first_text(node));
    if (name == "mo") return mathml_operator_to_latex(first_text(node));
    if (name == "msub") {
      std::string base = nth(node, 0, depth);
      std::string sub = nth(node, 1, depth);
      // Without this test an msub with nothing in it would leave a stray "_{}".
      if (base.empty() && sub.empty()) return {};
      return script(std::move(base), "_", sub);
    }
    if (name == "msup") return script(nth(node, 0, depth), "^", nth(node, 1, depth));
    if (name == "msubsup") {
      std::string base = nth(node, 0, depth);
      const std::string sub = nth(node, 1, depth);
      const std::string sup = nth(node, 2, depth);
      // An empty script is left out instead of written as empty braces. With both present, x, 1
      // and 2 give x_{1}^{2}.
      if (sub.empty()) return script(std::move(base), "^", sup);
      if (sup.empty()) return script(std::move(base), "_", sub);
      return script(script(std::move(base), "_", sub), "^", sup);
    }
    if (name == "mfrac") {
      std::string out = "\\frac{";
      append_latex(out, nth(node, 0, depth));
      out += "}{";
      append_latex(out, nth(node, 1, depth));
      out += "}";
      return out;
    }
    if (name == "msqrt") {
      // A square root holds all its children as one implied row.
      std::string out = "\\sqrt{";
      append_latex(out, children(node, depth));
      out += "}";
      return out;
    }
    if (name == "mroot") {
      // MathML puts the radicand first and the index second, LaTeX the reverse, so child 1 is
      // written before child 0: x and 3 give \sqrt[3]{x}.
      std::string out = "\\sqrt[";
      append_latex(out, nth(node, 1, depth));
      out += "]{";
      append_latex(out, nth(node, 0, depth));
      out += "}";
      return out;
    }
    if (name == "mover") {
      std::string base = nth(node, 0, depth);
      const std::string accent = nth(node, 1, depth);
      // The raw mark is kept beside its converted LaTeX because the accent table is keyed by
      // character, not by command.
      const std::string mark = utils::trim(first_text(nth_element(node, 1)));
      // A bar that is an accent (accent="true") is \bar; the stretched one is \overline.
      const bool is_accent = attribute(node, "accent").value_or("") == "true" ||
                             attribute(nth_element(node, 1), "accent").value_or("") == "true";
      // A bar is recognised in either form: the converted text, where the operator table has
      // already made \bar of the character, or the raw mark.
      const bool bar = accent == "\\bar" || accent.find("\u00AF") != std::string::npos ||
                       accent.find("&#xAF") != std::string::npos || is_bar_mark(mark);
      std::optional<std::string_view> command;
      if (bar) {
        command = is_accent ? "\\bar" : "\\overline";
      } else if (is_token(nth_element(node, 1))) {
        command = accent_command(mark);
      }
      if (command) {
        std::string out(*command);
        out += "{";
        append_latex(out, base);
        out += "}";
        return out;
      }
      return script(std::move(base), "^", accent);
    }
    if (name == "mfenced") {
      const auto [left, right] = mathml_fence_delimiters(attribute(node, "open"), attribute(node, "close"));
      std::string out = "\\left";
      append_latex(out, left);
      append_latex(out, children(node, depth));
      out += "\\right";
      append_latex(out, right);
      return out;
    }
    // Elements with no form of their own, such as mrow and math, add nothing and yield their
    // content.
    return children(node, depth);
  }

  std::string children(pugi::xml_node node, int depth) {
    std::string out;
    // Text directly inside a container is skipped; only child elements contribute.
    for (auto c = node.first_child(); c; c = c.next_sibling())
      if (is_element(c)) append_latex(out, convert(c, depth + 1));
    return out;
  }

 private:
  // Unset while no enclosing element has named a usable variant; tokens then follow the maths
  // defaults.
  std::optional<MathTextStyle> variant_;

  // An `mi`: one letter is maths italic; a word is upright, a function's name when LaTeX knows it.
  std::string identifier(std::string_view text) {
    if (variant_) return styled_math_text(text, *variant_, mapped_text_char);
    // The cleaned word serves only for the function name test; text that fails it is converted
    // from its original form.
    const std::string word = utils::trim(without_invisible_operators(text));
    if (word.size() > 1 && all_ascii_letters(word) && is_known_function_name(word)) return "\\" + word;
    return mathml_text_to_latex(text);
  }

  static bool is_token(pugi::xml_node node) {
    const std::string_view name = local_name(node);
    return name == "mo" || name == "mi" || name == "mtext";
  }

  // The index-th child element (from 0), or an empty node.
  static pugi::xml_node nth_element(pugi::xml_node node, int index) {
    // Only elements are counted, so white space or comments between them do not shift the index.
    for (auto c = node.first_child(); c; c = c.next_sibling()) {
      if (!is_element(c)) continue;
      if (index-- == 0) return c;
    }
    return {};
  }

  // The LaTeX of the index-th child element (from 0); empty when there is none.
  std::string nth(pugi::xml_node node, int index, int depth) {
    for (auto c = node.first_child(); c; c = c.next_sibling()) {
      if (!is_element(c)) continue;
      if (index-- == 0) return convert(c, depth + 1);
    }
    // A missing child is not an error: an mfrac with one child `a` gives "\frac{a}{}".
    return {};
  }

  // The body is always braced, so a script of several characters stays whole: "x", "^" and "10"
  // give x^{10}. The result can serve as the base of another script.
  static std::string script(std::string base, std::string_view mark, std::string_view body) {
    base += mark;
    base += "{";
    append_latex(base, body);
    base += "}";
    return base;
  }
};

}  // namespace

// Under the default style ordinary letters and digits stay bare, while characters that carry a
// style themselves still get their commands.
std::string mathml_text_to_latex(std::string_view text) {
  return styled_math_text(text, MathTextStyle{}, mapped_text_char);
}

std::string mathml_operator_to_latex(std::string_view text) {
  // Operators beyond the characters of the shared table, which the text of any other operator
  // goes through.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kOperators = {{
      {"\u00B7", "\\cdot"},      {"\u22C5", "\\cdot"},          {"\u2213", "\\mp"},  {"\u00AF", "\\bar"},
      {"\u2190", "\\leftarrow"}, {"\u2194", "\\leftrightarrow"}, {"\u203E", "\\bar"},
  }};
  const std::string t = utils::trim(text);
  // These ASCII operators stand for themselves in LaTeX maths, so they skip both tables.
  if (t.size() == 1 && std::string_view("!()+,-./:;=?").find(t[0]) != std::string_view::npos) return t;
  // Looked up before the shared table, which has no entry for these characters and would leave
  // them as they are.
  for (const auto& [op, latex] : kOperators)
    if (t == op) return std::string(latex);
  if (!t.empty() && t.front() == '\\') return t;
  return mathml_text_to_latex(t);
}

// An absent attribute means a parenthesis, the MathML default. Full-width brackets become their
// ASCII forms, and braces are escaped because LaTeX would read bare ones as grouping.
std::pair<std::string, std::string> mathml_fence_delimiters(std::optional<std::string_view> open,
                                                            std::optional<std::string_view> close) {
  const std::string_view l = open.value_or("(");
  const std::string_view r = close.value_or(")");
  std::string left = "(";
  if (l == "(" || l == "[" || l == "|") left = l;
  else if (l == "{" || l == "\uFF5B") left = "\\{";
  else if (l == "\uFF08") left = "(";
  else if (l == "\uFF3B") left = "[";
  std::string right = ")";
  if (r == ")" || r == "]" || r == "|") right = r;
  else if (r == "}" || r == "\uFF5D") right = "\\}";
  else if (r == "\uFF09") right = ")";
  else if (r == "\uFF3D") right = "]";
  return {left, right};
}

// The flag pointer may be null. The LaTeX is returned even when the limit was passed, so a caller
// that cares must check the flag.
std::string mathml_to_latex(pugi::xml_node node, bool* depth_exceeded) {
  MathmlConverter converter;
  std::string out = converter.convert(node, 0);
  if (depth_exceeded) *depth_exceeded = converter.depth_exceeded;
  return out;
}

}  // namespace papyrel::math
