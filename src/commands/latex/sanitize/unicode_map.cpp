/*
 * Turns Unicode Greek, maths symbols and digit scripts into LaTeX commands through a chain of
 * whole-text passes, each working on the string the one before it returned. unicode_to_latex_map
 * sets the order, and the passes depend on it: bare Greek commands are split from glued letters
 * first, then wrapped in \ensuremath, then joined with the scripts behind them, and only after
 * that are scripts left in running text escaped. The helpers for \ensuremath and \includegraphics
 * return a command from its backslash to its closing brace, so that a pass can copy it whole and
 * step over it.
 */
#include "commands/latex/sanitize/unicode_map.h"

#include <utility>

#include "commands/latex/sanitize/known_commands.h"
#include "commands/latex/sanitize/latex_scan.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::commands::latex {

namespace {

using utils::Regex;
using utils::RegexMatch;

// A pattern made of a prefix, the Greek-name alternation and a suffix.
Regex greek_pattern(std::string_view prefix, std::string_view suffix) {
  // The alternation brings no brackets of its own, so `prefix` has to open a group and `suffix`
  // has to close it; otherwise the first "|" would split the whole pattern.
  utils::RegexOptions options;
  options.dollar_end_only = true;
  return Regex::fixed(std::string(prefix) + greek_alternation() + std::string(suffix), options);
}

// Rewrites every non-ASCII character for which `map` gives a replacement; ASCII runs are copied.
template <class Map>
std::string map_code_points(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t start = i;
    const char32_t c = utils::next_code_point(text, i);
    // next_code_point has moved `i` past the character, so `map` can look at what follows; when it
    // declines, the original bytes from `start` are copied.
    if (!map(c, text, i, out)) out.append(text.substr(start, i - start));
  }
  return out;
}

// Steps 1 and 2: mathematical italic small Greek letters to bare commands.
bool map_math_italic_greek(char32_t c, std::string_view, std::size_t, std::string& out) {
  // The offset is the index into GREEK_COMMAND_NAMES: U+1D6FC gives 0 and U+1D714 gives 24, so the
  // first 25 names of that table must stay in code-point order.
  if (c >= 0x1D6FC && c <= 0x1D714) {
    out.push_back('\\');
    out += GREEK_COMMAND_NAMES[c - 0x1D6FC];
    return true;
  }
  if (c == 0x1D716) {
    out += "\\varepsilon";
    return true;
  }
  return false;
}

// Apart from "\Delta" and "-", each replacement carries its own \ensuremath. That works in text
// and in maths alike, and the wrapping and escaping passes copy such a group whole.
constexpr std::pair<char32_t, std::string_view> kSymbolTable[] = {
    {0x0394, "\\Delta"},
    {0x03B4, "\\ensuremath{\\delta}"},    {0x03C1, "\\ensuremath{\\rho}"},     {0x03C6, "\\ensuremath{\\varphi}"},
    {0x03B1, "\\ensuremath{\\alpha}"},    {0x03B2, "\\ensuremath{\\beta}"},    {0x03B3, "\\ensuremath{\\gamma}"},
    {0x03A9, "\\ensuremath{\\Omega}"},    {0x03C9, "\\ensuremath{\\omega}"},   {0x03A3, "\\ensuremath{\\Sigma}"},
    {0x03C3, "\\ensuremath{\\sigma}"},    {0x03B5, "\\ensuremath{\\varepsilon}"}, {0x0393, "\\ensuremath{\\Gamma}"},
    {0x039B, "\\ensuremath{\\Lambda}"},   {0x0398, "\\ensuremath{\\Theta}"},   {0x03B8, "\\ensuremath{\\theta}"},
    {0x03A0, "\\ensuremath{\\Pi}"},       {0x03A8, "\\ensuremath{\\Psi}"},     {0x039E, "\\ensuremath{\\Xi}"},
    {0x03A6, "\\ensuremath{\\Phi}"},      {0x03B7, "\\ensuremath{\\eta}"},     {0x03B9, "\\ensuremath{\\iota}"},
    {0x03BA, "\\ensuremath{\\kappa}"},    {0x03BB, "\\ensuremath{\\lambda}"},  {0x03BC, "\\ensuremath{\\mu}"},
    {0x03BD, "\\ensuremath{\\nu}"},       {0x03BE, "\\ensuremath{\\xi}"},      {0x03C0, "\\ensuremath{\\pi}"},
    {0x03C4, "\\ensuremath{\\tau}"},      {0x03C5, "\\ensuremath{\\upsilon}"}, {0x03C7, "\\ensuremath{\\chi}"},
    {0x03C8, "\\ensuremath{\\psi}"},      {0x2212, "-"},                       {0x2211, "\\ensuremath{\\sum}"},
    {0x00D7, "\\ensuremath{\\times}"},    {0x22C5, "\\ensuremath{\\cdot}"},    {0x221E, "\\ensuremath{\\infty}"},
    {0x2200, "\\ensuremath{\\forall}"},   {0x2203, "\\ensuremath{\\exists}"},  {0x2264, "\\ensuremath{\\le}"},
    {0x2265, "\\ensuremath{\\ge}"},       {0x2260, "\\ensuremath{\\neq}"},     {0x2248, "\\ensuremath{\\approx}"},
    {0x2227, "\\ensuremath{\\wedge}"},    {0x2228, "\\ensuremath{\\vee}"},     {0x2208, "\\ensuremath{\\in}"},
    {0x2209, "\\ensuremath{\\notin}"},    {0x21D2, "\\ensuremath{\\Rightarrow}"}, {0x21D4, "\\ensuremath{\\Leftrightarrow}"},
    {0x2202, "\\ensuremath{\\partial}"},  {0x222B, "\\ensuremath{\\int}"},     {0x221A, "\\ensuremath{\\sqrt{}}"},
};

