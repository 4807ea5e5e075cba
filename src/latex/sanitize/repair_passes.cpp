#include "latex/sanitize/repair_passes.h"

#include "latex/sanitize/latex_scan.h"
#include "latex/sanitize/unicode_map.h"
#include "utils/regex.h"
#include "utils/text.h"
#include "utils/unicode_ranges.h"

namespace papyrel::latex {

using utils::is_ascii_digit;
using utils::is_ascii_letter;

namespace {

using utils::Regex;
using utils::RegexMatch;

bool is_run_char(char c) { return is_ascii_digit(c) || c == '-' || c == '.' || c == '~'; }

// The start of the text that a unit at `p` takes along: the number or command before it.
std::size_t unit_start(std::string_view text, std::size_t p) {
  if (p == 0) return 0;
  if (p >= 2 && text.substr(p - 2, 2) == "\\,") return p - 2;
  std::size_t q = p;
  if (text[p - 1] == '~') {
    q = p - 1;
    if (q == 0) return 0;
  }
  bool moved = true;
  while (moved && q > 0) {
    moved = false;
    if (is_run_char(text[q - 1])) {
      while (q > 0 && is_run_char(text[q - 1])) --q;
      moved = true;
    }
    if (q > 1) {
      // The byte right before q is passed over unexamined; letters before it may belong to a
      // command whose backslash then starts the unit.
      std::size_t j = q - 1;
      while (j > 0 && is_ascii_letter(text[j - 1])) --j;
      if (j > 0 && text[j - 1] == '\\') {
        q = j - 1;
        moved = true;
      }
    }
  }
  return q;
}

// Past the argument of a "\mathrm" whose name ends at `e`: its braced group, or the letters glued to it.
std::size_t past_mathrm_argument(std::string_view text, std::size_t e) {
  if (e >= text.size()) return e;
  if (text[e] == '{') {
    auto end = group_end(text, e);
    return end ? *end : e + 1;
  }
  while (e < text.size() && is_ascii_letter(text[e])) ++e;
  return e;
}

// Computed replacement for the two CJK-comma passes: group 1, "$，", group 2 when a CJK ideograph
// follows the match, else the match unchanged.
std::string comma_before_cjk(std::string_view s, const RegexMatch& m) {
  if (m.end < s.size()) {
    std::size_t i = m.end;
    if (utils::is_cjk_unified_block(utils::next_code_point(s, i)))
      return std::string(m.group(s, 1)) + "$\xEF\xBC\x8C" + std::string(m.group(s, 2));
  }
  return std::string(m.group(s, 0));
}

}  // namespace

std::size_t find_unit_end(std::string_view text, std::size_t pos) {
  std::size_t e = past_mathrm_argument(text, pos + 7);
  for (;;) {
    if (e + 2 <= text.size() && (text.substr(e, 2) == "^{" || text.substr(e, 2) == "_{")) {
      if (auto end = group_end(text, e + 1)) {
        e = *end;
        continue;
      }
    }
    if (e + 8 <= text.size() && text.substr(e, 8) == "~\\mathrm") {
      e = past_mathrm_argument(text, e + 8);
      continue;
    }
    if (e + 2 < text.size() && text[e] == '~' && text[e + 1] == '\\' && is_ascii_letter(text[e + 2])) {
      e += 2;
      while (e < text.size() && is_ascii_letter(text[e])) ++e;
      continue;
    }
    return e;
  }
}

std::string wrap_units_outside_math(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  LatexModeScanner mode(text);
  std::size_t p = 0;
  while (p < text.size()) {
    if (auto whole = graphics_or_ensuremath_at(text, p)) {
      out += *whole;
      p += whole->size();
      continue;
    }
    // Maths switches, comments, verbatim text, key arguments and definitions (whose mode is only
    // known where they are used) are copied as they stand.
    if (auto span = mode.span_at(p)) {
      out.append(text.substr(p, span->end - p));
      p = span->end;
      continue;
    }
    // "\mathrm" itself: a longer name glued to it ('\mathrmd') is a command the document kept.
    if (!mode.in_math() && continues_with(text, p, "\\mathrm") &&
        (p + 7 >= text.size() || !is_ascii_letter(text[p + 7]))) {
      const std::size_t s = unit_start(text, p);
      const std::size_t e = find_unit_end(text, p);
      // A unit that is the bare argument of a script or a command ('M_\mathrm{HAC}') stays bare:
      // a group there would break what stands before it.
      if (follows_argument_taker(text, s)) {
        out.append(text.substr(p, e - p));
        p = e;
        continue;
      }
      const std::size_t taken = p - s;
      if (out.size() >= taken) out.resize(out.size() - taken);
      const std::string_view unit = text.substr(s, e - s);
      if (unit.size() > 10 && unit.substr(0, 11) == "\\ensuremath") {
        out += unit;
      } else {
        out += "\\ensuremath{";
        out += unit;
        out.push_back('}');
      }
      p = e;
      continue;
    }
    if (text[p] == '\\') {
      const auto run = letter_run(text, p + 1);
      out.append(text.substr(p, 1 + run.size()));
      p += 1 + run.size();
      continue;
    }
    out.push_back(text[p]);
    ++p;
  }
  return out;
}

std::string fix_sum_superscript_subscript(std::string_view text) {
  static const Regex kPattern = Regex::fixed(R"re((\\sum_\{[^}]+\})\^\{([A-Za-z])\}_\{([^}]+)\})re");
  return kPattern.replace_all_expand(text, "$1^{$2_{$3}}");
}

std::string split_sum_double_superscript(std::string_view text) {
  static const Regex kLowerUpper =
      Regex::fixed(R"re((\\sum_\{[^}]+\})\^\{([a-z])([A-Z][a-z]*(?:_\{[^{}]+\})*)\}\^\{([^}]+)\})re");
  static const Regex kNw = Regex::fixed(R"re((\\sum_\{[^}]+\})\^\{N(w_\{[^}]+\})\}\^\{([^}]+)\})re");
  return kNw.replace_all_expand(kLowerUpper.replace_all_expand(text, "$1^{$2} $3^{$4}"), "$1^{N} $2^{$3}");
}

std::string insert_cjk_comma_after_math(std::string_view text) {
  static const Regex kPattern = Regex::fixed(R"re(([0-9]+(?:\.[0-9]+)?[A-Za-z]?)\$(\d))re");
  return kPattern.replace_all(text, comma_before_cjk);
}

std::string close_math_before_cjk_comma(std::string_view text) {
  static const Regex kPattern = Regex::fixed("(\\$[^$\\n]*=[0-9]+(?:\\.[0-9]+)?[A-Za-z]?)[\xEF\xBC\x8C,](\\d)");
  return kPattern.replace_all(text, [](std::string_view s, const RegexMatch& m) {
    // An escaped dollar is a printed dollar sign, which opens no formula to close.
    if (is_escaped_backslash(s, m.start)) return std::string(m.group(s, 0));
    return comma_before_cjk(s, m);
  });
}

std::string wrap_subscript_text_value(std::string_view text) {
  static const Regex kPattern = Regex::fixed(R"re(([^$])(d_\{\\text\{[^}]+\}\}=[0-9.]+[A-Za-z]?)\\\$)re");
  if (text.find("d_{\\text{") == std::string_view::npos) return std::string(text);
  const TextRanges maths = math_ranges(text);
  return kPattern.replace_all(text, [&](std::string_view s, const RegexMatch& m) {
    // In maths the subscript is valid as it stands, its "\$" a printed dollar sign.
    if (in_ranges(maths, m.groups[2]->first)) return std::string(m.group(s, 0));
    return utils::expand_replacement("$1$$2$", s, m);
  });
}

}  // namespace papyrel::latex
