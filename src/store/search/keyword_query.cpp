/*
 * Prepares a keyword query once and tests many chunks against it. Building lowers the query,
 * splits it into terms and compiles the patterns, together with plain literals that a matching
 * text must contain. For a chunk, ChunkMatchText holds the lower-cased content and makes the
 * collapsed and context-combined forms on first use. quick_test rejects most misses with substring
 * searches before chunk_matches_keyword_query turns to patterns on those forms.
 * score_chunk_keywords collects the matches up to a limit, while chunk_holds_all_words and
 * all_words_window serve queries whose words stand apart.
 */
#include "store/search/keyword_query.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utils/substring.h"
#include "utils/text.h"
#include "store/chunk_text_index.h"
#include "store/keyword_terms.h"
#include "store/search/keyword_terms.h"

namespace papyrel::store::search {

namespace {

// The division tests for overflow before it happens, so a huge `top_k` gives the largest value,
// which the caller then caps, and does not wrap to a small one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

using utils::contains;

}  // namespace

// The more queries a search runs, the fewer hits each may collect. With one query a `top_k` of 10
// gives 50, 5 is raised to 48 and 1000 is cut to 800. With 20 queries a `top_k` of 10 gives 48,
// and with 40 queries it gives 32.
std::uint64_t keyword_max_collect(std::uint64_t top_k, std::size_t query_count) {
  if (query_count <= 12) return std::min<std::uint64_t>(800, std::max<std::uint64_t>(saturating_mul(5, top_k), 48));
  if (query_count <= 30) return std::min<std::uint64_t>(256, std::max<std::uint64_t>(saturating_mul(3, top_k), 48));
  return std::min<std::uint64_t>(128, std::max<std::uint64_t>(saturating_mul(2, top_k), 32));
}

Result<KeywordQuery> build_keyword_query_with_depth(std::string_view query, bool strict, std::uint64_t max_collect) {
  const std::string trimmed = utils::trim(query);
  if (trimmed.empty()) return Err("empty query");
  KeywordQuery q;
  q.lowered = utils::to_lower(trimmed);
  // The test reads the trimmed query before lowering, so the case of its letters is still there to
  // be judged.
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
    if (joined.size() >= 2 && joined.ends_with("-r")) {
      // Repeated endings are stripped and one is put back: "abc-r-r" gives the stem "abc" and a
      // pattern that finds "abc-r" and "abc-r2".
      std::string_view stem = joined;
      while (stem.ends_with("-r")) stem.remove_suffix(2);
      q.variant_regex = compile_optional("\\b" + utils::regex_escape(stem) + "-r\\w*\\b");
    } else if (contains(joined, "-")) {
      q.variant_regex = compile_optional("\\b" + utils::regex_escape(joined) + "\\w*\\b");
    }
  }
  if (one_term && !q.exact_term && q.allow_partial && joined.size() >= 2)
    q.prefix_regex = compile_optional("\\b" + utils::regex_escape(joined) + "\\w*");
  // The longest term is the literal for a phrase, since a longer text is rarer and rejects more
  // chunks. Among equal lengths the first stays.
  for (const auto& term : q.terms)
    if (term.size() > q.phrase_literal.size()) q.phrase_literal = term;
  // Finds the longest piece between separators: "foo_barbaz-1" gives "barbaz". The separators
  // themselves are left out because the flexible pattern lets them vary in the text. At the last
  // piece `end` is the size, so `start` moves past it and the loop ends.
  for (std::size_t start = 0; start <= joined.size();) {
    std::size_t end = std::min(joined.find_first_of("-_", start), joined.size());
    if (end - start > q.flex_literal.size()) q.flex_literal = joined.substr(start, end - start);
    start = end + 1;
  }
  // Only this variant needs its own literal, because it can match a text that lacks `joined`:
  // "abc-r-r" also finds "abc-r". The other variant contains `joined` whole, which quick_test has
  // already looked for.
  if (q.variant_regex && joined.ends_with("-r")) {
    std::string_view stem = joined;
    while (stem.ends_with("-r")) stem.remove_suffix(2);
    q.variant_literal = std::string(stem) + "-r";
  }
  q.required_literal = q.terms.size() >= 2 ? q.phrase_literal : q.flex_literal;
  if (q.terms.size() >= 2) {
    // Each term gets one pattern and one literal at the same index, and the tests for all words
    // read the two lists in step. A strict search for "e-mail" gives "\be[\s\-_]+mail\b" with the
    // literal "mail"; a partial one ends in "\w*" and so also finds "e mails".
    for (const auto& term : q.terms) {
      // The parts between the term's separators, escaped; separators match any run of blanks,
      // hyphens and underscores.
      std::string pattern = "\\b";
      std::string longest;
      std::size_t start = 0;
      for (std::size_t i = 0; i <= term.size(); ++i) {
        if (i < term.size() && term[i] != '-' && term[i] != '_') continue;
        const std::string part = term.substr(start, i - start);
        if (part.size() > longest.size()) longest = part;
        pattern += utils::regex_escape(part);
        if (i < term.size()) pattern += "[\\s\\-_]+";
        start = i + 1;
      }
      pattern += q.allow_partial ? "\\w*" : "\\b";
      q.word_regexes.push_back(compile_optional(pattern));
      q.word_literals.push_back(std::move(longest));
    }
  }
  auto term_patterns = build_keyword_term_regex(joined, q.terms.size(), q.exact_term);
  q.word_regex = std::move(term_patterns.whole_word);
  q.word_flex_regex = std::move(term_patterns.separator_tolerant);
  return q;
}

