/*
 * Turns inline items into runs in two passes. `assemble_docx_runs` first walks the items in order,
 * joining text to the last run where look and links agree and cleaning equations with
 * `normalize_math_latex`. If two or more runs result, `merge_formula_groups` then joins the text
 * between equations, asks `looks_like_formula` about the whole, and puts one inline equation in
 * its place or leaves the runs as they were. A run is an equation when `math_latex` is set, and
 * both passes test this before they touch `text`.
 */
#include "docx/import/xml/runs.h"

#include <array>
#include <utility>

#include "utils/regex.h"
#include "utils/substring.h"
#include "utils/text.h"

namespace papyrel::docx {

using utils::is_ascii_letter;

namespace {

// Compiled once on first use; the patterns are fixed, so compiling cannot fail.
const utils::Regex& mathrm_name_pattern() {
  // The name must start right after "\mathrm", so "\mathrm{kg}" does not match and a rewritten
  // name is not wrapped twice.
  static const utils::Regex re = *utils::Regex::compile(R"(\\mathrm([A-Za-z][A-Za-z0-9]*))");
  return re;
}
const utils::Regex& text_command_pattern() {
  static const utils::Regex re = *utils::Regex::compile(R"(\\(?:text|mathrm|mathbf|operatorname)\s*\{[^{}]*\})");
  return re;
}
const utils::Regex& bare_command_pattern() {
  static const utils::Regex re = *utils::Regex::compile(R"(\\[A-Za-z]+)");
  return re;
}
// Two words side by side, one of at least three ASCII letters and the other of at least two, with
// white space between them ("the x", "is ok"): prose rather than a formula. One pass: a pattern
// search for the same would try every start in a long run of letters and take the square of it.
bool holds_word_pair(std::string_view text) {
  std::size_t run = 0;       // ASCII letters just read
  std::size_t left = 0;      // letters of the word that ends at the white space just read
  bool after_space = false;  // the letters just read follow such a word and its white space
  bool in_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = utils::next_code_point(text, pos);
    // The test below 0x80 comes first because the cast keeps only the low byte: U+0141 would
    // otherwise read as "A".
    if (c < 0x80 && is_ascii_letter(static_cast<char>(c))) {
      if (in_space) {
        after_space = left > 0;
        in_space = false;
      }
      ++run;
      // In "of the", `left` is 2 and the third letter brings `run` to 3, so the pair counts; "kg
      // mm" stops at 2 and 2 and does not.
      if (after_space && ((left >= 3 && run >= 2) || (left >= 2 && run >= 3))) return true;
    } else if (utils::is_unicode_whitespace(c)) {
      // Only the first white space of a stretch takes over the word's length; a second one would
      // copy the `run` already set to 0.
      if (!in_space) left = run;
      in_space = true;
      run = 0;
      after_space = false;
    } else {
      // A digit, a sign or a non-ASCII letter breaks the pair, so "the 3 cats" holds none.
      run = left = 0;
      after_space = in_space = false;
    }
  }
  return false;
}

// The minus sign must stay in the last row, because `normalize_math_latex` picks out that row by
// its position.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kMathSymbolCommands = {{
    {"\u03A9", "\\Omega"},
    {"\u03BC", "\\mu"},
    {"\u03C0", "\\pi"},
    {"\u0394", "\\Delta"},
    {"\u00D7", "\\times"},
    {"\u00B7", "\\cdot"},
    {"\u00B1", "\\pm"},
    {"\u2213", "\\mp"},
    {"\u2264", "\\leq"},
    {"\u2265", "\\geq"},
    {"\u2260", "\\neq"},
    {"\u2248", "\\approx"},
    {"\u2192", "\\to"},
    {"\u221E", "\\infty"},
    {"\u2212", "-"},
}};

// Searched as plain substrings. The sum, integral and root signs mark a formula here but have no
// row in the table above, so they stay symbols in the LaTeX.
constexpr std::array<std::string_view, 31> kFormulaMarkers = {
    "\\mathrm", "\\frac",  "\\Omega", "\u03A9", "\\mu",   "\u03BC", "\\times", "\u00D7", "\\cdot",   "\u00B7", "\\sqrt",
    "\\sum",    "\\int",   "\u2264",  "\u2265", "\u2260", "\u2248", "\u00B1",  "\u2213", "\u221E",   "\u2211", "\u222B",
    "\u221A",   "\\leq",   "\\geq",   "\\neq",  "\\approx", "\\pm", "\\to",    "\\Delta", "\\pi"};

