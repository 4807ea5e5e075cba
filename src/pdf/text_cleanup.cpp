/*
 * Rewrites raw PDF text as paragraphs through a chain of string passes, most of which split their
 * input into lines and build a new string from them. Hyphens are settled while the line ends still
 * show where a word was cut. The splitters then add line breaks before reference entries and
 * headings, and the reflow joins the remaining wrapped lines, using tests that recognise those
 * same entries and headings so that it does not undo the breaks. The passes share no mutable
 * state; the trimming helpers return views into their argument, which must outlive them.
 */
#include "pdf/text_cleanup.h"

#include <algorithm>
#include <array>
#include <vector>

#include "pdf/accents.h"
#include "pdf/line_end_hyphens.h"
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

// Matched exactly, case included. Where one heading is the start of another, the longer must come
// first: at equal positions split_inline_section_headings keeps the earlier entry, so "Funding
// Information" is not cut after "Funding".
constexpr std::array<std::string_view, 12> kSectionHeadings = {
    "Supporting Information", "Data Availability Statement", "Conflict of Interest", "Conflicts of Interest",
    "Author Contributions",   "Acknowledgements",            "Acknowledgments",      "Funding Information",
    "Funding",                "Keywords",                    "ORCID",                "References",
};

const utils::Regex& bracket_marker_re() {
  // Compiled once, on first use. The result is dereferenced at once, so the pattern must be a
  // valid one; the same holds for the four below.
  static const utils::Regex re = *utils::Regex::compile(R"(\[(\d{1,3})\])");
  return re;
}
// Finds "12. Smith," or "12. A. " anywhere in a line. The white space after the dot keeps decimals
// such as "3.5" out.
const utils::Regex& numbered_marker_re() {
  static const utils::Regex re = *utils::Regex::compile(R"(\d{1,3}\.\s+(?:[A-Z][A-Za-z'\-]+,|[A-Z]\.\s))");
  return re;
}
// Unlike bracket_marker_re, this one is anchored and also takes ranges such as "[3-5]".
const utils::Regex& bracket_start_re() {
  static const utils::Regex re = *utils::Regex::compile(R"(^\[\d{1,3}(?:[\-–]\d{1,3})?\])");
  return re;
}
// Accepts "1. ", "(2) " or "a) " at a line start. Three digits at most, so a line that opens with
// "2019. " is not taken for a list item.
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
    // If decoding does not stop exactly at the end, the last bytes are not one whole character;
    // they are kept and trimming stops.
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

// Steps back over UTF-8 continuation bytes to the start of the last character. Returns 0 for empty
// text, a value that none of the character tests in these passes lists.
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

// The whole line must equal a heading, so a trailing space defeats the match. In the full chain,
// dehyphenate_lines has already trimmed the line ends.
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

// The words of the text itself, read when the first hyphen needs them (most texts have none).
class LazyInlineWords {
 public:
  // Keeps a view of the text, not a copy, so the text must outlive this object.
  LazyInlineWords(std::string_view text, const InlineWords* given) : text_(text), given_(given) {}
  const InlineWords* get() {
    // Words given by the caller take the place of the text's own, which are then never collected.
    if (given_) return given_;
    if (!built_) {
      own_.add_text(text_);
      built_ = true;
    }
    return &own_;
  }

 private:
  std::string_view text_;
  const InlineWords* given_;
  InlineWords own_;
  bool built_ = false;
};

// Hyphens followed by white space inside one line ("exam- ple", "pre- and post-"), each judged on
// its own, so a word that ends one such pair can start the next.
std::string join_inline_hyphens(std::string_view line, LazyInlineWords& seen, const WordVocabulary* words) {
  if (line.find('-') == std::string_view::npos) return std::string(line);
  std::string out;
  out.reserve(line.size());
  std::size_t k = 0;
  while (k < line.size()) {
    const char c = line[k];
    // The left side is read from the output, not the input, so it reflects joins already made on
    // this line. A hyphen at the line start or after a non-letter is copied as it is.
    if (c != '-' || k == 0 || !is_alphabetic(last_char(out))) {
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
    // Without white space after it ("well-known"), at the end of the line, or before something
    // other than a letter, the hyphen is not a candidate for joining and stays.
    if (after == k + 1 || after >= line.size() || !is_alphabetic(first_char(line.substr(after)))) {
      out.push_back(c);
      ++k;
      continue;
    }
    const HyphenKind kind = classify_hyphen(out, line.substr(after), seen.get(), words);
    // A suspended hyphen keeps its white space exactly as written; for the other kinds the hyphen
    // and the white space are replaced together by the separator.
    out += kind == HyphenKind::suspended ? line.substr(k, after - k) : hyphen_separator(kind);
    k = after;
  }
  return out;
}

}  // namespace

