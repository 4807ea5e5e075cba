#include "pdf/line_end_hyphens.h"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

#include "pdf/text_quality.h"
#include "pdf/word_vocabulary.h"
#include "utils/text.h"

namespace papyrel::pdf {

namespace {

using utils::next_code_point;

std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

char32_t last_char(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t i = previous_start(s, s.size());
  return next_code_point(s, i);
}

char32_t first_char(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t i = 0;
  return next_code_point(s, i);
}

// The run of letters that ends `s` (resp. starts it).
std::string_view trailing_letters(std::string_view s) {
  std::size_t k = s.size();
  while (k > 0) {
    const std::size_t start = previous_start(s, k);
    std::size_t i = start;
    if (!is_alphabetic(next_code_point(s, i))) break;
    k = start;
  }
  return s.substr(k);
}

std::string_view leading_letters(std::string_view s) {
  std::size_t k = 0;
  while (k < s.size()) {
    std::size_t i = k;
    if (!is_alphabetic(next_code_point(s, i))) break;
    k = i;
  }
  return s.substr(0, k);
}

std::string lower(std::string_view s) {
  if (utils::ascii_prefix_length(s) == s.size()) return utils::ascii_lower(s);
  return utils::to_lower(s);
}

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

bool all_upper(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size())
    if (!is_upper(next_code_point(word, i))) return false;
  return !word.empty();
}

// Prefixes at which hyphenation breaks whole words ("re-search", "co-variance", "non-linear"):
// that they are words of their own tells nothing about a compound.
bool is_breaking_prefix(std::string_view lower_word) {
  static constexpr std::array<std::string_view, 17> kPrefixes = {
      "re", "co", "de", "un", "in", "bi", "di", "ex", "sub", "non", "dis", "con", "pro", "per", "com", "pre", "mis"};
  return std::find(kPrefixes.begin(), kPrefixes.end(), lower_word) != kPrefixes.end();
}

}  // namespace

std::string_view hyphen_separator(HyphenKind kind) {
  switch (kind) {
    case HyphenKind::compound: return "-";
    case HyphenKind::suspended: return "- ";
    case HyphenKind::broken_word: break;
  }
  return "";
}

void InlineWords::add_text(std::string_view text, const std::vector<std::size_t>& skip_points) {
  auto skip = skip_points.begin();
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    if (!is_alphabetic(next_code_point(text, next))) {
      i = next;
      continue;
    }
    // A word: letters, and hyphens that stand between letters.
    const std::size_t start = i;
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    std::size_t part_start = i;
    i = next;
    while (true) {
      while (i < text.size()) {
        std::size_t j = i;
        if (!is_alphabetic(next_code_point(text, j))) break;
        i = j;
      }
      if (i + 1 < text.size() && text[i] == '-') {
        std::size_t j = i + 1;
        if (is_alphabetic(next_code_point(text, j))) {
          parts.emplace_back(part_start, i);
          part_start = i + 1;
          i = j;
          continue;
        }
      }
      break;
    }
    parts.emplace_back(part_start, i);
    const std::size_t end = i;
    while (skip != skip_points.end() && *skip <= start) ++skip;
    if (skip != skip_points.end() && *skip <= end) continue;
    if (parts.size() == 1) {
      words_.insert(lower(text.substr(start, end - start)));
      continue;
    }
    for (std::size_t k = 0; k + 1 < parts.size(); ++k)
      pairs_.insert(lower(text.substr(parts[k].first, parts[k].second - parts[k].first)) + "-" +
                    lower(text.substr(parts[k + 1].first, parts[k + 1].second - parts[k + 1].first)));
  }
}

bool InlineWords::hyphenated(std::string_view left_lower, std::string_view right_lower) const {
  std::string key;
  key.reserve(left_lower.size() + right_lower.size() + 1);
  key.append(left_lower).push_back('-');
  key.append(right_lower);
  return pairs_.count(key) > 0;
}

