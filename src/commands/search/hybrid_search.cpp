#include "commands/search/hybrid_search.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "commands/search/result_finish.h"
#include "commands/search/semantic_search.h"
#include "utils/app_log.h"
#include "utils/text.h"
#include "vector_db/search/disk_keyword_scan.h"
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
  const float cos = vs::cosine_similarity(q, chunk.embedding);
  const std::string content_lower = utils::to_lower(chunk.content);
  const std::size_t n = query.terms.size();
  bool phrase = false;
  if (!query.joined.empty()) {
    std::string raw;
    raw.reserve(chunk.content.size() + 64);
    if (chunk.context_before) raw += *chunk.context_before;
    raw += ' ';
    raw += chunk.content;
    raw += ' ';
    if (chunk.context_after) raw += *chunk.context_after;
    const std::string context_lower = utils::to_lower(raw);
    const bool joined_in = contains(content_lower, query.joined) || contains(context_lower, query.joined);
    if (n >= 2) {
      phrase = query.phrase_regex
                   ? (query.phrase_regex->is_match(content_lower) || query.phrase_regex->is_match(context_lower))
                   : joined_in;
    } else if (query.exact_term) {
      phrase = joined_in || vs::matches(patterns.separator_flexible, content_lower) ||
               vs::matches(patterns.separator_flexible, context_lower);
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
                                            const vector_db::LibraryHandle& library) {
  auto chosen = vs::select_hybrid_hits(std::move(hits), query, patterns, strict, top_k);
  return finish_hybrid_hits(std::move(chosen), library);
}

Result<std::vector<VectorChunk>> hybrid_search_library(const vector_db::LibraryHandle& library,
                                                       const std::optional<std::vector<float>>& embedding,
                                                       std::string_view query, std::uint64_t top_k, bool strict,
                                                       const std::optional<fs::path>& disk_db_path) {
  const bool on_disk = disk_db_path.has_value();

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

  // 5. Keyword candidates.
  std::vector<ScoredHit> candidates;
  if (!kq.terms.empty()) {
    if (on_disk) {
      PAPYREL_CHECK(vs::collect_keyword_hits_disk(*disk_db_path, kq, candidates));
    } else {
      std::shared_lock lock(library.cache->mutex);
      vs::ChunkMatchText text;
      for (const auto& entry : library.cache->chunks) {
        text.reset(entry.second);
        if (vs::score_chunk_keywords(kq, entry.second, candidates, &text)) break;
      }
    }
  }

  // 6. Stored embeddings of disk candidates for a long query.
  if (on_disk && long_embedding && !candidates.empty())
    PAPYREL_CHECK(vector_db::hydrate_vector_chunk_embeddings(*disk_db_path, candidates));

  // 7. No candidate.
  if (candidates.empty()) {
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
    return std::vector<VectorChunk>{};
  }

  // 8. Hit patterns.
  const vs::HitPatterns patterns =
      vs::build_hit_patterns(kq.joined, kq.terms.size(), kq.exact_term, kq.allow_partial);

  // 9. Ranking: small libraries in memory with few candidates are scored in full by meaning.
  std::vector<ScoredHit> ranked;
  if (long_embedding && !on_disk && size <= kFullScoringMaxChunks && candidates.size() <= kFullScoringMaxCandidates) {
    std::shared_lock lock(library.cache->mutex);
    std::unordered_set<std::string_view> candidate_ids;
    for (const auto& c : candidates) candidate_ids.insert(c.chunk.id);
    // Candidates first with their 0.9, then every other chunk with its hybrid score; only the
    // best kMaxRankedHits are copied.
    struct Entry {
      float score;
      std::size_t candidate;         // index into `candidates`, or npos
      const VectorChunk* chunk;      // the cached chunk of a non-candidate
    };
    std::vector<Entry> entries;
    entries.reserve(candidates.size() + library.cache->chunks.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) entries.push_back({candidates[i].score, i, nullptr});
    for (const auto& entry : library.cache->chunks) {
      if (candidate_ids.count(entry.first)) continue;
      entries.push_back({hybrid_score_chunk(*embedding, entry.second, kq, patterns), std::string::npos, &entry.second});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return vs::hybrid_hit_before(a.score, b.score); });
    if (entries.size() > kMaxRankedHits) entries.resize(kMaxRankedHits);
    ranked.reserve(entries.size());
    for (const auto& e : entries) {
      if (e.chunk)
        ranked.push_back(ScoredHit{e.score, *e.chunk});
      else
        ranked.push_back(std::move(candidates[e.candidate]));
    }
  } else {
    ranked = std::move(candidates);
  }

  // 10. Refinement.
  return refine_hybrid_hits(std::move(ranked), kq, patterns, strict, top_k, library);
}

}  // namespace papyrel::commands::search