// Steps 4 to 6: the symbol table, then subscript and superscript digits. Capital delta becomes a
// bare command so that the scan of step 7 can take a following script along; when an ASCII letter
// follows, "{}" ends the command name there ('Δt' -> '\Delta{}t'), since '\Deltat' names nothing.
bool map_symbols_and_digits(char32_t c, std::string_view text, std::size_t next, std::string& out) {
  if (c == 0x0394) {
    out += "\\Delta";
    if (next < text.size() && is_ascii_letter(text[next])) out += "{}";
    return true;
  }
  for (const auto& [code_point, replacement] : kSymbolTable) {
    if (code_point == c) {
      out += replacement;
      return true;
    }
  }
  if (c >= 0x2080 && c <= 0x2089) {
    out += "\\ensuremath{_{";
    out.push_back(static_cast<char>('0' + (c - 0x2080)));
    out += "}}";
    return true;
  }
  // Superscript 1, 2 and 3 sit in the Latin-1 block, apart from the others, so each is tested by
  // itself. From U+2074 on, the offset from U+2070 is the digit: U+2079 gives 9.
  int superscript = -1;
  if (c == 0x2070) superscript = 0;
  if (c == 0x00B9) superscript = 1;
  if (c == 0x00B2) superscript = 2;
  if (c == 0x00B3) superscript = 3;
  if (c >= 0x2074 && c <= 0x2079) superscript = static_cast<int>(c - 0x2070);
  if (superscript >= 0) {
    out += "\\ensuremath{^{";
    out.push_back(static_cast<char>('0' + superscript));
    out += "}}";
    return true;
  }
  return false;
}

// Step 12: mathematical italic Latin letters to ASCII (the unassigned U+1D455 maps to 'h').
bool map_math_italic_latin(char32_t c, std::string_view, std::size_t, std::string& out) {
  // The two alphabets follow each other without a gap: U+1D434 is 'A', U+1D44E has k = 26 and
  // gives 'a', and U+1D467 has k = 51 and gives 'z'.
  if (c < 0x1D434 || c > 0x1D467) return false;
  const auto k = c - 0x1D434;
  out.push_back(static_cast<char>(k < 26 ? 'A' + k : 'a' + (k - 26)));
  return true;
}

// Environments whose body is maths, so that a script character there is already in math mode.
constexpr std::string_view kMathEnvironments[] = {
    "equation", "equation*", "align",     "align*",    "alignat",  "alignat*",    "flalign",
    "flalign*", "gather",    "gather*",   "multline",  "multline*", "eqnarray",   "eqnarray*",
    "displaymath", "math",   "dmath",     "dmath*",    "xalignat", "xalignat*"};

// Environments whose body is printed as typed: nothing inside may be escaped.
constexpr std::string_view kVerbatimEnvironments[] = {"verbatim", "verbatim*", "Verbatim", "lstlisting", "minted"};

