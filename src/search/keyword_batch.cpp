/*
 * Answers a batch of keyword queries by taking the libraries one after another and handing each
 * the whole batch, then regrouping the lists by query. Control runs from resolving the names,
 * through loading and searching each library, to a round-robin merge per query and one log line.
 * The query's position in the input ties the stages together. An error while resolving, loading or
 * searching ends the call without partial results.
 */
#include "search/keyword_batch.h"

#include <chrono>

#include "search/cross_library_search.h"
#include "search/hybrid_search.h"
#include "search/result_finish.h"
#include "utils/app_log.h"
#include "store/search/search_log.h"

namespace papyrel::search {

namespace vs = store::search;

namespace {

void clear_embeddings(std::vector<VectorChunk>& chunks) {
  for (auto& c : chunks) {
    // Clearing keeps the vector's capacity, so the shrink request is what lets the memory go.
    c.embedding.clear();
    c.embedding.shrink_to_fit();
  }
}

}  // namespace

Result<std::vector<std::vector<VectorChunk>>> keyword_batch(const std::vector<std::string>& queries,
                                                            std::uint64_t top_k,
                                                            const std::vector<std::string>& library_names,
                                                            bool strict) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<VectorChunk>> results;
  // An empty batch returns before the library names are resolved, so a bad name goes unreported
  // here.
  if (queries.empty()) return results;

  PAPYREL_TRY(auto resolved, resolve_search_libraries(library_names));
  std::vector<std::string> names;
  for (const auto& lib : resolved) names.push_back(lib.name);
  const std::uint64_t per_lib_top_k = per_library_top_k(top_k, library_names.size());
  std::vector<HitsByLibrary> per_query(queries.size());

  for (const auto& library : resolved) {
    PAPYREL_CHECK(store::ensure_loaded(library.handle));
    // A library held in memory and one on disk answer alike (hybrid_search.h).
    PAPYREL_TRY(auto lists, keyword_search_library_batch(library.handle, queries, per_lib_top_k, strict,
                                                         disk_source(library.handle)));
    // Relies on the search returning one list per query in input order, since lists[i] is read
    // without a bounds check.
    for (std::size_t i = 0; i < queries.size(); ++i) {
      clear_embeddings(lists[i]);
      attach_file_paths(library.handle.db_path, lists[i]);
      // Keyed by library name, so a second library resolved under the same name would replace the
      // first one's list.
      per_query[i].insert_or_assign(library.name, std::move(lists[i]));
    }
  }

  results.reserve(queries.size());
  std::size_t nonzero = 0;
  std::vector<std::size_t> head;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto merged = merge_round_robin(names, std::move(per_query[i]), top_k);
    clear_embeddings(merged);
    nonzero += merged.empty() ? 0 : 1;
    // Only the first 16 lengths are logged: 20 queries give 16 entries, while nonzero still counts
    // over all 20.
    if (i < 16) head.push_back(merged.size());
    results.push_back(std::move(merged));
  }
  utils::append_app_log(fmt::format(
      "[search] keyword_batch done in {}ms n_queries={} n_libs_requested={} n_libs_scanned={} libs={} "
      "merged_nonzero={}/{} sample_lens_head_16={} (no semantic fallback)",
      vs::elapsed_ms(start), queries.size(), std::max<std::size_t>(1, library_names.size()), resolved.size(),
      vs::format_name_list(names), nonzero, queries.size(), vs::format_count_list(head)));
  return results;
}

}  // namespace papyrel::search
