/*
 * Scores chunks against the distinct words of a query with BM25 and puts the candidates in order.
 * The lists from word_statistics and word_frequencies both follow the order of query_words, and
 * bm25_from_frequencies pairs them by index, so one word list must serve for both. The resulting
 * score only decides between candidates of equal closeness class when best_candidates sorts.
 * Nothing is kept between calls.
 */
#include "store/search/keyword_rank.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>

namespace papyrel::store::search {

// A repeated word is kept once, at its first place, since a second copy would add its BM25 share
// twice: the terms "rna-seq" and "rna" give "rna" and "seq".
std::vector<std::string> query_words(const KeywordQuery& query) {
  std::vector<std::string> words;
  for (const auto& term : query.terms)
    for_each_word(term, [&](std::string_view w) {
      if (std::find(words.begin(), words.end(), w) == words.end()) words.emplace_back(w);
    });
  return words;
}

namespace {

// Whether the character that ends just before `at` (or starts at `at`) is a word character.
bool word_char_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so that a whole
  // character is decoded and not its tail.
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto b = static_cast<unsigned char>(text[start]);
  if (b < 0x80) return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z');
  return is_non_ascii_word_char(utils::next_code_point(text, start));
}

bool word_char_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z');
  return is_non_ascii_word_char(utils::next_code_point(text, at));
}

// How often `word` stands in `text` as a whole word (as for_each_word cuts it).
std::uint32_t word_frequency(std::string_view text, std::string_view word) {
  // An occurrence counts only with no word character on either side: in "rna-seq mrna" the word
  // "rna" counts once, because the hyphen is no word character here but the "m" is.
  std::uint32_t n = 0;
  for (std::size_t at = utils::find_substring(text, word); at != std::string_view::npos;
       at = utils::find_substring(text, word, at + 1))
    if (!word_char_before(text, at) && !word_char_at(text, at + word.size())) ++n;
  return n;
}

}  // namespace

WordStatistics word_statistics(const std::vector<std::string>& words, const TermStatistics& library) {
  WordStatistics stats;
  stats.chunk_count = library.chunk_count;
  stats.average_words = library.average_words();
  for (const auto& w : words) stats.frequencies.push_back(library.frequency(w));
  return stats;
}

std::vector<std::uint32_t> word_frequencies(const std::vector<std::string>& words, std::string_view chunk_lower) {
  std::vector<std::uint32_t> tf(words.size(), 0);
  for (std::size_t k = 0; k < words.size(); ++k) tf[k] = word_frequency(chunk_lower, words[k]);
  return tf;
}

double bm25_from_frequencies(const std::vector<std::uint32_t>& tf, std::uint32_t chunk_words,
                             const WordStatistics& stats) {
  const double n = static_cast<double>(stats.chunk_count);
  const double average = stats.average_words;
  // Without an average the chunk is taken as average in length, which avoids a division by zero.
  const double length = average > 0.0 ? static_cast<double>(chunk_words) / average : 1.0;
  double score = 0.0;
  for (std::size_t k = 0; k < tf.size() && k < stats.frequencies.size(); ++k) {
    if (tf[k] == 0) continue;
    const double df = static_cast<double>(stats.frequencies[k]);
    // With 10 chunks, 2 of them holding the word, this is ln(1 + 8.5 / 2.5), about 1.48. The clamp
    // keeps the logarithm from going negative should df exceed n.
    const double idf = std::log(1.0 + std::max(n - df + 0.5, 0.0) / (df + 0.5));
    const double f = static_cast<double>(tf[k]);
    score += idf * f * (kBm25K1 + 1.0) / (f + kBm25K1 * (1.0 - kBm25B + kBm25B * length));
  }
  return score;
}

double bm25_score(const std::vector<std::string>& words, std::string_view chunk_lower, std::uint32_t chunk_words,
                  const WordStatistics& stats) {
  if (words.empty()) return 0.0;
  return bm25_from_frequencies(word_frequencies(words, chunk_lower), chunk_words, stats);
}

double bm25_score(const std::vector<std::string>& words, std::string_view chunk_lower, std::uint32_t chunk_words,
                  const TermStatistics& stats) {
  // Looks up the library statistics on each call; to score many chunks, build one WordStatistics
  // and use the other overload.
  return bm25_score(words, chunk_lower, chunk_words, word_statistics(words, stats));
}

std::size_t closeness_class(std::optional<std::size_t> window_words) {
  // No window sorts behind every real one. Otherwise 2 and 3 words give class 2, 4 to 7 give class
  // 3 and 8 to 15 give class 4.
  if (!window_words) return SIZE_MAX;
  return static_cast<std::size_t>(std::bit_width(*window_words));
}

bool ranks_before(const CandidateRank& a, const CandidateRank& b) {
  return a.closeness < b.closeness || (a.closeness == b.closeness && a.bm25 > b.bm25);
}

std::vector<std::size_t> best_candidates(const std::vector<CandidateRank>& ranks, std::uint64_t depth) {
  std::vector<std::size_t> order(ranks.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Sorts positions, not ranks, so the result still points into `ranks`; the stable sort is what
  // keeps ties in position order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ranks_before(ranks[a], ranks[b]); });
  if (order.size() > depth) order.resize(static_cast<std::size_t>(depth));
  return order;
}

std::uint32_t count_text_words(std::string_view text) {
  std::uint32_t n = 0;
  for_each_word(text, [&](std::string_view) { ++n; });
  return n;
}

}  // namespace papyrel::store::search
