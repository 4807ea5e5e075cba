/*
 * Narrows ranked search hits down to the final selection. select_hybrid_hits runs the passes in
 * order: each hit is tested against the query and its prebuilt patterns, survivors are sorted,
 * near-duplicates are merged, and the rest is spread over pages and cut. The later passes read the
 * order of their input as rank, which is why sorting is repeated between them. Hits are moved from
 * pass to pass, so a vector handed in is used up.
 */
#include "vector_db/search/hit_refinement.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "utils/text.h"
#include "vector_db/search/keyword_terms.h"

namespace papyrel::vector_db::search {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && utils::ascii_lower(a) == utils::ascii_lower(b);
}

// The pieces of `term` cut at every "-" and "_", empty pieces included.
std::vector<std::string_view> separator_pieces(std::string_view term) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is pushed too: "a--b" gives "a", "" and "b".
  for (std::size_t i = 0; i <= term.size(); ++i) {
    if (i == term.size() || term[i] == '-' || term[i] == '_') {
      pieces.push_back(term.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// A term found only in the context keeps the hit when a piece of it agrees with the chunk itself.
bool term_piece_in_chunk(std::string_view joined, std::string_view content_lower) {
  const std::string trimmed = utils::trim(content_lower);
  // A chunk of one or two characters has to equal a piece outright; longer ones are searched for a
  // piece as a whole word.
  if (trimmed.size() < 3) {
    for (auto piece : separator_pieces(joined))
      if (ascii_equal_ignore_case(piece, trimmed)) return true;
    return false;
  }
  for (const auto& piece : split_query_terms(joined)) {
    auto re = compile_optional(whole_word_pattern(piece));
    if (re && re->is_match(content_lower)) return true;
  }
  return false;
}

}  // namespace

HitPatterns build_hit_patterns(std::string_view joined, std::size_t term_count, bool exact_term, bool allow_partial) {
  HitPatterns p;
  if (term_count != 1) return p;
  p.whole_word = compile_optional(whole_word_pattern(joined));
  if (joined.find_first_of("-_") != std::string_view::npos)
    p.separator_flexible = compile_optional(separator_flexible_pattern(joined));
  // Lets the ending run on: "abc-r" also finds "abc-r1". The length check keeps the subtraction
  // from wrapping below zero.
  if (exact_term && joined.size() >= 2 && joined.substr(joined.size() - 2) == "-r")
    p.r_suffix = compile_optional("\\b" + utils::regex_escape(joined.substr(0, joined.size() - 2)) + "-r\\w*\\b");
  // No closing \b, so the term may be just the start of a longer word.
  if (allow_partial && !exact_term && joined.size() >= 2)
    p.word_prefix = compile_optional("\\b" + utils::regex_escape(joined) + "\\w*");
  return p;
}

// Equal scores return false both ways, as std::stable_sort requires of its comparison, and so tied
// hits keep their earlier order.
bool hybrid_hit_before(float a, float b) {
  if (a >= kKeywordHitScore) return b < kKeywordHitScore || b < a;
  return b < kKeywordHitScore && a > b;
}

void sort_hybrid_hits(std::vector<ScoredHit>& hits) {
  if (hits.size() < 2) return;
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ScoredHit& a, const ScoredHit& b) { return hybrid_hit_before(a.score, b.score); });
}

// Queries of several terms, exact terms and ordinary single terms each have their own branch, and
// the first two never fall through to the next. The patterns must come from the same query.
bool hit_matches_query(const ScoredHit& hit, const KeywordQuery& q, const HitPatterns& p, bool strict, bool all_words) {
  const ChunkMatchText text(hit.chunk);
  const std::string_view lower = text.content_lower();
  const std::string_view norm = text.content_norm();
  const std::string& combined = text.combined_norm();
  const std::string& joined = q.joined;

  if (q.terms.size() >= 2) {
    if (matches(q.phrase_regex, lower) || matches(q.phrase_regex, norm) || matches(q.phrase_regex, combined))
      return true;
    if (all_words && chunk_holds_all_words(q, text)) return true;
    // Strict matching ends here; the plain substring test below, which evens out white space
    // first, counts only as a partial match.
    if (strict) return false;
    return contains(collapse_whitespace(lower), q.collapsed) || contains(collapse_whitespace(combined), q.collapsed);
  }

  if (q.exact_term) {
    if (matches(p.whole_word, lower) || matches(p.separator_flexible, lower) || matches(p.r_suffix, lower)) return true;
    if (term_matches_chunk_fields(joined, lower, norm, combined)) return true;
    // The combined text holds more than the chunk's own, so a match there is not enough by itself:
    // a piece of the term must also occur in the chunk.
    if (matches(p.whole_word, combined) || matches(p.separator_flexible, combined) || matches(p.r_suffix, combined))
      return term_piece_in_chunk(joined, lower);
    return false;
  }

  for (const std::string_view t : {lower, std::string_view(combined)})
    if (matches(p.whole_word, t) || matches(p.separator_flexible, t) || matches(p.word_prefix, t)) return true;
  if (!strict && joined.size() >= 2 && (has_token_prefix(lower, joined) || has_token_prefix(combined, joined)))
    return true;
  if (term_matches_chunk_fields(joined, lower, norm, combined)) return true;
  // No text rule matched, but a score in the keyword tier is accepted as evidence enough, even
  // under strict rules.
  return hit.score >= kKeywordHitScore;
}