using utils::contains;

// Replaces every `from` by `to`; a command word followed by a letter gets a space, so that "μm"
// becomes "\mu m" rather than the unknown command "\mum".
std::string replace_symbol(std::string_view s, std::string_view from, std::string_view to) {
  // `from` must not be empty: an empty match would never move `pos` on, and the loop would not
  // end.
  std::string out;
  out.reserve(s.size() + 8);
  const bool command = !to.empty() && to.front() == '\\';
  std::size_t pos = 0;
  for (std::size_t hit = s.find(from); hit != std::string_view::npos; hit = s.find(from, pos)) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
    if (command && pos < s.size() && is_ascii_letter(s[pos])) out.push_back(' ');
  }
  out.append(s.substr(pos));
  return out;
}

bool same_links(const DocxExportRun& run, const DocxTextItem& item) {
  return run.hyperlink == item.hyperlink && run.anchor == item.anchor;
}

bool same_flags(const DocxExportRun& run, const DocxTextItem& item) {
  return run.bold == item.bold && run.italic == item.italic && run.superscript == item.superscript &&
         run.subscript == item.subscript;
}

// Formatting and links are not carried over, so a group that becomes an equation loses those of
// its text runs.
DocxExportRun equation_run(std::string latex, bool display) {
  DocxExportRun run;
  run.math_latex = std::move(latex);
  run.math_display = display;
  return run;
}

// Text runs that together spell a formula ("x", "^2 \times 10") become one inline equation.
std::vector<DocxExportRun> merge_formula_groups(std::vector<DocxExportRun> runs) {
  std::vector<DocxExportRun> out;
  out.reserve(runs.size());
  std::size_t i = 0;
  while (i < runs.size()) {
    if (runs[i].math_latex) {
      out.push_back(std::move(runs[i++]));
      continue;
    }
    std::size_t end = i;
    // The group is the whole stretch of text up to the next equation. Its text is copied into
    // `joined`, so the runs can still be moved out unchanged if it proves to be no formula.
    std::string joined;
    while (end < runs.size() && !runs[end].math_latex) joined += runs[end++].text;
    const std::string text = utils::trim(joined);
    // Text with a space in it needs a stronger sign than a marker alone: "5Ω" becomes "5\Omega",
    // while "5 Ω" stays text.
    bool formula = !text.empty() && looks_like_formula(text) &&
                   (!contains(text, " ") || contains(text, "\\times") || contains(text, "\\frac") ||
                    contains(text, "10^") || contains(text, "10^{-") || contains(text, "_{") || contains(text, "^{-"));
    std::string latex = formula ? normalize_math_latex(text) : std::string();
    if (formula && !latex.empty()) {
      out.push_back(equation_run(std::move(latex), false));
    } else {
      for (std::size_t k = i; k < end; ++k) out.push_back(std::move(runs[k]));
    }
    i = end;
  }
  return out;
}

}  // namespace

DocxExportRun plain_text_run(std::string text) {
  DocxExportRun run;
  run.text = std::move(text);
  return run;
}

bool run_shows_content(const DocxExportRun& run) {
  if (!utils::is_blank(run.text)) return true;
  return run.math_latex && !utils::is_blank(*run.math_latex);
}

bool any_run_shows_content(const std::vector<DocxExportRun>& runs) {
  for (const auto& run : runs)
    if (run_shows_content(run)) return true;
  return false;
}

