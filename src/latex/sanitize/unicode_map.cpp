/*
 * Turns Unicode Greek letters, operators, script digits and mathematical italic letters into LaTeX
 * and repairs the text around them. unicode_to_latex_map runs the passes in a fixed order, each
 * taking the whole text and returning a new one. Passes that depend on the mode walk along with a
 * LatexModeScanner, handle the spans it reports as units and ask whether they are in maths only
 * between those spans. Greek letters and operators outside maths go into "\ensuremath" groups,
 * which later passes extend with scripts or step over whole, so wrapping has to come before
 * leftover scripts are escaped.
 */
#include "latex/sanitize/unicode_map.h"

#include <utility>

#include "latex/sanitize/known_commands.h"
#include "latex/sanitize/latex_scan.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::latex {

using utils::is_ascii_digit;
using utils::is_ascii_letter;

namespace {

using utils::Regex;
using utils::RegexMatch;

// A pattern made of a prefix, the Greek-name alternation and a suffix.
Regex greek_pattern(std::string_view prefix, std::string_view suffix) {
  // The alternation brings no parentheses, so the prefix must open the group and the suffix close
  // it; otherwise each "|" would split the whole pattern. With this option a "$" in the suffix
  // matches at the very end of the text and not also before a final newline.
  utils::RegexOptions options;
  options.dollar_end_only = true;
  return Regex::fixed(std::string(prefix) + greek_alternation() + std::string(suffix), options);
}

// Rewrites every non-ASCII character for which `map` gives a replacement; ASCII runs are copied.
template <class Map>
std::string map_code_points(std::string_view text, Map map) {
  // The map gets the character, the text, the index of the byte after the character and the
  // output. It returns true once it has written a replacement; on false it must have written
  // nothing, because the original bytes are then copied.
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
    if (!map(c, text, i, out)) out.append(text.substr(start, i - start));
  }
  return out;
}

// Steps 1 and 2: mathematical italic small Greek letters to bare commands.
bool map_math_italic_greek(char32_t c, std::string_view, std::size_t, std::string& out) {
  // The range covers 25 characters, alpha to omega, so the name table needs at least that many
  // entries in Unicode order: U+1D6FC reads index 0 and U+1D714 index 24. No blank is written
  // after the name, so a following letter ends up glued to it until fix_glued_greek_commands runs.
  if (c >= 0x1D6FC && c <= 0x1D714) {
    out.push_back('\\');
    out += GREEK_COMMAND_NAMES[c - 0x1D6FC];
    return true;
  }
  // This epsilon variant lies outside the range above. U+1D715, between the two, is not mapped.
  if (c == 0x1D716) {
    out += "\\varepsilon";
    return true;
  }
  return false;
}

// The form of an entry matters beyond its text. Outside maths it is written as it stands, and in
// maths bare_math_command takes the wrapper off again, which works only where exactly one command
// is inside. An entry without the wrapper, such as the minus sign, reads the same in both modes.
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
  // Each digit gets a group of its own: U+2082 less U+2080 is 2, which gives '\ensuremath{_{2}}'.
  if (c >= 0x2080 && c <= 0x2089) {
    out += "\\ensuremath{_{";
    out.push_back(static_cast<char>('0' + (c - 0x2080)));
    out += "}}";
    return true;
  }
  // Superscript 1, 2 and 3 sit apart from the other digits in Unicode, hence the single cases. The
  // range starts at U+2074 because the code points between it and U+2070 are not digits. A value
  // of -1 means that the character is no superscript digit.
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

// In maths a symbol of the table needs no "\ensuremath": the bare command ("\alpha", "\le")
// keeps its class and can be the argument of an accent ('\hat α' -> '\hat \alpha'). Nothing for a
// character whose replacement is no single command.
std::optional<std::string_view> bare_math_command(char32_t c) {
  constexpr std::string_view kOpen = "\\ensuremath{";
  for (const auto& [code_point, replacement] : kSymbolTable) {
    if (code_point != c) continue;
    // The result is a view into the constant table, so it stays valid after the call.
    if (replacement.substr(0, kOpen.size()) != kOpen || replacement.back() != '}') return std::nullopt;
    const auto inner = replacement.substr(kOpen.size(), replacement.size() - kOpen.size() - 1);
    // The letters after the backslash must fill the rest of the entry. '\alpha' passes, but
    // '\sqrt{}' has 4 letters where 6 characters follow the backslash, so it keeps its wrapped
    // form in maths too.
    if (inner.size() < 2 || inner[0] != '\\' || letter_run(inner, 1).size() != inner.size() - 1) return std::nullopt;
    return inner;
  }
  return std::nullopt;
}

