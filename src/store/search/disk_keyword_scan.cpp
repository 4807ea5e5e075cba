#include "store/search/disk_keyword_scan.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "utils/app_log.h"
#include "utils/text.h"
#include "store/search/disk_search_form.h"
#include "store/search/search_log.h"
#include "store/storage.h"

namespace papyrel::vector_db::search {

namespace fs = std::filesystem;

std::uint64_t disk_batch_scan_cap(std::size_t n) {
  if (n < 9) return kDiskKeywordScanCap;
  return std::min<std::uint64_t>(24000ULL * n + 150000ULL, kDiskKeywordScanCap);
}

namespace {

std::string store_label(const fs::path& db_path) {
  std::string name = db_path.filename().string();
  if (name.empty() || utils::to_valid_utf8(name) != name) return "vector_chunks.sqlite";
  return name;
}

// The hits read from the store's search form when it has a usable one; false (and `hits` as it
// was) when the plain scan must answer instead.
Result<bool> hits_from_search_form(const fs::path& db_path, const KeywordQuery& query, bool all_words,
                                   std::vector<ScoredHit>& hits) {
  auto form = usable_disk_search_form(db_path);
  if (!form) return false;
  const std::size_t before = hits.size();
  PAPYREL_TRY(bool served, collect_hits_with_form(*form, db_path, query, all_words, hits));
  if (!served) hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(before), hits.end());
  return served;
}

}  // namespace

Status for_each_vector_chunk_no_embedding(const fs::path& db_path, const std::function<bool(const VectorChunk&)>& on_row) {
  std::error_code ec;
  const auto file = fs::status(db_path, ec);
  if (ec || file.type() == fs::file_type::not_found) return {};
  PAPYREL_CHECK(ensure_schema(db_path));
  auto db = open_db(db_path);
  if (!db) return Errf("for_each_vector_chunk_no_embedding: {}", db.error());
  auto stmt = db->prepare(kChunkSelectNoEmbedding);
  if (!stmt) return Errf("for_each_vector_chunk_no_embedding prepare: {}", stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return Errf("for_each_vector_chunk_no_embedding next: {}", row.error());
    if (!*row) return {};
    PAPYREL_TRY(VectorChunk chunk, read_vector_chunk_row(*stmt, false));
    if (on_row(chunk)) return {};
  }
}

Status collect_keyword_hits_disk(const fs::path& db_path, const KeywordQuery& query, std::vector<ScoredHit>& hits) {
  PAPYREL_TRY(bool served, hits_from_search_form(db_path, query, false, hits));
  if (served) return {};
  std::uint64_t scanned = 0;
  ChunkMatchText text;
  return for_each_vector_chunk_no_embedding(db_path, [&](const VectorChunk& chunk) {
    ++scanned;
    text.reset(chunk);
    if (score_chunk_keywords(query, chunk, hits, &text)) return true;
    if (scanned >= kDiskKeywordScanCap) {
      utils::append_app_log(fmt::format(
          "[search] hybrid disk: keyword scan stopped at {} chunks (cap), hits_so_far={} max_collect={}",
          kDiskKeywordScanCap, hits.size(), query.max_collect));
      return true;
    }
    return false;
  });
}

Status collect_all_words_hits_disk(const fs::path& db_path, const KeywordQuery& query, std::vector<ScoredHit>& hits) {
  if (hits.size() >= query.max_collect) return {};
  PAPYREL_TRY(bool served, hits_from_search_form(db_path, query, true, hits));
  if (served) return {};
  std::uint64_t scanned = 0;
  ChunkMatchText text;
  return for_each_vector_chunk_no_embedding(db_path, [&](const VectorChunk& chunk) {
    ++scanned;
    text.reset(chunk);
    if (chunk_holds_all_words(query, text)) {
      hits.push_back(ScoredHit{kKeywordHitScore, chunk});
      if (hits.size() >= query.max_collect) return true;
    }
    return scanned >= kDiskKeywordScanCap;
  });
}

