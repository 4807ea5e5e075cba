#include "pdf/text_cleanup.h"

#include <algorithm>
#include <array>
#include <vector>

#include "pdf/text_quality.h"
#include "pdf/word_vocabulary.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::pdf {

using utils::is_ascii_digit;
using utils::is_ascii_letter;
using utils::append_utf8;
using utils::is_blank;
using utils::is_unicode_whitespace;
using utils::next_code_point;

namespace {

constexpr std::array<std::string_view, 12> kSectionHeadings = {
    "Supporting Information", "Data Availability Statement", "Conflict of Interest", "Conflicts of Interest",
    "Author Contributions",   "Acknowledgements",            "Acknowledgments",      "Funding Information",
    "Funding",                "Keywords",                    "ORCID",                "References",
};

const utils::Regex& bracket_marker_re() {
  static const utils::Regex re = *utils::Regex::compile(R"(\[(\d{1,3})\])");
  return re;
}
const utils::Regex& numbered_marker_re() {
  static const utils::Regex re = *utils::Regex::compile(R"(\d{1,3}\.\s+(?:[A-Z][A-Za-z'\-]+,|[A-Z]\.\s))");
  return re;
}
const utils::Regex& bracket_start_re() {
  static const utils::Regex re = *utils::Regex::compile(R"(^\[\d{1,3}(?:[\-–]\d{1,3})?\])");
  return re;
}
const utils::Regex& list_start_re() {
  static const utils::Regex re = *utils::Regex::compile(R"(^(?:\(?[0-9]{1,3}[\.\)]|\(?[a-zA-Z][\.\)])\s)");
  return re;
}
const utils::Regex& section_start_re() {
  static const utils::Regex re = *utils::Regex::compile(R"(^(?:[0-9]+\.[0-9]+|[IVXLC]+\.|Chapter\s+|Section\s+))");
  return re;
}

// Scans from the end, so trimming a long paragraph costs only its trailing white space.
std::string_view trim_end_view(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t c = next_code_point(s, pos);
    if (pos != end || !is_unicode_whitespace(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_start_view(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_unicode_whitespace(next_code_point(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_view(std::string_view s) { return trim_end_view(trim_start_view(s)); }

char32_t last_char(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return next_code_point(s, i);
}

char32_t first_char(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t i = 0;
  return next_code_point(s, i);
}

bool is_section_heading(std::string_view s) {
  for (auto h : kSectionHeadings)
    if (s == h) return true;
  return false;
}

bool is_math_symbol(char32_t c) {
  switch (c) {
    case U'±': case U'×': case U'÷': case U'Δ': case U'Π': case U'Σ': case U'Ω': case U'α': case U'β':
    case U'γ': case U'δ': case U'ε': case U'θ': case U'λ': case U'μ': case U'π': case U'σ': case U'φ':
    case U'ω': case U'→': case U'↔': case U'⇒': case U'⇔': case U'∂': case U'∇': case U'∈': case U'∏':
    case U'∑': case U'√': case U'∞': case U'∩': case U'∪': case U'∫': case U'≈': case U'≠': case U'≤':
    case U'≥': case U'⊂': case U'⊆': case U'⊕': case U'⊗':
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The run of ASCII letters that ends `s` (resp. starts it).
std::string_view trailing_letters(std::string_view s) {
  std::size_t k = s.size();
  while (k > 0 && is_ascii_letter(s[k - 1])) --k;
  return s.substr(k);
}
std::string_view leading_letters(std::string_view s) {
  std::size_t k = 0;
  while (k < s.size() && is_ascii_letter(s[k])) ++k;
  return s.substr(0, k);
}

// `word` stands in `text` as a word of its own (no ASCII letter, digit or hyphen around it).
bool holds_word(std::string_view text, std::string_view word) {
  auto joins = [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-'; };
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool before = at > 0 && joins(text[at - 1]);
    const bool after = at + word.size() < text.size() && joins(text[at + word.size()]);
    if (!before && !after) return true;
  }
  return false;
}

enum class HyphenKind {
  broken_word,  // set where a word was broken: the hyphen goes and the halves join
  compound,     // the word's own hyphen ("well-known", "non-Gaussian"): kept, the halves join
  suspended,    // a compound's first half before a conjunction ("pre- and post-"): kept as written
};

// What a hyphen at the end of `left` (the text before it) is, given the text that follows it
// (`right`, past any white space) and the whole text it stands in. Where nothing tells a compound
// from a broken word, the word counts as broken, as it does in most wrapped text.
HyphenKind classify_hyphen(std::string_view left, std::string_view right, std::string_view whole,
                           const WordVocabulary* words) {
  if (left.empty() || right.empty()) return HyphenKind::broken_word;
  const char32_t last = last_char(left);
  if (!is_alphabetic(last) && !(last >= '0' && last <= '9')) return HyphenKind::broken_word;
  const std::string_view left_word = trailing_letters(left);
  const std::string_view right_word = leading_letters(right);
  const std::string joined = ascii_lower(left_word) + ascii_lower(right_word);
  // The letters after the hyphen make a word of their own, which may be the first half of a
  // further compound; a conjunction stands alone.
  const char after_word = right_word.size() < right.size() ? right[right_word.size()] : ' ';
  const bool complete = static_cast<unsigned char>(after_word) < 0x80 && !is_ascii_digit(after_word);
  const bool whole_word = complete && after_word != '-';
  const std::string word = ascii_lower(right_word);
  // A conjunction after the hyphen: the first half of a compound whose second half follows ("pre-
  // and post-processing", "fixed- or random-effects"). "or" and "to" are never the broken-off end of
  // a word (the last part of a broken word has at least three letters); "and" hardly ever is, and
  // is not where the whole is a word; "nor" often is ("mi-nor"), so only a word list that knows the
  // whole is no word makes it a conjunction.
  if (whole_word && (word == "or" || word == "to" || word == "versus" || word == "vs")) return HyphenKind::suspended;
  if (whole_word && word == "and")
    return words && !left_word.empty() && words->contains(joined) ? HyphenKind::broken_word : HyphenKind::suspended;
  if (whole_word && word == "nor")
    return words && !left_word.empty() && !words->contains(joined) ? HyphenKind::suspended : HyphenKind::broken_word;
  // The text spells the word elsewhere: with its hyphen inside a line, or whole ("FORTRAN" once
  // broken as "FOR-" and "TRAN").
  if (!left_word.empty() && !right_word.empty()) {
    const bool seen_hyphenated = holds_word(whole, std::string(left_word) + "-" + std::string(right_word));
    const bool seen_together = holds_word(whole, std::string(left_word) + std::string(right_word));
    if (seen_hyphenated != seen_together) return seen_hyphenated ? HyphenKind::compound : HyphenKind::broken_word;
  }
  // A capital or a digit after the hyphen ("non-Gaussian", "COVID-19"), or a first half that is a
  // compound itself ("state-of-the-art"): words are never broken there, except a word in capitals
  // that is a word whole ("REF-" and "ERENCES").
  if (is_ascii_digit(right[0]) || (right[0] >= 'A' && right[0] <= 'Z')) {
    const bool capitals = !left_word.empty() && std::all_of(left_word.begin(), left_word.end(), [](char c) {
      return c >= 'A' && c <= 'Z';
    }) && std::all_of(right_word.begin(), right_word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    return capitals && words && words->contains(joined) ? HyphenKind::broken_word : HyphenKind::compound;
  }
  const std::size_t token_start = left.find_last_of(" \t");
  const std::string_view token = left.substr(token_start == std::string_view::npos ? 0 : token_start + 1);
  if (token.size() > left_word.size() && token[token.size() - left_word.size() - 1] == '-') return HyphenKind::compound;
  if (left_word.empty() || right_word.empty()) return HyphenKind::broken_word;
  // Two words that are words on their own but not together ("well-known", "model-based").
  if (words && complete && !words->contains(joined) && words->contains(ascii_lower(left_word)) &&
      words->contains(word))
    return HyphenKind::compound;
  return HyphenKind::broken_word;
}

// Hyphens followed by white space inside one line ("exam- ple", "pre- and post-"), each judged on
// its own, so a word that ends one such pair can start the next.
std::string join_inline_hyphens(std::string_view line, std::string_view whole, const WordVocabulary* words) {
  std::string out;
  out.reserve(line.size());
  std::size_t k = 0;
  while (k < line.size()) {
    const char c = line[k];
    if (c != '-' || k == 0 || !is_ascii_letter(line[k - 1])) {
      out.push_back(c);
      ++k;
      continue;
    }
    std::size_t after = k + 1;
    while (after < line.size()) {
      std::size_t next = after;
      if (!is_unicode_whitespace(next_code_point(line, next))) break;
      after = next;
    }
    if (after == k + 1 || after >= line.size() || !is_ascii_letter(line[after])) {
      out.push_back(c);
      ++k;
      continue;
    }
    switch (classify_hyphen(out, line.substr(after), whole, words)) {
      case HyphenKind::suspended:
        out.append(line.substr(k, after - k));
        break;
      case HyphenKind::compound:
        out.push_back('-');
        break;
      case HyphenKind::broken_word:
        break;
    }
    k = after;
  }
  return out;
}

}  // namespace

std::string dehyphenate_lines(std::string_view text, const WordVocabulary* words) {
  const auto lines = utils::split_lines(text);
  if (lines.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = lines.size();
  while (i < n) {
    std::string line = join_inline_hyphens(trim_end_view(lines[i]), text, words);
    bool joined = false;
    // A line that ends in a hyphen runs on into the next one; the result may end in a hyphen again
    // and run on in turn, so no hyphen is left before white space for a second clean-up to remove.
    while (!line.empty() && line.back() == '-' && i + 1 < n && !is_blank(lines[i + 1])) {
      const std::string next = join_inline_hyphens(trim_view(lines[i + 1]), text, words);
      // Only a single hyphen after a letter or digit can be a word's; "--" and a lone "-" go.
      const HyphenKind kind = classify_hyphen(std::string_view(line).substr(0, line.size() - 1), next, text, words);
      switch (kind) {
        case HyphenKind::suspended:
          line.push_back(' ');
          break;
        case HyphenKind::compound:
          break;
        case HyphenKind::broken_word:
          while (!line.empty() && line.back() == '-') line.pop_back();
          line = std::string(trim_end_view(line));
          break;
      }
      line += next;
      ++i;
      joined = true;
    }
    out += line;
    ++i;
    if (i < n) out.push_back(joined && !is_blank(lines[i]) ? ' ' : '\n');
  }
  return out;
}

std::string dehyphenate_lines(std::string_view text) { return dehyphenate_lines(text, shared_word_vocabulary()); }

std::string split_bracket_reference_runs(std::string_view text) {
  const auto lines = utils::split_lines(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out.push_back('\n');
    const std::string_view line = lines[k];
    const auto matches = bracket_marker_re().find_all(line);
    if (matches.size() < 3) {
      out += line;
      continue;
    }
    const std::string_view before = trim_view(line.substr(0, matches[0].start));
    if (!before.empty()) {
      out += before;
      out.push_back('\n');
    }
    for (std::size_t j = 1; j < matches.size(); ++j) {
      out.push_back('\n');
      out += trim_view(line.substr(matches[j - 1].start, matches[j].start - matches[j - 1].start));
      out.push_back('\n');
    }
    out += trim_end_view(line.substr(matches.back().start));
  }
  return out;
}

std::string split_numbered_reference_runs(std::string_view text) {
  const auto lines = utils::split_lines(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out.push_back('\n');
    const std::string_view line = lines[k];
    std::vector<std::size_t> points;
    for (const auto& m : numbered_marker_re().find_all(line)) {
      const std::size_t p = m.start;
      if (p == 0) {
        points.push_back(p);
        continue;
      }
      const std::string_view before = trim_end_view(line.substr(0, p));
      if (before.empty()) continue;
      const char32_t last = last_char(before);
      if (last == ')' || last == '.' || last == ']' || last == U'…') points.push_back(p);
    }
    if (points.size() < 3) {
      out += line;
      continue;
    }
    bool wrote = false;
    auto write_segment = [&](std::string_view segment) {
      segment = trim_view(segment);
      if (segment.empty()) return;
      if (wrote) out.push_back('\n');
      out += segment;
      wrote = true;
    };
    write_segment(line.substr(0, points[0]));
    for (std::size_t j = 0; j < points.size(); ++j) {
      const std::size_t end = j + 1 < points.size() ? points[j + 1] : line.size();
      write_segment(line.substr(points[j], end - points[j]));
    }
  }
  return out;
}

std::string split_inline_section_headings(std::string_view text) {
  const auto lines = utils::split_lines(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out.push_back('\n');
    const std::string_view line = lines[k];
    std::size_t c = 0;
    while (true) {
      std::size_t best = std::string_view::npos;
      std::string_view best_heading;
      for (auto heading : kSectionHeadings) {
        const std::size_t o = line.find(heading, c);
        if (o == std::string_view::npos || o == 0) continue;
        if (line[o - 1] != ' ' && line[o - 1] != '\t') continue;
        std::size_t q = o;
        while (q > 0 && (line[q - 1] == ' ' || line[q - 1] == '\t')) --q;
        if (q == 0) continue;
        const char32_t before = last_char(line.substr(0, q));
        if (before != '!' && before != '.' && before != ':' && before != '?') continue;
        const std::size_t after = o + heading.size();
        if (after < line.size() && line[after] != '\t' && line[after] != '\n' && line[after] != ' ') continue;
        if (o < best) {
          best = o;
          best_heading = heading;
        }
      }
      if (best == std::string_view::npos) {
        out += line.substr(c);
        break;
      }
      out += trim_end_view(line.substr(c, best - c));
      out.push_back('\n');
      out += best_heading;
      c = best + best_heading.size();
      if (c < line.size() && (line[c] == ' ' || line[c] == '\t')) ++c;
      if (c < line.size()) {
        out.push_back('\n');
        continue;
      }
      break;
    }
  }
  return out;
}

bool starts_like_continuation(std::string_view line) {
  const std::string_view s = trim_start_view(line);
  if (s.empty()) return false;
  const char32_t c = first_char(s);
  return is_lowercase(c) || is_cjk_ideograph(c);
}

bool looks_like_formula_or_table_line(std::string_view s) {
  std::size_t chars = 0, letters = 0, equals = 0, math = 0, bars = 0, tabs = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = next_code_point(s, i);
    ++chars;
    if ((c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) || (c >= 0xAA && is_alphabetic(c))) ++letters;
    if (c == '=') ++equals;
    if (is_math_symbol(c)) ++math;
    if (c == '|') ++bars;
    if (c == '\t') ++tabs;
  }
  if (equals >= 2 && letters <= chars / 2) return true;
  if (math >= 2 && 4 * math >= (letters == 0 ? 1 : letters)) return true;
  if (bars >= 3) return true;
  return tabs >= 2;
}

namespace {

bool ends_paragraph_char(char32_t c) {
  switch (c) {
    case '!': case '"': case ')': case '.': case ':': case ';': case '?': case ']':
    case U'”': case U'。': case U'】': case U'！': case U'）': case U'：': case U'；': case U'？':
      return true;
    default:
      return false;
  }
}

bool starts_list_char(char32_t c) {
  switch (c) {
    case U'•': case U'·': case U'◦': case '-': case U'—': case U'–': case '#': case '*':
      return true;
    default:
      return false;
  }
}

bool breaks_before(std::string_view prev, std::string_view cur) {
  const std::size_t prev_chars = utils::count_code_points(prev);
  const bool continuation = starts_like_continuation(cur);
  if (prev_chars <= 24 && !continuation) return true;
  if (!prev.empty() && ends_paragraph_char(last_char(prev))) return true;
  if (!cur.empty() && starts_list_char(first_char(cur))) return true;
  if (bracket_start_re().is_match(cur)) return true;
  if (list_start_re().is_match(cur)) return true;
  if (section_start_re().is_match(cur)) return true;
  if (is_section_heading(cur)) return true;
  if (looks_like_formula_or_table_line(prev) || looks_like_formula_or_table_line(cur)) return true;
  return prev_chars <= 39 && !continuation;
}

}  // namespace

std::string reflow_wrapped_lines(std::string_view text) {
  if (text.empty()) return std::string();
  const auto lines = utils::split_lines(text);
  if (lines.size() <= 1) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const std::size_t n = lines.size();
  std::size_t i = 0;
  while (i < n) {
    if (is_blank(lines[i])) {
      out.push_back('\n');
      while (i < n && is_blank(lines[i])) ++i;
      if (i < n) out.push_back('\n');
      continue;
    }
    out += trim_start_view(lines[i]);
    while (i + 1 < n && !is_blank(lines[i + 1])) {
      const std::string_view cur = trim_start_view(lines[i + 1]);
      const std::size_t last_nl = out.rfind('\n');
      const std::string_view tail =
          last_nl == std::string::npos ? std::string_view(out) : std::string_view(out).substr(last_nl + 1);
      const std::string_view prev = trim_end_view(tail);
      if (breaks_before(prev, cur)) break;
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      const char32_t last = last_char(trim_end_view(out));
      if (!is_cjk_ideograph(last) && !is_cjk_ideograph(first_char(cur))) out.push_back(' ');
      out += cur;
      ++i;
    }
    ++i;
    if (i < n) out.push_back('\n');
  }
  return out;
}

std::string normalize_extracted_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = next_code_point(text, i);
    const char* replacement = nullptr;
    switch (c) {
      case 0xFB00: replacement = "ff"; break;
      case 0xFB01: replacement = "fi"; break;
      case 0xFB02: replacement = "fl"; break;
      case 0xFB03: replacement = "ffi"; break;
      case 0xFB04: replacement = "ffl"; break;
      case 0xFB05: replacement = "st"; break;
      case 0xFB06: replacement = "st"; break;
      case 0x0132: replacement = "IJ"; break;
      case 0x0133: replacement = "ij"; break;
      case 0x0152: replacement = "OE"; break;
      case 0x0153: replacement = "oe"; break;
      case 0x00C6: replacement = "AE"; break;
      case 0x00E6: replacement = "ae"; break;
      default: break;
    }
    if (replacement) {
      out += replacement;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string clean_extracted_pdf_text(std::string_view text) {
  return clean_extracted_pdf_text(text, shared_word_vocabulary());
}

std::string clean_extracted_pdf_text(std::string_view text, const WordVocabulary* words) {
  std::string s = dehyphenate_lines(text, words);
  s = split_bracket_reference_runs(s);
  s = split_numbered_reference_runs(s);
  s = split_inline_section_headings(s);
  s = reflow_wrapped_lines(s);
  return normalize_extracted_chars(s);
}

}  // namespace papyrel::pdf
