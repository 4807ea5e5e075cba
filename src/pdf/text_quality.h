// Text statistics, the quality verdict, the search form of a text and the builders that every text
// engine uses to turn lines and plain strings into blocks and pages. All pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/structured_page.h"
#include "utils/unicode_ranges.h"

namespace papyrel::pdf {

struct TextStats {
  std::uint64_t non_whitespace = 0;
  std::uint64_t cjk = 0;
  std::uint64_t garbled = 0;
};

struct TextQuality {
  float score = 0.0f;
  std::vector<std::string> issues;  // camelCase codes, in the order raised
};

TextStats count_text_stats(std::string_view text);

// `line_count` is the number of lines the caller built the text from ("fragmentedLines" only).
TextQuality score_text_quality(std::string_view text, std::size_t line_count);

// Lower-cased, script digits folded, white space collapsed to single spaces, no ends.
std::string make_search_text(std::string_view text);

// One character in, one to three characters out (appended to `out`).
void fold_script_digits(char32_t c, std::string& out);

StructuredPage page_from_plain_text(std::uint32_t page_number, std::string_view raw, TextSourceType source);
// The same from a raw string whose clean-up (`cleaned`) the caller already made.
StructuredPage page_from_cleaned_plain_text(std::uint32_t page_number, std::string_view raw, std::string cleaned,
                                            TextSourceType source);
// The quality verdict page_from_plain_text gives a cleaned text, without building the page.
TextQuality score_cleaned_plain_text(std::string_view cleaned);
// A line that ends in a word's hyphen is joined to the next by the decision of line_end_hyphens.h,
// learning from the words of `seen` (the page's, when the caller has them; else the block's own
// lines) and the process's word list; each such join is kept in `line_end_joins`.
StructuredBlock build_text_block(std::vector<StructuredLine> lines, TextSourceType source);
StructuredBlock build_text_block(std::vector<StructuredLine> lines, TextSourceType source, const InlineWords* seen);
StructuredLine ensure_line_spans(StructuredLine line);

// What makes a text layer unreadable beyond its quality score: glyphs the layer could not map to
// characters (U+FFFD, private use) and words no dictionary knows (fonts whose characters map to
// the wrong letters or to symbols: "P❡♥❛❧✐③❡❞ ❧❡❛st"). A word here is a piece between white
// space, hyphens, slashes and apostrophes, with the punctuation at its ends taken off, at least
// two characters long and free of figures and CJK ideographs; it is known when its lower-case form
// is a whole word of the vocabulary.
struct TextGarble {
  std::size_t visible = 0;
  std::size_t unmapped = 0;
  std::size_t words = 0;
  std::size_t known_words = 0;
  double unmapped_share() const { return visible == 0 ? 0.0 : static_cast<double>(unmapped) / visible; }
  double known_share() const { return words == 0 ? 1.0 : static_cast<double>(known_words) / words; }
};

// `known` answers for a lower-case word; without one no word is counted.
TextGarble measure_text_garble(std::string_view text, const std::function<bool(std::string_view)>& known);

// A text layer reads as junk: more than 2 % of its visible characters unmapped, or at least 20
// words of which fewer than half are known.
bool has_unmapped_glyphs(const TextGarble& garble);
bool has_unknown_words(const TextGarble& garble);
// Whether fewer than half of a text's words are known, however few they are (none: false).
bool mostly_unknown_words(const TextGarble& garble);
bool text_is_garbled(const TextGarble& garble);

// Whether a new reading of the same text (OCR) reads clearly better than a garbled one: it is not
// garbled itself, it keeps at least half the visible characters, and it knows at least a fifth
// more of its words or has shed the unmapped glyphs.
bool reads_better_than(const TextGarble& reading, const TextGarble& garbled);

// Whether a new reading of a page (OCR) keeps at least half of the words (two letters or more, case
// aside) of the text layer it would replace: a reading of the same page has what the layer says
// among the rest; one that lacks it has read something else (marks, shapes, pictures) as letters.
// True for a layer without such words.
bool keeps_words_of(std::string_view layer, std::string_view reading);

// Character classes shared by the text heuristics.
using utils::is_cjk_ideograph;  // U+3400..U+4DBF, U+4E00..U+9FFF, U+F900..U+FAFF
bool is_alphabetic(char32_t c);     // Unicode Alphabetic
bool is_alphanumeric(char32_t c);   // Unicode Alphabetic or Numeric
bool is_lowercase(char32_t c);      // Unicode Lowercase
// Counts characters that are not Unicode White_Space.
std::size_t count_visible_chars(std::string_view text);

}  // namespace papyrel::pdf
