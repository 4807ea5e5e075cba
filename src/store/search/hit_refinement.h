// Refinement of the ranked hits of a hybrid search: keep only hits whose text holds the query,
// drop empty, repeated and near-duplicate chunks, prefer one hit per page of a document and cut to
// `top_k`. Finishing the chosen hits into result chunks is result_finish.h.
//
// The refinement reads each hit's search forms (its content lower-cased, collapsed, and combined
// with its context), made once: by the library's text index for chunks held in memory, or by a
// HitFormStore for chunks read from disk. Hits refer to their chunks; nothing is copied or
// allocated per hit, only once per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/regex.h"
#include "store/search/keyword_query.h"
#include "store/search/scored_hits.h"

namespace papyrel::store::search {

// The single-term patterns of a query (all absent unless it has exactly one term).
struct HitPatterns {
  std::optional<utils::Regex> whole_word;          // "\b{}\b", escaped
  std::optional<utils::Regex> separator_flexible;  // only when the term holds "-" or "_"
  std::optional<utils::Regex> r_suffix;            // an exact term ending in "-r"
  std::optional<utils::Regex> word_prefix;         // partial matches of an ordinary term
  // The parts of the term between its "-" and "_": all of them (empty ones too) and, as whole-word
  // patterns, those of two bytes or more; they decide a term found only in a hit's context.
  std::vector<std::string> separator_parts;
  std::vector<std::optional<utils::Regex>> part_patterns;
};

HitPatterns build_hit_patterns(std::string_view joined, std::size_t term_count, bool exact_term, bool allow_partial);

// Best first, stable; scores of 0.9 and above form the first tier.
bool hybrid_hit_before(float a, float b);
void sort_hybrid_hits(std::vector<ScoredHit>& hits);

// The search forms of one chunk: its content lower-cased, that text with its white space collapsed
// (utils::collapse_whitespace), and the collapsed context before, content and context after joined
// by single spaces (for a chunk without context: the collapsed content between two spaces).
struct HitForms {
  std::string_view content_lower;
  std::string_view content_norm;
  std::string_view combined_norm;
};

// A ranked hit: its score and the chunk it refers to, with the chunk's search forms. `source` is
// the caller's own number for the chunk (where it found it), passed through untouched.
struct RankedHit {
  float score = 0.0f;
  const VectorChunk* chunk = nullptr;
  HitForms forms;
  std::uint32_t source = 0;
};

void sort_hybrid_hits(std::vector<RankedHit>& hits);

// The search forms of chunks that no text index holds, made once each and laid end to end in one
// buffer. The chunks must outlive the store, and the store the forms it hands out.
class HitFormStore {
 public:
  void reserve(std::size_t chunks, std::size_t bytes);
  // Makes the forms of `chunk`; they are handed out by `forms` once every chunk is added.
  void add(const VectorChunk& chunk);
  HitForms forms(std::size_t k) const;

 private:
  struct Offsets {
    std::size_t lower_begin, lower_end, norm_begin, norm_end, combined_begin, combined_end;
  };
  std::string buffer_;
  std::vector<Offsets> offsets_;
  ChunkMatchText scratch_;
};

// True when the hit stays under the strict (`strict`) or partial match rules. With `all_words`
// (a query of several words that matched no phrase) a chunk holding all its words stays too.
// `scratch` is working space the caller keeps for all hits.
bool hit_matches_query(const RankedHit& hit, const KeywordQuery& query, const HitPatterns& patterns, bool strict,
                       bool all_words, std::string& scratch);
// The same for a hit that carries its own copy of the chunk (its forms are made for the call).
bool hit_matches_query(const ScoredHit& hit, const KeywordQuery& query, const HitPatterns& patterns, bool strict,
                       bool all_words = false);

// Drops blank chunks, repeated ids and near-duplicates: a hit of the same document and page,
// at most 14 chunks away, whose lower-cased text contains the other's or is contained in it with a
// length ratio above 0.7. The longer text stays.
std::vector<RankedHit> drop_near_duplicate_hits(std::vector<RankedHit> hits);
std::vector<ScoredHit> drop_near_duplicate_hits(std::vector<ScoredHit> hits);

// The best hit of every (document, page) first, then the best of the rest, at most `top_k`.
std::vector<RankedHit> diversify_hits_by_page(std::vector<RankedHit> hits, std::uint64_t top_k);
std::vector<ScoredHit> diversify_hits_by_page(std::vector<ScoredHit> hits, std::uint64_t top_k);

// Step 1 of the refinement: the hits that stay (hit_matches_query), in their order.
std::vector<RankedHit> keep_matching_hits(std::vector<RankedHit> hits, const KeywordQuery& query,
                                          const HitPatterns& patterns, bool strict, bool all_words = false);
// Steps 2 to 5 (sort, near-duplicates, sort, page spread) over the hits that stay.
std::vector<RankedHit> spread_kept_hits(std::vector<RankedHit> kept, std::uint64_t top_k);

// Steps 1 to 5 of the refinement (filter, sort, near-duplicates, sort, page spread): the chosen
// hits, at most `top_k`, still referring to their chunks.
std::vector<RankedHit> select_ranked_hits(std::vector<RankedHit> hits, const KeywordQuery& query,
                                          const HitPatterns& patterns, bool strict, std::uint64_t top_k,
                                          bool all_words = false);
// The same over hits that carry their chunks; the chosen ones are moved out of `hits`.
std::vector<ScoredHit> select_hybrid_hits(std::vector<ScoredHit> hits, const KeywordQuery& query,
                                          const HitPatterns& patterns, bool strict, std::uint64_t top_k,
                                          bool all_words = false);

}  // namespace papyrel::store::search
