/*
 * Turns a keyword query into precompiled patterns and tests library chunks against them. One
 * KeywordQuery is built up front with its terms, regexes and collection limit, then reused for
 * chunk after chunk. A ChunkMatchText holds the lowercased chunk and its whitespace-collapsed
 * forms. Matching tries a quick test on the raw content before the full rules, and
 * score_chunk_keywords appends hits until the limit is reached, which its return value signals.
 */
#include "vector_db/search/keyword_query.h"

#include <algorithm>
#include <limits>

#include "utils/text.h"
#include "vector_db/keyword_terms.h"
#include "vector_db/search/keyword_terms.h"

namespace papyrel::vector_db::search {

namespace {

// Clamps to the largest 64-bit value instead of wrapping: 5 times 2^62 gives the maximum, so a
// huge top_k lands on the cap in keyword_max_collect. The a != 0 test guards the division.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::uint64_t keyword_max_collect(std::uint64_t top_k, std::size_t query_count) {
  // The larger the query count, the lower the limit. With top_k 10, up to 12 queries give 50, 13
  // to 30 give 48 (30 raised to the floor), and more give 32 (20 raised).
  if (query_count <= 12) return std::min<std::uint64_t>(800, std::max<std::uint64_t>(saturating_mul(5, top_k), 48));
  if (query_count <= 30) return std::min<std::uint64_t>(256, std::max<std::uint64_t>(saturating_mul(3, top_k), 48));
  return std::min<std::uint64_t>(128, std::max<std::uint64_t>(saturating_mul(2, top_k), 32));
}

Result<KeywordQuery> build_keyword_query_with_depth(std::string_view query, bool strict, std::uint64_t max_collect) {
  const std::string trimmed = utils::trim(query);
  if (trimmed.empty()) return Err("empty query");
  KeywordQuery q;
  q.lowered = utils::to_lower(trimmed);
  // Judged on the trimmed text before lowercasing, so letter case is still visible to
  // is_exact_term; the terms and patterns come from the lowered text.
  q.exact_term = is_exact_term(trimmed);
  q.terms = split_keyword_terms(q.lowered);
  for (std::size_t i = 0; i < q.terms.size(); ++i) {
    if (i > 0) q.joined += ' ';
    q.joined += q.terms[i];
  }
  q.phrase_regex = build_phrase_regex(q.terms);
  q.collapsed = collapse_whitespace(q.lowered);
  q.allow_partial = !strict;
  q.max_collect = max_collect;

  const bool one_term = q.terms.size() == 1;
  const std::string& joined = q.joined;
  if (one_term && q.exact_term) {
    q.exact_regex = compile_optional(whole_word_pattern(joined));
    q.flex_regex = compile_optional(separator_flexible_pattern(joined));
    if (joined.size() >= 2 && ends_with(joined, "-r")) {
      // A view into q.joined, which stays unchanged from here on. Repeated endings are all cut, so
      // "abc-r-r" leaves "abc" and the pattern accepts "abc-r" with further word characters, such
      // as "abc-r2".
      std::string_view stem = joined;
      while (ends_with(stem, "-r")) stem.remove_suffix(2);
      q.variant_regex = compile_optional("\\b" + utils::regex_escape(stem) + "-r\\w*\\b");
    } else if (contains(joined, "-")) {
      q.variant_regex = compile_optional("\\b" + utils::regex_escape(joined) + "\\w*\\b");
    }
  }
  if (one_term && !q.exact_term && q.allow_partial && joined.size() >= 2)
    q.prefix_regex = compile_optional("\\b" + utils::regex_escape(joined) + "\\w*");
  auto term_patterns = build_keyword_term_regex(joined, q.terms.size(), q.exact_term);
  q.word_regex = std::move(term_patterns.whole_word);
  q.word_flex_regex = std::move(term_patterns.separator_tolerant);
  return q;
}

Result<KeywordQuery> build_keyword_query(std::string_view query, bool strict, std::uint64_t top_k,
                                         std::optional<std::size_t> query_count) {
  return build_keyword_query_with_depth(query, strict, keyword_max_collect(top_k, query_count.value_or(1)));
}

ChunkMatchText::ChunkMatchText(const VectorChunk& chunk) : content_lower_(utils::to_lower(chunk.content)) {
  has_context_ = chunk.context_before.has_value() || chunk.context_after.has_value();
  if (chunk.context_before) before_lower_ = utils::to_lower(*chunk.context_before);
  if (chunk.context_after) after_lower_ = utils::to_lower(*chunk.context_after);
}

// Does its work once per object; later calls return at once. Missing context counts as an empty
// string, so without context the combined text is the content between two spaces.
void ChunkMatchText::ensure_norm() const {
  if (norm_ready_) return;
  content_norm_ = collapse_whitespace(content_lower_);
  std::string before_norm = before_lower_ ? collapse_whitespace(*before_lower_) : std::string();
  std::string after_norm = after_lower_ ? collapse_whitespace(*after_lower_) : std::string();
  combined_norm_.reserve(before_norm.size() + content_norm_.size() + after_norm.size() + 2);
  combined_norm_ = before_norm;
  combined_norm_ += ' ';
  combined_norm_ += content_norm_;
  combined_norm_ += ' ';
  combined_norm_ += after_norm;
  norm_ready_ = true;
}

namespace {

bool quick_test(const KeywordQuery& q, const std::string& x) {
  if (contains(x, q.lowered) || contains(x, q.joined)) return true;
  if (q.terms.size() >= 2 && contains(collapse_whitespace(x), q.collapsed)) return true;
  if (matches(q.phrase_regex, x) || matches(q.flex_regex, x) || matches(q.variant_regex, x) ||
      matches(q.prefix_regex, x))
    return true;
  if (q.terms.size() == 1 && q.allow_partial && !q.exact_term && has_token_prefix(x, q.joined)) return true;
  return term_matches_chunk_fields(q.joined, x, "", "");
}

bool on_t1_or_t2(const std::optional<utils::Regex>& re, const ChunkMatchText& t) {
  return re && (re->is_match(t.content_norm()) || re->is_match(t.combined_norm()));
}

}  // namespace

bool chunk_matches_keyword_query(const KeywordQuery& q, const ChunkMatchText& t) {
  const std::string& t0 = t.content_lower();
  // Without context, a failure on the raw content is final. With context the work goes on, since a
  // phrase may straddle the border and appear only in combined_norm. Passing is not yet a match:
  // "cat" inside "concatenate" passes as a substring, and the rules below decide.
  if (!quick_test(q, t0) && !t.has_context()) return false;
  const std::string& t1 = t.content_norm();
  const std::string& t2 = t.combined_norm();
  if (q.terms.size() >= 2) {
    if (matches(q.phrase_regex, t0) || matches(q.phrase_regex, t1) || matches(q.phrase_regex, t2)) return true;
    return q.allow_partial &&
           (contains(collapse_whitespace(t0), q.collapsed) || contains(collapse_whitespace(t2), q.collapsed));
  }
  if (q.exact_term) {
    return on_t1_or_t2(q.exact_regex, t) || on_t1_or_t2(q.flex_regex, t) || on_t1_or_t2(q.variant_regex, t) ||
           term_matches_chunk_fields(q.joined, t0, t1, t2);
  }
  if (on_t1_or_t2(q.word_regex, t) || on_t1_or_t2(q.word_flex_regex, t) || on_t1_or_t2(q.prefix_regex, t))
    return true;
  if (q.allow_partial && q.joined.size() >= 2 && (has_token_prefix(t1, q.joined) || has_token_prefix(t2, q.joined)))
    return true;
  return term_matches_chunk_fields(q.joined, t0, t1, t2);
}

bool score_chunk_keywords(const KeywordQuery& query, const VectorChunk& chunk, std::vector<ScoredHit>& hits,
                          const ChunkMatchText* match_text) {
  // Checked before matching, so a full list costs no further work and a limit of 0 adds no hit.
  // True means full, not matched: with a limit of 2, the first hit returns false and the second
  // true.
  if (hits.size() >= query.max_collect) return true;
  std::optional<ChunkMatchText> own;
  if (!match_text) match_text = &own.emplace(chunk);
  if (!chunk_matches_keyword_query(query, *match_text)) return false;
  hits.push_back(ScoredHit{kKeywordHitScore, chunk});
  return hits.size() >= query.max_collect;
}

}  // namespace papyrel::vector_db::search
