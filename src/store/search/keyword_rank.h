// How well a chunk matches the words of a keyword query, to order keyword hits that tie on their
// score (every keyword hit scores the same): BM25 over the query's words, with the library's own
// term statistics (chunk_text_index.h). The search scores themselves never change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/chunk_text_index.h"
#include "store/search/keyword_query.h"

namespace papyrel::vector_db::search {

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;

// The distinct words of the query's terms, in order ("rna-seq" gives "rna" and "seq").
std::vector<std::string> query_words(const KeywordQuery& query);

// BM25 of a chunk (its lower-cased text and its number of words) for the words: for each word
// the chunk holds, idf × tf (k1 + 1) / (tf + k1 (1 − b + b len / average len)) with
// idf = ln(1 + (N − df + 0.5) / (df + 0.5)). 0 when it holds none of them.
double bm25_score(const std::vector<std::string>& words, std::string_view chunk_lower, std::uint32_t chunk_words,
                  const TermStatistics& stats);

// The number of words of a text (for_each_word).
std::uint32_t count_text_words(std::string_view text);

// The statistics of a few texts alone: for hits read from a store on disk, whose library keeps no
// statistics in memory.
TermStatistics term_statistics_of(const std::vector<std::string>& lower_texts);

}  // namespace papyrel::vector_db::search