std::vector<DocxExportRun> assemble_docx_runs(const DocxInlineItems& items) {
  std::vector<DocxExportRun> runs;
  for (const auto& item : items) {
    if (const auto* text = std::get_if<DocxTextItem>(&item)) {
      if (text->text.empty()) continue;
      if (!runs.empty()) {
        DocxExportRun& last = runs.back();
        // The newline tests keep a line break at the end of its run: "a", a break and "b" in the
        // same look give "a\n" and "b".
        if (!last.math_latex && same_flags(last, *text) && same_links(last, *text) && text->text.front() != '\n' &&
            (last.text.empty() || last.text.back() != '\n')) {
          last.text += text->text;
          continue;
        }
      }
      runs.push_back(DocxExportRun{text->text, text->bold, text->italic, text->superscript, text->subscript,
                                   text->hyperlink, text->anchor, std::nullopt, false});
    } else if (std::holds_alternative<DocxLineBreakItem>(item)) {
      // An equation has no text to take the break, so after one, or at the start, the break gets a
      // run of its own.
      if (!runs.empty() && !runs.back().math_latex) {
        runs.back().text += "\n";
      } else {
        runs.push_back(plain_text_run("\n"));
      }
    } else if (const auto* math = std::get_if<DocxInlineMathItem>(&item)) {
      if (auto latex = normalize_math_latex(math->latex, !math->converted); !latex.empty())
        runs.push_back(equation_run(latex, false));
    } else if (const auto* display = std::get_if<DocxDisplayMathItem>(&item)) {
      if (auto latex = normalize_math_latex(display->latex, !display->converted); !latex.empty())
        runs.push_back(equation_run(latex, true));
    }
  }
  // A single run is returned as it is, so a formula typed in one look throughout, such as "10^-5",
  // stays text.
  if (runs.size() < 2) return runs;
  return merge_formula_groups(std::move(runs));
}

bool looks_like_formula(std::string_view text) {
  const std::string t = utils::trim(text);
  if (t.empty()) return false;
  // Commands with braces go first: removing bare commands first would leave the words of
  // "\text{for all}" behind as prose. The markers further down are looked for in the full text `t`
  // instead.
  const std::string stripped = bare_command_pattern().replace_all(text_command_pattern().replace_all(t, ""), "");
  for (std::size_t pos = 0; pos < stripped.size();) {
    const char32_t c = utils::next_code_point(stripped, pos);
    if (c >= 0x3400 && c <= 0x9FFF) return false;
  }
  if (holds_word_pair(stripped)) return false;
  for (auto marker : kFormulaMarkers)
    if (contains(t, marker)) return true;
  // Catches powers of ten that hold no marker, such as "3*10^-5"; "x^2" alone is not enough.
  return contains(t, "^") && contains(t, "10") &&
         (contains(t, "\\") || contains(t, "\u2212") || contains(t, "-"));
}

std::string normalize_math_latex(std::string_view text, bool plain_text_as_text) {
  std::string s = utils::trim(utils::strip_control_chars(utils::trim(text)));
  // Each replacement puts a brace right after "\mathrm", where the pattern wants a letter, so the
  // loop comes to an end.
  for (;;) {
    std::string next = mathrm_name_pattern().replace_all(s, [](std::string_view subject, const utils::RegexMatch& m) {
      return "\\mathrm{" + std::string(m.group(subject, 1)) + "}";
    });
    if (next == s) break;
    s = std::move(next);
  }
  for (std::size_t row = 0; row < kMathSymbolCommands.size(); ++row) {
    const auto& [symbol, command] = kMathSymbolCommands[row];
    if (!contains(s, symbol)) continue;
    const bool always = row + 1 == kMathSymbolCommands.size();
    // A symbol is left alone if its command is already present. The minus sign is exempt, since
    // its replacement is an ordinary hyphen that the text may hold anyway.
    if (!always && contains(s, command)) continue;
    s = replace_symbol(s, symbol, command);
  }
  // Must follow the symbol replacement: "5Ω" is recognised as maths here only through the
  // backslash of its new "\Omega".
  if (contains(s, "\\") || contains(s, "_") || contains(s, "^") || contains(s, "{")) return s;
  const std::string plain = utils::trim(s);
  if (plain.empty()) return {};
  // What is left has no maths marks: "50%" gives "\text{50\%}" when wrapped, or stays "50%" for
  // converted LaTeX.
  if (!plain_text_as_text) return plain;
  std::string out = "\\text{";
  for (char c : plain) {
    switch (c) {
      case '#': out += "\\#"; break;
      case '$': out += "\\$"; break;
      case '%': out += "\\%"; break;
      case '&': out += "\\&"; break;
      case '\\': out += "\\textbackslash{}"; break;
      case '^': out += "\\textasciicircum{}"; break;
      case '_': out += "\\_"; break;
      case '{': out += "\\{"; break;
      case '}': out += "\\}"; break;
      case '~': out += "\\textasciitilde{}"; break;
      default: out.push_back(c);
    }
  }
  out += "}";
  return out;
}

}  // namespace papyrel::docx