bool InlineWords::whole(std::string_view lower_word) const { return words_.count(std::string(lower_word)) > 0; }

HyphenKind classify_hyphen(std::string_view left, std::string_view right, const InlineWords* seen,
                           const WordVocabulary* words) {
  if (left.empty() || right.empty()) return HyphenKind::broken_word;
  const char32_t last = last_char(left);
  if (!is_alphabetic(last) && !utils::is_ascii_digit(last)) return HyphenKind::broken_word;
  const std::string_view left_word = trailing_letters(left);
  const std::string_view right_word = leading_letters(right);
  const std::string left_lower = lower(left_word);
  const std::string word = lower(right_word);
  const std::string joined = left_lower + word;
  // The letters after the hyphen make a word of their own (ending before white space, punctuation
  // or another hyphen: the first half of a further compound); a conjunction stands alone.
  const char32_t after_word = right_word.size() < right.size() ? first_char(right.substr(right_word.size())) : U' ';
  const bool complete = !utils::is_ascii_digit(after_word);
  const bool whole_word = complete && after_word != '-';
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
  // The document writes the word inside a line: with its hyphen, or whole ("FORTRAN" once broken as
  // "FOR-" and "TRAN").
  if (seen && !left_word.empty() && !right_word.empty()) {
    const bool with_hyphen = seen->hyphenated(left_lower, word);
    const bool together = seen->whole(joined);
    if (with_hyphen != together) return with_hyphen ? HyphenKind::compound : HyphenKind::broken_word;
  }
  // A capital or a digit after the hyphen ("non-Gaussian", "COVID-19"), or a first half that is a
  // compound itself ("state-of-the-art"): words are never broken there, except a word in capitals
  // that is a word whole ("REF-" and "ERENCES"). Nor is a word in capitals broken into a lower-case
  // rest ("NP-hard", "GPU-based").
  const char32_t right_first = first_char(right);
  if (utils::is_ascii_digit(right_first) || is_upper(right_first)) {
    const bool capitals = all_upper(left_word) && all_upper(right_word);
    return capitals && words && words->contains(joined) ? HyphenKind::broken_word : HyphenKind::compound;
  }
  if (utils::count_code_points(left_word) >= 2 && all_upper(left_word)) return HyphenKind::compound;
  const std::size_t token_start = left.find_last_of(" \t\n");
  const std::string_view token = left.substr(token_start == std::string_view::npos ? 0 : token_start + 1);
  if (token.size() > left_word.size() && token[token.size() - left_word.size() - 1] == '-') return HyphenKind::compound;
  if (left_word.empty() || right_word.empty()) return HyphenKind::broken_word;
  // Two words that are words on their own but not together ("well-known", "model-based").
  if (words && complete && !words->contains(joined) && !is_breaking_prefix(left_lower) &&
      words->contains_lower_case(left_lower) && words->contains_lower_case(word))
    return HyphenKind::compound;
  return HyphenKind::broken_word;
}

bool redecide_line_end_joins(std::string& text, std::vector<LineEndJoin>& joins, const InlineWords* seen,
                             const WordVocabulary* words) {
  bool changed = false;
  std::ptrdiff_t shift = 0;
  for (auto& join : joins) {
    const std::size_t point = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(join.point) + shift);
    const std::string_view old_separator = hyphen_separator(join.kind);
    if (point > text.size() || text.compare(point, old_separator.size(), old_separator) != 0) continue;
    const std::string_view view(text);
    const HyphenKind kind =
        classify_hyphen(view.substr(0, point), view.substr(point + old_separator.size()), seen, words);
    join.point = point;
    if (kind == join.kind) continue;
    const std::string_view separator = hyphen_separator(kind);
    text.replace(point, old_separator.size(), separator);
    shift += static_cast<std::ptrdiff_t>(separator.size()) - static_cast<std::ptrdiff_t>(old_separator.size());
    join.kind = kind;
    changed = true;
  }
  return changed;
}

}  // namespace papyrel::pdf
