// How well a chunk matches the words of a keyword query, to order keyword hits that tie on their
// score (every keyword hit scores the same): BM25 over the query's words, with the library's own
// term statistics (chunk_text_index.h, or those a search on disk gathers), and the order of the
// candidates that follows from it. The search scores themselves never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/chunk_text_index.h"
#include "store/search/keyword_query.h"

namespace papyrel::store::search {

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;

// The distinct words of the query's terms, in order ("rna-seq" gives "rna" and "seq").
std::vector<std::string> query_words(const KeywordQuery& query);

// What BM25 reads of a library for the words of one query: the number of chunks, their average
// number of words, and for each word (in the order of the words) how many chunks hold it. The
// library held in memory has them in its index; a library on disk gathers them (disk_keyword_scan.h).
struct WordStatistics {
  std::uint64_t chunk_count = 0;
  double average_words = 0.0;
  std::vector<std::uint64_t> frequencies;
};
WordStatistics word_statistics(const std::vector<std::string>& words, const TermStatistics& library);

// How often each word stands in the lower-cased text as a whole word.
std::vector<std::uint32_t> word_frequencies(const std::vector<std::string>& words, std::string_view chunk_lower);

// BM25 of a chunk (its lower-cased text and its number of words) for the words: for each word
// the chunk holds, idf × tf (k1 + 1) / (tf + k1 (1 − b + b len / average len)) with
// idf = ln(1 + (N − df + 0.5) / (df + 0.5)). 0 when it holds none of them.
double bm25_score(const std::vector<std::string>& words, std::string_view chunk_lower, std::uint32_t chunk_words,
                  const TermStatistics& stats);
double bm25_score(const std::vector<std::string>& words, std::string_view chunk_lower, std::uint32_t chunk_words,
                  const WordStatistics& stats);
// The same from the word frequencies of the chunk.
double bm25_from_frequencies(const std::vector<std::uint32_t>& frequencies, std::uint32_t chunk_words,
                             const WordStatistics& stats);

// The rank of one keyword candidate: all-words candidates by how close their words stand (in
// classes that double in width: a few words more or less between them do not outweigh how well
// the chunk matches), then every candidate by BM25, larger first. Ties keep the order in which
// the chunks were met (the store's row order, for a library in memory as on disk).
struct CandidateRank {
  std::size_t closeness = 0;  // 0 for phrase candidates
  double bm25 = 0.0;
};
std::size_t closeness_class(std::optional<std::size_t> window_words);
bool ranks_before(const CandidateRank& a, const CandidateRank& b);
// The positions (into `ranks`) of the best `depth` candidates, best first, ties in position order.
std::vector<std::size_t> best_candidates(const std::vector<CandidateRank>& ranks, std::uint64_t depth);

// The number of words of a text (for_each_word).
std::uint32_t count_text_words(std::string_view text);

}  // namespace papyrel::store::search