Result<KeywordQuery> build_keyword_query(std::string_view query, bool strict, std::uint64_t top_k,
                                         std::optional<std::size_t> query_count) {
  return build_keyword_query_with_depth(query, strict, keyword_max_collect(top_k, query_count.value_or(1)));
}

// Lowers ASCII text in place in `out`, whose memory is reused from chunk to chunk. The first byte
// outside ASCII ends the fast path, and the whole text is then lowered again from the start by
// utils::to_lower.
void lower_into(std::string& out, std::string_view text) {
  const std::size_t n = text.size();
  out.resize(n);
  const char* in = text.data();
  char* dst = out.data();
  std::size_t i = 0;
  bool non_ascii = false;
#if defined(__SSE2__)
  // 16 bytes at a time: 'A'..'Z' gain 0x20; any byte with the high bit set means non-ASCII text.
  const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80 - 'A'));
  const __m128i limit = _mm_set1_epi8(static_cast<char>(-128 + 26));
  const __m128i bit = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // This test must come before the shift, since bytes with the high bit set could wrap into the
    // range of the capitals.
    if (_mm_movemask_epi8(v) != 0) {
      non_ascii = true;
      break;
    }
    const __m128i upper = _mm_cmplt_epi8(_mm_add_epi8(v, shift), limit);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_add_epi8(v, _mm_and_si128(upper, bit)));
  }
