#include "search/hybrid_search.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "search/result_finish.h"
#include "search/semantic_search.h"
#include "utils/app_log.h"
#include "utils/substring.h"
#include "utils/text.h"
#include "store/search/disk_keyword_scan.h"
#include "store/search/disk_search_form.h"
#include "store/search/keyword_rank.h"
#include "store/search/keyword_terms.h"
#include "store/search/scored_hits.h"
#include "store/storage.h"

namespace papyrel::search {

namespace fs = std::filesystem;
namespace vs = store::search;

std::uint64_t hybrid_candidate_depth(std::uint64_t top_k) { return vs::keyword_max_collect(top_k, 1); }

std::optional<fs::path> disk_source(const store::LibraryHandle& library) {
  if (library.is_disk_only() && library.db_path) return *library.db_path;
  return std::nullopt;
}

namespace {

using utils::contains;

std::string store_file_label(const fs::path& db_path) {
  std::string name = db_path.filename().string();
  if (name.empty() || !utils::is_valid_utf8(name)) return "?";
  return name;
}

}  // namespace

namespace {

// Step 3 of the hybrid score: whether the chunk matches the query as a phrase, from its
// lower-cased content and its lower-cased context text (the content itself when it has none,
// which finds the same terms and phrases as the content between two spaces).
bool phrase_matches(const vs::KeywordQuery& query, const vs::HitPatterns& patterns, std::string_view content_lower,
                    std::string_view context) {
  if (query.joined.empty()) return false;
  const bool joined_in = contains(content_lower, query.joined) || contains(context, query.joined);
  if (query.terms.size() >= 2)
    return query.phrase_regex ? (query.phrase_regex->is_match(content_lower) || query.phrase_regex->is_match(context))
                              : joined_in;
  if (query.exact_term)
    return joined_in || vs::matches(patterns.separator_flexible, content_lower) ||
           vs::matches(patterns.separator_flexible, context);
  return joined_in;
}

// Steps 4 and 5: the score from the cosine, the phrase match and the number of terms present.
float mix_hybrid_score(float cos, bool phrase, std::size_t present, std::size_t n) {
  float w = 0.0f;
  float bonus = 0.0f;
  if (phrase) {
    w = 1.0f;
    bonus = 0.1f;
  } else if (n > 0) {
    w = static_cast<float>(present) / static_cast<float>(n);
  }
  return bonus + (cos >= 0.9f ? 0.3f * w + 0.7f * cos : w);
}

}  // namespace

float hybrid_score_chunk(const std::vector<float>& q, const VectorChunk& chunk, const vs::KeywordQuery& query,
                         const vs::HitPatterns& patterns) {
  return hybrid_score_chunk(q, chunk, query, patterns, utils::to_lower(chunk.content));
}

float hybrid_score_chunk(const std::vector<float>& q, const VectorChunk& chunk, const vs::KeywordQuery& query,
                         const vs::HitPatterns& patterns, std::string_view content_lower) {
  const float cos = vs::cosine_similarity(q, chunk.embedding);
  std::string context_lower;
  const bool has_context = chunk.context_before || chunk.context_after;
  if (has_context && !query.joined.empty()) {
    std::string raw;
    raw.reserve(chunk.content.size() + 64);
    if (chunk.context_before) raw += *chunk.context_before;
    raw += ' ';
    raw += chunk.content;
    raw += ' ';
    if (chunk.context_after) raw += *chunk.context_after;
    context_lower = utils::to_lower(raw);
  }
  const bool phrase =
      phrase_matches(query, patterns, content_lower, has_context ? std::string_view(context_lower) : content_lower);
  std::size_t present = 0;
  for (const auto& term : query.terms) present += contains(content_lower, term) ? 1 : 0;
  return mix_hybrid_score(cos, phrase, present, query.terms.size());
}

std::vector<VectorChunk> refine_hybrid_hits(std::vector<ScoredHit> hits, const vs::KeywordQuery& query,
                                            const vs::HitPatterns& patterns, bool strict, std::uint64_t top_k,
                                            const store::LibraryHandle& library, bool all_words) {
  auto chosen = vs::select_hybrid_hits(std::move(hits), query, patterns, strict, top_k, all_words);
  return finish_hybrid_hits(std::move(chosen), library);
}

namespace {

using store::ChunkTextIndex;

// The entries of the index that may be keyword hits: those whose text holds `literal`, and every
// entry with a context, in scan order. A literal that is one word lies inside one word of a text,
// so the words of the library that contain it lead to those entries; another literal is looked
// for in one pass over the index's text.
std::vector<std::uint32_t> entries_to_test(const ChunkTextIndex& index, std::string_view literal) {
  std::vector<std::uint32_t> found;
  if (literal.empty() || literal.find('\0') != std::string_view::npos) {
    found.resize(index.entries.size());
    for (std::uint32_t k = 0; k < found.size(); ++k) found[k] = k;
    return found;
  }
  const std::size_t size = index.lower.size();
  std::size_t from = store::is_one_word(literal) ? size : 0;
  if (from == size) found = index.terms.entries_with_word_containing(literal);
  while (from < size) {
    const std::size_t at = utils::find_substring(index.lower, literal, from);
    if (at == std::string_view::npos) break;
    const std::size_t entry = index.entry_at(at);
    if (entry >= index.entries.size()) break;
    found.push_back(static_cast<std::uint32_t>(entry));
    from = index.entries[entry].lower_end + 1;
  }
  if (index.with_context.empty()) return found;
  std::vector<std::uint32_t> merged;
  merged.reserve(found.size() + index.with_context.size());
  std::merge(found.begin(), found.end(), index.with_context.begin(), index.with_context.end(),
             std::back_inserter(merged));
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  return merged;
}

// The literal to look for first: of a query of several terms, every one is required, so the one
// fewest chunks hold as a word (by the library's statistics) leaves the fewest chunks to test.
std::string_view rarest_required_literal(const ChunkTextIndex& index, const vs::KeywordQuery& kq) {
  if (kq.terms.size() < 2) return kq.required_literal;
  std::string_view best = kq.required_literal;
  std::uint64_t best_frequency = UINT64_MAX;
  for (std::size_t k = 0; k < kq.terms.size(); ++k) {
    const std::string& literal = kq.word_literals[k];
    if (literal.empty()) continue;
    const std::uint64_t frequency = index.terms.frequency(literal);
    if (frequency < best_frequency || (frequency == best_frequency && literal.size() > best.size())) {
      best = literal;
      best_frequency = frequency;
    }
  }
  return best;
}

}  // namespace

namespace {

// The entries of the index that are keyword candidates, best first (memory_keyword_candidates).
struct EntryCandidates {
  std::vector<std::uint32_t> entries;
  bool all_words = false;
};

EntryCandidates memory_keyword_entries(const ChunkTextIndex& index, const vs::KeywordQuery& kq) {
  EntryCandidates out;
  const std::vector<std::uint32_t> to_test = entries_to_test(index, rarest_required_literal(index, kq));
  const std::vector<std::string> words = vs::query_words(kq);
  const vs::WordStatistics stats = vs::word_statistics(words, index.terms);
  auto bm25 = [&](const ChunkTextIndex::IndexedChunk& e) {
    return vs::bm25_score(words, index.lower_of(e), e.word_count, stats);
  };
  vs::ChunkMatchText text;
  std::vector<std::uint32_t> found;
  std::vector<vs::CandidateRank> ranks;
  for (const std::uint32_t k : to_test) {
    const auto& e = index.entries[k];
    text.reset(*e.chunk, index.lower_of(e), index.norm_of(e), index.combined_of(e));
    if (!vs::chunk_matches_keyword_query(kq, text)) continue;
    found.push_back(k);
    ranks.push_back({0, bm25(e)});
  }
  if (found.empty() && kq.terms.size() >= 2) {
    out.all_words = true;
    for (const std::uint32_t k : to_test) {
      const auto& e = index.entries[k];
      text.reset(*e.chunk, index.lower_of(e), index.norm_of(e), index.combined_of(e));
      if (!vs::chunk_holds_all_words(kq, text)) continue;
      // Words that only meet across the context stand farthest apart.
      found.push_back(k);
      ranks.push_back({vs::closeness_class(vs::all_words_window(kq, index.lower_of(e))), bm25(e)});
    }
  }
  for (const std::size_t r : vs::best_candidates(ranks, kq.max_collect)) out.entries.push_back(found[r]);
  return out;
}

vs::HitForms forms_of(const ChunkTextIndex& index, const ChunkTextIndex::IndexedChunk& e) {
  return vs::HitForms{index.lower_of(e), index.norm_of(e), index.combined_of(e)};
}

// For each entry of the index, how many of the query's terms its lower-cased content holds (each
// term counted once per entry, a repeated term once per repetition). A term that is one word lies
// inside one word of a text, so the library's words that contain it lead to its entries; another
// is looked for in one pass over the index's text.
std::vector<std::uint32_t> terms_present(const ChunkTextIndex& index, const vs::KeywordQuery& kq) {
  std::vector<std::uint32_t> present(index.entries.size(), 0);
  std::vector<std::uint32_t> counted(index.entries.size(), 0);  // the last term (from 1) counted
  std::uint32_t stamp = 0;
  for (const auto& term : kq.terms) {
    ++stamp;
    if (store::is_one_word(term)) {
      index.terms.for_each_word_containing(term, [&](std::uint32_t id) {
        for (const std::uint32_t e : index.terms.postings[id])
          if (counted[e] != stamp) {
            counted[e] = stamp;
            ++present[e];
          }
      });
      continue;
    }
    if (term.find('\0') != std::string::npos) {
      for (std::size_t e = 0; e < index.entries.size(); ++e)
        present[e] += contains(index.lower_of(index.entries[e]), term) ? 1 : 0;
      continue;
    }
    for (std::size_t from = 0; from < index.lower.size();) {
      const std::size_t at = utils::find_substring(index.lower, term, from);
      if (at == std::string_view::npos) break;
      const std::size_t entry = index.entry_at(at);
      if (entry >= index.entries.size()) break;
      ++present[entry];
      from = index.entries[entry].lower_end + 1;
    }
  }
  return present;
}

// Step 9 for a small library in memory with few candidates: the candidates with their 0.9 and
// every other chunk with its hybrid score, best first (equal scores: the candidates first, in
// their order, then the others in the index's order), at most kMaxRankedHits. Each hit's source
// is its entry in the index.
//
// A chunk without context whose content lacks one of the query's terms cannot stay in the
// refinement as a hit by meaning (below the keyword tier it needs the phrase, the collapsed query,
// or for one term the term itself, each holding every term; only the flexible separators of one
// hyphenated term, or the words of an all-words query, match other text). Such chunks are left out
// once the ranking is cut, which changes nothing in the refinement's answer.
std::vector<vs::RankedHit> rank_in_full(const ChunkTextIndex& index, const std::vector<std::uint32_t>& candidates,
                                        const std::vector<std::uint8_t>& is_candidate,
                                        const std::vector<float>& embedding, const vs::KeywordQuery& kq,
                                        const vs::HitPatterns& patterns, bool all_words) {
  const std::size_t n = index.entries.size();
  std::vector<const std::vector<float>*> vectors(n);
  for (std::size_t e = 0; e < n; ++e) vectors[e] = &index.entries[e].chunk->embedding;
  std::vector<float> cos(n, 0.0f);
  vs::cosine_similarity_batch(embedding, vectors.data(), n, cos.data());
  const std::vector<std::uint32_t> present = terms_present(index, kq);
  const std::size_t terms = kq.terms.size();
  // A phrase holds every term; one term that is absent settles it but for a single hyphenated
  // exact term, whose flexible pattern matches other separators.
  const bool present_decides = terms >= 2 || !(kq.exact_term && patterns.separator_flexible);

  struct ScoredEntry {
    float score;
    std::uint32_t entry;
  };
  std::vector<ScoredEntry> entries;
  entries.reserve(n);
  for (const std::uint32_t e : candidates) entries.push_back({vs::kKeywordHitScore, e});
  for (std::uint32_t e = 0; e < n; ++e) {
    if (is_candidate[e]) continue;
    const auto& ie = index.entries[e];
    const VectorChunk& chunk = *ie.chunk;
    const std::string_view lower = index.lower_of(ie);
    bool phrase;
    if (chunk.context_before || chunk.context_after)
      phrase = phrase_matches(kq, patterns, lower, index.context_of(ie));
    else if (present_decides && present[e] < terms)
      phrase = false;
    else
      phrase = phrase_matches(kq, patterns, lower, lower);
    entries.push_back({mix_hybrid_score(cos[e], phrase, present[e], terms), e});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ScoredEntry& a, const ScoredEntry& b) { return vs::hybrid_hit_before(a.score, b.score); });
  if (entries.size() > kMaxRankedHits) entries.resize(kMaxRankedHits);
  const bool needs_every_term = !all_words && (terms >= 2 || !patterns.separator_flexible);
  std::vector<vs::RankedHit> ranked;
  ranked.reserve(entries.size());
  for (const auto& e : entries) {
    const auto& ie = index.entries[e.entry];
    const bool has_context = ie.chunk->context_before || ie.chunk->context_after;
    if (needs_every_term && !is_candidate[e.entry] && !has_context && present[e.entry] < terms) continue;
    ranked.push_back({e.score, ie.chunk, forms_of(index, ie), e.entry});
  }
  return ranked;
}

// Hits of equal score, best first: the candidates in their order, then the other chunks by BM25
// over the query's words, larger first, stable. Hits that the refinement drops never take part,
// and dropping keeps the order of the others, so ordering the hits that stay gives them the same
// order as ordering all of them first.
void order_ties_by_bm25(std::vector<vs::RankedHit>& hits, const ChunkTextIndex& index, const vs::KeywordQuery& kq,
                        const std::vector<std::uint8_t>& is_candidate) {
  const std::vector<std::string> words = vs::query_words(kq);
  std::vector<double> tie;
  std::vector<std::size_t> order;
  std::vector<vs::RankedHit> group;
  for (std::size_t begin = 0; begin < hits.size();) {
    std::size_t end = begin + 1;
    while (end < hits.size() && !vs::hybrid_hit_before(hits[begin].score, hits[end].score) &&
           !vs::hybrid_hit_before(hits[end].score, hits[begin].score))
      ++end;
    if (end - begin > 1) {
      tie.clear();
      for (std::size_t k = begin; k < end; ++k) {
        const auto& ie = index.entries[hits[k].source];
        tie.push_back(is_candidate[hits[k].source] ? std::numeric_limits<double>::infinity()
                                                   : vs::bm25_score(words, index.lower_of(ie), ie.word_count, index.terms));
      }
      order.resize(end - begin);
      for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return tie[a] > tie[b]; });
      group.assign(hits.begin() + static_cast<std::ptrdiff_t>(begin), hits.begin() + static_cast<std::ptrdiff_t>(end));
      for (std::size_t k = 0; k < order.size(); ++k) hits[begin + k] = group[order[k]];
    }
    begin = end;
  }
}

