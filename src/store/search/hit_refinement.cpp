/*
 * Turns the scored hits of a hybrid search into the final short list. A filter tests each hit's
 * three text forms against the query. The hits that stay are then sorted, freed of
 * near-duplicates, sorted again and spread over pages by spread_kept_hits. The work is done on
 * RankedHit, which points at chunks and at text in a HitFormStore or an index. The ScoredHit
 * overloads wrap the same steps: rank_own_hits makes the forms, and take_chosen moves the chosen
 * chunks out at the end, so the input vector must stay in place until then.
 */
#include "store/search/hit_refinement.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include "utils/substring.h"
#include "utils/text.h"
#include "store/search/keyword_terms.h"

namespace papyrel::store::search {

namespace {

using utils::contains;

// utils::trim, without a copy.
std::string_view trim_view(std::string_view s) {
  std::size_t start = 0;
  // Each step decodes a whole code point, so white space of several bytes is dropped as a unit and
  // the cut cannot fall inside a character.
  while (start < s.size()) {
    std::size_t next = start;
    if (!utils::is_unicode_whitespace(utils::next_code_point(s, next))) break;
    start = next;
  }
  s.remove_prefix(start);
  // UTF-8 is decoded forwards, so the end is found by walking the whole text and noting the
  // position after each character that is not white space. A text of white space alone leaves
  // `end` at 0 and gives an empty view.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();)
    if (!utils::is_unicode_whitespace(utils::next_code_point(s, i))) end = i;
  return s.substr(0, end);
}

// The parts of `term` cut at every "-" and "_", empty parts included.
std::vector<std::string> cut_at_separators(std::string_view term) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The loop runs one step past the last byte so that the end of the term closes the last part
  // too: "a--b" gives "a", "" and "b", and "x-" gives "x" and "".
  for (std::size_t i = 0; i <= term.size(); ++i) {
    if (i == term.size() || term[i] == '-' || term[i] == '_') {
      parts.emplace_back(term.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A term found only in the context keeps the hit when a part of it agrees with the chunk itself.
bool term_part_in_chunk(const HitPatterns& p, std::string_view content_lower) {
  const std::string_view trimmed = trim_view(content_lower);
  // The size is in bytes. Content this short has to equal a whole part of the term, while longer
  // content is searched with the whole-word patterns below.
  if (trimmed.size() < 3) {
    for (const auto& part : p.separator_parts)
      if (utils::equals_ignore_ascii_case(part, trimmed)) return true;
    return false;
  }
  for (const auto& re : p.part_patterns)
    if (re && re->is_match(content_lower)) return true;
  return false;
}

// collapse_whitespace of a context-combined text: the non-empty of its three collapsed parts,
// joined by single spaces. With content, the parts' joins are single spaces already and the text
// only differs by a space at an end where a context is missing, which no collapsed query text
// reaches; without content its two spaces meet and the text is joined again in `scratch`.
std::string_view collapsed_combined(const HitForms& f, std::string& scratch) {
  // Only a chunk without content can have two joining spaces side by side, so for the others the
  // stored form is returned with no copy.
  if (!f.content_norm.empty()) return f.combined_norm;
  // Each collapsed part holds single spaces at most, so the first double space is the place where
  // the content would stand. "intro" and "end" around empty content are stored as "intro  end" and
  // come back as "intro end". The returned view may point into `scratch` and then lasts until the
  // next call.
  const std::size_t gap = f.combined_norm.find("  ");
  if (gap == std::string_view::npos) return f.combined_norm;
  const std::string_view before = f.combined_norm.substr(0, gap);
  const std::string_view after = f.combined_norm.substr(gap + 2);
  scratch.assign(before);
  if (!before.empty() && !after.empty()) scratch.push_back(' ');
  scratch.append(after);
  return scratch;
}

// A set of keys (a text and a number) that makes its table once, for at most `capacity` keys.
class KeySet {
 public:
  // The table size is a power of two, so a mask can replace the modulo, and at least twice the
  // capacity: 100 keys give 256 slots. As the table does not grow, a caller must not insert more
  // than `capacity` keys. The free slots are what ends the probing in both methods below.
  explicit KeySet(std::size_t capacity) {
    std::size_t size = 16;
    while (size < capacity * 2) size *= 2;
    slots_.assign(size, Slot{});
  }
  // True when the key was not in the set (it is now).
  bool insert(std::string_view text, std::uint32_t number) {
    const std::size_t hash = std::hash<std::string_view>{}(text) * 31 + number;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.used) {
        // The slot keeps a view of the text and no copy, so the string behind a key has to outlive
        // the set.
        s = Slot{true, number, text};
        return true;
      }
      if (s.number == number && s.text == text) return false;
    }
  }
  bool contains(std::string_view text, std::uint32_t number) const {
    const std::size_t hash = std::hash<std::string_view>{}(text) * 31 + number;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.used) return false;
      if (s.number == number && s.text == text) return true;
    }
  }