Result<std::vector<std::vector<ScoredHit>>> collect_keyword_hits_disk_multi(const fs::path& db_path,
                                                                            const std::vector<KeywordQuery>& queries) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t n = queries.size();
  std::vector<std::vector<ScoredHit>> lists(n);
  std::uint64_t scanned = 0;
  const std::uint64_t cap = disk_batch_scan_cap(n);
  const std::string label = store_label(db_path);

  search_timing_log(fmt::format(
      "[search_timing] collect_keyword_hits_disk_multi sqlite_scan_begin db={} n_queries={} (progress every {} "
      "chunks; cap {} global_max {})",
      label, n, kBatchScanProgressTimingEvery, cap, kDiskKeywordScanCap));

  auto is_open = [&](std::size_t i) { return lists[i].size() < queries[i].max_collect; };
  auto count_open = [&] {
    std::size_t open = 0;
    for (std::size_t i = 0; i < n; ++i) open += is_open(i) ? 1 : 0;
    return open;
  };
  auto count_nonempty = [&] {
    std::size_t k = 0;
    for (const auto& l : lists) k += l.empty() ? 0 : 1;
    return k;
  };
  auto progress_values = [&] {
    return fmt::format("chunks_scanned={} elapsed_ms={} queries_with_any_hit={}/{} queries_at_keyword_cap={}/{}",
                       scanned, elapsed_ms(start), count_nonempty(), n, n - count_open(), n);
  };

  // Through the search form each query finds the rows the pass would give it, as long as the
  // pass would not stop at its cap first.
  if (auto form = usable_disk_search_form(db_path); form && disk_search_form_rows(*form) < cap) {
    bool served = true;
    for (std::size_t i = 0; i < n && served; ++i) {
      PAPYREL_TRY(served, collect_hits_with_form(*form, db_path, queries[i], false, lists[i]));
    }
    if (served) {
      utils::append_app_log(fmt::format("[search] hybrid_batch_keyword_pass_done db={} n_queries={} search_form_rows={} "
                                        "keyword_hit_buffers_nonzero={}/{}",
                                        label, n, disk_search_form_rows(*form), count_nonempty(), n));
      return lists;
    }
    for (auto& l : lists) l.clear();
  }

  ChunkMatchText text;
  auto status = for_each_vector_chunk_no_embedding(db_path, [&](const VectorChunk& chunk) {
    if (count_open() == 0) return true;
    ++scanned;
    if (scanned % kBatchScanProgressTimingEvery == 0 && search_timing_enabled())
      search_timing_log("[search_timing] collect_keyword_hits_disk_multi sqlite_scan_progress " + progress_values());
    if (scanned % kBatchScanProgressEvery == 0)
      utils::append_app_log("[search] hybrid_batch_keyword_scan " + progress_values());
    text.reset(chunk);
    for (std::size_t i = 0; i < n; ++i)
      if (is_open(i)) score_chunk_keywords(queries[i], chunk, lists[i], &text);
    if (count_open() == 0) return true;
    if (scanned >= cap) {
      utils::append_app_log(
          fmt::format("[search] hybrid disk batch: keyword scan stopped at {} chunks (cap, n_queries={})", cap, n));
      return true;
    }
    return false;
  });
  if (!status) return Err(status.error());

  std::size_t longest = 0;
  std::vector<std::size_t> head;
  for (std::size_t i = 0; i < n; ++i) {
    longest = std::max(longest, lists[i].size());
    if (i < 16) head.push_back(lists[i].size());
  }
  utils::append_app_log(fmt::format(
      "[search] hybrid_batch_keyword_pass_done db={} n_queries={} chunks_scanned={} keyword_hit_buffers_nonzero={}/{} "
      "max_hits_one_query={} sample_lens_head_16={}",
      label, n, scanned, count_nonempty(), n, longest, format_count_list(head)));
  search_timing_log(fmt::format(
      "[search_timing] collect_keyword_hits_disk_multi sqlite_scan_ms={} chunks_scanned={} n_queries={} "
      "keyword_buffers_nonzero={}/{}",
      elapsed_ms(start), scanned, n, count_nonempty(), n));
  return lists;
}

}  // namespace papyrel::vector_db::search
