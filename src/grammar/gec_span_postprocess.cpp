/*
 * Turns raw edits into the suggestions shown to the user. Nearby edits are joined first, then
 * citation markers are cut from their ends, and what is left must pass a series of tests that drop
 * doubtful changes. The flagged text stays a view into the full text throughout, because its
 * position is worked out from that view after the cutting. Survivors are labelled as spelling or
 * grammar by the shape of the flagged text.
 */
#include "grammar/gec_span_postprocess.h"

#include <algorithm>
#include <array>

#include "utils/regex.h"
#include "utils/text.h"
#include "grammar/chars.h"
#include "grammar/offsets.h"

namespace papyrel::grammar {

namespace {

constexpr std::size_t kMaxJoinGap = 31;  // UTF-16 units between two edits that may still be joined

// "\z": the end of the text only, never before a final line feed.
const utils::Regex& trailing_citation_marker() {
  // Group 1 is the marker itself; a comma, full stop or white space before it is cut as well, so
  // "word, [12]" leaves "word". Ranges such as [3-5] and a letter as in [7a] also match.
  static const utils::Regex re =
      *utils::Regex::compile(R"((?s)(?:(?:,\s*)|\s+|\.(?:\s*)?)?(\[[0-9]+(?:-[0-9]+)?[a-zA-Z]?\])\s*\z)");
  return re;
}

const utils::Regex& leading_citation_marker() {
  // A comma after the marker goes with it: "[3], word" leaves "word".
  static const utils::Regex re = *utils::Regex::compile(R"((?s)^\s*(\[[0-9]+(?:-[0-9]+)?[a-zA-Z]?\])(\s*,\s*)?)");
  return re;
}

// Strips citation markers from both ends of the flagged text, and from the replacement only where
// it carries the same marker at the same end. Both windows are views into their strings.
void strip_citation_markers(std::string_view& source, std::string_view& replacement) {
  // Cutting repeats until no leading marker is left, which handles several markers in a row. A
  // match contains at least the brackets and a digit, so the source shrinks and the loop ends.
  while (true) {
    while (auto m = trailing_citation_marker().find(source)) {
      if (auto r = trailing_citation_marker().find(replacement);
          r && r->group(replacement, 1) == m->group(source, 1)) {
        replacement = replacement.substr(0, r->start);
      }
      // The source loses its marker even when the replacement has no matching one, so the marker
      // in the text is not flagged.
      source = source.substr(0, m->start);
    }
    auto m = leading_citation_marker().find(source);
    if (!m) return;
    if (auto r = leading_citation_marker().find(replacement); r && r->group(replacement, 1) == m->group(source, 1)) {
      replacement = replacement.substr(r->end);
    }
    source = source.substr(m->end);
  }
}

bool has_alphanumeric(std::string_view s) { return any_char(s, is_alphanumeric); }

// Step 1: edits closer than kMaxJoinGap units with nothing alphanumeric between them become one.
std::vector<GecRawSpan> join_near_edits(std::string_view text, const std::vector<GecRawSpan>& spans) {
  if (spans.size() < 2) return spans;
  std::vector<GecRawSpan> joined;
  GecRawSpan current = spans.front();
  for (std::size_t i = 1; i < spans.size(); ++i) {
    const GecRawSpan& next = spans[i];
    const bool touching = next.start <= current.end;
    const std::size_t gap = touching ? 0 : next.start - current.end;
    bool join = false;
    std::string_view gap_text;
    // The comparison is strict: a gap of 30 units can be joined, one of 31 cannot.
    if (gap < kMaxJoinGap) {
      if (touching) {
        join = true;
      } else if (auto between = slice_utf16_range(text, current.end, next.start); between && !has_alphanumeric(*between)) {
        join = true;
        gap_text = *between;
      }
    }
    if (join) {
      current.end = next.end;
      // The text between the edits now lies inside the flagged range, so it must be repeated in
      // the replacement. In "he go teh", "goes" for 3 to 5 and "the" for 6 to 9 become "goes the"
      // for 3 to 9.
      current.replacement += std::string(gap_text) + next.replacement;
    } else {
      joined.push_back(std::move(current));
      current = next;
    }
  }
  joined.push_back(std::move(current));
  return joined;
}

// Needs two or more letters, all upper-case; other characters are ignored. "U.S." passes, "A" does
// not.
bool is_acronym(std::string_view t) {
  std::size_t letters = 0;
  for (std::size_t pos = 0; pos < t.size();) {
    const char32_t c = utils::next_code_point(t, pos);
    if (!is_letter(c)) continue;
    if (!is_uppercase(c)) return false;
    ++letters;
  }
  return letters >= 2;
}

// Starts with an ASCII digit and may hold capitals as units: "3.5%" and "10MB" pass, "10kg" does
// not.
bool is_number_like(std::string_view t) {
  if (t.empty() || t[0] < '0' || t[0] > '9') return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ',' || c == '.' || c == '%';
  });
}

bool is_abbreviation(std::string_view t) {
  static constexpr std::array<std::string_view, 8> kAbbreviations = {"vs.", "cf.", "e.g.", "i.e.",
                                                                    "etc.", "viz.", "et al", "et al."};
  // Compares the whole text regardless of case: "E.g." matches, "e.g. this" does not.
  const std::string lower = utils::to_lower(t);
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), lower) != kAbbreviations.end();
}