#endif
  for (; i < n && !non_ascii; ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    non_ascii = c >= 0x80;
    dst[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (non_ascii) out = utils::to_lower(text);
}

// The lowered text is owned here, and the other forms wait until they are asked for. The chunk is
// kept by address and its contexts are read later, so it must outlive the use of this object.
void ChunkMatchText::reset(const VectorChunk& chunk) {
  lower_into(owned_lower_, chunk.content);
  chunk_ = &chunk;
  content_lower_ = owned_lower_;
  has_context_ = chunk.context_before.has_value() || chunk.context_after.has_value();
  content_norm_ready_ = false;
  combined_ready_ = false;
}

// Takes forms made elsewhere without copying them, so their buffers must stay alive and unchanged
// while this object is used. The combined form is still made here on demand.
void ChunkMatchText::reset(const VectorChunk& chunk, std::string_view content_lower, std::string_view content_norm) {
  chunk_ = &chunk;
  content_lower_ = content_lower;
  content_norm_ = content_norm;
  has_context_ = chunk.context_before.has_value() || chunk.context_after.has_value();
  content_norm_ready_ = true;
  combined_ready_ = false;
}

void ChunkMatchText::reset(const VectorChunk& chunk, std::string_view content_lower, std::string_view content_norm,
                           std::string_view combined_norm) {
  // The shorter overload clears the flag of the combined form, so it has to run before that form
  // is set.
  reset(chunk, content_lower, content_norm);
  combined_view_ = combined_norm;
  combined_ready_ = true;
}

// For callers that hold only the lowered content; the collapsed form is made from it if a test
// needs it.
void ChunkMatchText::reset_lower(const VectorChunk& chunk, std::string_view content_lower) {
  chunk_ = &chunk;
  content_lower_ = content_lower;
  has_context_ = chunk.context_before.has_value() || chunk.context_after.has_value();
  content_norm_ready_ = false;
  combined_ready_ = false;
}

void ChunkMatchText::ensure_content_norm() const {
  if (content_norm_ready_) return;
  // The owned string is filled first and the view taken after, since assigning may move its
  // memory.
  owned_norm_ = collapse_whitespace(content_lower_);
  content_norm_ = owned_norm_;
  content_norm_ready_ = true;
}

void ChunkMatchText::ensure_combined_norm() const {
  if (combined_ready_) return;
  ensure_content_norm();
  const auto& before = chunk_->context_before;
  const auto& after = chunk_->context_after;
  std::string before_norm = before ? collapse_whitespace(utils::to_lower(*before)) : std::string();
  std::string after_norm = after ? collapse_whitespace(utils::to_lower(*after)) : std::string();
  combined_norm_.clear();
  combined_norm_.reserve(before_norm.size() + content_norm_.size() + after_norm.size() + 2);
  // Both spaces are written even where a part is missing, so content "foo bar" after "Intro" with
  // nothing behind it gives "intro foo bar " with a space at the end. collapsed_combined in the
  // hit refinement relies on this fixed layout.
  combined_norm_ += before_norm;
  combined_norm_ += ' ';
  combined_norm_ += content_norm_;
  combined_norm_ += ' ';
  combined_norm_ += after_norm;
  combined_view_ = combined_norm_;
  combined_ready_ = true;
}

namespace {

// Tries the rules in their order, skipping a rule whose required literal is missing: every pattern
// and test below can only succeed on a text that holds its literal, and one that holds `joined`
// has already passed.
bool quick_test(const KeywordQuery& q, const ChunkMatchText& t) {
  const std::string_view x = t.content_lower();
  // A hit here only says that the chunk deserves the full test: the text may still hold the query
  // inside a longer word, which the patterns then refuse.
  if (contains(x, q.lowered) || (q.joined != q.lowered && contains(x, q.joined))) return true;
  // Without `joined` in x, the prefix pattern, the "\b{}\w*\b" variant, the token-prefix test
  // and the ideograph substring test all fail.
  if (q.terms.size() >= 2) {
    // Both tests below need every term in x: the phrase holds them all, and so does the collapsed
    // query, whose blank-free pieces the collapsed text holds only where x does. A text missing
    // one is passed over before it is collapsed.
    if (!std::all_of(q.terms.begin(), q.terms.end(), [&](const std::string& term) { return contains(x, term); }))
      return false;
    // Collapsing finds words parted by a line break or several blanks: "foo\nbar" becomes "foo
    // bar".
    if (contains(t.content_norm(), q.collapsed)) return true;
    return q.phrase_regex && q.phrase_regex->is_match(x);
  }
  if (q.flex_regex && contains(x, q.flex_literal) && q.flex_regex->is_match(x)) return true;
  if (q.variant_regex && !q.variant_literal.empty() && contains(x, q.variant_literal) && q.variant_regex->is_match(x))
    return true;
  return false;
}

// The content is tried before the combined form, which holds the content too but adds the context.
// A missing pattern counts as no match.
bool on_t1_or_t2(const std::optional<utils::Regex>& re, const ChunkMatchText& t) {
  return re && (re->is_match(t.content_norm()) || re->is_match(t.combined_norm()));
}

}  // namespace

bool chunk_matches_keyword_query(const KeywordQuery& q, const ChunkMatchText& t) {
  const std::string_view t0 = t.content_lower();
  // quick_test reads the content alone, so its failure rejects only a chunk without context. With
  // a context the query may still stand there or run across the border between the two.
  if (!quick_test(q, t) && !t.has_context()) return false;
  if (q.terms.size() >= 2) {
    // The collapsed forms are made only when the plain text does not decide.
    if (matches(q.phrase_regex, t0)) return true;
    const std::string_view t1 = t.content_norm();
    const std::string_view t2 = t.combined_norm();
    if (matches(q.phrase_regex, t1) || matches(q.phrase_regex, t2)) return true;
    // The white-space-collapsed content is the content's collapsed form.
    return q.allow_partial && (contains(t1, q.collapsed) || contains(collapse_whitespace(t2), q.collapsed));
  }
  // The rules for a single term work on the collapsed forms; the plain text is passed on only for
  // the field test at the end of each branch.
  const std::string_view t1 = t.content_norm();
  const std::string_view t2 = t.combined_norm();
  if (q.exact_term) {
    return on_t1_or_t2(q.exact_regex, t) || on_t1_or_t2(q.flex_regex, t) || on_t1_or_t2(q.variant_regex, t) ||
           term_matches_chunk_fields(q.joined, t0, t1, t2);
  }
  if (on_t1_or_t2(q.word_regex, t) || on_t1_or_t2(q.word_flex_regex, t) || on_t1_or_t2(q.prefix_regex, t))
    return true;
  // Starting a longer word is enough only in a partial search, and only for a term of two bytes or
  // more.
  if (q.allow_partial && q.joined.size() >= 2 && (has_token_prefix(t1, q.joined) || has_token_prefix(t2, q.joined)))
    return true;
  return term_matches_chunk_fields(q.joined, t0, t1, t2);
}

// The words may stand in any order and at any distance. A query of fewer than two terms has no
// word patterns, and the loop would accept every chunk, so it is turned away first.
bool chunk_holds_all_words(const KeywordQuery& q, const ChunkMatchText& t) {
  if (q.terms.size() < 2) return false;
  auto all_in = [&](std::string_view text) {
    // The cheap literal search runs before the pattern and spares most chunks the matching.
    for (std::size_t k = 0; k < q.word_regexes.size(); ++k)
      if (!contains(text, q.word_literals[k]) || !matches(q.word_regexes[k], text)) return false;
    return true;
  };
  // The combined form includes the content, so some words may stand in the content and others in
  // its context. Without a context it adds no words and is not made.
  return all_in(t.content_lower()) || (t.has_context() && all_in(t.combined_norm()));
}

// Gives the number of words in the shortest stretch of text that holds every word of the query, or
// none when a word is absent or its pattern is missing. The stretch is chosen by bytes and its
// words are counted afterwards.
std::optional<std::size_t> all_words_window(const KeywordQuery& q, std::string_view text) {
  // Every match of every word, by position; then the shortest window holding one of each.
  struct WordMatch {
    std::size_t start;
    std::size_t end;
    std::size_t word;
  };
  std::vector<WordMatch> found;
  for (std::size_t k = 0; k < q.word_regexes.size(); ++k) {
    if (!q.word_regexes[k]) return std::nullopt;
    const std::size_t before = found.size();
    for (const auto& m : q.word_regexes[k]->find_all(text)) found.push_back({m.start, m.end, k});
    if (found.size() == before) return std::nullopt;
  }
  if (found.empty()) return std::nullopt;
  // The window below moves over the matches from left to right, which needs them ordered by start.
  std::sort(found.begin(), found.end(), [](const WordMatch& a, const WordMatch& b) { return a.start < b.start; });
  const std::size_t n = q.word_regexes.size();
  std::vector<std::size_t> in_window(n, 0);
  std::size_t covered = 0;
  std::optional<std::size_t> best;  // bytes of the shortest window
  std::size_t best_start = 0;
  std::size_t left = 0;
  // Matches are ordered by start, so an earlier one can end later than the newest. The set keeps
  // the ends sorted, and its last entry is the true end of the window.
  std::multiset<std::size_t> ends;
  for (std::size_t right = 0; right < found.size(); ++right) {
    if (in_window[found[right].word]++ == 0) ++covered;
    ends.insert(found[right].end);
    // While all words are covered the window is measured and then loses its leftmost match. For
    // "red" and "blue" in "red x x blue red" the first window spans 12 bytes, and the one from
    // "blue" to the last "red" spans 8 and wins. Of equal spans the first stays.
    while (covered == n) {
      const std::size_t span = *ends.rbegin() - found[left].start;
      if (!best || span < *best) {
        best = span;
        best_start = found[left].start;
      }
      // Erasing through `find` removes a single entry; erasing by value would also remove other
      // matches that end at the same byte.
      ends.erase(ends.find(found[left].end));
      if (--in_window[found[left].word] == 0) --covered;
      ++left;
    }
  }
  if (!best) return std::nullopt;
  std::size_t words = 0;
  for_each_word(text.substr(best_start, *best), [&](std::string_view) { ++words; });
  return words;
}

// Returns true when the caller can stop scanning because the limit is reached, not when the chunk
// matched. A match that leaves room is added and still returns false.
bool score_chunk_keywords(const KeywordQuery& query, const VectorChunk& chunk, std::vector<ScoredHit>& hits,
                          const ChunkMatchText* match_text) {
  if (hits.size() >= query.max_collect) return true;
  std::optional<ChunkMatchText> own;
  // Forms are made here only if the caller brought none. They sit in `own` so that the pointer
  // stays valid to the end of the call.
  if (!match_text) match_text = &own.emplace(chunk);
  if (!chunk_matches_keyword_query(query, *match_text)) return false;
  hits.push_back(ScoredHit{kKeywordHitScore, chunk});
  return hits.size() >= query.max_collect;
}

}  // namespace papyrel::store::search
