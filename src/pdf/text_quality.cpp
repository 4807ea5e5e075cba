/*
 * Measures how readable a text is and packs text into lines, blocks and pages that carry the
 * measure. A raw string is cleaned, split into non-blank lines and joined into one block, while
 * the page is scored over the whole cleaned text. Blocks mend words cut at line ends before the
 * search form and the score are computed, so both see the joined text. A second group counts
 * unmapped glyphs and unknown words and compares two readings of a text by those counts. No state
 * is kept here; the shared hyphenation words are the one outside input.
 */
#include "pdf/text_quality.h"

#include <algorithm>
#include <set>
#include <string>

#include <unicode/uchar.h>

#include "pdf/line_end_hyphens.h"
#include "pdf/text_cleanup.h"
#include "pdf/word_vocabulary.h"
#include "utils/text.h"

namespace papyrel::pdf {

using utils::append_utf8;
using utils::is_unicode_whitespace;
using utils::next_code_point;

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

static bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

std::size_t count_visible_chars(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_unicode_whitespace(next_code_point(text, i))) ++n;
  }
  return n;
}

TextStats count_text_stats(std::string_view text) {
  TextStats stats;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // ASCII: white space is TAB..CR and SPACE; the other controls count as garbled.
      ++i;
      const bool space = b == ' ' || (b >= 0x09 && b <= 0x0D);
      if (!space) ++stats.non_whitespace;
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) ++stats.garbled;
      continue;
    }
    const char32_t c = next_code_point(text, i);
    if (!is_unicode_whitespace(c)) ++stats.non_whitespace;
    if (utils::is_cjk_ideograph_with_ext_b(c)) ++stats.cjk;
    const bool control = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F);
    const bool private_use =
        (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
    if (c == 0xFFFD || private_use || control) ++stats.garbled;
  }
  return stats;
}

// The score starts at 1.0; garbled characters set it to a fixed level, then each later finding
// subtracts its own amount. With 3 garbled characters in 100 it drops to 0.45; 10 different plain
// letters reach the same 0.45 through the 0.55 taken for too little text.
TextQuality score_text_quality(std::string_view text, std::size_t line_count) {
  TextQuality quality;
  // One pass over the code points. The counts cover the visible (non-white-space) characters; a
  // run of repeated glyphs is looked for in the visible characters alone, across white space.
  std::size_t n = 0;
  std::size_t garbled = 0;
  std::size_t readable = 0;
  std::size_t words = 0;
  std::size_t single = 0;
  std::size_t word_len = 0;
  char32_t previous = 0;
  bool have_previous = false;
  std::size_t run = 0;
  bool repeated = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_code_point(text, i);
    if (is_unicode_whitespace(c)) {
      if (word_len > 0) {
        ++words;
        if (word_len == 1) ++single;
      }
      word_len = 0;
      continue;
    }
    ++word_len;
    ++n;
    if (c == 0xFFFD || (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || c < 0x20 ||
        (c >= 0x7F && c <= 0x9F))
      ++garbled;
    const bool alphanumeric = is_alphanumeric(c);
    if (alphanumeric || is_cjk_ideograph(c) || c == '(' || c == ')' || c == ',' || c == '.' || c == ':' || c == ';')
      ++readable;
    // The run restarts at 1 on a change of character, and tracking stops once a long run is found.
    // "aaa aaaa" makes a run of 7 because white space has already left the loop above; a row of
    // dots does not count, as the repeated character has to be a letter or a number.
    if (!repeated) {
      if (have_previous && c == previous) {
        ++run;
      } else {
        run = 1;
      }
      previous = c;
      have_previous = true;
      if (run >= 7 && alphanumeric) repeated = true;
    }
  }
  if (word_len > 0) {
    ++words;
    if (word_len == 1) ++single;
  }
  // Leaving here keeps the share below from dividing by zero, and a blank text reports this single
  // issue.
  if (n == 0) {
    quality.score = 0.0f;
    quality.issues.push_back("noText");
    return quality;
  }

  float score = 1.0f;
  const float share = static_cast<float>(garbled) / static_cast<float>(n);
  if (share > 0.02f) {
    quality.issues.push_back("garbledUnicode");
    score = 0.45f;
  } else if (share > 0.002f) {
    quality.issues.push_back("someGarbledUnicode");
    score = 0.8f;
  }

  if (n < 24) {
    quality.issues.push_back("tooLittleText");
    score -= 0.55f;
  } else if (n < 80) {
    quality.issues.push_back("sparseText");
    score -= 0.18f;
  }

  if (readable * 100 < n * 48) {
    quality.issues.push_back("lowReadableCharacterRatio");
    score -= 0.25f;
  }

  if (words >= 20 && single * 100 > words * 45) {
    quality.issues.push_back("fragmentedWords");
    score -= 0.18f;
  }

  // The first test also keeps line_count from being zero in the division, which rounds down: 12
  // lines with 83 visible characters give 6 and are flagged, 84 give 7 and pass.
  if (line_count > 11 && n / line_count < 7) {
    quality.issues.push_back("fragmentedLines");
    score -= 0.15f;
  }

  if (repeated) {
    quality.issues.push_back("repeatedGlyphs");
    score -= 0.12f;
  }

  score = std::max(score, 0.0f);
  score = std::min(score, 1.0f);
  quality.score = score;
  return quality;
}