// Commands whose braced argument is a key, a file or a URL: an escaped underscore there would no
// longer name the same thing (or would not compile at all).
constexpr std::string_view kKeyArgumentCommands[] = {
    "label",     "ref",      "eqref",      "pageref",    "autoref",     "cref",          "Cref",
    "nameref",   "vref",     "cite",       "citep",      "citet",       "citealp",       "citealt",
    "citeauthor", "citeyear", "citeyearpar", "nocite",   "parencite",   "textcite",      "autocite",   "bibitem",
    "footcite",  "url",      "href",       "hyperref",   "hyperlink",   "hypertarget",   "input",
    "include",   "includeonly", "bibliography", "bibliographystyle", "addbibresource", "usepackage",
    "RequirePackage", "documentclass", "begin", "end"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view name) {
  for (auto entry : list)
    if (entry == name) return true;
  return false;
}

// The end of a key-argument command at `pos` (a backslash and its name), with optional "[...]"
// arguments and its first braced group; nothing when no group follows.
std::optional<std::size_t> key_argument_end(std::string_view text, std::size_t after_name) {
  // Spaces and a star may stand before the arguments. Only the first braced group is covered: in
  // '\href{a_b}{c_d}' the end falls after '{a_b}', and the caller goes on to treat 'c_d' as
  // running text.
  std::size_t p = after_name;
  while (p < text.size() && (text[p] == ' ' || text[p] == '*')) ++p;
  while (p < text.size() && text[p] == '[') {
    const auto close = text.find(']', p);
    if (close == std::string_view::npos) return std::nullopt;
    p = close + 1;
  }
  if (p >= text.size() || text[p] != '{') return std::nullopt;
  return group_end(text, p);
}

// The environment name of "\begin{name}" or "\end{name}" at `pos`, when the group closes.
std::optional<std::string_view> environment_at(std::string_view text, std::size_t pos, std::string_view command) {
  if (!continues_with(text, pos, command)) return std::nullopt;
  const std::size_t open = pos + command.size();
  const auto close = text.find('}', open);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(open, close - open);
}

}  // namespace

const std::string& greek_alternation() {
  static const std::string alternation = [] {
    std::string joined;
    for (auto name : GREEK_COMMAND_NAMES) {
      if (!joined.empty()) joined.push_back('|');
      joined += name;
    }
    return joined;
  }();
  return alternation;
}

// Counts the backslashes directly before `pos`; an odd number means that this one is the second
// half of a "\\" pair. In '\\alpha' position 1 has one before it and is escaped; in '\\\alpha'
// position 2 has two and starts a command.
bool is_escaped_backslash(std::string_view text, std::size_t pos) {
  std::size_t count = 0;
  while (pos > count && text[pos - count - 1] == '\\') ++count;
  return count % 2 == 1;
}

// The view begins at the backslash, so its size is the distance a caller has to step. A group that
// never closes gives nothing, and the caller then scans the text like any other.
std::optional<std::string_view> ensuremath_group_at(std::string_view text, std::size_t pos) {
  constexpr std::string_view kName = "\\ensuremath";
  if (!continues_with(text, pos, kName)) return std::nullopt;
  const auto open = text.find('{', pos);
  if (open == std::string_view::npos) return std::nullopt;
  const auto end = group_end(text, open);
  if (!end) return std::nullopt;
  return text.substr(pos, *end - pos);
}

std::optional<std::string_view> includegraphics_command_at(std::string_view text, std::size_t pos) {
  constexpr std::string_view kName = "\\includegraphics";
  if (!continues_with(text, pos, kName) || pos + kName.size() >= text.size()) return std::nullopt;
  std::size_t p = pos + kName.size();
  if (text[p] == '[') {
    const auto close = text.find(']', p);
    if (close == std::string_view::npos) return std::nullopt;
    p = close + 1;
  }
  const auto open = text.find('{', p);
  if (open == std::string_view::npos) return std::nullopt;
  const auto end = group_end(text, open);
  if (!end) return std::nullopt;
  return text.substr(pos, *end - pos);
}

std::optional<std::string_view> graphics_or_ensuremath_at(std::string_view text, std::size_t pos) {
  if (auto command = includegraphics_command_at(text, pos)) return command;
  return ensuremath_group_at(text, pos);
}