 private:
  struct Slot {
    bool used = false;
    std::uint32_t number = 0;
    std::string_view text;
  };
  std::vector<Slot> slots_;
};

// Ranked hits over chunks that carry themselves, with their forms made in `store`.
std::vector<RankedHit> rank_own_hits(const std::vector<ScoredHit>& hits, HitFormStore& store) {
  std::size_t bytes = 0;
  // The size is a guess that saves regrowth. A larger total does no harm, since the store keeps
  // offsets and not pointers.
  for (const auto& h : hits) bytes += 2 * h.chunk.content.size() + 8;
  store.reserve(hits.size(), bytes);
  // All chunks are added before the first call of `forms`, because a later add may move the buffer
  // and leave earlier views dangling.
  for (const auto& h : hits) store.add(h.chunk);
  std::vector<RankedHit> ranked;
  ranked.reserve(hits.size());
  for (std::size_t k = 0; k < hits.size(); ++k) ranked.push_back({hits[k].score, &hits[k].chunk, store.forms(k)});
  return ranked;
}

// The chosen hits as hits carrying their chunks, moved out of `hits` (which the chosen refer to).
std::vector<ScoredHit> take_chosen(const std::vector<RankedHit>& chosen, std::vector<ScoredHit>& hits) {
  // Chosen hits are known by the address of their chunk, so `hits` must not have been resized or
  // reordered since rank_own_hits. The lookup uses addresses alone and still works after some
  // chunks have been moved from. A chunk may be chosen once at most, as a second move would find
  // it emptied.
  std::unordered_map<const VectorChunk*, std::size_t> position;
  for (std::size_t k = 0; k < hits.size(); ++k) position.emplace(&hits[k].chunk, k);
  std::vector<ScoredHit> out;
  out.reserve(chosen.size());
  for (const auto& r : chosen) out.push_back(ScoredHit{r.score, std::move(hits[position.at(r.chunk)].chunk)});
  return out;
}

}  // namespace

// Patterns are made for a query of one term; for other counts the result stays empty and
// hit_matches_query decides with the phrase and word patterns of the query. `joined` is expected
// in lower case, like the forms it is matched against.
HitPatterns build_hit_patterns(std::string_view joined, std::size_t term_count, bool exact_term, bool allow_partial) {
  HitPatterns p;
  if (term_count != 1) return p;
  p.whole_word = compile_optional(whole_word_pattern(joined));
  if (joined.find_first_of("-_") != std::string_view::npos)
    p.separator_flexible = compile_optional(separator_flexible_pattern(joined));
  // The ending may be followed by more word characters: "abc-r" also finds "abc-r2".
  if (exact_term && joined.size() >= 2 && joined.substr(joined.size() - 2) == "-r")
    p.r_suffix = compile_optional("\\b" + utils::regex_escape(joined.substr(0, joined.size() - 2)) + "-r\\w*\\b");
  // An ordinary term may be the start of a longer word when partial matches are allowed: "index"
  // finds "indexes". Exact terms do not get this pattern.
  if (allow_partial && !exact_term && joined.size() >= 2)
    p.word_prefix = compile_optional("\\b" + utils::regex_escape(joined) + "\\w*");
  if (exact_term) {
    p.separator_parts = cut_at_separators(joined);
    for (const auto& part : split_query_terms(joined)) p.part_patterns.push_back(compile_optional(whole_word_pattern(part)));
  }
  return p;
}