// Joins a line ending in a hyphen with the next non-blank one: "exam-", "ple one", "two" becomes
// "example one two" if the hyphen is judged a broken word's. A blank line or the end of the text
// stops the joining and leaves the hyphen.
std::string dehyphenate_lines(std::string_view text, const WordVocabulary* words, const InlineWords* document) {
  const auto lines = utils::split_lines(text);
  if (lines.empty()) return std::string(text);
  LazyInlineWords seen(text, document);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = lines.size();
  while (i < n) {
    std::string line = join_inline_hyphens(trim_end_view(lines[i]), seen, words);
    bool joined = false;
    // A line that ends in a hyphen runs on into the next one; the result may end in a hyphen again
    // and run on in turn, so no hyphen is left before white space for a second clean-up to remove.
    while (!line.empty() && line.back() == '-' && i + 1 < n && !is_blank(lines[i + 1])) {
      // The next line's inner hyphens are settled before the join, so the classifier sees its
      // first word already whole.
      const std::string next = join_inline_hyphens(trim_view(lines[i + 1]), seen, words);
      // Only a single hyphen after a letter or digit can be a word's; "--" and a lone "-" go.
      const HyphenKind kind =
          classify_hyphen(std::string_view(line).substr(0, line.size() - 1), next, seen.get(), words);
      switch (kind) {
        // Gives "pre- and post-processing": the hyphen stays and a space replaces the line end.
        case HyphenKind::suspended:
          line.push_back(' ');
          break;
        // The hyphen already ends the line, so appending the next line directly gives
        // "well-known".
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
    // After a join, the following line is attached with a space, since the break inside the
    // paragraph has been used up. Before a blank line the newline stays, so the paragraph break
    // survives.
    if (i < n) out.push_back(joined && !is_blank(lines[i]) ? ' ' : '\n');
  }
  return out;
}

std::string dehyphenate_lines(std::string_view text, const WordVocabulary* words) {
  return dehyphenate_lines(text, words, nullptr);
}

std::string dehyphenate_lines(std::string_view text) { return dehyphenate_lines(text, shared_hyphenation_words()); }

// "Refs [1] A [2] B [3] C" becomes "Refs", an empty line, "[1] A", an empty line, "[2] B", and
// "[3] C" on the line right after it.
std::string split_bracket_reference_runs(std::string_view text) {
  const auto lines = utils::split_lines(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out.push_back('\n');
    const std::string_view line = lines[k];
    const auto matches = bracket_marker_re().find_all(line);
    // Fewer than three markers on a line are treated as ordinary citations in prose and the line
    // is copied unchanged.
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

// "1. Smith, A. 2. Jones, B. 3. Brown, C." becomes three lines, one per entry.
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
      // A marker at the very start of the line needs no check of what precedes it.
      if (p == 0) {
        points.push_back(p);
        continue;
      }
      const std::string_view before = trim_end_view(line.substr(0, p));
      if (before.empty()) continue;
      const char32_t last = last_char(before);
      // Inside a line, an entry can start only after closing punctuation. This also rejects
      // matches within longer numbers: in "2019. Smith," the pattern matches from "019", but the
      // "2" before it is not in the list.
      if (last == ')' || last == '.' || last == ']' || last == U'…') points.push_back(p);
    }
    if (points.size() < 3) {
      out += line;
      continue;
    }
    bool wrote = false;
    // Writes the newline before a segment, and only once one has been written, so empty segments
    // leave no empty lines.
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

// "Done. Funding The work" becomes "Done.", "Funding" and "The work" on three lines. Here c marks
// how far the line has been written out.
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
        // A heading counts only after the end of a sentence or a colon, so "see References" in
        // running text is left alone.
        if (before != '!' && before != '.' && before != ':' && before != '?') continue;
        const std::size_t after = o + heading.size();
        // The heading must end at white space or the end of the line, so a longer word that begins
        // with it does not match.
        if (after < line.size() && line[after] != '\t' && line[after] != '\n' && line[after] != ' ') continue;
        // Picks the leftmost heading; the strict comparison lets the earlier table entry win a
        // tie.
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
      // A newline follows the heading only if text remains, so a heading at the end of the line
      // adds no empty line.
      if (c < line.size()) {
        out.push_back('\n');
        continue;
      }
      break;
    }
  }
  return out;
}