// Expects the best hits first, because each hit is compared only with those already accepted. The
// result may be out of score order.
std::vector<ScoredHit> drop_near_duplicate_hits(std::vector<ScoredHit> hits) {
  std::vector<ScoredHit> accepted;
  std::unordered_set<std::string> ids;
  for (auto& h : hits) {
    if (utils::is_blank(h.chunk.content)) continue;
    if (ids.count(h.chunk.id)) continue;
    std::optional<std::size_t> duplicate;
    std::string h_lower;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      const VectorChunk& a = accepted[i].chunk;
      if (a.document_id != h.chunk.document_id || a.page_number != h.chunk.page_number) continue;
      // The indexes are unsigned, so the smaller is subtracted from the larger to avoid wrapping.
      const std::uint32_t gap =
          a.chunk_index > h.chunk.chunk_index ? a.chunk_index - h.chunk.chunk_index : h.chunk.chunk_index - a.chunk_index;
      if (gap > 14) continue;
      // Lower-cased only once a candidate on the same page is near enough, then reused for the
      // remaining comparisons.
      if (h_lower.empty()) h_lower = utils::to_lower(h.chunk.content);
      const std::string a_lower = utils::to_lower(a.content);
      const std::string& shorter = a_lower.size() <= h_lower.size() ? a_lower : h_lower;
      const std::string& longer = a_lower.size() <= h_lower.size() ? h_lower : a_lower;
      if (shorter.empty() || !contains(longer, shorter)) continue;
      // The ratio is taken in bytes and must exceed the limit: 71 of 100 bytes is a duplicate, 70
      // of 100 is not.
      if (static_cast<float>(shorter.size()) / static_cast<float>(longer.size()) > 0.7f) {
        duplicate = i;
        break;
      }
    }
    if (!duplicate) {
      ids.insert(h.chunk.id);
      accepted.push_back(std::move(h));
      continue;
    }
    // On equal length the hit accepted earlier stays.
    if (accepted[*duplicate].chunk.content.size() >= h.chunk.content.size()) continue;
    // The longer hit goes to the end with its own score, which is what disturbs the order. The
    // displaced hit's id stays in the set, so a later hit with that id is still skipped.
    accepted.erase(accepted.begin() + static_cast<std::ptrdiff_t>(*duplicate));
    ids.insert(h.chunk.id);
    accepted.push_back(std::move(h));
  }
  return accepted;
}

std::vector<ScoredHit> diversify_hits_by_page(std::vector<ScoredHit> hits, std::uint64_t top_k) {
  std::vector<ScoredHit> pages, rest;
  std::set<std::pair<std::string, std::uint32_t>> seen;
  for (auto& h : hits) {
    // Insertion succeeds only for the first hit of a page, which is the page's best only if the
    // input is sorted.
    if (seen.emplace(h.chunk.document_id, h.chunk.page_number).second)
      pages.push_back(std::move(h));
    else
      rest.push_back(std::move(h));
  }
  sort_hybrid_hits(rest);
  // Fills free places only. With top_k 3 and scores 0.8, 0.7, 0.6 on one page and 0.5 on another,
  // 0.8 and 0.5 are taken first, then 0.7; 0.6 is left out.
  for (auto& h : rest) {
    if (pages.size() >= top_k) break;
    pages.push_back(std::move(h));
  }
  sort_hybrid_hits(pages);
  // Cut after sorting, so when there are more pages than places the weakest pages go.
  if (pages.size() > top_k) pages.resize(static_cast<std::size_t>(top_k));
  return pages;
}

std::vector<ScoredHit> select_hybrid_hits(std::vector<ScoredHit> hits, const KeywordQuery& query,
                                          const HitPatterns& patterns, bool strict, std::uint64_t top_k,
                                          bool all_words) {
  std::vector<ScoredHit> kept;
  kept.reserve(hits.size());
  for (auto& h : hits)
    if (hit_matches_query(h, query, patterns, strict, all_words)) kept.push_back(std::move(h));
  if (kept.empty()) return kept;
  sort_hybrid_hits(kept);
  kept = drop_near_duplicate_hits(std::move(kept));
  // Restores the order that replacements in the previous pass may have broken, before the first
  // hit of each page is picked.
  sort_hybrid_hits(kept);
  return diversify_hits_by_page(std::move(kept), top_k);
}

}  // namespace papyrel::vector_db::search
