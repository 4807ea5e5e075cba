/*
 * Turns plain text into one styled run per line, in input order. Each line is trimmed and then
 * tried against a fixed sequence of tests: blank, equation, body, capitals, numbered, short, and
 * finally colon or capital start. The first match decides weight and size, and a line that matches
 * nothing becomes plain 12-point text. The order matters because the later tests look mainly at
 * length and punctuation, which equations, author lists and affiliations can also satisfy.
 */
#include "metadata/formatting.h"

#include "metadata/heuristics.h"
#include "metadata/text_terms.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::metadata {

using utils::is_ascii_digit;

namespace {

using chunking::TextSegment;
using utils::next_code_point;

bool is_math_symbol(char32_t c) {
  switch (c) {
    case 0x00B1: case 0x00B7: case 0x00D7: case 0x00F7:
    case 0x0394: case 0x0398: case 0x039B: case 0x039E: case 0x03A0: case 0x03A3: case 0x03A6: case 0x03A8:
    case 0x03A9:
    case 0x2192: case 0x2194: case 0x21D2: case 0x21D4:
    case 0x2202: case 0x2207: case 0x2208: case 0x220F: case 0x2211: case 0x2218: case 0x221A: case 0x221E:
    case 0x2229: case 0x222A: case 0x222B: case 0x2248: case 0x2260: case 0x2264: case 0x2265: case 0x2282:
    case 0x2286: case 0x2295: case 0x2297:
      return true;
    default:
      break;
  }
  // Lower-case Greek alpha to omega, leaving out final sigma, which is a word-ending form.
  if (c >= 0x03B1 && c <= 0x03C9 && c != 0x03C2) return true;
  // The Unicode block of mathematical alphanumerics (styled letters and digits).
  return c >= 0x1D400 && c <= 0x1D7FF;
}

bool is_equation_line(std::string_view t) {
  std::size_t chars = 0, letters = 0, spaces = 0, equals = 0, symbols = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    char32_t c = next_code_point(t, i);
    ++chars;
    if (is_letter(c)) ++letters;
    if (is_white_space(c)) ++spaces;
    if (c == '=') ++equals;
    if (is_math_symbol(c)) ++symbols;
  }
  if (chars < 3) return false;
  // The equals sign counts towards the three non-letters needed. "y = 2x + 1" has 10 characters, 2
  // letters and 4 spaces, which leaves 4, and 2 letters is within the limit of 6.
  if (equals >= 1 && chars - letters - spaces > 2 && letters <= (2 * chars) / 3) return true;
  if (symbols >= 2 && 3 * symbols >= letters) return true;
  // Catches wordy equations by their trailing number. "force = mass times acceleration (3)" has 26
  // letters against a limit of 23, so it fails the first test but passes here.
  if (equals >= 1 && chars <= 120 && t.ends_with(')')) {
    auto open = t.rfind('(');
    // Requires something between the parentheses, so a closing "()" doesn't count as a number.
    if (open != std::string_view::npos && open + 1 < t.size() - 1) {
      std::string_view inner = t.substr(open + 1, t.size() - 1 - (open + 1));
      bool ok = true;
      for (char ch : inner)
        if (!((ch >= '0' && ch <= '9') || ch == ',' || ch == '-' || ch == '.')) ok = false;
      if (ok) return true;
    }
  }
  return false;
}

bool is_front_matter_line(std::string_view t, const std::string& u) {
  return is_author_list_line(t) || contains_institution_or_lab_word(u) || contains(t, "@") ||
         is_affiliation_line(t) || has_author_mark(t) || (has_ascii_digit(t) && contains(t, ","));
}

// `u` must be the upper-cased copy of `t`, since the keyword tests read one and the punctuation
// tests the other.
bool is_body_line(std::string_view t, const std::string& u) {
  if (is_journal_boilerplate_line(t)) return true;
  if (is_front_matter_line(t, u)) return true;
  if (t.ends_with(',')) return true;
  if (t.size() <= 49 && is_ascii_digit(first_char(t)) && (contains(t, "\u2212") || contains(t, "-"))) return true;
  if (is_section_heading_line(t)) return true;
  return is_formula_fragment_line(t);
}

bool passes_period_test(std::string_view t) {
  static const utils::Regex kRomanNumber = utils::Regex::compile(R"(\b[IVXLCDM]+\.)").value();
  if (!contains(t, ".")) return true;
  // Roman numerals are blanked first, so "IV. Results" passes while "Dr. Smith" keeps its period
  // and fails.
  return !contains(kRomanNumber.replace_all(t, " "), ".");
}

TextSegment segment(std::string text, std::optional<bool> bold, float size, std::optional<std::string> font = {}) {
  TextSegment s;
  s.text = std::move(text);
  s.font_size = size;
  s.font_name = std::move(font);
  s.is_bold = bold;
  return s;
}

}  // namespace

std::vector<TextSegment> format_text_segments(std::string_view text) {
  auto lines = split_lines(text);
  // Returning here also keeps the average below from dividing by zero.
  if (lines.empty()) return {segment(std::string(), std::nullopt, 12.0f)};
  std::vector<std::string_view> trimmed;
  trimmed.reserve(lines.size());
  std::size_t total = 0;
  for (auto line : lines) {
    trimmed.push_back(trim_view(line));
    total += trimmed.back().size();
  }
  // Counted in bytes with blank lines included: lengths 90, 0 and 30 give 120 / 3 / 2 = 20.
  const std::size_t half_average = (total / lines.size()) / 2;

  std::vector<TextSegment> out;
  out.reserve(lines.size());
  for (auto t : trimmed) {
    const std::size_t n = t.size();
    if (n == 0) {
      out.push_back(segment(" ", std::nullopt, 12.0f));
      continue;
    }
    if (is_equation_line(t)) {
      out.push_back(segment(std::string(t), false, 12.0f, std::string("math")));
      continue;
    }
    std::string u = ascii_upper(t);
    if (is_body_line(t, u)) {
      out.push_back(segment(std::string(t), false, 12.0f));
      continue;
    }
    if (is_all_capitals(t)) {
      out.push_back(segment(std::string(t), true, n <= 20 ? 18.0f : 20.0f));
      continue;
    }
    const char32_t first = first_char(t);
    if (is_ascii_digit(first) && contains(t, ".") && n < 80) {
      out.push_back(segment(std::string(t), true, n < 30 ? 16.0f : 14.0f));
      continue;
    }
    // The relative limit keeps text made of uniformly short lines from turning entirely bold; a
    // lone line can never pass it.
    if (n <= 29 && n < half_average) {
      out.push_back(segment(std::string(t), true, 16.0f));
      continue;
    }
    const bool colon_label = n < 60 && contains(t, ":");
    const bool colon_end = n < 80 && t.ends_with(':');
    // Up to 49 bytes the length alone suffices; from 50 to 79 the line must also be under half the
    // average.
    const bool capital_start =
        is_upper_case_char(first) && passes_period_test(t) && (n <= 49 || (n <= 79 && n < half_average));
    if (colon_label || colon_end || capital_start) {
      out.push_back(segment(std::string(t), true, n < 30 ? 16.0f : 14.0f));
      continue;
    }
    out.push_back(segment(std::string(t), false, 12.0f));
  }
  return out;
}

}  // namespace papyrel::metadata