// Equal scores give false both ways, as std::stable_sort requires, so ties keep their incoming
// order. 0.95 goes before 0.9, and both go before 0.4.
bool hybrid_hit_before(float a, float b) {
  if (a >= kKeywordHitScore) return b < kKeywordHitScore || b < a;
  return b < kKeywordHitScore && a > b;
}

void sort_hybrid_hits(std::vector<ScoredHit>& hits) {
  if (hits.size() < 2) return;
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ScoredHit& a, const ScoredHit& b) { return hybrid_hit_before(a.score, b.score); });
}

void sort_hybrid_hits(std::vector<RankedHit>& hits) {
  if (hits.size() < 2) return;
  std::stable_sort(hits.begin(), hits.end(),
                   [](const RankedHit& a, const RankedHit& b) { return hybrid_hit_before(a.score, b.score); });
}

void HitFormStore::reserve(std::size_t chunks, std::size_t bytes) {
  offsets_.reserve(chunks);
  buffer_.reserve(bytes);
}

void HitFormStore::add(const VectorChunk& chunk) {
  // The same forms as the keyword test makes (ChunkMatchText) and the text index keeps, made in
  // one set of buffers for all chunks.
  ChunkMatchText& text = scratch_;
  // The scratch object is reset for each chunk, and its views die with the next reset, so every
  // form is copied into the buffer before this call ends.
  text.reset(chunk);
  // Positions are stored in place of views because appending to the buffer can reallocate it.
  Offsets o{};
  o.lower_begin = buffer_.size();
  buffer_ += text.content_lower();
  o.lower_end = buffer_.size();
  o.combined_begin = buffer_.size();
  const std::string_view combined = text.combined_norm();
  buffer_ += combined;
  o.combined_end = buffer_.size();
  o.norm_begin = buffer_.size();
  buffer_ += text.content_norm();
  o.norm_end = buffer_.size();
  offsets_.push_back(o);
}

// The views point into the buffer and hold until the next `add` or the end of the store. `k` is
// the number of the chunk in the order of adding and is not checked.
HitForms HitFormStore::forms(std::size_t k) const {
  const Offsets& o = offsets_[k];
  const std::string_view b(buffer_);
  return HitForms{b.substr(o.lower_begin, o.lower_end - o.lower_begin), b.substr(o.norm_begin, o.norm_end - o.norm_begin),
                  b.substr(o.combined_begin, o.combined_end - o.combined_begin)};
}

