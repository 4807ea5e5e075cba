/*
 * Provides the low-level reading of LaTeX that the repair passes build on: finding where groups,
 * comments, code chunks and definitions end, and telling maths from running text. The finders
 * return nothing when the construct is absent or, for groups and brackets, does not close. The
 * mode scanner combines them: at each position it either reports a span to jump over or nothing,
 * and it switches its maths state on the way. A walker must therefore go forward, ask once per
 * position and continue at the end of the reported span. `math_ranges` is such a walk, and its
 * result is what `in_ranges` searches.
 */
#include "latex/sanitize/latex_scan.h"

#include <algorithm>
#include <iterator>

#include "utils/text.h"

namespace papyrel::latex {

using utils::is_ascii_letter;

// Expects the opening brace at `open` and returns the offset just past its partner: "{a{b}c}" from
// 0 gives 7. Backslashes have no meaning here, so "\{" and "\}" count as braces too, unlike in
// bracket_end.
std::optional<std::size_t> group_end(std::string_view text, std::size_t open) {
  long depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

std::string_view letter_run(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && is_ascii_letter(text[end])) ++end;
  return text.substr(pos, end - pos);
}

// Matches are searched in the input, not in the output, so a replacement that contains `from` is
// not replaced again, and matches do not overlap: "aa" -> "b" turns "aaa" into "ba".
std::string replace_plain(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern would be found at the same place forever.
  if (from.empty()) return text;
  std::size_t pos = text.find(from);
  if (pos == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  while (pos != std::string::npos) {
    out.append(text, last, pos - last);
    out += to;
    last = pos + from.size();
    pos = text.find(from, last);
  }
  out.append(text, last, std::string::npos);
  return out;
}

// A continuation byte or an invalid lead counts as 1, so a walk that adds this length moves on in
// every case. The length comes from the lead byte alone: for a character cut off by the end of the
// text, position plus length exceeds the size, which is why loops compare with "<".
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace papyrel::latex

namespace papyrel::latex {

namespace {

// Environments whose body is maths.
constexpr std::string_view kMathEnvironments[] = {
    "equation", "equation*", "align",     "align*",    "alignat",   "alignat*",    "flalign",
    "flalign*", "gather",    "gather*",   "multline",  "multline*", "eqnarray",    "eqnarray*",
    "displaymath", "math",   "dmath",     "dmath*",    "xalignat",  "xalignat*",   "xxalignat",
    "darray",   "dgroup",    "dgroup*",   "IEEEeqnarray", "IEEEeqnarray*"};

// Environments whose body is printed or ignored as typed: nothing inside may change.
constexpr std::string_view kVerbatimEnvironments[] = {"verbatim", "verbatim*", "Verbatim", "Verbatim*",
                                                       "BVerbatim", "LVerbatim", "lstlisting", "minted",
                                                       "alltt",    "comment",   "Sinput",   "Soutput",
                                                       "Scode",    "Schunk"};

// Commands whose braced argument is a key, a file or a URL: an escaped underscore or a wrapped
// letter there would no longer name the same thing (or would not compile at all).
constexpr std::string_view kKeyArgumentCommands[] = {
    "label",     "ref",      "eqref",      "pageref",    "autoref",     "cref",          "Cref",
    "nameref",   "vref",     "cite",       "citep",      "citet",       "citealp",       "citealt",
    "citeauthor", "citeyear", "citeyearpar", "nocite",   "parencite",   "textcite",      "autocite",
    "bibitem",   "footcite", "url",        "href",       "hyperref",    "hyperlink",     "hypertarget",
    "input",     "include",  "includeonly", "bibliography", "bibliographystyle", "addbibresource",
    "usepackage", "RequirePackage", "documentclass", "LoadClass", "graphicspath", "newlabel", "Sexpr"};

// Definitions, with the number of brace groups that follow the defined name and its optional
// "[...]" arguments; 0 marks the "\def" family, whose parameter text runs up to the body's "{".
struct DefinitionForm {
  std::string_view name;
  // A negative value marks a prefix such as "\long"; definition_end then starts again at the
  // command behind it.
  int groups;
};
constexpr DefinitionForm kDefinitionForms[] = {
    {"newcommand", 1},         {"renewcommand", 1},          {"providecommand", 1},
    {"DeclareRobustCommand", 1}, {"DeclareMathOperator", 1},  {"newrobustcmd", 1},
    {"renewrobustcmd", 1},     {"providerobustcmd", 1},      {"NewDocumentCommand", 2},
    {"RenewDocumentCommand", 2}, {"ProvideDocumentCommand", 2}, {"DeclareDocumentCommand", 2},
    {"NewExpandableDocumentCommand", 2}, {"DeclarePairedDelimiter", 2}, {"newenvironment", 2},
    {"renewenvironment", 2},   {"NewDocumentEnvironment", 3}, {"RenewDocumentEnvironment", 3},
    {"def", 0},                {"gdef", 0},                   {"edef", 0},
    {"xdef", 0},               {"long", -1},                  {"global", -1},
    {"protected", -1}};

// Commands of running text that take no argument: what follows them is no argument of theirs, so a
// Greek command there is running text like any other ('\item \alpha is the rate').
constexpr std::string_view kNoArgumentCommands[] = {
    "item",     "quad",       "qquad",     "noindent",   "indent",    "par",        "newline",  "linebreak",
    "hfill",    "vfill",      "centering", "raggedright", "raggedleft", "bigskip",  "medskip",  "smallskip",
    "and",      "tiny",       "scriptsize", "footnotesize", "small",   "normalsize", "large",    "Large",
    "LARGE",    "huge",       "Huge",      "bfseries",   "itshape",   "rmfamily",   "sffamily", "ttfamily",
    "mdseries", "upshape",    "slshape",   "scshape",    "normalfont", "em",        "maketitle", "clearpage",
    "newpage",  "pagebreak",  "hline",     "toprule",    "midrule",   "bottomrule", "tableofcontents"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view name) {
  for (auto entry : list)
    if (entry == name) return true;
  return false;
}

// Past a "[...]" that starts at `p` (braces inside are counted, so '[{a]}]' is one argument).
std::optional<std::size_t> bracket_end(std::string_view text, std::size_t p) {
  long depth = 0;
  for (std::size_t i = p + 1; i < text.size(); ++i) {
    // Skips the escaped character, so that "\]" does not close the argument and "\{" does not
    // change the depth.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}') {
      --depth;
    } else if (text[i] == ']' && depth <= 0) {
      return i + 1;
    }
  }
  return std::nullopt;
}

// Past the control sequence at `p` (a backslash and a letter run, or a backslash and one character).
std::size_t control_sequence_end(std::string_view text, std::size_t p) {
  if (p + 1 >= text.size()) return text.size();
  const auto letters = letter_run(text, p + 1);
  if (!letters.empty()) return p + 1 + letters.size();
  // Takes the whole character, so a multi-byte one after the backslash is not cut in half.
  return p + 1 + utf8_length(static_cast<unsigned char>(text[p + 1]));
}

// The end of a key-argument command whose name ends at `after_name`: optional "*" and "[...]"
// arguments, then its first braced group; nothing when no group follows.
std::optional<std::size_t> key_argument_end(std::string_view text, std::size_t after_name) {
  std::size_t p = after_name;
  while (p < text.size() && (text[p] == ' ' || text[p] == '*')) ++p;
  // A loop because citations can carry two optional arguments, as in "\cite[see][p. 3]{key}".
  while (p < text.size() && text[p] == '[') {
    const auto close = bracket_end(text, p);
    if (!close) return std::nullopt;
    p = skip_tex_spaces(text, *close);
  }
  if (p >= text.size() || text[p] != '{') return std::nullopt;
  return group_end(text, p);
}

// The environment name of "\begin{name}" or "\end{name}" whose name starts at `open` (the "{").
std::optional<std::string_view> environment_name(std::string_view text, std::size_t open) {
  if (open >= text.size() || text[open] != '{') return std::nullopt;
  const auto close = text.find('}', open);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(open + 1, close - open - 1);
}

}  // namespace

std::size_t skip_tex_spaces(std::string_view text, std::size_t p) {
  while (p < text.size() && is_tex_space(text[p])) ++p;
  return p;
}

bool is_verbatim_environment(std::string_view name) { return listed(kVerbatimEnvironments, name); }

// A code chunk's code is no LaTeX: a "$" there switches nothing.
std::optional<std::size_t> code_chunk_end(std::string_view text, std::size_t pos) {
  // A chunk runs from a header line "<<...>>=" to a line that starts with a lone "@". The end
  // excludes the newline after the "@" line; a chunk without such a line reaches to the end of the
  // text.
  if (!continues_with(text, pos, "<<")) return std::nullopt;
  auto line_end = text.find('\n', pos);
  std::string_view line =
      text.substr(pos, line_end == std::string_view::npos ? std::string_view::npos : line_end - pos);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.remove_suffix(1);
  // The shortest header, "<<>>=", has 5 characters. The length is tested first because
  // `line.size() - 3` would wrap around for a line of just "<<".
  if (line.size() < 5 || line.substr(line.size() - 3) != ">>=") return std::nullopt;
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 1;
    line_end = text.find('\n', start);
    // "@" closes the chunk only when a space, a line end or the end of the text follows; a code
    // line such as "@name" does not.
    if (start < text.size() && text[start] == '@' &&
        (start + 1 >= text.size() || text[start + 1] == ' ' || text[start + 1] == '\n' || text[start + 1] == '\r'))
      return line_end == std::string_view::npos ? text.size() : line_end;
  }
  return text.size();
}

std::string without_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Copying the backslash together with its next character keeps "\%" as a printed percent sign,
    // while in "\\%" the pair is the line break and the "%" does start a comment.
    if (text[i] == '\\' && i + 1 < text.size()) {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    if (text[i] == '%') {
      const auto line_end = text.find('\n', i);
      if (line_end == std::string_view::npos) break;
      // Steps back by one so that the loop's increment lands on the newline, which is kept: "a%x"
      // and "b" on two lines stay two lines.
      i = line_end - 1;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Traced for "\newcommand{\R}[1]{x}" at 0: the command ends at 11, the name group at 15, "[1]" at
// 18 and the body at 21, which is returned. When a required part is missing or unclosed the result
// is nothing, and the caller treats the command as ordinary text.
std::optional<std::size_t> definition_end(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != '\\') return std::nullopt;
  const auto name = letter_run(text, pos + 1);
  const DefinitionForm* form = nullptr;
  for (const auto& f : kDefinitionForms)
    if (f.name == name) form = &f;
  if (form == nullptr) return std::nullopt;
  std::size_t p = pos + 1 + name.size();
  if (form->groups < 0) {
    // A prefix ("\long", "\global", "\protected"): the definition is the command after it.
    p = skip_tex_spaces(text, p);
    // Each call starts further on, so stacked prefixes such as "\global\long\def" end in the form
    // of "\def". A prefix before something that is no definition gives nothing.
    return definition_end(text, p);
  }
  p = skip_tex_spaces(text, p);
  if (p < text.size() && text[p] == '*') p = skip_tex_spaces(text, p + 1);
  // The defined name: "{\name}", "{name}" (environments) or "\name".
  if (p >= text.size()) return std::nullopt;
  if (text[p] == '{') {
    const auto end = group_end(text, p);
    if (!end) return std::nullopt;
    p = *end;
  } else if (text[p] == '\\') {
    p = control_sequence_end(text, p);
  } else {
    return std::nullopt;
  }
  if (form->groups == 0) {
    // The parameter text holds no brace before the body: in "\def\pair#1#2{(#1,#2)}" the search
    // passes "#1#2" and stops at the body.
    const auto open = text.find('{', p);
    if (open == std::string_view::npos) return std::nullopt;
    return group_end(text, open);
  }
  for (int g = 0; g < form->groups; ++g) {
    p = skip_tex_spaces(text, p);
    // Optional arguments are accepted only before the first group, as in
    // "\newcommand{\v}[2][x]{...}"; later groups must follow directly, apart from spaces.
    while (g == 0 && p < text.size() && text[p] == '[') {
      const auto close = bracket_end(text, p);
      if (!close) return std::nullopt;
      p = skip_tex_spaces(text, *close);
    }
    if (p >= text.size() || text[p] != '{') return std::nullopt;
    const auto end = group_end(text, p);
    if (!end) return std::nullopt;
    p = *end;
  }
  return p;
}

// Returns half-open byte ranges in ascending order without overlap: "a$x+y$b" gives {2, 5}. The
// delimiters lie outside, and so do other spans: in "$x\,y$" the "\," splits the maths into {1, 2}
// and {4, 5}.
TextRanges math_ranges(std::string_view text) {
  TextRanges ranges;
  LatexModeScanner mode(text);
  std::size_t p = 0;
  while (p < text.size()) {
    // Has to come before in_math(), because this call is what switches the mode.
    if (auto span = mode.span_at(p)) {
      p = span->end;
      continue;
    }
    const std::size_t next = p + utf8_length(static_cast<unsigned char>(text[p]));
    if (mode.in_math()) {
      // Extends the last range when it ends where this character starts; a skipped span leaves a
      // gap and so begins a new range.
      if (!ranges.empty() && ranges.back().second == p) {
        ranges.back().second = next;
      } else {
        ranges.emplace_back(p, next);
      }
    }
    p = next;
  }
  return ranges;
}

bool in_ranges(const TextRanges& ranges, std::size_t pos) {
  // Finds the first range that starts after `pos`; the one before it is the only candidate, which
  // holds because the ranges are sorted and disjoint. With {2, 5}, position 4 is inside and 5 is
  // not.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), pos,
                             [](std::size_t value, const auto& range) { return value < range.first; });
  return it != ranges.begin() && pos < std::prev(it)->second;
}

// Looks back over spaces for something that would take the token at `pos` as its argument: true
// for "\alpha" in "x_\alpha" and "\frac \alpha", false in "\item \alpha". A command missing from
// the no-argument list counts as a taker.
bool follows_argument_taker(std::string_view text, std::size_t pos) {
  std::size_t q = pos;
  while (q > 0 && is_tex_space(text[q - 1])) --q;
  if (q == 0) return false;
  const char before = text[q - 1];
  if (before == '_' || before == '^') return !is_escaped_backslash(text, q - 1);
  if (!is_ascii_letter(before)) return false;
  std::size_t start = q - 1;
  while (start > 0 && is_ascii_letter(text[start - 1])) --start;
  // The letters must form a command: a plain word, or a word behind the line break "\\", takes no
  // argument.
  if (start == 0 || text[start - 1] != '\\' || is_escaped_backslash(text, start - 1)) return false;
  return !listed(kNoArgumentCommands, text.substr(start, q - start));
}

// An odd number of backslashes directly before `pos` means the last one escapes it; an even number
// forms complete pairs. The character at `pos` need not be a backslash: follows_argument_taker
// asks this about "_" and "^".
bool is_escaped_backslash(std::string_view text, std::size_t pos) {
  std::size_t count = 0;
  while (pos > count && text[pos - count - 1] == '\\') ++count;
  return count % 2 == 1;
}

// Changes the mode as well as reporting the span, so asking twice at the same "$" would switch
// maths on and off again.
std::optional<LatexModeScanner::Found> LatexModeScanner::span_at(std::size_t pos) {
  if (pos >= text_.size()) return std::nullopt;
  const char c = text_[pos];
  if (c == '<' && (pos == 0 || text_[pos - 1] == '\n')) {
    if (auto end = code_chunk_end(text_, pos)) return Found{*end, Span::Verbatim};
  }
  if (c == '%') {
    const auto line_end = text_.find('\n', pos);
    return Found{line_end == std::string_view::npos ? text_.size() : line_end, Span::Verbatim};
  }
  if (c == '$') {
    // "$$" is a display delimiter only outside inline maths. In "$a$$b$" the second "$" closes the
    // first formula and the third opens the next.
    if (!inline_math_ && pos + 1 < text_.size() && text_[pos + 1] == '$') {
      display_dollars_ = !display_dollars_;
      return Found{pos + 2, Span::Markup};
    }
    inline_math_ = !inline_math_;
    return Found{pos + 1, Span::Markup};
  }
  if (c == '\\') return command_span(pos);
  return std::nullopt;
}

std::optional<LatexModeScanner::Found> LatexModeScanner::command_span(std::size_t pos) {
  if (pos + 1 >= text_.size()) return std::nullopt;
  const char next = text_[pos + 1];
  if (!is_ascii_letter(next)) {
    // Sets the flag from the delimiter instead of toggling it, so a stray "\]" cannot switch maths
    // on.
    if (next == '[' || next == ']') bracket_math_ = next == '[';
    if (next == '(' || next == ')') paren_math_ = next == '(';
    // Taking both characters keeps "\$" from switching the mode, and in "\\[2pt]" the "[" is no
    // longer seen behind a backslash, so a line break with spacing opens no display.
    return Found{pos + 1 + utf8_length(static_cast<unsigned char>(next)), Span::Markup};
  }
  const auto name = letter_run(text_, pos + 1);
  const std::size_t after_name = pos + 1 + name.size();
  if (name == "verb" && after_name < text_.size() && !is_ascii_letter(text_[after_name])) {
    std::size_t start = after_name;
    if (text_[start] == '*') ++start;
    if (start < text_.size()) {
      const auto close = text_.find(text_[start], start + 1);
      const auto line_end = text_.find('\n', start + 1);
      // The closing delimiter must stand on the same line. On the last line `line_end` is npos,
      // the largest value, so the comparison still holds.
      if (close != std::string_view::npos && close < line_end) return Found{close + 1, Span::Verbatim};
    }
    return std::nullopt;
  }
  if (name == "ExplSyntaxOn") {
    const auto off = text_.find("\\ExplSyntaxOff", after_name);
    // 14 is the length of "\ExplSyntaxOff"; without it the region reaches to the end of the text.
    return Found{off == std::string_view::npos ? text_.size() : off + 14, Span::Verbatim};
  }
  if (name == "begin" || name == "end") {
    const auto env = environment_name(text_, after_name);
    if (!env) return std::nullopt;
    // The 2 stands for the braces: for "\begin{align}" at 0 the name ends at 6, and the tag ends
    // at 6 + 5 + 2 = 13.
    const std::size_t end = after_name + env->size() + 2;
    if (name == "begin" && listed(kVerbatimEnvironments, *env)) {
      const std::string end_tag = "\\end{" + std::string(*env) + "}";
      const auto close = text_.find(end_tag, end);
      return Found{close == std::string_view::npos ? text_.size() : close + end_tag.size(), Span::Verbatim};
    }
    if (listed(kMathEnvironments, *env)) {
      if (name == "begin") {
        // A count, not a flag, because these environments nest: after the "\end{dmath}" inside a
        // "dgroup" the text is still maths. A stray "\end" leaves the count at zero.
        ++math_environments_;
      } else if (math_environments_ > 0) {
        --math_environments_;
      }
    }
    return Found{end, Span::Markup};
  }
  if (listed(kKeyArgumentCommands, name)) {
    if (auto end = key_argument_end(text_, after_name)) return Found{*end, Span::Verbatim};
    return std::nullopt;
  }
  // A definition is skipped as one span because its body does not run where it is written: the
  // "\begin{equation}" in "\def\be{\begin{equation}}" would otherwise leave the rest of the text
  // in maths.
  if (auto end = definition_end(text_, pos)) return Found{*end, Span::Definition};
  return std::nullopt;
}

}  // namespace papyrel::latex
