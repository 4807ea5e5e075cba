/*
 * Measures how much of a reference text turns up in another text. word_list cuts UTF-8 into
 * lower-cased words, word_bag and pair_bag count them singly or as neighbours, and found_in
 * compares the two counts. count_sentence_joins is separate and looks at raw code points.
 */
#include "support/word_recall.h"

#include <map>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "utils/text.h"

namespace papyrel::testing {

namespace {

std::vector<std::string> word_list(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::string lower;
    icu::UnicodeString::fromUTF8(word).toLower().toUTF8String(lower);
    words.push_back(std::move(lower));
    word.clear();
  };
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past the whole character and gives a negative c for malformed bytes, which
    // then end the word like a space does.
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_isalnum(c)) {
      word.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      flush();
    }
  }
  // A word that runs to the end of the text has no separator after it to flush it.
  flush();
  return words;
}

std::map<std::string, int> word_bag(std::string_view text) {
  std::map<std::string, int> bag;
  for (auto& w : word_list(text)) ++bag[std::move(w)];
  return bag;
}

std::map<std::string, int> pair_bag(std::string_view text) {
  std::map<std::string, int> bag;
  const auto words = word_list(text);
  // Starting at 1 means no pairs for an empty or one-word list; "a b c" gives "a b" and "b c".
  for (std::size_t i = 1; i < words.size(); ++i) ++bag[words[i - 1] + ' ' + words[i]];
  return bag;
}

std::pair<int, int> found_in(const std::map<std::string, int>& want, const std::map<std::string, int>& got) {
  int total = 0, found = 0;
  for (const auto& [word, n] : want) {
    total += n;
    const auto it = got.find(word);
    // A word wanted 3 times and present 2 times adds 2 to found and 3 to total; extra occurrences
    // in the text earn nothing.
    found += it == got.end() ? 0 : std::min(n, it->second);
  }
  return {found, total};
}

}  // namespace

std::pair<int, int> words_found(std::string_view reference, std::string_view text) {
  return found_in(word_bag(reference), word_bag(text));
}

std::pair<int, int> word_pairs_found(std::string_view reference, std::string_view text) {
  return found_in(pair_bag(reference), pair_bag(text));
}

double word_recall(std::string_view reference, std::string_view text) {
  const auto [found, total] = words_found(reference, text);
  return total == 0 ? 0.0 : static_cast<double>(found) / total;
}

std::size_t count_sentence_joins(std::string_view text) {
  std::size_t joins = 0;
  char32_t before = 0, middle = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = utils::next_code_point(text, i);
    // The last three characters form a sliding window: "end.Next" counts once at "d.N", while
    // "end. Next" does not count. The initial zeros are not lower-case letters, so the first two
    // steps cannot match.
    if (u_islower(static_cast<UChar32>(before)) && (middle == '.' || middle == ',' || middle == ';' || middle == ':') &&
        u_isupper(static_cast<UChar32>(c)))
      ++joins;
    before = middle;
    middle = c;
  }
  return joins;
}

}  // namespace papyrel::testing