// Decides in three branches: several words, one exact term, one ordinary term. In each the hit
// stays at the first test that succeeds.
bool hit_matches_query(const RankedHit& hit, const KeywordQuery& q, const HitPatterns& p, bool strict, bool all_words,
                       std::string& scratch) {
  const std::string_view lower = hit.forms.content_lower;
  const std::string_view norm = hit.forms.content_norm;
  const std::string_view combined = hit.forms.combined_norm;
  const std::string& joined = q.joined;

  if (q.terms.size() >= 2) {
    if (matches(q.phrase_regex, lower) || matches(q.phrase_regex, norm) || matches(q.phrase_regex, combined))
      return true;
    if (all_words) {
      // This object borrows the forms already made, so testing for all words lowers and collapses
      // nothing again.
      ChunkMatchText text;
      text.reset(*hit.chunk, lower, norm, combined);
      if (chunk_holds_all_words(q, text)) return true;
    }
    // Strict search ends here for several words. The looser test below accepts the query as plain
    // text without word borders, so "red car" is also found in "red carpet".
    if (strict) return false;
    // The collapsed content is the content's collapsed form.
    return contains(norm, q.collapsed) || contains(collapsed_combined(hit.forms, scratch), q.collapsed);
  }

  if (q.exact_term) {
    // A match in the chunk's own content is enough. The combined form is left to the stricter test
    // further down, since a match there may come from a neighbour's text.
    if (matches(p.whole_word, lower) || matches(p.separator_flexible, lower) || matches(p.r_suffix, lower)) return true;
    if (term_matches_chunk_fields(joined, lower, norm, combined)) return true;
    // The term was found with the context included but not by the tests before, so a part of it
    // has to appear in the content as well.
    if (matches(p.whole_word, combined) || matches(p.separator_flexible, combined) || matches(p.r_suffix, combined))
      return term_part_in_chunk(p, lower);
    return false;
  }

  for (const std::string_view t : {lower, combined})
    if (matches(p.whole_word, t) || matches(p.separator_flexible, t) || matches(p.word_prefix, t)) return true;
  // Single-character terms are kept out here because they would begin far too many words.
  if (!strict && joined.size() >= 2 && (has_token_prefix(lower, joined) || has_token_prefix(combined, joined)))
    return true;
  if (term_matches_chunk_fields(joined, lower, norm, combined)) return true;
  // A score at this level is what score_chunk_keywords gives its hits, so a hit that a keyword
  // search has already accepted is kept even if none of the patterns above agree.
  return hit.score >= kKeywordHitScore;
}

bool hit_matches_query(const ScoredHit& hit, const KeywordQuery& query, const HitPatterns& patterns, bool strict,
                       bool all_words) {
  HitFormStore store;
  store.add(hit.chunk);
  std::string scratch;
  // The views made here point into the local store, which is enough because the test returns a
  // plain bool.
  return hit_matches_query(RankedHit{hit.score, &hit.chunk, store.forms(0)}, query, patterns, strict, all_words,
                           scratch);
}

// The hits should come best first: of two near-duplicates of equal length the earlier one stays.
// The result may be out of order, because a longer text that replaces a shorter one goes to the
// end, so the caller has to sort again.
std::vector<RankedHit> drop_near_duplicate_hits(std::vector<RankedHit> hits) {
  std::vector<RankedHit> accepted;
  accepted.reserve(hits.size());
  KeySet ids(hits.size());
  for (const auto& h : hits) {
    const VectorChunk& c = *h.chunk;
    if (utils::is_blank(c.content)) continue;
    // The number in the key is unused for ids and kept at 0.
    if (ids.contains(c.id, 0)) continue;
    std::optional<std::size_t> duplicate;
    const std::string_view h_lower = h.forms.content_lower;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      const VectorChunk& a = *accepted[i].chunk;
      if (a.document_id != c.document_id || a.page_number != c.page_number) continue;
      // The indexes are unsigned, so the smaller is taken from the larger to avoid wrapping round.
      // Chunks 3 and 17 are 14 apart and still compared, 3 and 18 are not.
      const std::uint32_t gap = a.chunk_index > c.chunk_index ? a.chunk_index - c.chunk_index : c.chunk_index - a.chunk_index;
      if (gap > 14) continue;
      const std::string_view a_lower = accepted[i].forms.content_lower;
      const std::string_view shorter = a_lower.size() <= h_lower.size() ? a_lower : h_lower;
      const std::string_view longer = a_lower.size() <= h_lower.size() ? h_lower : a_lower;
      if (shorter.empty() || !contains(longer, shorter)) continue;
      // The ratio keeps a short passage that merely occurs inside a much longer one: 80 of 100
      // bytes gives 0.8 and counts as a duplicate, 60 of 100 gives 0.6 and both stay. The longer
      // text is not empty here, so the division is defined.
      if (static_cast<float>(shorter.size()) / static_cast<float>(longer.size()) > 0.7f) {
        duplicate = i;
        break;
      }
    }
    if (!duplicate) {
      ids.insert(c.id, 0);
      accepted.push_back(h);
      continue;
    }
    if (accepted[*duplicate].chunk->content.size() >= c.content.size()) continue;
    // The replaced hit leaves the list but its id stays in `ids`, so a later hit with that id is
    // still dropped.
    accepted.erase(accepted.begin() + static_cast<std::ptrdiff_t>(*duplicate));
    ids.insert(c.id, 0);
    accepted.push_back(h);
  }
  return accepted;
}