// Superscript and subscript digits and signs become their ASCII forms and dashes become a hyphen,
// so "H₂O" turns into "h2o" and "10⁻³" into "10-3".
void fold_script_digits(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  char32_t folded = 0;
  if ((c >= 0x2010 && c <= 0x2014) || c == 0x207B || c == 0x208B) {
    folded = '-';
  } else if (c == 0x2070 || c == 0x2080) {
    folded = '0';
  } else if (c == 0x00B9 || c == 0x2081) {
    folded = '1';
  } else if (c == 0x00B2 || c == 0x2082) {
    folded = '2';
  } else if (c == 0x00B3 || c == 0x2083) {
    folded = '3';
  } else if (c >= 0x2074 && c <= 0x2079) {
    folded = '4' + (c - 0x2074);
  } else if (c >= 0x2084 && c <= 0x2089) {
    folded = '4' + (c - 0x2084);
  } else if (c == 0x207A || c == 0x208A) {
    folded = '+';
  }
  if (folded != 0) {
    out.push_back(static_cast<char>(folded));
    return;
  }
  // Full lower-case mapping; U+0130 is the only character whose unconditional mapping is longer
  // than one character.
  if (c == 0x0130) {
    out.push_back('i');
    append_utf8(out, 0x0307);
    return;
  }
  append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

std::string make_search_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_code_point(text, i);
    if (is_unicode_whitespace(c)) {
      // A space is noted now and written only before the next visible character, which drops white
      // space at both ends: "  A   B " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    // Folding never yields white space, so the segments are the white-space-free runs of the input.
    if (pending_space) out.push_back(' ');
    pending_space = false;
    fold_script_digits(c, out);
  }
  return out;
}

// A line that already has spans keeps them; one with text but no spans gets a single span covering
// the whole line, so a line with raw text leaves here with at least one span.
StructuredLine ensure_line_spans(StructuredLine line) {
  if (line.spans.empty() && !line.raw_text.empty()) {
    StructuredSpan span;
    span.raw_text = line.raw_text;
    span.normalized_text = line.normalized_text;
    span.search_text = line.search_text;
    span.bbox = line.bbox;
    span.font_name = line.font_name;
    span.font_size = line.font_size;
    span.source_type = line.source_type;
    line.spans.push_back(std::move(span));
  }
  return line;
}

StructuredBlock build_text_block(std::vector<StructuredLine> lines, TextSourceType source) {
  return build_text_block(std::move(lines), source, nullptr);
}

