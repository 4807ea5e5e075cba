// Keyword queries: one query text prepared once (lower-cased forms, terms, compiled patterns and the
// number of hits to collect) and the per-chunk test that makes a chunk a keyword hit. Every keyword
// hit scores exactly 0.9; hits are kept in the order the chunks were tested.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/regex.h"
#include "utils/result.h"
#include "store/search/scored_hits.h"
#include "store/vector_chunk.h"

namespace papyrel::store::search {

struct KeywordQuery {
  std::string lowered;    // trimmed, lower-cased query
  std::string joined;     // terms joined with single spaces
  std::string collapsed;  // collapse_whitespace(lowered)
  std::vector<std::string> terms;
  std::optional<utils::Regex> phrase_regex;
  std::optional<utils::Regex> exact_regex;
  std::optional<utils::Regex> flex_regex;
  std::optional<utils::Regex> variant_regex;
  std::optional<utils::Regex> prefix_regex;
  std::optional<utils::Regex> word_regex;
  std::optional<utils::Regex> word_flex_regex;
  std::uint64_t max_collect = 0;
  bool exact_term = false;    // is_exact_term of the trimmed query as typed
  bool allow_partial = false; // not strict

  // Literal texts that a chunk must contain before the named pattern can match it; they let the
  // quick test skip most patterns without changing its answer.
  std::string phrase_literal;     // the longest term
  std::string flex_literal;       // the longest separator-free piece of `joined`
  std::string variant_literal;    // the stem of a "-r" term with its "-r"
  // A text that every chunk without context must hold to be a hit, in the phrase test and in the
  // test for all words: the longest term, or for one term its longest part between separators.
  std::string required_literal;

  // The words of a query of two or more terms, each to be found anywhere in a chunk when the
  // query matches no phrase: the term as a whole word (its hyphens and underscores matching any
  // run of blanks, hyphens and underscores), or with partial matches allowed as the start of a
  // word. Absent for a term whose pattern does not compile; empty for fewer than two terms.
  std::vector<std::optional<utils::Regex>> word_regexes;
  std::vector<std::string> word_literals;  // each term's longest part between separators
};

// The number of hits after which a query is satisfied, for `top_k` and the batch's query count.
std::uint64_t keyword_max_collect(std::uint64_t top_k, std::size_t query_count);

// Fails with "empty query" for a query that is blank after trimming.
Result<KeywordQuery> build_keyword_query(std::string_view query, bool strict, std::uint64_t top_k,
                                         std::optional<std::size_t> query_count = std::nullopt);

// Same preparation with an explicit `max_collect` (the hybrid search's candidate depth).
Result<KeywordQuery> build_keyword_query_with_depth(std::string_view query, bool strict, std::uint64_t max_collect);

// The texts of one chunk that the test reads; the normalised forms are made on first need, once.
// It refers to the chunk, which must outlive it; `reset` moves it to another chunk and reuses its
// buffers. The lower-cased content and its white-space-collapsed form (and the context-combined
// form) are made here, or taken from the library's text index (chunk_text_index.h), which then
// must outlive it too.
class ChunkMatchText {
 public:
  ChunkMatchText() = default;
  explicit ChunkMatchText(const VectorChunk& chunk) { reset(chunk); }
  void reset(const VectorChunk& chunk);
  void reset(const VectorChunk& chunk, std::string_view content_lower, std::string_view content_norm);
  // With every form made elsewhere (the collapsed context-combined text too).
  void reset(const VectorChunk& chunk, std::string_view content_lower, std::string_view content_norm,
             std::string_view combined_norm);
  // With the content already lower-cased; its collapsed form is made on first need.
  void reset_lower(const VectorChunk& chunk, std::string_view content_lower);

  std::string_view content_lower() const { return content_lower_; }
  bool has_context() const { return has_context_; }
  std::string_view content_norm() const {
    ensure_content_norm();
    return content_norm_;
  }
  std::string_view combined_norm() const {
    ensure_combined_norm();
    return combined_view_;
  }

 private:
  void ensure_content_norm() const;
  void ensure_combined_norm() const;

  const VectorChunk* chunk_ = nullptr;
  std::string owned_lower_;
  std::string_view content_lower_;
  bool has_context_ = false;
  mutable bool content_norm_ready_ = false;
  mutable bool combined_ready_ = false;
  mutable std::string owned_norm_;
  mutable std::string_view content_norm_;
  mutable std::string combined_norm_;
  mutable std::string_view combined_view_;
};

inline ChunkMatchText make_chunk_match_text(const VectorChunk& chunk) { return ChunkMatchText(chunk); }

// Lower-cases `text` into `out` (full Unicode mapping; ASCII text takes a fast path).
void lower_into(std::string& out, std::string_view text);

// Tests one chunk; on a hit appends a 0.9 ScoredHit with a full copy of the chunk. True when the
// list holds `max_collect` hits or more afterwards (a full list is not tested again).
bool score_chunk_keywords(const KeywordQuery& query, const VectorChunk& chunk, std::vector<ScoredHit>& hits,
                          const ChunkMatchText* match_text = nullptr);

// The test alone, without touching a hit list.
bool chunk_matches_keyword_query(const KeywordQuery& query, const ChunkMatchText& text);

// Whether the chunk holds every word of a query of two or more terms (word_regexes), in its own
// text or, for a chunk with a context, across its context.
bool chunk_holds_all_words(const KeywordQuery& query, const ChunkMatchText& text);

// The number of words (for_each_word) in the shortest stretch of `text` that holds a match of every
// word of the query; none when a word is missing. The smaller, the closer the words stand.
std::optional<std::size_t> all_words_window(const KeywordQuery& query, std::string_view text);

}  // namespace papyrel::store::search