// Three passes, by what is glued to the name: digits ('\alpha12' -> '\alpha_{12}'), two or more
// letters ('\alphaxy' -> '\alpha\,\mathrm{xy}') and one letter ('\alphai' -> '\alpha_{i}'). The
// known names are collected from `input` before anything is rewritten, so the two letter passes
// spare the commands that the document defines.
std::string fix_glued_greek_commands(std::string_view input) {
  static const Regex kDigits = greek_pattern("\\\\(", ")(\\d+)");
  static const Regex kWord = greek_pattern("\\\\(", ")([A-Za-z]{2,})");
  static const Regex kLetter = greek_pattern("\\\\(", ")([a-zA-Z])(\\W|$)");
  const KnownCommands known(input);
  // A match stays as written when its backslash belongs to "\\" or the letters make a known command.
  auto kept = [&](std::string_view s, const RegexMatch& m) {
    return is_escaped_backslash(s, m.start) || known.keeps_longer(s, m.start, m.group(s, 1).size());
  };
  std::string text = kDigits.replace_all(input, [&](std::string_view s, const RegexMatch& m) {
    // A digit cannot belong to a command name, so there is no longer name to protect here and the
    // "\\" test is enough.
    if (is_escaped_backslash(s, m.start)) return std::string(m.group(s, 0));
    return utils::expand_replacement("\\${1}_{${2}}", s, m);
  });
  text = kWord.replace_all(text, [&](std::string_view s, const RegexMatch& m) {
    if (kept(s, m)) return std::string(m.group(s, 0));
    return utils::expand_replacement("\\${1}\\,\\mathrm{${2}}", s, m);
  });
  // kLetter also consumes the character after the letter. In '\alphai\betaj' that is the backslash
  // of '\beta', so the second command can match only in the next run.
  return repeat_pass(std::move(text), 16, [&](const std::string& current) {
    return kLetter.replace_all(current, [&](std::string_view s, const RegexMatch& m) {
      if (kept(s, m)) return std::string(m.group(s, 0));
      return utils::expand_replacement("\\${1}_{${2}}${3}", s, m);
    });
  });
}

// Pulls a script into the group of the Greek letter before it: '\ensuremath{\alpha}_{i}' ->
// '\ensuremath{\alpha_{i}}', and '\ensuremath{\alpha}2' -> '\ensuremath{\alpha_{2}}'. Left
// outside, the script could stand in running text, where TeX rejects it. A script that holds
// braces itself does not match and stays where it is.
std::string merge_greek_scripts_into_ensuremath(std::string_view input) {
  static const Regex kSub = greek_pattern("\\\\ensuremath\\{\\\\(", ")\\}_\\{([^{}]*)\\}");
  static const Regex kSup = greek_pattern("\\\\ensuremath\\{\\\\(", ")\\}\\^\\{([^{}]*)\\}");
  static const Regex kDigits = greek_pattern("\\\\ensuremath\\{\\\\(", ")\\}(\\d+)");
  std::string text = kSub.replace_all_expand(input, "\\ensuremath{\\${1}_{${2}}}");
  text = kSup.replace_all_expand(text, "\\ensuremath{\\${1}^{${2}}}");
  return kDigits.replace_all_expand(text, "\\ensuremath{\\${1}_{${2}}}");
}

// Each run peels one layer, innermost pair first because the body must be free of braces; three
// nested groups take two runs.
std::string collapse_nested_ensuremath(std::string_view input) {
  static const Regex kNested = Regex::fixed("\\\\ensuremath\\{\\\\ensuremath\\{([^{}]*)\\}\\}");
  return repeat_pass(std::string(input), 8,
                     [&](const std::string& text) { return kNested.replace_all_expand(text, "\\ensuremath{$1}"); });
}

