#include "math/omml_to_latex.h"

#include <array>
#include <utility>
#include <vector>

#include <unicode/uchar.h>

#include "math/latex_text.h"
#include "math/math_styles.h"
#include "math/xml_names.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::math {

namespace {

const utils::Regex& caret_number_pattern() {
  static const utils::Regex re = *utils::Regex::compile(R"(^\^(-?\d+)$)");
  return re;
}

const utils::Regex& digit_x_digits_pattern() {
  static const utils::Regex re = *utils::Regex::compile(R"((\d)X(\d{2,}))");
  return re;
}

// The characters of a run's text: the table both readers share.
std::string_view mapped_char(char32_t c) { return latex_of_math_char(c); }

// In a line of an equation array "&" marks an alignment point, as in LaTeX's aligned.
std::string_view mapped_char_in_array_line(char32_t c) { return c == U'&' ? "&" : mapped_char(c); }

bool is_sized_space(char32_t c) {
  return c == 0x2001 || c == 0x2003 || c == 0x2009 || c == 0x2004 || c == 0x2005 || c == 0x205F;
}

// Trims white space at both ends except the spaces of fixed width, which are content.
std::string trim_plain_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const char32_t c = utils::next_code_point(text, next);
    if (!utils::is_unicode_whitespace(c) || is_sized_space(c)) break;
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const char32_t c = utils::next_code_point(text, pos);
    if (!utils::is_unicode_whitespace(c) || is_sized_space(c)) end = pos;
  }
  return std::string(text.substr(begin, end - begin));
}

bool holds_a_letter(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (u_isalpha(static_cast<UChar32>(utils::next_code_point(text, pos)))) return true;
  return false;
}

// The symbols that the clean-up of imported equations writes as maths commands (\mu, \times, ...).
bool holds_maths_symbol(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    switch (utils::next_code_point(text, pos)) {
      case 0x03A9: case 0x2126: case 0x03BC: case 0x00B5: case 0x03C0: case 0x0394: case 0x00D7: case 0x00B7:
      case 0x00B1: case 0x2213: case 0x2264: case 0x2265: case 0x2260: case 0x2248: case 0x2192: case 0x221E:
        return true;
      default: break;
    }
  }
  return false;
}