// The lines are read for text, boxes and their count before being moved into the block at the end,
// so a step that needs them has to stay above that move. `seen` may be null and is not stored in
// the block.
StructuredBlock build_text_block(std::vector<StructuredLine> lines, TextSourceType source, const InlineWords* seen) {
  StructuredBlock block;
  for (auto& line : lines) line = ensure_line_spans(std::move(line));

  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) block.raw_text.push_back('\n');
    block.raw_text += lines[k].raw_text;
  }

  // Without the page's words, the block's own lines are the text to learn from; read only when a
  // line ends in a hyphen.
  InlineWords own_words;
  bool own_words_read = false;
  auto words_seen = [&]() -> const InlineWords* {
    if (seen) return seen;
    if (!own_words_read) {
      for (const auto& line : lines) own_words.add_text(line.normalized_text);
      own_words_read = true;
    }
    return &own_words;
  };
  std::string normalized;
  for (const auto& line : lines) {
    std::string segment = utils::trim(line.normalized_text);
    // A blank line adds nothing, so a word's hyphen before it still meets the next line that has
    // text.
    if (segment.empty()) continue;
    if (!normalized.empty()) {
      std::size_t pos = 0;
      const char32_t first = next_code_point(segment, pos);
      // A line ending in a word's hyphen before a letter or a figure: the one decision of
      // line_end_hyphens.h joins the two lines.
      if (normalized.size() >= 2 && normalized.back() == '-' && (is_alphabetic(first) || utils::is_ascii_digit(first))) {
        // Steps back from the byte before the hyphen over UTF-8 continuation bytes to the start of
        // that character. In "é-" the bytes are C3 A9 2D: `at` starts on A9 and moves to C3.
        // Without this the decoder would start inside a character.
        std::size_t at = normalized.size() - 2;
        while (at > 0 && (static_cast<unsigned char>(normalized[at]) & 0xC0) == 0x80) --at;
        const char32_t last = next_code_point(normalized, at);
        if (is_alphabetic(last) || utils::is_ascii_digit(last)) {
          // The hyphen goes first, so the classifier gets the bare first half and the recorded
          // offset is where the separator begins. "well-" at the start of a block, before "known",
          // leaves "well" and offset 4. Recording after the append would shift the offset.
          normalized.pop_back();
          const HyphenKind kind = classify_hyphen(normalized, segment, words_seen(), shared_hyphenation_words());
          block.line_end_joins.push_back(LineEndJoin{normalized.size(), kind});
          normalized += hyphen_separator(kind);
          normalized += segment;
          continue;
        }
      }
      normalized.push_back(' ');
    }
    normalized += segment;
  }
  block.normalized_text = std::move(normalized);
  block.search_text = make_search_text(block.normalized_text);

  bool have_box = false;
  double left = 0, top = 0, right = 0, bottom = 0;
  // Corners are compared instead of sizes, and lines without a box are passed over. Boxes at (10,
  // 20) sized 30 by 5 and at (15, 27) sized 40 by 5 give corners (10, 20) and (55, 32), hence a
  // box 45 by 12. If no line has a box, the block has none.
  for (const auto& line : lines) {
    if (!line.bbox) continue;
    const BBox& b = *line.bbox;
    if (!have_box) {
      left = b.x;
      top = b.y;
      right = b.x + b.width;
      bottom = b.y + b.height;
      have_box = true;
    } else {
      left = std::min(left, b.x);
      top = std::min(top, b.y);
      right = std::max(right, b.x + b.width);
      bottom = std::max(bottom, b.y + b.height);
    }
  }
  if (have_box) block.bbox = BBox{left, top, std::max(right - left, 0.0), std::max(bottom - top, 0.0)};

  TextQuality quality = score_text_quality(block.normalized_text, lines.size());
  block.source_type = source;
  block.quality_score = quality.score;
  block.quality_issues = std::move(quality.issues);
  block.lines = std::move(lines);
  return block;
}

namespace {

// The non-blank lines of a cleaned text (a CR before a LF belongs to the break).
std::vector<std::string_view> kept_lines(std::string_view cleaned) {
  // The views point into `cleaned`, so the caller has to keep that string alive and unchanged
  // while using them.
  std::vector<std::string_view> kept;
  std::string_view rest = cleaned;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    if (!utils::is_blank(line)) kept.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return kept;
}

}  // namespace

