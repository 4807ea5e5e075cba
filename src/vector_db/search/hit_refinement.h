// Refinement of the ranked hits of a hybrid search: keep only hits whose text holds the query,
// drop empty, repeated and near-duplicate chunks, prefer one hit per page of a document and cut to
// `top_k`. Finishing the chosen hits into result chunks is result_finish.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/regex.h"
#include "vector_db/search/keyword_query.h"
#include "vector_db/search/scored_hits.h"

namespace papyrel::vector_db::search {

// The single-term patterns of a query (all absent unless it has exactly one term).
struct HitPatterns {
  std::optional<utils::Regex> whole_word;          // "\b{}\b", escaped
  std::optional<utils::Regex> separator_flexible;  // only when the term holds "-" or "_"
  std::optional<utils::Regex> r_suffix;            // an exact term ending in "-r"
  std::optional<utils::Regex> word_prefix;         // partial matches of an ordinary term
};

HitPatterns build_hit_patterns(std::string_view joined, std::size_t term_count, bool exact_term, bool allow_partial);

// Best first, stable; scores of 0.9 and above form the first tier.
bool hybrid_hit_before(float a, float b);
void sort_hybrid_hits(std::vector<ScoredHit>& hits);

// True when the hit stays under the strict (`strict`) or partial match rules. With `all_words`
// (a query of several words that matched no phrase) a chunk holding all its words stays too.
bool hit_matches_query(const ScoredHit& hit, const KeywordQuery& query, const HitPatterns& patterns, bool strict,
                       bool all_words = false);

// Drops blank chunks, repeated ids and near-duplicates: a hit of the same document and page,
// at most 14 chunks away, whose lower-cased text contains the other's or is contained in it with a
// length ratio above 0.7. The longer text stays.
std::vector<ScoredHit> drop_near_duplicate_hits(std::vector<ScoredHit> hits);

// The best hit of every (document, page) first, then the best of the rest, at most `top_k`.
std::vector<ScoredHit> diversify_hits_by_page(std::vector<ScoredHit> hits, std::uint64_t top_k);

// Steps 1 to 5 of the refinement (filter, sort, near-duplicates, sort, page spread); the chunks
// still carry their stored text.
std::vector<ScoredHit> select_hybrid_hits(std::vector<ScoredHit> hits, const KeywordQuery& query,
                                          const HitPatterns& patterns, bool strict, std::uint64_t top_k,
                                          bool all_words = false);

}  // namespace papyrel::vector_db::search