// Every run of white space as one space, the ends included.
std::string single_spaced(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (utils::is_unicode_whitespace(utils::next_code_point(text, pos))) {
      if (out.empty() || out.back() != ' ') out.push_back(' ');
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

// Normal text inside an equation (`m:nor`), as LaTeX text mode reads it.
std::string escape_text_mode(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '#': out += "\\#"; break;
      case '$': out += "\\$"; break;
      case '%': out += "\\%"; break;
      case '&': out += "\\&"; break;
      case '_': out += "\\_"; break;
      case '{': out += "\\{"; break;
      case '}': out += "\\}"; break;
      case '\\': out += "\\textbackslash{}"; break;
      case '^': out += "\\textasciicircum{}"; break;
      case '~': out += "\\textasciitilde{}"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The style of an `m:r`: normal text (`m:nor`), and the maths style of `m:sty` and `m:scr`.
struct RunProps {
  bool normal_text = false;
  MathTextStyle style;

  bool is_default() const {
    return !normal_text && style.alphabet == MathAlphabet::Plain && !style.bold && !style.italic;
  }
  bool operator==(const RunProps& o) const {
    return normal_text == o.normal_text && style.alphabet == o.style.alphabet && style.bold == o.style.bold &&
           style.italic == o.style.italic;
  }
};

bool on_off(pugi::xml_node element) {
  const auto val = attribute(element, "val");
  return !val || (*val != "0" && *val != "false" && *val != "off");
}

RunProps read_run_props(pugi::xml_node run) {
  RunProps props;
  auto pr = first_math_child(run, "rPr");
  if (!pr) return props;
  if (auto nor = first_math_child(pr, "nor")) props.normal_text = on_off(nor);
  if (auto sty = first_math_child(pr, "sty")) {
    const std::string_view v = attribute(sty, "val").value_or("");
    if (v == "p") props.style.italic = false;
    if (v == "b") {
      props.style.bold = true;
      props.style.italic = false;
    }
    if (v == "i") props.style.italic = true;
    if (v == "bi") {
      props.style.bold = true;
      props.style.italic = true;
    }
  }
  if (auto scr = first_math_child(pr, "scr")) {
    const std::string_view v = attribute(scr, "val").value_or("");
    if (v == "script") props.style.alphabet = MathAlphabet::Script;
    if (v == "fraktur") props.style.alphabet = MathAlphabet::Fraktur;
    if (v == "double-struck") props.style.alphabet = MathAlphabet::DoubleStruck;
    if (v == "sans-serif") props.style.alphabet = MathAlphabet::SansSerif;
    if (v == "monospace") props.style.alphabet = MathAlphabet::Monospace;
  }
  return props;
}

// What the text of a run stands for where the walk is.
struct TextPlace {
  bool alignment_marks = false;  // directly in a line of an equation array
  bool function_name = false;    // the name of a function application (`m:fName`), scripts aside
};

bool all_ascii_letters(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// The LaTeX of the text of one `m:t` in a run of these properties.
std::string run_text_to_latex(std::string_view text, const RunProps& props, TextPlace place) {
  const std::string t = trim_plain_space(text);
  if (t == "\\le") return "\\leq";
  if (t == "\\ge") return "\\geq";
  if (t == "\\ne") return "\\neq";
  // A run of white space alone is a space the author set (LaTeX's "\ " or "~"): a control space,
  // which LaTeX keeps where it drops plain spaces.
  if (t.empty()) return text.empty() ? std::string() : std::string("\\ ");
  if (t.size() > 1 && t.front() == '\\' && t.find('{') == std::string::npos &&
      t.find('\\', 1) == std::string::npos)
    return t;
  if (auto m = caret_number_pattern().find(t)) return "^{" + std::string(m->group(t, 1)) + "}";
  if (place.function_name) {
    // A function's name is upright whatever its style: "\sin" when LaTeX knows it.
    const std::string name = utils::trim(without_invisible_operators(t));
    if (all_ascii_letters(name)) return is_known_function_name(name) ? "\\" + name : "\\operatorname{" + name + "}";
  }
  if (props.normal_text) {
    const std::string words = utils::trim(without_invisible_operators(t));
    if (words.empty()) return {};
    if (is_known_function_name(words)) return "\\" + words;
    // One upright letter is a maths symbol in roman type; words are text, with the spaces around
    // them that set them apart from the maths. Text holding a maths symbol that the equation
    // clean-up turns into a command ("μm") stays upright maths, where that command is valid.
    if (words.size() == 1 && all_ascii_letters(words)) return "\\mathrm{" + words + "}";
    if (holds_a_letter(words) && !holds_maths_symbol(words))
      return "\\text{" + escape_text_mode(single_spaced(without_invisible_operators(text))) + "}";
  }
  MathTextStyle style = props.style;
  if (props.normal_text) style = MathTextStyle{MathAlphabet::Plain, false, false};
  std::string out =
      styled_math_text(t, style, place.alignment_marks ? mapped_char_in_array_line : mapped_char);
  return utils::replace_all(out, "\\quad\\quad", "\\qquad");
}

std::string trimmed(std::string_view text) { return utils::trim(text); }

// The equation without the white space and control spaces at its end: they show nothing there,
// and the trim that every equation's LaTeX goes through would keep the backslash of "a\ " and drop
// its space. One pass, however many there are.
std::string without_trailing_control_spaces(std::string latex) {
  std::size_t end = 0;  // past the last thing that shows
  std::size_t i = 0;
  while (i < latex.size()) {
    // A backslash takes the character after it along: "\ " is a control space, "\\" a line break.
    const bool escape = latex[i] == '\\' && i + 1 < latex.size();
    if (escape) ++i;
    if (!utils::is_unicode_whitespace(utils::next_code_point(latex, i))) end = i;
  }
  latex.resize(end);
  return latex;
}

class OmmlConverter {
 public:
  bool depth_exceeded = false;

  std::string convert(pugi::xml_node node, int depth) {
    if (!is_element(node) || element_ns(node) != XmlNs::Math) return {};
    if (depth > kMaxXmlDepth) {
      depth_exceeded = true;
      return omml_text_to_latex(subtree_text(node, "t", XmlNs::Math));
    }
    const std::string_view name = local_name(node);
    // The place of a run's text is known only down to the next structure: an "&" in a fraction
    // inside an equation array is a character, and only the base of a function name's scripts is
    // part of the name.
    const TextPlace outer = place_;
    struct RestorePlace {
      TextPlace& place;
      TextPlace saved;
      ~RestorePlace() { place = saved; }
    } restore{place_, outer};
    if (name != "r" && name != "t") place_.alignment_marks = false;
    if (name != "r" && name != "t" && name != "e" && name != "sSub" && name != "sSup" && name != "sSubSup" &&
        name != "limLow" && name != "limUpp")
      place_.function_name = false;
    if (name == "r") return run(node, depth);
    if (name == "t") return run_text_to_latex(first_text(node), RunProps{}, place_);
    if (name == "f") return fraction(node, depth);
    if (name == "sSub") return scripted(child(node, "e", depth), "_", child(node, "sub", depth));
    if (name == "sSup") return scripted(child(node, "e", depth), "^", child(node, "sup", depth));
    if (name == "sSubSup") return sub_sup(node, depth);
    if (name == "sPre") {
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
    if (name == "eqArr") return equation_array(node, depth);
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
      std::string e = child(node, "e", depth);
      const std::string base = trimmed(e);
      if (base == "lim" || base == "\\lim") return "\\lim_{" + child(node, "lim", depth) + "}";
      return scripted_always(std::move(e), "_", child(node, "lim", depth));
    }
    if (name == "limUpp") return scripted_always(child(node, "e", depth), "^", child(node, "lim", depth));
    if (name == "phant") return wrapped("\\phantom{", child(node, "e", depth));
    if (name == "borderBox") return wrapped("\\boxed{", child(node, "e", depth));
    return children(node, depth);
  }

  // The LaTeX of the element's children, skipping property elements, deletions and proofing marks.
  std::string children(pugi::xml_node node, int depth) {
    std::string out;
    for (auto c = node.first_child(); c; c = c.next_sibling()) {
      if (is_math_element(c, "r") && depth + 1 <= kMaxXmlDepth) {
        c = styled_word(c, depth + 1, out);
        continue;
      }
      append_child(c, depth, out);
    }
    return out;
  }

 private:
  TextPlace place_;

  // Appends the LaTeX of one child of an element at `depth`.
  void append_child(pugi::xml_node c, int depth, std::string& out) {
    if (!is_element(c)) return;
    const XmlNs ns = element_ns(c);
    const std::string_view name = local_name(c);
    if (ns == XmlNs::Math && name.size() >= 2 && name.substr(name.size() - 2) == "Pr") return;
    if (ns == XmlNs::Word) {
      if (name == "del" || name == "proofErr" || name == "rPr") return;
      if (name == "ins" || name == "moveTo") {
        if (depth + 1 > kMaxXmlDepth) {
          depth_exceeded = true;
          append_latex(out, omml_text_to_latex(subtree_text(c, "t", XmlNs::Math)));
        } else {
          append_latex(out, children(c, depth + 1));
        }
        return;
      }
    }
    append_latex(out, convert(c, depth + 1));
  }

  std::string child(pugi::xml_node node, std::string_view name, int depth) {
    auto c = first_math_child(node, name);
    if (!c) return {};
    const TextPlace outer = place_;
    if (name != "e") place_ = TextPlace{};
    std::string out = convert(c, depth + 1);
    place_ = outer;
    return out;
  }

  // The text of a run that holds one `m:t` of ASCII letters and nothing else, or nothing.
  static std::optional<std::string_view> letters_of(pugi::xml_node run) {
    std::optional<std::string_view> text;
    for (auto c = run.first_child(); c; c = c.next_sibling()) {
      if (!is_element(c) || is_math_element(c, "rPr") || is_word_element(c, "rPr")) continue;
      if (text || !is_math_element(c, "t")) return std::nullopt;
      text = first_text(c);
    }
    if (!text || !all_ascii_letters(*text)) return std::nullopt;
    return text;
  }

  // Appends the run `first`, together with the runs of the same style right after it when each
  // holds letters only: Word may write a word one letter per run ("V", "o", "l"), and a styled
  // word is one group and may be a function's name. Returns the last run taken.
  pugi::xml_node styled_word(pugi::xml_node first, int depth, std::string& out) {
    const RunProps props = read_run_props(first);
    auto letters = letters_of(first);
    if (props.is_default() || !letters) {
      append_latex(out, run(first, depth));
      return first;
    }
    std::string word(*letters);
    pugi::xml_node last = first;
    for (auto next = first.next_sibling(); next; next = next.next_sibling()) {
      if (!is_element(next)) continue;
      auto more = is_math_element(next, "r") ? letters_of(next) : std::nullopt;
      if (!more || !(read_run_props(next) == props)) break;
      word += *more;
      last = next;
    }
    append_latex(out, run_text_to_latex(word, props, place_));
    return last;
  }

  // One `m:r`: the text of each `m:t` in the run's style; other content as anywhere else.
  std::string run(pugi::xml_node node, int depth) {
    const RunProps props = read_run_props(node);
    std::string out;
    for (auto c = node.first_child(); c; c = c.next_sibling()) {
      if (is_math_element(c, "t")) {
        append_latex(out, run_text_to_latex(first_text(c), props, place_));
        continue;
      }
      append_child(c, depth, out);
    }
    return out;
  }

  // "\begin{aligned}" and its lines; an "&" directly in a line is an alignment point.
  std::string equation_array(pugi::xml_node node, int depth) {
    std::string out = "\\begin{aligned}";
    bool first = true;
    for (auto line = node.first_child(); line; line = line.next_sibling()) {
      if (!is_math_element(line, "e")) continue;
      if (!first) out += " \\\\ ";
      first = false;
      if (depth + 1 > kMaxXmlDepth) {
        depth_exceeded = true;
        append_latex(out, omml_text_to_latex(subtree_text(line, "t", XmlNs::Math)));
        continue;
      }
      const TextPlace outer = place_;
      place_ = TextPlace{true, false};
      append_latex(out, children(line, depth + 1));
      place_ = outer;
    }
    out += "\\end{aligned}";
    return out;
  }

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
      out += " ";
      out += e;
    }
    return out;
  }

  std::string function(pugi::xml_node node, int depth) {
    auto fname = first_math_child(node, "fName");
    std::string name;
    if (fname) {
      const TextPlace outer = place_;
      place_ = TextPlace{false, true};
      name = children(fname, depth + 1);
      place_ = outer;
    }
    std::string out = omml_function_name(name);
    out += " ";
    out += child(node, "e", depth);
    return trimmed(out);
  }

  // The noBar fraction that round brackets enclose alone, or an empty node.
  static pugi::xml_node bracketed_binomial(pugi::xml_node d, std::string_view begin, std::string_view end) {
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
    // A bar accent is a macron or an overline character; `m:bar` is the long bar (\overline).
    if (c == "\u0304" || c == "\u00AF" || c == "\u0305" || c == "\u203E") return wrapped("\\bar{", b);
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

std::string omml_text_to_latex(std::string_view text) { return run_text_to_latex(text, RunProps{}, TextPlace{}); }

std::string omml_function_name(std::string_view text) {
  static constexpr std::array<std::string_view, 22> kKnown = {
      "ln",  "sin", "cos", "tan", "cot", "sec",  "csc",  "log",  "exp",    "lim",    "min",
      "max", "sup", "inf", "det", "gcd", "sinh", "cosh", "tanh", "arcsin", "arccos", "arctan"};
  const std::string t = trimmed(text);
  std::string_view n = t;
  while (!n.empty() && n.front() == '\\') n.remove_prefix(1);
  for (auto known : kKnown)
    if (n == known) return "\\" + std::string(n);
  if (t.empty()) return {};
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
  if (t.front() == '\\') return t;
  return "\\mathop{" + omml_text_to_latex(t) + "}";
}

std::string omml_delimiter(std::optional<std::string_view> value, std::string_view fallback) {
  const std::string t = trimmed(value.value_or(fallback));
  if (t.empty()) return ".";
  if (t == "\u27E8" || t == "\u2329") return "\\langle";
  if (t == "\u27E9" || t == "\u232A") return "\\rangle";
  if (t == "{") return "\\{";
  if (t == "}") return "\\}";
  return t;
}

std::string omml_to_latex(pugi::xml_node element) {
  OmmlConverter converter;
  return converter.convert(element, 0);
}

std::string omml_math_to_latex(pugi::xml_node element, bool* depth_exceeded) {
  OmmlConverter converter;
  std::string s = converter.convert(element, 0);
  if (depth_exceeded) *depth_exceeded = converter.depth_exceeded;
  s = utils::replace_all(s, "\\cdotp", "\\cdot");
  s = utils::replace_all(s, "^{\\circ^{}}", "^{\\circ}");
  s = utils::replace_all(s, "_{\\circ_{}}", "_{\\circ}");
  s = digit_x_digits_pattern().replace_all(s, [](std::string_view subject, const utils::RegexMatch& m) {
    return std::string(m.group(subject, 1)) + "." + std::string(m.group(subject, 2));
  });
  return without_trailing_control_spaces(brace_numeric_exponents(s));
}

}  // namespace papyrel::math
