#include "commands/search/hybrid_search.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "commands/search/result_finish.h"
#include "commands/search/semantic_search.h"
#include "utils/app_log.h"
#include "utils/text.h"
#include "vector_db/search/disk_keyword_scan.h"
#include "vector_db/search/keyword_rank.h"
#include "vector_db/search/keyword_terms.h"
#include "vector_db/search/scored_hits.h"
#include "vector_db/storage.h"

namespace papyrel::commands::search {

namespace fs = std::filesystem;
namespace vs = vector_db::search;

std::uint64_t hybrid_candidate_depth(std::uint64_t top_k) { return vs::keyword_max_collect(top_k, 1); }

std::optional<fs::path> disk_source(const vector_db::LibraryHandle& library) {
  if (library.is_disk_only() && library.db_path) return *library.db_path;
  return std::nullopt;
}

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string store_file_label(const fs::path& db_path) {
  std::string name = db_path.filename().string();
  if (name.empty() || utils::to_valid_utf8(name) != name) return "?";
  return name;
}

}  // namespace

float hybrid_score_chunk(const std::vector<float>& q, const VectorChunk& chunk, const vs::KeywordQuery& query,
                         const vs::HitPatterns& patterns) {
  return hybrid_score_chunk(q, chunk, query, patterns, utils::to_lower(chunk.content));
}

float hybrid_score_chunk(const std::vector<float>& q, const VectorChunk& chunk, const vs::KeywordQuery& query,
                         const vs::HitPatterns& patterns, std::string_view content_lower) {
  const float cos = vs::cosine_similarity(q, chunk.embedding);
  const std::size_t n = query.terms.size();
  bool phrase = false;
  if (!query.joined.empty()) {
    // Without a context the context text is the content between two spaces, which finds the same
    // terms and phrases as the content alone.
    std::string context_lower;
    const bool has_context = chunk.context_before || chunk.context_after;
    if (has_context) {
      std::string raw;
      raw.reserve(chunk.content.size() + 64);
      if (chunk.context_before) raw += *chunk.context_before;
      raw += ' ';
      raw += chunk.content;
      raw += ' ';
      if (chunk.context_after) raw += *chunk.context_after;
      context_lower = utils::to_lower(raw);
    }
    const std::string_view context = has_context ? std::string_view(context_lower) : content_lower;
    const bool joined_in = contains(content_lower, query.joined) || contains(context, query.joined);
    if (n >= 2) {
      phrase = query.phrase_regex ? (query.phrase_regex->is_match(content_lower) || query.phrase_regex->is_match(context))
                                  : joined_in;
    } else if (query.exact_term) {
      phrase = joined_in || vs::matches(patterns.separator_flexible, content_lower) ||
               vs::matches(patterns.separator_flexible, context);
    } else {
      phrase = joined_in;
    }
  }
  float w = 0.0f;
  float bonus = 0.0f;
  if (phrase) {
    w = 1.0f;
    bonus = 0.1f;
  } else if (n > 0) {
    std::size_t present = 0;
    for (const auto& term : query.terms) present += contains(content_lower, term) ? 1 : 0;
    w = static_cast<float>(present) / static_cast<float>(n);
  }
  return bonus + (cos >= 0.9f ? 0.3f * w + 0.7f * cos : w);
}

std::vector<VectorChunk> refine_hybrid_hits(std::vector<ScoredHit> hits, const vs::KeywordQuery& query,
                                            const vs::HitPatterns& patterns, bool strict, std::uint64_t top_k,
                                            const vector_db::LibraryHandle& library, bool all_words) {
  auto chosen = vs::select_hybrid_hits(std::move(hits), query, patterns, strict, top_k, all_words);
  return finish_hybrid_hits(std::move(chosen), library);
}