TextQuality score_cleaned_plain_text(std::string_view cleaned) {
  return score_text_quality(cleaned, kept_lines(cleaned).size());
}

StructuredPage page_from_cleaned_plain_text(std::uint32_t page_number, std::string_view raw, std::string cleaned,
                                            TextSourceType source) {
  StructuredPage page;
  const std::vector<std::string_view> kept = kept_lines(cleaned);
  TextQuality quality = score_text_quality(cleaned, kept.size());
  std::vector<StructuredLine> lines;
  lines.reserve(kept.size());
  for (std::string_view s : kept) {
    StructuredLine line;
    line.raw_text = std::string(s);
    line.normalized_text = utils::trim(s);
    line.search_text = make_search_text(s);
    line.source_type = source;
    lines.push_back(ensure_line_spans(std::move(line)));
  }
  if (!lines.empty()) page.blocks.push_back(build_text_block(std::move(lines), source));

  page.page = page_number;
  page.width = 0.0f;
  page.height = 0.0f;
  // The search form and normalized_text have to be taken before `cleaned` is moved into the page,
  // and the views in `kept` must not be used after that move. The page text keeps its line breaks,
  // unlike the block's joined form.
  page.search_text = make_search_text(cleaned);
  page.normalized_text = cleaned;
  page.text = std::move(cleaned);
  page.raw_text = std::string(raw);
  page.source_type = source;
  page.quality_score = quality.score;
  page.quality_issues = std::move(quality.issues);
  return page;
}

StructuredPage page_from_plain_text(std::uint32_t page_number, std::string_view raw, TextSourceType source) {
  return page_from_cleaned_plain_text(page_number, raw, clean_extracted_pdf_text(raw), source);
}

}  // namespace papyrel::pdf

namespace papyrel::pdf {

namespace {

constexpr double kGarbledUnmappedShare = 0.02;
constexpr std::size_t kGarbledMinWords = 20;
constexpr double kGarbledKnownShare = 0.5;
// An absolute gap between two shares: against 0.4 known, 0.65 is enough and 0.55 is not.
constexpr double kBetterKnownShare = 0.2;

bool is_private_use(char32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}

// Characters that split a piece of text into words, besides white space.
bool is_word_joiner(char32_t c) {
  // The apostrophe splits too, so "don't" is judged as "don" while the single "t" is too short to
  // count.
  return c == '-' || c == '/' || c == '\'' || c == 0x2019 /* ’ */ || (c >= 0x2010 && c <= 0x2014);
}

// Signs that may stand at either end of a word: quotes, brackets and sentence punctuation.
bool is_edge_punctuation(char32_t c) {
  switch (c) {
    case '.': case ',': case ';': case ':': case '!': case '?': case '"': case '(': case ')':
    case '[': case ']': case '{': case '}': case '*': case 0x201C: case 0x201D: case 0x2018:
    case 0xAB: case 0xBB:
      return true;
    default:
      return false;
  }
}

void judge_word(std::string_view word, const std::function<bool(std::string_view)>& known, TextGarble& g) {
  // Trim the punctuation at the ends, then look at what is left.
  std::vector<std::pair<std::size_t, char32_t>> chars;
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t at = i;
    chars.emplace_back(at, next_code_point(word, i));
  }
  std::size_t lo = 0, hi = chars.size();
  while (lo < hi && is_edge_punctuation(chars[lo].second)) ++lo;
  while (hi > lo && is_edge_punctuation(chars[hi - 1].second)) --hi;
  if (hi - lo < 2) return;
  for (std::size_t k = lo; k < hi; ++k) {
    const char32_t c = chars[k].second;
    // One figure or ideograph drops the whole piece from both counts, so a code such as "B2B"
    // neither raises nor lowers the known share.
    if ((c >= '0' && c <= '9') || is_cjk_ideograph(c) || u_isdigit(static_cast<UChar32>(c))) return;
  }
  const std::size_t from = chars[lo].first;
  // The end is the start of the first character trimmed off, or the word's own end: "(Hello,"
  // keeps the bytes from 1 up to 6.
  const std::size_t to = hi < chars.size() ? chars[hi].first : word.size();
  ++g.words;
  if (known(utils::to_lower(word.substr(from, to - from)))) ++g.known_words;
}

}  // namespace

