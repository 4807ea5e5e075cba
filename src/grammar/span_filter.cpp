/*
 * Decides which raw suggestions for a sentence survive. The whole-sentence similarity test comes
 * first and can discard everything at once; after that each span is judged alone, without regard
 * to the others. The per-span test maps UTF-16 offsets to bytes, compares trimmed texts for the
 * word rules, and goes back to the untrimmed replacement to see how it would join its neighbours.
 */
#include "grammar/span_filter.h"

#include <algorithm>

#include "utils/substring.h"
#include "utils/text.h"
#include "grammar/chars.h"
#include "grammar/offsets.h"

namespace papyrel::grammar {

namespace {

constexpr float kMinSentenceRatio = 0.68f;
constexpr float kMinWordRatio = 0.42f;

std::string without_whitespace(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    if (!is_unicode_whitespace(utils::next_code_point(s, pos))) out.append(s.substr(start, pos - start));
  }
  return out;
}

char32_t first_char(std::string_view s) {
  std::size_t pos = 0;
  return utils::next_code_point(s, pos);
}

// Needs a non-empty text, since size() - 1 would wrap around on an empty one. It steps back over
// continuation bytes to the lead byte before decoding.
char32_t last_char(std::string_view s) {
  std::size_t pos = s.size() - 1;
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return utils::next_code_point(s, pos);
}

using utils::contains;

}  // namespace

std::vector<GecRawSpan> filter_gec_spans(std::string_view sentence, std::string_view correction,
                                         const std::vector<GecRawSpan>& spans) {
  if (spans.empty()) return {};
  if (correction != sentence && text_diff_ratio(sentence, correction) < kMinSentenceRatio) return {};
  std::vector<GecRawSpan> kept;
  for (const GecRawSpan& span : spans)
    if (keep_span_at_word_boundaries(sentence, span)) kept.push_back(span);
  return kept;
}

bool keep_span_at_word_boundaries(std::string_view sentence, const GecRawSpan& span) {
  if (span.start >= span.end) return false;
  const auto flagged = slice_utf16_range(sentence, span.start, span.end);
  if (!flagged) return false;
  // The slice points into `sentence`, so subtracting the data pointers gives its byte offset, the
  // unit that the segments use.
  const std::size_t b = static_cast<std::size_t>(flagged->data() - sentence.data());
  const std::size_t e = b + flagged->size();

  // The span never cuts a word: both ends lie on segment starts (or the ends of the sentence).
  const auto segments = word_segments(sentence);
  auto at_segment_start = [&](std::size_t pos) {
    if (pos == 0 || pos == sentence.size()) return true;
    return std::any_of(segments.begin(), segments.end(), [&](const auto& seg) { return seg.first == pos; });
  };
  if (!at_segment_start(b) || !at_segment_start(e)) return false;

  // Outer white space is trimmed so that only a space inside the text counts as a sign of several
  // tokens. An empty side, such as a pure deletion, skips the two token rules below.
  const std::string original = utils::trim(*flagged);
  const std::string replacement = utils::trim(span.replacement);
  const bool o_space = any_char(original, is_unicode_whitespace);
  const bool r_space = any_char(replacement, is_unicode_whitespace);

  // One token becoming several passes only as a plain split or the expansion of a contraction.
  if (!original.empty() && !replacement.empty() && !o_space && r_space) {
    // "alot" to "a lot" passes because the joined form equals the original, and "don't" to "do
    // not" passes by its apostrophe. "cat" to "the cat" joins to "thecat" and is rejected.
    const bool plain_split = utils::equals_ignore_ascii_case(without_whitespace(replacement), original);
    const bool contraction = contains(original, "'") || contains(original, "\u2019");
    if (!plain_split && !contraction) return false;
  }

  // One token for one token: short words may change freely, longer ones must stay similar.
  if (!original.empty() && !replacement.empty() && !o_space && !r_space) {
    // "is" to "are" passes here without a similarity test; a digit or a fifth character on either
    // side brings the ratio into play.
    const bool short_words = utils::count_code_points(original) <= 4 && utils::count_code_points(replacement) <= 4 &&
                             all_chars(original, is_letter) && all_chars(replacement, is_letter);
    if (!short_words && text_diff_ratio(original, replacement) < kMinWordRatio) return false;
  }

  // The replacement may not echo another word of the sentence unrelated to the flagged text.
  if (replacement.size() >= 4) {
    const std::string r = utils::to_lower(replacement);
    const std::string o = utils::to_lower(original);
    for (const auto& [sb, se] : segments) {
      const std::string w = utils::trim(sentence.substr(sb, se - sb));
      if (w.size() < 4 || !any_char(w, is_letter)) continue;
      const std::string l = utils::to_lower(w);
      // Words that match or overlap the flagged text are expected to resemble its correction, so
      // they are no evidence of an echo. In "The teachers teached well", replacing "teached" by
      // "teacher" is rejected, as "teachers" contains the replacement but is unrelated to
      // "teached" by containment.
      if (l == r || l == o || contains(l, o) || contains(o, l)) continue;
      if (contains(l, r) || contains(r, l)) return false;
    }
  }

  // The replacement may not glue itself to a neighbouring word.
  if (!span.replacement.empty()) {
    // The untrimmed replacement matters here, because its own leading or trailing space keeps the
    // words apart. Putting "x" in place of the space in "a cat" would give "axcat" and is refused.
    // The tests on b and e also ensure that the neighbouring text is not empty before a character
    // is read from it.
    if (b > 0 && is_alphanumeric(last_char(sentence.substr(0, b))) &&
        is_alphanumeric(first_char(span.replacement)))
      return false;
    if (e < sentence.size() && is_alphanumeric(last_char(span.replacement)) &&
        is_alphanumeric(first_char(sentence.substr(e))))
      return false;
  }
  return true;
}

}  // namespace papyrel::grammar