// Steps 4 to 6 with the mode of each character: in maths a Greek letter or an operator becomes its
// bare command (followed by a blank when a letter comes next); elsewhere the table's form. Comments,
// verbatim text and key arguments keep their characters.
std::string map_symbols_by_mode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 32);
  LatexModeScanner mode(text);
  std::size_t p = 0;
  while (p < text.size()) {
    if (auto span = mode.span_at(p)) {
      const std::string_view part = text.substr(p, span->end - p);
      if (span->kind == LatexModeScanner::Span::Definition) {
        // A definition may be used in text or in maths. The wrapped form works in both, so it is
        // used here whatever the mode is at this point.
        out += map_code_points(part, map_symbols_and_digits);
      } else {
        out += part;
      }
      p = span->end;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[p]);
    if (lead < 0x80) {
      // A control word is copied in one step, so the scanner is not asked about positions inside a
      // name. For a backslash before a non-letter the run is empty and just the backslash is
      // copied.
      const std::size_t len = text[p] == '\\' ? 1 + letter_run(text, p + 1).size() : 1;
      out.append(text.substr(p, len));
      p += len;
      continue;
    }
    const std::size_t start = p;
    const char32_t c = utils::next_code_point(text, p);
    if (mode.in_math()) {
      if (auto command = bare_math_command(c)) {
        out += *command;
        if (p < text.size() && is_ascii_letter(text[p])) out.push_back(' ');
        continue;
      }
    }
    // Also the way out for characters in maths that have no bare command, such as script digits,
    // capital delta and the root sign. What the tables do not know keeps its bytes.
    if (!map_symbols_and_digits(c, text, p, out)) out.append(text.substr(start, p - start));
  }
  return out;
}

// Step 12: mathematical italic Latin letters to ASCII (the unassigned U+1D455 maps to 'h').
bool map_math_italic_latin(char32_t c, std::string_view, std::size_t, std::string& out) {
  // The range holds 52 letters, capitals first. U+1D434 gives k = 0 and 'A', and U+1D44E gives k =
  // 26 and 'a'.
  if (c < 0x1D434 || c > 0x1D467) return false;
  const auto k = c - 0x1D434;
  out.push_back(static_cast<char>(k < 26 ? 'A' + k : 'a' + (k - 26)));
  return true;
}

}  // namespace

// Built on the first call and shared afterwards. The names go into the patterns unescaped, so the
// table must hold nothing but plain letters.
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

// Returns the whole command from the backslash to the closing brace, as a view into the text.
// Callers copy it and advance by its size. Without a brace or with an unclosed group there is no
// result, and the caller treats the backslash like any other.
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
  // At least one byte must follow the name, because the test for an option list reads it.
  if (!continues_with(text, pos, kName) || pos + kName.size() >= text.size()) return std::nullopt;
  std::size_t p = pos + kName.size();
  // The options are skipped first so that a brace inside them is not taken for the file argument:
  // in '[width={5cm}]{a}' the group found is '{a}'. The list ends at the first closing bracket.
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

// The two commands have different names, so at most one can match at a position and the order of
// the tests does not affect the result.
std::optional<std::string_view> graphics_or_ensuremath_at(std::string_view text, std::size_t pos) {
  if (auto command = includegraphics_command_at(text, pos)) return command;
  return ensuremath_group_at(text, pos);
}

// What is glued to a Greek command decides the repair. Digits become a subscript ('\alpha12' gives
// '\alpha_{12}'), two or more letters a roman unit ('\mumol' gives '\mu\,\mathrm{mol}') and a
// single letter before a non-word character or the end a subscript ('\alphax' gives '\alpha_{x}').
std::string fix_glued_greek_commands(std::string_view input) {
  static const Regex kDigits = greek_pattern("\\\\(", ")(\\d+)");
  static const Regex kWord = greek_pattern("\\\\(", ")([A-Za-z]{2,})");
  static const Regex kLetter = greek_pattern("\\\\(", ")([a-zA-Z])(\\W|$)");
  const KnownCommands known(input);
  // A match stays as written when its backslash belongs to "\\" or the letters make a known command.
  auto kept = [&](std::string_view s, const RegexMatch& m) {
    // The patterns also match the start of longer commands: '\pitchfork' looks like '\pi' with
    // 'tchfork' glued on. The length of the Greek name is passed so that the test can tell the
    // name from the glued letters.
    return is_escaped_backslash(s, m.start) || known.keeps_whole_name(s, m.start, m.group(s, 1).size());
  };
  std::string text = kDigits.replace_all(input, [&](std::string_view s, const RegexMatch& m) {
    // The known-name test is not needed here, since a digit ends a command name in any case.
    if (is_escaped_backslash(s, m.start)) return std::string(m.group(s, 0));
    return utils::expand_replacement("\\${1}_{${2}}", s, m);
  });
  text = kWord.replace_all(text, [&](std::string_view s, const RegexMatch& m) {
    if (kept(s, m)) return std::string(m.group(s, 0));
    return utils::expand_replacement("\\${1}\\,\\mathrm{${2}}", s, m);
  });
  // The pattern consumes the character after the letter, which may be the backslash of the next
  // command. In '\alphax\betay' the first pass therefore repairs only '\alphax', and the second
  // finds '\betay'.
  return repeat_pass(std::move(text), 16, [&](const std::string& current) {
    return kLetter.replace_all(current, [&](std::string_view s, const RegexMatch& m) {
      if (kept(s, m)) return std::string(m.group(s, 0));
      return utils::expand_replacement("\\${1}_{${2}}${3}", s, m);
    });
  });
}