TextGarble measure_text_garble(std::string_view text, const std::function<bool(std::string_view)>& known) {
  TextGarble g;
  std::size_t word_start = 0;
  auto flush = [&](std::size_t end) {
    // With no `known` the word counts stay at zero, known_share() is then 1.0 and
    // has_unknown_words() answers false, leaving unmapped glyphs as the sole sign of garble.
    if (known && end > word_start) judge_word(text.substr(word_start, end - word_start), known, g);
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next_code_point(text, i);
    if (is_unicode_whitespace(c) || is_word_joiner(c)) {
      flush(at);
      word_start = i;
      continue;
    }
    ++g.visible;
    if (c == 0xFFFD || is_private_use(c)) ++g.unmapped;
  }
  flush(text.size());
  return g;
}

bool has_unmapped_glyphs(const TextGarble& garble) { return garble.unmapped_share() > kGarbledUnmappedShare; }

// With 20 words, 9 known is too few and 10 is enough; with 19 words the answer is false even if
// none is known.
bool has_unknown_words(const TextGarble& garble) {
  return garble.words >= kGarbledMinWords && garble.known_share() < kGarbledKnownShare;
}

bool mostly_unknown_words(const TextGarble& garble) {
  return garble.words > 0 && garble.known_share() < kGarbledKnownShare;
}

bool text_is_garbled(const TextGarble& garble) { return has_unmapped_glyphs(garble) || has_unknown_words(garble); }

namespace {

// The words of a text: runs of letters, lower-cased, of two letters or more.
std::set<std::string> letter_words(std::string_view text) {
  std::set<std::string> words;
  std::string word;
  std::size_t letters = 0;
  auto flush = [&] {
    if (letters >= 2) words.insert(utils::to_lower(word));
    word.clear();
    letters = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next_code_point(text, i);
    // Letters are counted as characters, not bytes, so a lone "é" is one letter and is dropped.
    // Figures and signs end a word: "abc1def" gives "abc" and "def".
    if (u_isalpha(static_cast<UChar32>(c))) {
      word.append(text.substr(at, i - at));
      ++letters;
    } else {
      flush();
    }
  }
  flush();
  return words;
}

}  // namespace

// Words are compared as sets, so a word repeated in the layer weighs once. With 3 distinct words
// in the layer, 2 found in the reading are enough and 1 is not.
bool keeps_words_of(std::string_view layer, std::string_view reading) {
  const auto said = letter_words(layer);
  if (said.empty()) return true;
  const auto read = letter_words(reading);
  const auto kept = static_cast<std::size_t>(
      std::count_if(said.begin(), said.end(), [&](const std::string& w) { return read.count(w) != 0; }));
  return kept * 2 >= said.size();
}

bool reads_better_than(const TextGarble& reading, const TextGarble& garbled) {
  // A garbled or much shorter reading is refused before any gain is weighed; against 100 visible
  // characters the new one needs at least 50.
  if (text_is_garbled(reading) || reading.visible * 2 < garbled.visible) return false;
  const bool more_known = garbled.words >= kGarbledMinWords && reading.words >= kGarbledMinWords &&
                          reading.known_share() >= garbled.known_share() + kBetterKnownShare;
  // Against a share of 0.05 unmapped, a reading at 0.02 passes because the sum is 0.04; against
  // 0.03 it does not.
  const bool fewer_unmapped = has_unmapped_glyphs(garbled) &&
                              reading.unmapped_share() + kGarbledUnmappedShare <= garbled.unmapped_share();
  return more_known || fewer_unmapped;
}

}  // namespace papyrel::pdf