// A single scan that knows maths by "$" and "\[...\]". In maths it does not track, such as
// "\(...\)" or an environment, letters get \ensuremath too, which changes nothing where math mode
// is already active.
std::string wrap_bare_greek_outside_math(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 32);
  bool math = false;
  std::size_t p = 0;
  while (p < text.size()) {
    if (auto group = ensuremath_group_at(text, p)) {
      out += *group;
      p += group->size();
      continue;
    }
    if (continues_with(text, p, "\\[")) {
      out += "\\[";
      math = true;
      p += 2;
      continue;
    }
    if (continues_with(text, p, "\\]")) {
      out += "\\]";
      math = false;
      p += 2;
      continue;
    }
    const char c = text[p];
    if (c == '$') {
      out.push_back('$');
      math = !math;
      ++p;
      continue;
    }
    if (c == '\\' && !math) {
      // A line break "\\" is copied whole: the letters after it are text, not a command.
      if (continues_with(text, p, "\\\\")) {
        out += "\\\\";
        p += 2;
        continue;
      }
      bool wrapped = false;
      for (auto name : GREEK_COMMAND_NAMES) {
        const std::size_t after = p + 1 + name.size();
        // The name must end where the letters end: '\pi' must not match the start of '\pitchfork'.
        if (text.substr(p + 1, name.size()) != name || (after < text.size() && is_ascii_letter(text[after])))
          continue;
        const std::string_view rest = text.substr(after);
        std::string_view suffix;
        std::string digits_suffix;
        std::size_t consumed = 0;
        if (rest.size() >= 2 && (rest.substr(0, 2) == "_{" || rest.substr(0, 2) == "^{")) {
          if (auto end = group_end(rest, 1)) {
            suffix = rest.substr(0, *end);
            consumed = *end;
          }
        }
        if (consumed == 0) {
          // Digits can still occur here: 'Δ2' became '\Delta2' only after the pass for glued
          // commands, and it leaves as '\ensuremath{\Delta_{2}}'.
          std::size_t d = 0;
          while (d < rest.size() && is_ascii_digit(rest[d])) ++d;
          if (d > 0) {
            digits_suffix = "_{" + std::string(rest.substr(0, d)) + "}";
            consumed = d;
          }
        }
        out += "\\ensuremath{\\";
        out += name;
        out += digits_suffix.empty() ? suffix : std::string_view(digits_suffix);
        out.push_back('}');
        p = after + consumed;
        wrapped = true;
        break;
      }
      if (!wrapped) {
        const auto run = letter_run(text, p + 1);
        out.push_back('\\');
        out += run;
        p += 1 + run.size();
      }
      continue;
    }
    const std::size_t len = utf8_length(static_cast<unsigned char>(c));
    out.append(text.substr(p, len));
    p += len;
  }
  return out;
}