namespace {

using vector_db::ChunkTextIndex;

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
  std::size_t from = vector_db::is_one_word(literal) ? size : 0;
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

// Ranks (best first, ties in the given order) and keeps the first `depth`.
template <class Item, class Better>
void keep_best(std::vector<Item>& items, std::uint64_t depth, Better better) {
  std::stable_sort(items.begin(), items.end(), better);
  if (items.size() > depth) items.resize(static_cast<std::size_t>(depth));
}

struct RankedEntry {
  std::uint32_t entry;
  std::size_t closeness;  // all-words candidates only: 0 closest
  double bm25;
};

// How close together the words stand, by the words of their shortest window, in classes that
// double in width (up to 1, 3, 7, 15, ... words): a few words more or less between them do not
// outweigh how well the chunk matches.
std::size_t closeness_class(std::optional<std::size_t> window_words) {
  if (!window_words) return SIZE_MAX;
  return static_cast<std::size_t>(std::bit_width(*window_words));
}

bool ranks_before(const RankedEntry& a, const RankedEntry& b) {
  return a.closeness < b.closeness || (a.closeness == b.closeness && a.bm25 > b.bm25);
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

KeywordCandidates memory_keyword_candidates(const ChunkTextIndex& index, const vs::KeywordQuery& kq) {
  KeywordCandidates out;
  const std::vector<std::uint32_t> to_test = entries_to_test(index, rarest_required_literal(index, kq));
  const std::vector<std::string> words = vs::query_words(kq);
  auto bm25 = [&](const ChunkTextIndex::Entry& e) {
    return vs::bm25_score(words, index.lower_of(e), e.word_count, index.terms);
  };
  vs::ChunkMatchText text;
  std::vector<RankedEntry> ranked;
  for (const std::uint32_t k : to_test) {
    const auto& e = index.entries[k];
    text.reset(*e.chunk, index.lower_of(e), index.norm_of(e));
    if (vs::chunk_matches_keyword_query(kq, text)) ranked.push_back({k, 0, bm25(e)});
  }
  if (ranked.empty() && kq.terms.size() >= 2) {
    out.all_words = true;
    for (const std::uint32_t k : to_test) {
      const auto& e = index.entries[k];
      text.reset(*e.chunk, index.lower_of(e), index.norm_of(e));
      if (!vs::chunk_holds_all_words(kq, text)) continue;
      // Words that only meet across the context stand farthest apart.
      ranked.push_back({k, closeness_class(vs::all_words_window(kq, index.lower_of(e))), bm25(e)});
    }
  }
  keep_best(ranked, kq.max_collect, ranks_before);
  out.hits.reserve(ranked.size());
  for (const auto& r : ranked) out.hits.push_back(ScoredHit{vs::kKeywordHitScore, *index.entries[r.entry].chunk});
  return out;
}

namespace {

// Rows read from disk in the store's order; ranked among themselves by the statistics of their
// own texts, since the library keeps none in memory.
Result<KeywordCandidates> disk_keyword_candidates(const fs::path& db_path, const vs::KeywordQuery& kq) {
  KeywordCandidates out;
  PAPYREL_CHECK(vs::collect_keyword_hits_disk(db_path, kq, out.hits));
  if (out.hits.empty() && kq.terms.size() >= 2) {
    out.all_words = true;
    PAPYREL_CHECK(vs::collect_all_words_hits_disk(db_path, kq, out.hits));
  }
  if (out.hits.size() < 2) return out;
  std::vector<std::string> lowers;
  lowers.reserve(out.hits.size());
  for (const auto& h : out.hits) lowers.push_back(utils::to_lower(h.chunk.content));
  const vector_db::TermStatistics stats = vs::term_statistics_of(lowers);
  const std::vector<std::string> words = vs::query_words(kq);
  std::vector<RankedEntry> ranked;
  for (std::uint32_t k = 0; k < out.hits.size(); ++k) {
    const std::size_t closeness = out.all_words ? closeness_class(vs::all_words_window(kq, lowers[k])) : 0;
    ranked.push_back({k, closeness, vs::bm25_score(words, lowers[k], vs::count_text_words(lowers[k]), stats)});
  }
  keep_best(ranked, kq.max_collect, ranks_before);
  std::vector<ScoredHit> ordered;
  ordered.reserve(ranked.size());
  for (const auto& r : ranked) ordered.push_back(std::move(out.hits[r.entry]));
  out.hits = std::move(ordered);
  return out;
}

}  // namespace

Result<std::vector<VectorChunk>> hybrid_search_library(const vector_db::LibraryHandle& library,
                                                       const std::optional<std::vector<float>>& embedding,
                                                       std::string_view query, std::uint64_t top_k, bool strict,
                                                       const std::optional<fs::path>& disk_db_path,
                                                       bool* answered_by_meaning) {
  const bool on_disk = disk_db_path.has_value();
  if (answered_by_meaning) *answered_by_meaning = false;

  // 1. Size.
  std::uint64_t size = 0;
  if (on_disk) {
    PAPYREL_TRY(size, vector_db::count_vector_chunks(*disk_db_path));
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

  // 5. Keyword candidates, best first.
  KeywordCandidates found;
  if (!kq.terms.empty()) {
    if (on_disk) {
      PAPYREL_TRY(found, disk_keyword_candidates(*disk_db_path, kq));
    } else {
      std::shared_lock lock(library.cache->mutex);
      ChunkTextIndex scratch;
      found = memory_keyword_candidates(vector_db::current_text_index(*library.cache, scratch), kq);
    }
  }
  std::vector<ScoredHit>& candidates = found.hits;

  // 6. Stored embeddings of disk candidates for a long query.
  if (on_disk && long_embedding && !candidates.empty())
    PAPYREL_CHECK(vector_db::hydrate_vector_chunk_embeddings(*disk_db_path, candidates));

  // 7. No candidate: the ranking by meaning when the query carries an embedding.
  if (candidates.empty()) {
    if (answered_by_meaning) *answered_by_meaning = embedding.has_value();
    if (on_disk && embedding) {
      utils::append_app_log(fmt::format(
          "[search] hybrid disk: 0 keyword hits \u2192 semantic_sqlite fallback db={} top_k={} rows_cap={} "
          "query_chars={} short_query={}",
          store_file_label(*disk_db_path), top_k, kSemanticFallbackRows, utils::count_code_points(trimmed),
          short_query ? "true" : "false"));
      return semantic_search_sqlite(*disk_db_path, *embedding, top_k, kSemanticFallbackRows);
    }
    if (on_disk && !kq.terms.empty()) {
      utils::append_app_log(fmt::format(
          "[search] hybrid disk: 0 keyword hits and no semantic fallback (no embedding \u2014 e.g. keyword_search API) "
          "query={}",
          trimmed));
    }
    if (!on_disk && embedding) {
      std::vector<ScoredHit> hits;
      {
        std::shared_lock lock(library.cache->mutex);
        hits = semantic_rank_cache(*library.cache, *embedding, top_k);
      }
      return finalize_result_chunks(std::move(hits));
    }
    return std::vector<VectorChunk>{};
  }

  // 8. Hit patterns.
  const vs::HitPatterns patterns =
      vs::build_hit_patterns(kq.joined, kq.terms.size(), kq.exact_term, kq.allow_partial);

  // 9. Ranking: small libraries in memory with few candidates are scored in full by meaning.
  std::vector<ScoredHit> ranked;
  if (long_embedding && !on_disk && size <= kFullScoringMaxChunks && candidates.size() <= kFullScoringMaxCandidates) {
    std::shared_lock lock(library.cache->mutex);
    ChunkTextIndex scratch;
    const ChunkTextIndex& index = vector_db::current_text_index(*library.cache, scratch);
    std::unordered_set<std::string_view> candidate_ids;
    for (const auto& c : candidates) candidate_ids.insert(c.chunk.id);
    // Candidates first with their 0.9, in their order, then every other chunk with its hybrid
    // score; only the best kMaxRankedHits are copied.
    struct Entry {
      float score;
      std::size_t candidate;                // index into `candidates`, or npos
      const ChunkTextIndex::Entry* indexed;  // the index entry of a non-candidate
      double tie = 0.0;                      // order among equal scores: larger first, stable
    };
    std::vector<Entry> entries;
    entries.reserve(candidates.size() + index.entries.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) entries.push_back({candidates[i].score, i, nullptr});
    for (const auto& e : index.entries) {
      if (candidate_ids.count(e.chunk->id)) continue;
      entries.push_back(
          {hybrid_score_chunk(*embedding, *e.chunk, kq, patterns, index.lower_of(e)), std::string::npos, &e});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return vs::hybrid_hit_before(a.score, b.score); });
    if (entries.size() > kMaxRankedHits) entries.resize(kMaxRankedHits);
    // Equal scores: the candidates in their order, then the other chunks by BM25.
    const std::vector<std::string> words = vs::query_words(kq);
    for (std::size_t begin = 0; begin < entries.size();) {
      std::size_t end = begin + 1;
      while (end < entries.size() && !vs::hybrid_hit_before(entries[begin].score, entries[end].score) &&
             !vs::hybrid_hit_before(entries[end].score, entries[begin].score))
        ++end;
      if (end - begin > 1) {
        for (std::size_t k = begin; k < end; ++k) {
          Entry& e = entries[k];
          e.tie = e.indexed ? vs::bm25_score(words, index.lower_of(*e.indexed), e.indexed->word_count, index.terms)
                            : std::numeric_limits<double>::infinity();
        }
        std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(begin),
                         entries.begin() + static_cast<std::ptrdiff_t>(end),
                         [](const Entry& a, const Entry& b) { return a.tie > b.tie; });
      }
      begin = end;
    }
    ranked.reserve(entries.size());
    for (const auto& e : entries) {
      if (e.indexed)
        ranked.push_back(ScoredHit{e.score, *e.indexed->chunk});
      else
        ranked.push_back(std::move(candidates[e.candidate]));
    }
  } else {
    ranked = std::move(candidates);
  }

  // 10. Refinement.
  return refine_hybrid_hits(std::move(ranked), kq, patterns, strict, top_k, library, found.all_words);
}

}  // namespace papyrel::commands::search