std::vector<ScoredHit> drop_near_duplicate_hits(std::vector<ScoredHit> hits) {
  HitFormStore store;
  const auto chosen = drop_near_duplicate_hits(rank_own_hits(hits, store));
  return take_chosen(chosen, hits);
}

// The first hit met for a page becomes the hit of that page, so the input has to be sorted for it
// to be the best one.
std::vector<RankedHit> diversify_hits_by_page(std::vector<RankedHit> hits, std::uint64_t top_k) {
  std::vector<RankedHit> pages, rest;
  pages.reserve(hits.size());
  rest.reserve(hits.size());
  KeySet seen(hits.size());
  for (const auto& h : hits) {
    if (seen.insert(h.chunk->document_id, h.chunk->page_number))
      pages.push_back(h);
    else
      rest.push_back(h);
  }
  sort_hybrid_hits(rest);
  // The remaining hits only fill free places. With `top_k` 3 and scores 0.95 and 0.9 on one page
  // and 0.5 on another, the pages give 0.95 and 0.5, then 0.9 fills the third place and the final
  // sort puts it second.
  for (const auto& h : rest) {
    if (pages.size() >= top_k) break;
    pages.push_back(h);
  }
  sort_hybrid_hits(pages);
  // With more pages than places the weakest pages are cut, and a `top_k` of 0 leaves nothing.
  if (pages.size() > top_k) pages.resize(static_cast<std::size_t>(top_k));
  return pages;
}

std::vector<ScoredHit> diversify_hits_by_page(std::vector<ScoredHit> hits, std::uint64_t top_k) {
  HitFormStore store;
  const auto chosen = diversify_hits_by_page(rank_own_hits(hits, store), top_k);
  return take_chosen(chosen, hits);
}

std::vector<RankedHit> keep_matching_hits(std::vector<RankedHit> hits, const KeywordQuery& query,
                                          const HitPatterns& patterns, bool strict, bool all_words) {
  std::string scratch;
  std::size_t kept = 0;
  // Hits that stay are moved forward within the same vector. `kept` cannot overtake `k`, so no hit
  // is overwritten before it has been tested.
  for (std::size_t k = 0; k < hits.size(); ++k)
    if (hit_matches_query(hits[k], query, patterns, strict, all_words, scratch)) hits[kept++] = hits[k];
  hits.resize(kept);
  return hits;
}

std::vector<RankedHit> spread_kept_hits(std::vector<RankedHit> kept, std::uint64_t top_k) {
  if (kept.empty()) return kept;
  // The first sort lets the better hit win among near-duplicates. The second restores the order
  // after replacements, which the page spread relies on to pick the best hit of each page.
  sort_hybrid_hits(kept);
  kept = drop_near_duplicate_hits(std::move(kept));
  sort_hybrid_hits(kept);
  return diversify_hits_by_page(std::move(kept), top_k);
}

std::vector<RankedHit> select_ranked_hits(std::vector<RankedHit> hits, const KeywordQuery& query,
                                          const HitPatterns& patterns, bool strict, std::uint64_t top_k,
                                          bool all_words) {
  return spread_kept_hits(keep_matching_hits(std::move(hits), query, patterns, strict, all_words), top_k);
}

std::vector<ScoredHit> select_hybrid_hits(std::vector<ScoredHit> hits, const KeywordQuery& query,
                                          const HitPatterns& patterns, bool strict, std::uint64_t top_k,
                                          bool all_words) {
  // The store has to live until the selection is done, since the ranked hits view its buffer. Only
  // then are the chunks moved out of `hits`.
  HitFormStore store;
  const auto chosen = select_ranked_hits(rank_own_hits(hits, store), query, patterns, strict, top_k, all_words);
  return take_chosen(chosen, hits);
}

}  // namespace papyrel::store::search