// Ideographs have no case, so a line starting with one is always taken as a possible continuation.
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
    // ASCII letters are tested directly; U+00AA is the first letter beyond ASCII, so lower code
    // points skip the table lookup.
    if ((c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) || (c >= 0xAA && is_alphabetic(c))) ++letters;
    if (c == '=') ++equals;
    if (is_math_symbol(c)) ++math;
    if (c == '|') ++bars;
    if (c == '\t') ++tabs;
  }
  // "a = b = c" has 9 characters and 3 letters, within half of 9 rounded down, so it counts as a
  // formula.
  if (equals >= 2 && letters <= chars / 2) return true;
  // Needs two symbols and at least one for every four letters: two symbols among 8 letters pass,
  // among 9 they do not.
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

// Here prev is the output line joined so far, not just the last input line, so the length tests
// weigh the whole of it. A lowercase start escapes the length tests but not the others: after a
// full stop the break stays.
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
  // A line of 30 characters before a capital keeps its break; one of 45 is joined.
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
      // A run of blank lines, however long, comes out as two empty lines between paragraphs,
      // counting the newline that ended the previous line. A second pass gives the same result.
      out.push_back('\n');
      while (i < n && is_blank(lines[i])) ++i;
      if (i < n) out.push_back('\n');
      continue;
    }
    out += trim_start_view(lines[i]);
    while (i + 1 < n && !is_blank(lines[i + 1])) {
      const std::string_view cur = trim_start_view(lines[i + 1]);
      // Looks only at the text after the last newline, so earlier paragraphs do not affect the
      // decision.
      const std::size_t last_nl = out.rfind('\n');
      const std::string_view tail =
          last_nl == std::string::npos ? std::string_view(out) : std::string_view(out).substr(last_nl + 1);
      const std::string_view prev = trim_end_view(tail);
      if (breaks_before(prev, cur)) break;
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      const char32_t last = last_char(trim_end_view(out));
      // Chinese characters are written without spaces, so an ideograph on either side of the join
      // suppresses the space.
      if (!is_cjk_ideograph(last) && !is_cjk_ideograph(first_char(cur))) out.push_back(' ');
      out += cur;
      ++i;
    }
    ++i;
    if (i < n) out.push_back('\n');
  }
  return out;
}

// The output is never longer than the input: these ligatures take three bytes each in UTF-8 and
// their spellings two or three.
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
      default: break;
    }
    if (replacement) {
      out += replacement;
    } else {
      // Copies the original bytes instead of encoding the character again, so what is not replaced
      // passes through unchanged.
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string clean_extracted_pdf_text(std::string_view text) {
  return clean_extracted_pdf_text(text, shared_hyphenation_words());
}

std::string clean_extracted_pdf_text(std::string_view text, const WordVocabulary* words) {
  return clean_extracted_pdf_text(text, words, nullptr);
}

std::string clean_extracted_pdf_text(std::string_view text, const WordVocabulary* words, const InlineWords* document) {
  // Letters and their accents in composed form first, so that words are judged whole.
  std::string s = compose_accented_letters(text);
  // Must precede the reflow, which would turn the line end after a hyphen into a space. Each pass
  // returns a new string before s is overwritten, so the view it reads stays valid.
  s = dehyphenate_lines(s, words, document);
  s = split_bracket_reference_runs(s);
  s = split_numbered_reference_runs(s);
  s = split_inline_section_headings(s);
  // Comes after the splitters because its break tests work on line starts: an entry or heading
  // still in the middle of a line would go unnoticed.
  s = reflow_wrapped_lines(s);
  return normalize_extracted_chars(s);
}

}  // namespace papyrel::pdf
