/*
 * Repairs damaged LaTeX by passing one string through a chain of rewrites, each of which reads the
 * whole text and returns a new one. sanitize_latex has comments and verbatim-like text masked
 * first, and sanitize_masked_latex then runs the chain on the result. The set of known commands is
 * built before the first rewrite and consulted by steps that might cut a longer command name in
 * two. The order matters, because some steps clear away what would hide a later pattern and others
 * write text that a later step must not match again.
 */
#include "latex/sanitize/sanitizer.h"

#include <utility>

#include "latex/sanitize/char_passes.h"
#include "latex/sanitize/known_commands.h"
#include "latex/sanitize/latex_scan.h"
#include "latex/sanitize/protected_spans.h"
#include "latex/sanitize/repair_passes.h"
#include "latex/sanitize/unicode_map.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::latex {

namespace {

using utils::Regex;
using utils::RegexMatch;

// "\mathrm" directly followed by one character that is really a Greek letter or a unit symbol.
constexpr std::pair<std::string_view, std::string_view> kMathrmSymbolFixes[] = {
    {"\\mathrm\xCE\xBC", "\\mu"},     {"\\mathrm\xC2\xB5", "\\mu"},     {"\\mathrm\xCE\xA9", "\\Omega"},
    {"\\mathrm\xE2\x84\xA6", "\\Omega"}, {"\\mathrm\xCE\xB1", "\\alpha"}, {"\\mathrm\xCE\xB2", "\\beta"},
    {"\\mathrm\xCE\xB3", "\\gamma"},  {"\\mathrm\xCE\xB4", "\\delta"},  {"\\mathrm\xCE\xB8", "\\theta"},
    {"\\mathrm\xCE\xBB", "\\lambda"}, {"\\mathrm\xCF\x80", "\\pi"},     {"\\mathrm\xCF\x83", "\\sigma"},
    {"\\mathrm\xCF\x86", "\\phi"},    {"\\mathrm\xCF\x89", "\\omega"},  {"\\mathrm\xCE\x94", "\\Delta"},
    {"\\mathrm\xCE\xA3", "\\Sigma"},  {"\\mathrm\xCE\xA0", "\\Pi"},
};

// "\mathrm" directly before these commands is dropped (in this order).
constexpr std::string_view kMathrmCommandNames[] = {
    "Omega", "mu",    "pi",     "sigma",  "phi",     "psi",     "omega",   "Delta",      "Gamma",
    "Sigma", "Pi",    "Lambda", "Theta",  "times",   "cdot",    "pm",      "mp",         "div",
    "alpha", "beta",  "gamma",  "delta",  "epsilon", "varepsilon", "theta", "lambda",    "rho",
    "tau",   "chi",   "eta",    "zeta",   "xi",      "nu",      "kappa",   "iota",       "infty",
    "partial", "nabla", "sum",  "prod",   "int",     "sqrt",    "frac",    "leq",        "geq",
    "neq",   "approx", "rightarrow", "leftarrow", "Rightarrow", "in", "subset", "cup",   "cap"};

// Works by plain text replacement, so a listed name also matches as the start of a longer one.
// That does no harm, since only the seven characters of "\mathrm" go: '\mathrm\infty' loses them
// whether the entry 'infty' or 'in' finds it.
std::string apply_mathrm_fixes(std::string text) {
  for (const auto& [from, to] : kMathrmSymbolFixes) text = replace_plain(std::move(text), from, to);
  for (auto name : kMathrmCommandNames) {
    const std::string from = "\\mathrm\\" + std::string(name);
    // Cutting seven characters off the search text leaves the command with its backslash, so
    // '\mathrm\mu' is replaced by '\mu'.
    text = replace_plain(std::move(text), from, from.substr(7));
  }
  // The form with "{}" has to go first. The shorter text is its beginning, and replacing that
  // first would leave a stray "{}" behind the box.
  text = replace_plain(std::move(text), "\\mathrm\\textasciicircum{}", "\\mbox{^}");
  return replace_plain(std::move(text), "\\mathrm\\textasciicircum", "\\mbox{^}");
}

// Plain replacement of a command prefix such as "\leN" that leaves a command alone whose whole name
// is known, or whose backslash belongs to a line break "\\".
std::string replace_command_text(const std::string& text, std::string_view from, std::string_view to,
                                 const KnownCommands& known) {
  std::size_t pos = text.find(from);
  if (pos == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t last = 0;
  while (pos != std::string::npos) {
    out.append(text, last, pos - last);
    // The count passed on is the whole match without its backslash, 3 for '\leN', so the glued N
    // counts as part of the name being tested.
    if (is_escaped_backslash(text, pos) || known.keeps_whole_name(text, pos, from.size() - 1))
      out += from;
    else
      out += to;
    // The search goes on behind the matched source text whether it was replaced or kept. The
    // replacement itself is not searched, so the loop ends even though '\le N' begins like '\leN'.
    last = pos + from.size();
    pos = text.find(from, last);
  }
  out.append(text, last, std::string::npos);
  return out;
}

// "\name" glued to the letter after it gets a blank: '\mum' -> '\mu m'. The command's name is
// the match less its backslash and the one glued character.
std::string split_glued_command(std::string text, const Regex& pattern, std::string_view templ, bool with_at,
                                const KnownCommands& known, int max_passes) {
  return repeat_pass(std::move(text), max_passes, [&](const std::string& current) {
    return pattern.replace_all(current, [&](std::string_view s, const RegexMatch& m) {
      // For '\mum' the match is 4 bytes long, which leaves 2 for 'mu'. This relies on the patterns
      // ending in exactly one glued ASCII character; a pattern that takes more would make the
      // count too large.
      const std::size_t name_letters = m.end - m.start - 2;
      if (is_escaped_backslash(s, m.start) || known.keeps_whole_name(s, m.start, name_letters, with_at))
        return std::string(m.group(s, 0));
      return utils::expand_replacement(templ, s, m);
    });
  });
}

// Turns '\_{' and '\^{' back into scripts inside each "\[...\]" block, which may span lines and
// ends at the first "\]". An escaped underscore without a brace after it stays a printed
// underscore.
std::string unescape_display_scripts(const std::string& text) {
  static const Regex kDisplay = Regex::fixed(R"re(\\\[([\s\S]*?)\\\])re");
  return kDisplay.replace_all(text, [](std::string_view s, const RegexMatch& m) {
    const std::string content(m.group(s, 1));
    const std::string fixed = replace_plain(replace_plain(content, "\\_{", "_{"), "\\^{", "^{");
    if (fixed == content) return std::string(m.group(s, 0));
    return "\\[" + fixed + "\\]";
  });
}

// Rebuilds one particular damaged formula, '($j=14N_{j}\leq N_{max}^{x}$)', as two conditions:
// '$1\leq j\leq 4$', a full-width comma and '$N_{j}\leq N_{max}^{\text{x}}$'. The parentheses may
// be ASCII or full-width and are captured separately, so each comes back as it was written.
std::string fix_index_range(const std::string& text) {
  static const Regex kRange = Regex::fixed(
      "([\xEF\xBC\x88(])\\$j=14N_\\{j\\}\\\\leq\\s*N_\\{max\\}\\^\\{([^}]+)\\}\\$([\xEF\xBC\x89)])");
  return kRange.replace_all(text, [](std::string_view s, const RegexMatch& m) {
    return std::string(m.group(s, 1)) + "$1\\leq j\\leq 4$\xEF\xBC\x8C$N_{j}\\leq N_{max}^{\\text{" +
           std::string(m.group(s, 2)) + "}}$" + std::string(m.group(s, 3));
  });
}

// "=min{" and "=max{" in maths (in any of its forms; an escaped "\$" opens none) become "=\min{"
// and "=\max{".
std::string fix_inline_min_max(const std::string& text) {
  // Finding the maths ranges means scanning the whole text, so a text with neither pattern returns
  // before that.
  if (text.find("=min{") == std::string::npos && text.find("=max{") == std::string::npos) return text;
  const TextRanges maths = math_ranges(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t p = 0; p < text.size(); ++p) {
    if ((continues_with(text, p, "=min{") || continues_with(text, p, "=max{")) && in_ranges(maths, p)) {
      // Only the "=" is consumed here. The loop then copies "min{" or "max{" character by
      // character, so '=min{a}' comes out as '=\min{a}'.
      out += "=\\";
      continue;
    }
    out.push_back(text[p]);
  }
  return out;
}

// Rebuilds sums whose sign was lost and whose limits ran together. In '=d=1N_{k}' the letter
// before '=1' is the index and the capitalised word with its subscripts is the upper limit, giving
// '=\sum_{d=1}^{N_{k}}'. Text outside "\[...\]" is not touched, because there '=d=1N' could be an
// ordinary equation.
std::string fix_display_sums(const std::string& text) {
  static const Regex kDisplay = Regex::fixed(R"re((?s)\\\[.*?\\\])re");
  static const Regex kMaxSum = Regex::fixed(R"re(max([a-z])=1([A-Z][A-Za-z0-9]*(?:_\{[^}]+\})*))re");
  static const Regex kSumNw = Regex::fixed(R"re(=([a-z])=1N(w_\{[^}]+\}\^\{[^}]+\}))re");
  static const Regex kSumUpper = Regex::fixed(R"re(=([a-z])=1([A-Z][A-Za-z0-9]*(?:_\{[^}]+\})*))re");
  static const Regex kSumLower = Regex::fixed(R"re(=([a-z])=1([a-z])([A-Z][a-z]*(?:_\{[^{}]+\})*))re");
  return kDisplay.replace_all(text, [](std::string_view s, const RegexMatch& m) {
    // The replacement keeps the final "=", because three of the four patterns below start with one
    // and would otherwise miss a sum that follows directly.
    std::string block = replace_plain(std::string(m.group(s, 0)), "w_{d}=w_{d}=", "\\overline{w}_{d}=");
    block = kMaxSum.replace_all_expand(block, "\\max\\sum_{$1=1}^{$2}");
    // Has to run before the upper-case pattern. In '=d=1Nw_{d}^{2}' that one would take all of
    // 'Nw_{d}' as the limit, while this one stops at N and gives '=\sum_{d=1}^{N} w_{d}^{2}'.
    block = kSumNw.replace_all_expand(block, "=\\sum_{$1=1}^{N} $2");
    block = kSumUpper.replace_all_expand(block, "=\\sum_{$1=1}^{$2}");
    // Here a small letter is the limit and the capital after it starts the summand: '=d=1nW_{d}'
    // becomes '=\sum_{d=1}^{n} W_{d}'.
    block = kSumLower.replace_all_expand(block, "=\\sum_{$1=1}^{$2} $3");
    return split_sum_double_superscript(fix_sum_superscript_subscript(block));
  });
}

// Square-root formulas of PDF extraction, where "¼" stands for "=" and "ð"/"Þ" for parentheses.
std::string fix_square_root_formulas(const std::string& text) {
  static const Regex kFixed = Regex::fixed(
      "(?i)(?:\\\\Deltar|\\$\\\\Delta r\\$|\xCE\x94r)?\\s*[\xC2\xBC=]\\s*f{2,}(?:i+f+)*i?\\s*2D\\s*p\\s*dW\\s*;\\s*"
      "(?:\xC3\xB0|\\()(\\d+)(?:\xC3\x9E|\\))");
  static const Regex kGeneral = Regex::fixed(
      "[\xC2\xBC=]\\s*f{2,}(?:i+f+)*i?\\s*([^;\\\\]{1,80}?)\\s*;\\s*(?:\xC3\xB0|\\()(\\d+)(?:\xC3\x9E|\\))");
  static const Regex kNumber = Regex::fixed("\xC3\xB0(\\d+)\xC3\x9E");
  // The specific formula goes first because it also takes in a '\Deltar' standing before the
  // equals sign. The general pattern starts at that sign and would leave the left side behind. The
  // runs of f and i that both patterns skip are what extraction left of the root sign.
  std::string out = kFixed.replace_all_expand(text, "$\\Delta r = \\sqrt{2D\\Delta t}\\,\\mathrm{d}W$ ($1)");
  out = kGeneral.replace_all(out, [](std::string_view s, const RegexMatch& m) {
    std::string e = utils::trim(m.group(s, 1));
    // The pattern skips one run of f and i, but a second run behind a blank lands in the captured
    // text. From 'ff iff x' it captures 'iff x', and the loop with the second trim reduces that to
    // 'x'.
    std::size_t k = 0;
    while (k < e.size() && (e[k] == 'i' || e[k] == 'f')) ++k;
    e = utils::trim(std::string_view(e).substr(k));
    const std::string number(m.group(s, 2));
    if (utils::equals_ignore_ascii_case(e, "2D p dW")) return "$\\sqrt{2D\\Delta t}\\,\\mathrm{d}W$ (" + number + ")";
    return "= $\\sqrt{" + e + "}$ (" + number + ")";
  });
  // Numbers in the two odd parentheses are restored in the whole text, not only beside a root, so
  // this also catches equation numbers that neither pattern took.
  return kNumber.replace_all_expand(out, "($1)");
}

// The match ends at the first closing brace, so in a caption with a nested group only the part up
// to that group's end is looked at. The same brace is written back, which keeps the nesting
// intact.
std::string join_caption_lines(const std::string& text) {
  static const Regex kCaption = Regex::fixed(R"re((?s)\\caption\s*\{([^\}]*)\})re");
  return kCaption.replace_all(text, [](std::string_view s, const RegexMatch& m) {
    const auto content = m.group(s, 1);
    // A caption on one line comes back untouched, its inner spacing included.
    if (content.find_first_of("\r\n") == std::string_view::npos) return std::string(m.group(s, 0));
    // A comment inside would swallow the lines joined after it.
    for (std::size_t i = content.find('%'); i != std::string_view::npos; i = content.find('%', i + 1))
      if (!is_escaped_backslash(content, i)) return std::string(m.group(s, 0));
    return "\\caption{" + utils::collapse_whitespace(content) + "}";
  });
}

// Example: 'x\_\{\%text\{max\}\}' becomes 'x_{\text{max}}'. The "\%" before "text" may also be a
// lone backslash or be absent.
std::string fix_escaped_text_subscripts(const std::string& text) {
  static const Regex kEscaped = Regex::fixed(R"re(([A-Za-z])\\_\\\{(?:\\%|\\)?text\\\{([^}]+)\\\}\\\})re");
  return kEscaped.replace_all_expand(text, "$1_{\\text{$2}}");
}

std::string wrap_cjk_scripts_in_text(const std::string& text) {
  static const Regex kCjkScript =
      Regex::fixed(R"re(([\^_])\{([^}]*[\x{4e00}-\x{9fff}\x{3400}-\x{4dbf}][^}]*)\})re");
  return kCjkScript.replace_all(text, [](std::string_view s, const RegexMatch& m) {
    const auto content = m.group(s, 2);
    // Content that already has a text box is left alone, so a second run over the output does not
    // wrap it again.
    if (content.find("\\text{") != std::string_view::npos || content.find("\\mbox{") != std::string_view::npos)
      return std::string(m.group(s, 0));
    // The whole script goes into "\text", Latin letters included, so '_{n个}' becomes
    // '_{\text{n个}}'.
    return std::string(m.group(s, 1)) + "{\\text{" + std::string(content) + "}}";
  });
}

}  // namespace

std::string sanitize_latex(std::string_view input) {
  return outside_protected_spans(input, [](const std::string& masked) { return sanitize_masked_latex(masked); });
}

// The input must already be masked. The plain replacements and patterns here do not look for
// comments or verbatim text and would rewrite both.
std::string sanitize_masked_latex(std::string_view input) {
  static const Regex kGluedMathrm = Regex::fixed(R"re(\\mathrm([A-Za-z][A-Za-z0-9]*))re");
  static const Regex kMathrmSlash = Regex::fixed(R"re(\\mathrm\s*/)re");
  static const Regex kMathrmCommand = Regex::fixed(R"re(\\mathrm\\([a-zA-Z@]+))re");
  static const Regex kMathrmDigit = Regex::fixed(R"re(\\mathrm([0-9]))re");
  static const Regex kMuGlued = Regex::fixed(R"re(\\mu([A-Za-z]))re");
  static const Regex kCdotGlued = Regex::fixed(R"re(\\cdot([A-Za-z]))re");
  static const Regex kTimesGlued = Regex::fixed(R"re(\\times([A-Za-z]))re");
  static const Regex kRelationGlued =
      Regex::fixed(R"re(\\(neq|leq|geq|subseteq|supseteq|approx|equiv|notin|pm|sim)([A-Za-z@]))re");
  static const Regex kEmphLetter = Regex::fixed(R"re((\d+(?:\.\d+)?)\\emph\{([A-Za-z])\})re");

  // 1-2: a leading byte-order mark, then control characters.
  std::string_view start = input;
  // The mark has to go before anything is matched. On a text shorter than three bytes the
  // substring is simply shorter and the comparison fails.
  if (start.substr(0, 3) == "\xEF\xBB\xBF") start.remove_prefix(3);
  std::string text = strip_control_chars(start);
  const KnownCommands known(text);

  // 3-8: "\mathrm" around things that are not roman text.
  // A longer name that is a real command ('\mathrmd' of the document) is no glued "\mathrm".
  text = repeat_pass(std::move(text), 1 << 20, [&](const std::string& t) {
    return kGluedMathrm.replace_all(t, [&](std::string_view s, const RegexMatch& m) {
      // The 6 is the number of letters in 'mathrm'. A match that passes both tests gets braces:
      // '\mathrmkg' becomes '\mathrm{kg}'.
      if (is_escaped_backslash(s, m.start) || known.keeps_whole_name(s, m.start, 6)) return std::string(m.group(s, 0));
      return utils::expand_replacement("\\mathrm{$1}", s, m);
    });
  });
  text = replace_plain(std::move(text), "\\mathrm{/\\Omega}", "/\\Omega");
  text = replace_plain(std::move(text), "\\mathrm{/\\mu}", "/\\mu");
  text = kMathrmSlash.replace_all(text, "/");
  text = replace_plain(std::move(text), "\\text{\\textasciicircum{}}", "\\mbox{^}");
  text = apply_mathrm_fixes(std::move(text));
  // Before a macro of the document's own, "\mathrm" may be meant ('\mathrm\dd' with '\def\dd{d}').
  text = repeat_pass(std::move(text), 64, [&](const std::string& t) {
    // Repeated because dropping one "\mathrm" can expose the next. '\mathrm\mathrm\foo' gives
    // '\mathrm\foo' in the first pass and '\foo' in the second, as the text written by a pass is
    // not matched again within it.
    return kMathrmCommand.replace_all(t, [&](std::string_view s, const RegexMatch& m) {
      if (known.defined_by_document(m.group(s, 1))) return std::string(m.group(s, 0));
      return utils::expand_replacement("\\$1", s, m);
    });
  });

  // 9-12.
  text = wrap_units_outside_math(text);
  // One digit is braced, which is also what TeX would take as the argument: '\mathrm25' becomes
  // '\mathrm{2}5'.
  text = kMathrmDigit.replace_all_expand(text, "\\mathrm{$1}");
  if (!known.maybe_defined("textn")) text = fix_bare_textn(text);
  text = unescape_display_scripts(text);

  // 13-16: commands glued to the letters after them.
  text = split_glued_command(std::move(text), kMuGlued, "\\mu $1", false, known, 32);
  text = split_glued_command(std::move(text), kCdotGlued, "\\cdot $1", false, known, 32);
  text = split_glued_command(std::move(text), kTimesGlued, "\\times $1", false, known, 32);
  text = expand_backslash_symbols(text);
  // A longer command such as '\simeq' matches too, as '\sim' plus 'e', so the known-name test
  // decides whether it is split.
  text = split_glued_command(std::move(text), kRelationGlued, "\\$1 $2", true, known, 1);
  text = replace_command_text(text, "\\leN", "\\le N", known);
  text = replace_command_text(text, "\\geN", "\\ge N", known);

  // 17-20.
  text = fix_index_range(text);
  // Adds the opening dollar where it is missing. Text rebuilt by the step above has a dollar after
  // the parenthesis and so does not match again. The literal is split before the 1 because a
  // hexadecimal escape would otherwise read that digit as its own.
  text = replace_plain(std::move(text), "\xEF\xBC\x88" "1\\leq j\\leq 4$", "\xEF\xBC\x88$1\\leq j\\leq 4$");
  text = replace_plain(std::move(text), "(1\\leq j\\leq 4$", "($1\\leq j\\leq 4$");
  text = replace_plain(std::move(text), "\\text{j(j=1,2,3,4)}", "j\\in\\{1,2,3,4\\}");
  // This removes U+2061, the invisible function-application character. Left between "=" and
  // "min{", it would keep the next step from matching.
  text = replace_plain(std::move(text), "\xE2\x81\xA1", "");
  text = fix_inline_min_max(text);

  // 21-23: sums in display blocks and on the whole text.
  text = fix_display_sums(text);
  // The display step has already applied both passes inside its blocks; this run reaches inline
  // maths and everything else.
  text = split_sum_double_superscript(fix_sum_superscript_subscript(text));
  text = replace_plain(std::move(text), "\\text{\\delta}", "$\\delta$");
  text = replace_plain(std::move(text), "\\text{\\\\delta}", "$\\delta$");

  // 24-28.
  text = fix_square_root_formulas(text);
  text = replace_command_text(text, "\\Deltar", "$\\Delta r$", known);
  text = replace_command_text(text, "\\Deltat", "$\\Delta t$", known);
  text = replace_command_text(text, "\\DeltaR", "$\\Delta R$", known);
  text = strip_mail_symbols(text);

  // 29-31.
  text = join_caption_lines(text);
  text = fix_escaped_text_subscripts(text);
  text = insert_cjk_comma_after_math(text);
  // A comma inserted by the step before stands behind the closing dollar, while this pattern wants
  // it right after the number, so no formula gets closed twice.
  text = close_math_before_cjk_comma(text);
  text = wrap_subscript_text_value(text);

  // 32-35.
  text = kEmphLetter.replace_all_expand(text, "$1$2");
  text = wrap_cjk_scripts_in_text(text);
  text = replace_plain(std::move(text), "\\emph{ }", "");
  text = replace_plain(std::move(text), "\\emph{}", "");
  text = replace_plain(std::move(text), "\\text{\\epsilon}", "\\varepsilon");
  // Has to stay behind the splitting of '\mu' from its unit. '\mum' is '\mu m' by now and no
  // longer matches; seen earlier, its m could have become a subscript.
  return fix_glued_greek_commands(text);
}

}  // namespace papyrel::latex