// Turns '\\_x' into '\\\_x', a line break and then a literal underscore. It runs before the
// escaping pass, which copies "\\" and "\_" as they stand and so adds no second backslash.
std::string escape_underscore_after_linebreak(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    if (continues_with(text, i, "\\\\_") && (i + 3 >= text.size() || text[i + 3] != '\\')) {
      out += "\\\\\\_";
      i += 3;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// Scripts in running text become literal characters. Maths is recognised in all its usual forms
// ("$...$", "$$...$$", "\[...\]", "\(...\)" and the maths environments), and the arguments of
// reference, citation, URL and file commands, "\verb" and verbatim environments are copied as they
// stand: an escape there would break valid LaTeX.
std::string escape_scripts_outside_math(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  bool inline_math = false;
  bool display_dollars = false;
  bool bracket_math = false;
  bool paren_math = false;
  int math_environments = 0;
  std::size_t p = 0;
  // Copies up to `end` and moves `p` there in one step. A cut-off UTF-8 character may put `end`
  // past the text: substr stops at the last byte, and the larger `p` ends the loop.
  auto copy_to = [&](std::size_t end) {
    out.append(text.substr(p, end - p));
    p = end;
  };
  while (p < text.size()) {
    // Paths keep their underscores for hyphenate_includegraphics_paths, which runs next, and
    // \ensuremath holds maths already.
    if (auto whole = graphics_or_ensuremath_at(text, p)) {
      copy_to(p + whole->size());
      continue;
    }
    const char c = text[p];
    if (c == '\\' && p + 1 < text.size()) {
      const char next = text[p + 1];
      if (next == '[' || next == ']' || next == '(' || next == ')') {
        if (next == '[' || next == ']') bracket_math = next == '[';
        if (next == '(' || next == ')') paren_math = next == '(';
        copy_to(p + 2);
        continue;
      }
      // Taken as a pair, so that the dollar of "\$" does not open maths and the second backslash
      // of "\\" does not start a command.
      if (next == '$' || next == '\\') {
        copy_to(p + 2);
        continue;
      }
      if (next == '#' || next == '%' || next == '&' || next == '^' || next == '_') {
        std::size_t end = p + 2;
        if (next == '^' && continues_with(text, end, "{}")) end += 2;
        copy_to(end);
        continue;
      }
      if (is_ascii_letter(next)) {
        const auto name = letter_run(text, p + 1);
        const std::size_t after_name = p + 1 + name.size();
        if (name == "verb" && after_name < text.size() && !is_ascii_letter(text[after_name])) {
          // The delimiter is whatever follows the name or its star: '\verb|a_b|' is copied up to
          // the second "|". Without a second one, just the name is copied and the scan goes on
          // after it.
          std::size_t start = after_name;
          if (text[start] == '*') ++start;
          if (start < text.size()) {
            const auto close = text.find(text[start], start + 1);
            if (close != std::string_view::npos) {
              copy_to(close + 1);
              continue;
            }
          }
        }
        if (name == "begin") {
          if (auto env = environment_at(text, p, "\\begin{")) {
            if (listed(kVerbatimEnvironments, *env)) {
              const std::string end_tag = "\\end{" + std::string(*env) + "}";
              const auto close = text.find(end_tag, p);
              copy_to(close == std::string_view::npos ? text.size() : close + end_tag.size());
              continue;
            }
            // Counting does not end the step: "begin" and "end" are key-argument commands too, so
            // the group with the name is copied unescaped further down.
            if (listed(kMathEnvironments, *env)) ++math_environments;
          }
        } else if (name == "end") {
          // A stray \end must not push the count below zero, where it would cancel a later \begin.
          if (auto env = environment_at(text, p, "\\end{"); env && listed(kMathEnvironments, *env))
            math_environments = math_environments > 0 ? math_environments - 1 : 0;
        }
        if (listed(kKeyArgumentCommands, name)) {
          if (auto end = key_argument_end(text, after_name)) {
            copy_to(*end);
            continue;
          }
        }
        // Only the name is copied, so the arguments are scanned like running text: '\textbf{a_b}'
        // becomes '\textbf{a\_b}'.
        copy_to(after_name);
        continue;
      }
    }
    if (c == '$') {
      // Two dollars count as display maths only outside inline maths. In '$a$$b$' the second
      // dollar closes the first formula and the third opens the next one.
      if (!inline_math && p + 1 < text.size() && text[p + 1] == '$') {
        display_dollars = !display_dollars;
        copy_to(p + 2);
      } else {
        inline_math = !inline_math;
        copy_to(p + 1);
      }
      continue;
    }
    const bool in_math = inline_math || display_dollars || bracket_math || paren_math || math_environments > 0;
    if ((c == '_' || c == '^') && !in_math) {
      // A script with a braced argument is kept. Otherwise 'a_b' gives 'a\_b' and 'a^b' gives
      // 'a\^{}b'; without the empty group, the accent command \^ would land on the b.
      if (p + 1 < text.size() && text[p + 1] == '{') {
        out.push_back(c);
      } else {
        out += c == '_' ? "\\_" : "\\^{}";
      }
      ++p;
      continue;
    }
    copy_to(p + utf8_length(static_cast<unsigned char>(c)));
  }
  return out;
}

// Replaces "_" by "-" in the path argument alone: 'fig_1.png' becomes 'fig-1.png'. A path with
// "\_" anywhere in it is kept whole.
std::string hyphenate_includegraphics_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  while (p < text.size()) {
    auto command = includegraphics_command_at(text, p);
    if (!command) {
      out.push_back(text[p++]);
      continue;
    }
    const std::size_t open = command->find('{');
    const std::string_view path = command->substr(open + 1, command->size() - open - 2);
    if (path.find('_') != std::string_view::npos && path.find("\\_") == std::string_view::npos) {
      out += command->substr(0, open + 1);
      for (char ch : path) out.push_back(ch == '_' ? '-' : ch);
      out.push_back('}');
    } else {
      out += *command;
    }
    p += command->size();
  }
  return out;
}

// The italic Latin letters have to come after the pass for glued commands. '𝛼𝑖' first becomes
// '\alpha𝑖', then '\ensuremath{\alpha}𝑖' and at last '\ensuremath{\alpha}i'; mapped earlier, the
// 'i' would touch the command and be taken for its subscript.
std::string unicode_to_latex_map(std::string_view input) {
  std::string text = map_code_points(input, map_math_italic_greek);
  text = fix_glued_greek_commands(text);
  text = map_code_points(text, map_symbols_and_digits);
  text = wrap_bare_greek_outside_math(text);
  text = collapse_nested_ensuremath(merge_greek_scripts_into_ensuremath(text));
  text = escape_underscore_after_linebreak(text);
  text = escape_scripts_outside_math(text);
  text = hyphenate_includegraphics_paths(text);
  text = map_code_points(text, map_math_italic_latin);
  return collapse_nested_ensuremath(merge_greek_scripts_into_ensuremath(text));
}

}  // namespace papyrel::commands::latex