// Moves a script that follows a wrapped Greek letter into its group, because a script outside
// maths does not compile: '\ensuremath{\alpha}_{i}' becomes '\ensuremath{\alpha_{i}}'. The group
// must hold just the one command and the script no braces of its own. Digits directly after the
// group become a subscript in the same way.
std::string merge_greek_scripts_into_ensuremath(std::string_view input) {
  static const Regex kSub = greek_pattern("\\\\ensuremath\\{\\\\(", ")\\}_\\{([^{}]*)\\}");
  static const Regex kSup = greek_pattern("\\\\ensuremath\\{\\\\(", ")\\}\\^\\{([^{}]*)\\}");
  static const Regex kDigits = greek_pattern("\\\\ensuremath\\{\\\\(", ")\\}(\\d+)");
  std::string text = kSub.replace_all_expand(input, "\\ensuremath{\\${1}_{${2}}}");
  text = kSup.replace_all_expand(text, "\\ensuremath{\\${1}^{${2}}}");
  return kDigits.replace_all_expand(text, "\\ensuremath{\\${1}_{${2}}}");
}

// The inner content may hold no braces, so nesting is removed from the inside out, one level in a
// pass. Three levels around 'x' take two passes.
std::string collapse_nested_ensuremath(std::string_view input) {
  static const Regex kNested = Regex::fixed("\\\\ensuremath\\{\\\\ensuremath\\{([^{}]*)\\}\\}");
  return repeat_pass(std::string(input), 8,
                     [&](const std::string& text) { return kNested.replace_all_expand(text, "\\ensuremath{$1}"); });
}

std::string wrap_bare_greek_outside_math(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 32);
  LatexModeScanner mode(text);
  std::size_t p = 0;
  while (p < text.size()) {
    // Tested before the scanner, so a group that exists already is copied whole and a Greek
    // command in it is not wrapped a second time.
    if (auto group = ensuremath_group_at(text, p)) {
      out += *group;
      p += group->size();
      continue;
    }
    if (auto span = mode.span_at(p)) {
      out.append(text.substr(p, span->end - p));
      p = span->end;
      continue;
    }
    const char c = text[p];
    if (c != '\\') {
      // Multi-byte characters are copied whole. If the text ends inside one, the substring is cut
      // at the end and the loop stops.
      const std::size_t len = utf8_length(static_cast<unsigned char>(c));
      out.append(text.substr(p, len));
      p += len;
      continue;
    }
    // A control word. In maths, and as the bare argument of what stands before it ('\hat\beta'),
    // a Greek command stays as written.
    const auto run = letter_run(text, p + 1);
    const bool wrappable = !mode.in_math() && !follows_argument_taker(text, p);
    std::optional<std::string_view> greek;
    if (wrappable) {
      for (auto name : GREEK_COMMAND_NAMES) {
        const std::size_t after = p + 1 + name.size();
        // The name must end where the table entry ends, so '\etab' is not taken for '\eta'. This
        // also makes the order of the table irrelevant here.
        if (text.substr(p + 1, name.size()) == name && (after >= text.size() || !is_ascii_letter(text[after]))) {
          greek = name;
          break;
        }
      }
    }
    // For a backslash before a non-letter the run is empty, so one character is copied and the
    // next round looks at the one after it.
    if (!greek) {
      out.push_back('\\');
      out += run;
      p += 1 + run.size();
      continue;
    }
    const std::size_t after = p + 1 + greek->size();
    const std::string_view rest = text.substr(after);
    std::string suffix;
    std::size_t consumed = 0;
    if (rest.size() >= 2 && (rest.substr(0, 2) == "_{" || rest.substr(0, 2) == "^{")) {
      // One braced script goes into the group together with the command. If its brace is never
      // closed, nothing is consumed and the command is wrapped alone.
      if (auto end = group_end(rest, 1)) {
        suffix = std::string(rest.substr(0, *end));
        consumed = *end;
      }
    }
    if (consumed == 0) {
      std::size_t d = 0;
      while (d < rest.size() && is_ascii_digit(rest[d])) ++d;
      // Digits count as a subscript, as in the glued repair: '\beta12' becomes
      // '\ensuremath{\beta_{12}}'.
      if (d > 0) {
        suffix = "_{" + std::string(rest.substr(0, d)) + "}";
        consumed = d;
      }
    }
    out += "\\ensuremath{\\";
    out += *greek;
    out += suffix;
    out.push_back('}');
    p = after + consumed;
  }
  return out;
}