bool is_sentence_end(char32_t c) {
  switch (c) {
    case U'.': case U'!': case U'?': case U':': case U';': case U'\u3002': case U'\uFF01': case U'\uFF1F':
      return true;
    default:
      return false;
  }
}

// The first non-white-space character before byte `pos`, if any.
std::optional<char32_t> previous_visible_char(std::string_view text, std::size_t pos) {
  while (pos > 0) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so step back to its first byte before
    // decoding.
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    const char32_t c = utils::next_code_point(text, p);
    if (!is_unicode_whitespace(c)) return c;
    pos = start;
  }
  return std::nullopt;
}

// `lowered_word` must already be in lower case. Whole segments are compared, so "cats" does not
// count for "cat".
std::size_t count_word(std::string_view text, std::string_view lowered_word) {
  std::size_t n = 0;
  for (const auto& [b, e] : word_segments(text)) {
    const std::string_view segment = text.substr(b, e - b);
    if (has_alphanumeric(segment) && utils::to_lower(segment) == lowered_word) ++n;
  }
  return n;
}

bool is_spelling_shape(std::string_view t) {
  if (t.empty() || !any_char(t, is_letter)) return false;
  return all_chars(t, [](char32_t c) { return is_letter(c) || c == U'-' || c == U'\'' || c == U'\u2019'; });
}

}  // namespace

// White space around the token is ignored, but none may lie inside it: "and/or" passes, "two
// words" does not.
bool is_single_token(std::string_view s) {
  const std::string t = utils::trim(s);
  if (t.empty()) return false;
  return all_chars(t, [](char32_t c) {
    return is_alphanumeric(c) || c == U'\'' || c == U'\u2019' || c == U'-' || c == U'.' || c == U'/';
  });
}

// Positions count characters, not bytes, so 0 means the first character whatever its encoded
// length.
std::vector<std::size_t> uppercase_char_positions(std::string_view s) {
  std::vector<std::size_t> positions;
  std::size_t index = 0;
  for (std::size_t pos = 0; pos < s.size(); ++index)
    if (is_uppercase(utils::next_code_point(s, pos))) positions.push_back(index);
  return positions;
}

std::vector<GecSpan> postprocess_gec_spans(std::string_view text, const std::vector<GecRawSpan>& spans) {
  std::vector<GecSpan> out;
  for (const GecRawSpan& raw : join_near_edits(text, spans)) {
    const auto s0 = slice_utf16_range(text, raw.start, raw.end);
    if (!s0 || s0->empty()) continue;
    std::string_view source = *s0;
    std::string_view replacement = raw.replacement;
    strip_citation_markers(source, replacement);
    if (source.empty() || utils::is_blank(source) || source == replacement) continue;

    // Pointer subtraction works because `source` still points into `text`; a copy of it would
    // break this line.
    const std::size_t byte_start = static_cast<std::size_t>(source.data() - text.data());
    const std::size_t chars_before = utils::count_code_points(text.substr(0, byte_start));
    // Worked out anew, since cutting markers may have narrowed the raw range.
    const auto range = char_range_to_utf16(text, chars_before, chars_before + utils::count_code_points(source));
    if (!range || range->first == range->second) continue;
    const std::string_view s = source;
    const std::string r(replacement);
    const std::string t = utils::trim(s);

    if (!t.empty()) {
      if (is_acronym(t) || is_number_like(t) || is_abbreviation(t)) continue;
      // Changes of ASCII case alone, such as "the" to "The", are not reported.
      if (utils::equals_ignore_ascii_case(s, r)) continue;
    }

    // The tests in this block apply when one token replaces another; deletions and longer edits
    // skip them.
    if (!utils::trim(r).empty() && is_single_token(s) && is_single_token(r)) {
      const bool has_letter = any_char(t, is_letter);
      // Tokens mixing letters and digits, such as "H2O", are left alone.
      if (has_letter && std::any_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      // A capital after the first character in a word that also has lower-case letters, as in
      // "pH", is taken as intended.
      if (any_char(t, is_lowercase)) {
        const auto upper = uppercase_char_positions(t);
        if (std::any_of(upper.begin(), upper.end(), [](std::size_t p) { return p != 0; })) continue;
      }
      if (any_char(t, [](char32_t c) { return c >= 0x80 && is_letter(c); })) continue;
      if (!t.empty()) {
        std::size_t pos = 0;
        // A capitalised word in mid-sentence is treated as a name and kept. At the start of the
        // text, or after a sentence end, the capital says nothing, so the edit goes on.
        if (is_uppercase(utils::next_code_point(t, pos))) {
          auto before = previous_visible_char(text, byte_start);
          if (before && !is_sentence_end(*before)) continue;
        }
      }
      // A word of five or more characters that occurs at least twice in the text counts as
      // deliberate.
      if (utils::count_code_points(t) >= 5 && count_word(text, utils::to_lower(t)) >= 2) continue;
    }

    GecSpan span;
    span.start = range->first;
    span.end = range->second;
    // Judged by the flagged text, not the replacement: "teh" is a spelling error, "he go" a
    // grammar warning.
    const bool spelling = !t.empty() && !any_char(t, is_unicode_whitespace) && is_spelling_shape(t);
    span.severity = spelling ? "error" : "warning";
    span.message = spelling ? "Spelling" : "Grammar";
    span.rule_id = "gec.t5";
    span.replacement = r;
    out.push_back(std::move(span));
  }
  return out;
}

}  // namespace papyrel::grammar
