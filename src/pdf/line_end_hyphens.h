// The one decision about a hyphen that ends a line (or stands before white space inside one): a
// word broken there (the hyphen goes and the halves join: "hetero-" "scedasticity"), a compound's
// own hyphen (kept: "well-known", "state-of-the-art"), or the first half of a compound suspended
// before "and", "or" or "to" (kept as written: "pre- and post-processing"). Both text engines hand
// their lines to it unjoined, whatever road the text then takes.
//
// The evidence does not depend on the file: the next word (a conjunction), the same word as the
// document writes it inside its lines (with its hyphen or whole), the shape of the halves (a capital
// or a figure after the hyphen, a first half that is a compound itself, a first half in capitals),
// and a word list (word_vocabulary.h): a whole that is a word is a broken word; two halves that are
// words when their whole is none make a compound, except after the short prefixes at which
// hyphenation breaks words ("re-", "co-", "non-", "sub-"). Where nothing tells, the word counts
// as broken, as it does in most wrapped text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace papyrel::pdf {

class WordVocabulary;

enum class HyphenKind {
  broken_word,  // the hyphen goes and the halves join
  compound,     // the hyphen stays and the halves join
  suspended,    // the hyphen stays, then one space
};

// The separator a decision puts between the halves.
std::string_view hyphen_separator(HyphenKind kind);

// Words as a text writes them inside its lines, lower-cased: the pairs that a hyphen joins ("well"
// and "known" in "well-known") and the words without one. A word at a line end joined by a
// decision already made is no evidence and is left out (`skip_points`: byte offsets, ascending,
// that lie inside or at the end of such words).
class InlineWords {
 public:
  void add_text(std::string_view text, const std::vector<std::size_t>& skip_points = {});
  bool hyphenated(std::string_view left_lower, std::string_view right_lower) const;
  bool whole(std::string_view lower) const;

 private:
  std::unordered_set<std::string> pairs_;  // "left-right"
  std::unordered_set<std::string> words_;
};

// What the hyphen ending `left` (the text before it, on its line) is, given `right`, the text after
// it past any white space. `seen` may be null (no text to learn from), as may `words`.
HyphenKind classify_hyphen(std::string_view left, std::string_view right, const InlineWords* seen,
                           const WordVocabulary* words);

// A decision made while a text was assembled: at byte `point` of the text stand the separator of
// `kind`, with the left half before it and the right half after it. A later decision on better
// evidence (the whole document) can replace it in place.
struct LineEndJoin {
  std::size_t point = 0;
  HyphenKind kind = HyphenKind::broken_word;
};

// Makes every decision of `joins` (ascending points) again with `seen` and `words` and rewrites
// `text` where one changes; the joins' points and kinds are updated. True when the text changed.
bool redecide_line_end_joins(std::string& text, std::vector<LineEndJoin>& joins, const InlineWords* seen,
                             const WordVocabulary* words);

}  // namespace papyrel::pdf