std::string escape_underscore_after_linebreak(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    // In '\\_x' the backslashes are a line break and the underscore is bare, although it looks
    // escaped. Three characters are read and four written, giving '\\\_x'. When another backslash
    // follows the underscore, the text stays as it is.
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
// ("$...$", "$$...$$", "\[...\]", "\(...\)" and the maths environments); comments, "\verb",
// verbatim environments, definitions and the arguments of reference, citation, URL and file
// commands are copied as they stand, and so is the preamble, which typesets nothing: an escape
// there would break valid LaTeX.
std::string escape_scripts_outside_math(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t p = 0;
  if (const auto body = text.find("\\begin{document}"); body != std::string_view::npos) {
    out.append(text.substr(0, body));
    // The loop starts on "\begin{document}" itself. A fragment without that line has no preamble
    // to spare and is processed from its first character.
    p = body;
  }
  LatexModeScanner mode(text);
  while (p < text.size()) {
    if (auto whole = graphics_or_ensuremath_at(text, p)) {
      out += *whole;
      p += whole->size();
      continue;
    }
    if (auto span = mode.span_at(p)) {
      std::size_t end = span->end;
      // '\^{}' is one escaped caret.
      if (continues_with(text, p, "\\^") && continues_with(text, end, "{}")) end += 2;
      out.append(text.substr(p, end - p));
      p = end;
      continue;
    }
    const char c = text[p];
    if (c == '\\') {
      const auto run = letter_run(text, p + 1);
      out.append(text.substr(p, 1 + run.size()));
      p += 1 + run.size();
      continue;
    }
    if ((c == '_' || c == '^') && !mode.in_math()) {
      // A script with braces is left standing, and just the sign is copied here. Without braces
      // 'a_b' becomes 'a\_b' and 'x^2' becomes 'x\^{}2'; the empty group is needed because "\^" is
      // an accent that would otherwise settle on the 2.
      if (p + 1 < text.size() && text[p + 1] == '{') {
        out.push_back(c);
      } else {
        out += c == '_' ? "\\_" : "\\^{}";
      }
      ++p;
      continue;
    }
    const std::size_t len = utf8_length(static_cast<unsigned char>(c));
    out.append(text.substr(p, len));
    p += len;
  }
  return out;
}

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
    // The length leaves out everything up to the opening brace and the closing one.
    // '\includegraphics{a_b}' has 21 characters with the brace at 16, so 21 - 16 - 2 = 3 are
    // taken, which is 'a_b'.
    const std::string_view path = command->substr(open + 1, command->size() - open - 2);
    // A path with an escaped underscore is left entirely alone, even if it has plain ones as well.
    // Just the reference changes here, so the image must be available under the hyphenated name.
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

std::string unicode_to_latex_map(std::string_view input) {
  std::string text = map_code_points(input, map_math_italic_greek);
  // Must follow the italic Greek map, which writes bare commands straight against the next letter
  // or digit.
  text = fix_glued_greek_commands(text);
  text = map_symbols_by_mode(text);
  text = wrap_bare_greek_outside_math(text);
  // Scripts have to be inside their groups before the escaping below. That pass steps over whole
  // groups but would treat a script left outside as running text.
  text = collapse_nested_ensuremath(merge_greek_scripts_into_ensuremath(text));
  text = escape_underscore_after_linebreak(text);
  text = escape_scripts_outside_math(text);
  text = hyphenate_includegraphics_paths(text);
  text = map_code_points(text, map_math_italic_latin);
  return collapse_nested_ensuremath(merge_greek_scripts_into_ensuremath(text));
}

}  // namespace papyrel::latex