// The chosen hits as independent records, to be finished outside the cache's lock.
std::vector<ScoredHit> copy_chosen(const std::vector<vs::RankedHit>& chosen) {
  std::vector<ScoredHit> out;
  out.reserve(chosen.size());
  for (const auto& r : chosen) out.push_back(ScoredHit{r.score, *r.chunk});
  return out;
}

}  // namespace

KeywordCandidates memory_keyword_candidates(const ChunkTextIndex& index, const vs::KeywordQuery& kq) {
  const EntryCandidates found = memory_keyword_entries(index, kq);
  KeywordCandidates out;
  out.all_words = found.all_words;
  out.hits.reserve(found.entries.size());
  for (const std::uint32_t e : found.entries) out.hits.push_back(ScoredHit{vs::kKeywordHitScore, *index.entries[e].chunk});
  return out;
}

namespace {

// Whether the candidates are ranked with every chunk of the library by meaning (step 9): a long
// query with its vector, a small library and few candidates. The storage does not decide it.
bool ranks_with_every_chunk(bool long_embedding, std::uint64_t size, std::size_t candidates) {
  return long_embedding && size <= kFullScoringMaxChunks && candidates <= kFullScoringMaxCandidates;
}

// Steps 9 and 10 over the keyword candidates of an index: ranked with every chunk by meaning
// (`embedding` given), else refined as they stand; the chosen hits copied out of the index.
std::vector<ScoredHit> choose_from_index(const ChunkTextIndex& index, const EntryCandidates& found,
                                         const vs::KeywordQuery& kq, const vs::HitPatterns& patterns, bool strict,
                                         std::uint64_t top_k, const std::vector<float>* embedding) {
  if (embedding) {
    std::vector<std::uint8_t> is_candidate(index.entries.size(), 0);
    for (const std::uint32_t e : found.entries) is_candidate[e] = 1;
    auto kept = vs::keep_matching_hits(
        rank_in_full(index, found.entries, is_candidate, *embedding, kq, patterns, found.all_words), kq, patterns, strict,
        found.all_words);
    order_ties_by_bm25(kept, index, kq, is_candidate);
    return copy_chosen(vs::spread_kept_hits(std::move(kept), top_k));
  }
  std::vector<vs::RankedHit> ranked;
  ranked.reserve(found.entries.size());
  for (const std::uint32_t e : found.entries) {
    const auto& ie = index.entries[e];
    ranked.push_back({vs::kKeywordHitScore, ie.chunk, forms_of(index, ie), e});
  }
  return copy_chosen(vs::select_ranked_hits(std::move(ranked), kq, patterns, strict, top_k, found.all_words));
}

// The rows of a small library on disk (one being imported) read into an index, kept while the
// store's rows stay as they were read: one per store, for a few stores.
class SmallLibraryRows {
 public:
  Result<std::shared_ptr<const store::ChunkCache>> of(const store::LibraryHandle& library,
                                                          const fs::path& db_path) {
    PAPYREL_TRY(std::string state, vs::disk_store_state(db_path));
    const std::string key = db_path.native();
    {
      std::lock_guard lock(mutex_);
      auto it = kept_.find(key);
      if (it != kept_.end() && it->second.state == state) return it->second.rows;
    }
    auto rows = std::make_shared<store::ChunkCache>();
    PAPYREL_CHECK(store::load_from_db(library, *rows));
    // Kept only when no write came between the two reads of the state.
    auto after = vs::disk_store_state(db_path);
    if (after && *after == state) {
      std::lock_guard lock(mutex_);
      if (kept_.size() >= kStores && !kept_.count(key)) kept_.erase(kept_.begin());
      kept_[key] = Kept{state, rows};
    }
    return std::shared_ptr<const store::ChunkCache>(std::move(rows));
  }

 private:
  static constexpr std::size_t kStores = 4;
  struct Kept {
    std::string state;
    std::shared_ptr<const store::ChunkCache> rows;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;
};

SmallLibraryRows& small_library_rows() {
  static SmallLibraryRows* rows = new SmallLibraryRows();
  return *rows;
}

}  // namespace

Result<std::vector<VectorChunk>> hybrid_search_library(const store::LibraryHandle& library,
                                                       const std::optional<std::vector<float>>& embedding,
                                                       std::string_view query, std::uint64_t top_k, bool strict,
                                                       const std::optional<fs::path>& disk_db_path,
                                                       bool* answered_by_meaning) {
  const bool on_disk = disk_db_path.has_value();
  if (answered_by_meaning) *answered_by_meaning = false;

  // 1. Size.
  std::uint64_t size = 0;
  if (on_disk) {
    PAPYREL_TRY(size, store::count_vector_chunks(*disk_db_path));
  } else {
    std::shared_lock lock(library.cache->mutex);
    size = library.cache->chunks.size();
  }

  // 2.-4. The prepared query.
  const std::string trimmed = utils::trim(query);
  if (trimmed.empty()) return std::vector<VectorChunk>{};
  const bool short_query = trimmed.size() < kShortQueryBytes;
  const bool long_embedding = embedding.has_value() && !short_query;
  PAPYREL_TRY(vs::KeywordQuery kq, vs::build_keyword_query_with_depth(trimmed, strict, hybrid_candidate_depth(top_k)));
  // 8. Hit patterns (made before the candidates, which never need them).
  const vs::HitPatterns patterns =
      vs::build_hit_patterns(kq.joined, kq.terms.size(), kq.exact_term, kq.allow_partial);

  if (!on_disk) {
    // 5., 9. and 10. under one read lock of the cache: the hits refer to the cached chunks and to
    // their search forms in the cache's text index until the chosen ones are copied out.
    std::vector<ScoredHit> chosen;
    bool by_meaning = false;
    {
      std::shared_lock lock(library.cache->mutex);
      ChunkTextIndex scratch;
      const ChunkTextIndex& index = store::current_text_index(*library.cache, scratch);
      EntryCandidates found;
      if (!kq.terms.empty()) found = memory_keyword_entries(index, kq);
      // 7. No candidate: the ranking by meaning when the query carries an embedding.
      if (found.entries.empty()) {
        if (answered_by_meaning) *answered_by_meaning = embedding.has_value();
        if (!embedding) return std::vector<VectorChunk>{};
        chosen = semantic_rank_cache(*library.cache, *embedding, top_k);
        by_meaning = true;
      } else {
        const bool every_chunk = ranks_with_every_chunk(long_embedding, size, found.entries.size());
        chosen = choose_from_index(index, found, kq, patterns, strict, top_k, every_chunk ? &*embedding : nullptr);
      }
    }
    // Finished outside the lock: a missing context is read from the library's document texts.
    if (by_meaning) return finalize_result_chunks(std::move(chosen));
    return finish_hybrid_hits(std::move(chosen), library);
  }

  // 5. Keyword candidates of a library on disk, best first, with their stored embeddings: the
  // same as the library held in memory finds.
  KeywordCandidates found;
  if (!kq.terms.empty()) {
    PAPYREL_TRY(auto lists, vs::collect_keyword_candidates_disk(*disk_db_path, {&kq}));
    found = std::move(lists.front());
  }
  std::vector<ScoredHit>& candidates = found.hits;

  // 7. No candidate: the vector scan when the query carries an embedding.
  if (candidates.empty()) {
    if (answered_by_meaning) *answered_by_meaning = embedding.has_value();
    if (embedding) {
      utils::append_app_log(fmt::format(
          "[search] hybrid disk: 0 keyword hits \u2192 semantic_sqlite fallback db={} top_k={} rows_cap={} "
          "query_chars={} short_query={}",
          store_file_label(*disk_db_path), top_k, kSemanticFallbackRows, utils::count_code_points(trimmed),
          short_query ? "true" : "false"));
      return semantic_search_sqlite(*disk_db_path, *embedding, top_k, kSemanticFallbackRows);
    }
    if (!kq.terms.empty()) {
      utils::append_app_log(fmt::format(
          "[search] hybrid disk: 0 keyword hits and no semantic fallback (no embedding \u2014 e.g. keyword_search API) "
          "query={}",
          trimmed));
    }
    return std::vector<VectorChunk>{};
  }

  // 9. A small library on disk (one being imported) ranks as it would in memory: its rows are read
  // into an index for this search.
  if (ranks_with_every_chunk(long_embedding, size, candidates.size())) {
    PAPYREL_TRY(auto rows, small_library_rows().of(library, *disk_db_path));
    const EntryCandidates entries = memory_keyword_entries(rows->text_index, kq);
    if (!entries.entries.empty()) {
      return finish_hybrid_hits(
          choose_from_index(rows->text_index, entries, kq, patterns, strict, top_k, &*embedding), library);
    }
  }

  // 9.-10. The candidates in their order, refined.
  return refine_hybrid_hits(std::move(candidates), kq, patterns, strict, top_k, library, found.all_words);
}

Result<std::vector<std::vector<VectorChunk>>> keyword_search_library_batch(const store::LibraryHandle& library,
                                                                           const std::vector<std::string>& queries,
                                                                           std::uint64_t top_k, bool strict,
                                                                           const std::optional<fs::path>& disk_db_path) {
  std::vector<std::vector<VectorChunk>> answers(queries.size());
  if (!disk_db_path) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
      PAPYREL_TRY(answers[i], hybrid_search_library(library, std::nullopt, queries[i], top_k, strict, std::nullopt));
    }
    return answers;
  }
  // The queries prepared as hybrid_search_library prepares them; those without terms find nothing.
  std::vector<vs::KeywordQuery> prepared;
  std::vector<std::size_t> asked;
  prepared.reserve(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const std::string trimmed = utils::trim(queries[i]);
    if (trimmed.empty()) continue;
    PAPYREL_TRY(auto kq, vs::build_keyword_query_with_depth(trimmed, strict, hybrid_candidate_depth(top_k)));
    if (kq.terms.empty()) continue;
    prepared.push_back(std::move(kq));
    asked.push_back(i);
  }
  std::vector<const vs::KeywordQuery*> pointers;
  for (const auto& kq : prepared) pointers.push_back(&kq);
  PAPYREL_TRY(auto lists, vs::collect_keyword_candidates_disk(*disk_db_path, pointers));
  for (std::size_t j = 0; j < prepared.size(); ++j) {
    auto& found = lists[j];
    if (found.hits.empty()) continue;
    const vs::KeywordQuery& kq = prepared[j];
    const vs::HitPatterns patterns = vs::build_hit_patterns(kq.joined, kq.terms.size(), kq.exact_term, kq.allow_partial);
    answers[asked[j]] = refine_hybrid_hits(std::move(found.hits), kq, patterns, strict, top_k, library, found.all_words);
  }
  return answers;
}

}  // namespace papyrel::search
