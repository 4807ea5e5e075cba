/*
 * Answers one query from several libraries and merges their ranked lists. Both public searches
 * pass a worker to search_each_library, which resolves all names first, runs the worker per
 * library on a thread that it joins before starting the next, collects the hits by name and
 * interleaves them. The first error ends the whole search, so no partial answer is returned. The
 * hybrid worker may answer from a candidate cache, guarded by a per-key lock from a process-wide
 * registry, and reports whether its list came from meaning, which decides what is dropped before
 * the merge.
 */
#include "search/cross_library_search.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "search/hybrid_search.h"
#include "search/result_finish.h"
#include "utils/app_log.h"
#include "utils/text.h"
#include "store/search/candidate_cache.h"
#include "store/search/search_log.h"

namespace papyrel::search {

namespace vs = store::search;
using Clock = std::chrono::steady_clock;

namespace {

// Applies only when several libraries are searched; a single library gets `top_k` unchanged, even
// above this value.
constexpr std::uint64_t kPerLibraryCap = 400;
constexpr std::size_t kFlightRegistryPruneAbove = 4000;

// `mutex` guards the map only, not the searches. The weak references let a key's lock die with the
// last search that holds it.
struct FlightRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks;
};

FlightRegistry& flight_registry() {
  // Allocated once and not deleted, so the registry outlives static destruction and threads still
  // running at exit can use it.
  static FlightRegistry* registry = new FlightRegistry();
  return *registry;
}

std::vector<std::string> names_of(const std::vector<ResolvedLibrary>& libraries) {
  std::vector<std::string> names;
  names.reserve(libraries.size());
  for (const auto& lib : libraries) names.push_back(lib.name);
  return names;
}

// Runs `job` on a thread of its own and waits for it; an exception escaping it becomes `panic_message`.
Result<LibraryHits> run_library_thread(const std::function<Result<LibraryHits>()>& job, const char* panic_message) {
  // Holds an error from the start; the worker replaces it. The thread may write it through a
  // reference because the join comes before the read.
  Result<LibraryHits> result = Err(panic_message);
  try {
    std::thread worker([&] {
      // An exception leaving a thread's function would terminate the process, so it is turned into
      // an error inside the thread. The outer handler covers a thread that cannot be started.
      try {
        result = job();
      } catch (...) {
        result = Err(panic_message);
      }
    });
    worker.join();
  } catch (const std::exception&) {
    return Err(panic_message);
  }
  return result;
}

}  // namespace

Result<std::vector<ResolvedLibrary>> resolve_search_libraries(const std::vector<std::string>& names) {
  std::vector<ResolvedLibrary> resolved;
  for (const auto& name : names) {
    // The first refused or unknown name returns at once, so no library has been searched when a
    // request fails here.
    PAPYREL_CHECK(store::check_library_name(name));
    // A library another process created since this one started is searched from its store; one
    // that exists nowhere is an error, never an empty answer.
    auto handle = store::existing_library(name);
    if (!handle) return Err(ErrorCode::not_found, fmt::format("Library '{}' does not exist", name));
    resolved.push_back({name, std::move(*handle)});
  }
  return resolved;
}

// For example, 10 hits from 3 libraries ask each for 30, while 200 from 3 would be 600 and is cut
// to 400. The surplus lets libraries with many hits fill the places of those with few.
std::uint64_t per_library_top_k(std::uint64_t top_k, std::size_t n) {
  if (n <= 1) return top_k;
  // The division tests for overflow before multiplying; a product that would wrap becomes the
  // maximum and is then capped.
  const std::uint64_t product =
      top_k > std::numeric_limits<std::uint64_t>::max() / n ? std::numeric_limits<std::uint64_t>::max() : top_k * n;
  return std::min(product, kPerLibraryCap);
}

std::vector<VectorChunk> merge_round_robin(const std::vector<std::string>& names, HitsByLibrary hits_by_library,
                                           std::uint64_t top_k) {
  std::vector<VectorChunk> out;
  if (names.empty() || top_k == 0) return out;
  std::vector<std::deque<VectorChunk>> queues;
  // The list is moved out and its entry erased, so a name given twice contributes its hits once,
  // at its first position. Names without an entry get no queue.
  for (const auto& name : names) {
    auto it = hits_by_library.find(name);
    if (it == hits_by_library.end()) continue;
    queues.emplace_back(std::make_move_iterator(it->second.begin()), std::make_move_iterator(it->second.end()));
    hits_by_library.erase(it);
  }
  const std::uint64_t m = names.size();
  // Bounds the up-front allocation for a huge `top_k`; the vector still grows beyond it when
  // needed.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(top_k, 4096)));
  // Takes at most one hit from each queue, in name order. It returns false when nothing was moved,
  // which ends the loops below once the queues are empty or the answer is full.
  auto pass = [&] {
    bool moved = false;
    for (auto& q : queues) {
      if (out.size() >= top_k) break;
      if (q.empty()) continue;
      out.push_back(std::move(q.front()));
      q.pop_front();
      moved = true;
    }
    return moved;
  };
  // With `top_k` 7 and three well-filled libraries this runs 2 full rounds for 6 hits, and the
  // loop below adds the seventh from the first library.
  if (top_k >= m) {
    const std::uint64_t rounds = std::max<std::uint64_t>(1, top_k / m);
    for (std::uint64_t r = 0; r < rounds && out.size() < top_k; ++r)
      if (!pass()) break;
  }
  // Also covers fewer places than libraries, and lists that ran out early: with 1 and 5 hits and
  // `top_k` 4, the two rounds give 3 hits and this loop takes one more from the second library.
  while (out.size() < top_k)
    if (!pass()) break;
  return out;
}

std::shared_ptr<std::mutex> candidate_flight_lock(const std::string& flight_key) {
  auto& registry = flight_registry();
  std::lock_guard lock(registry.mutex);
  // Only expired entries are removed, so the map may stay above the threshold while that many
  // locks are in use.
  if (registry.locks.size() > kFlightRegistryPruneAbove) {
    for (auto it = registry.locks.begin(); it != registry.locks.end();)
      it = it->second.expired() ? registry.locks.erase(it) : std::next(it);
  }
  // A new key starts with an empty weak reference, so new and expired entries both go on to get a
  // fresh mutex. The caller must keep the returned pointer while it holds the lock; otherwise the
  // next caller gets a different mutex and does not wait.
  auto& slot = registry.locks[flight_key];
  if (auto shared = slot.lock()) return shared;
  auto fresh = std::make_shared<std::mutex>();
  slot = fresh;
  return fresh;
}

Result<LibraryHits> hybrid_library_worker(const std::string& name, const store::LibraryHandle& handle,
                                          const std::vector<float>& embedding, const std::string& query,
                                          std::uint64_t per_lib_top_k, std::uint64_t top_k, bool strict,
                                          bool* answered_by_meaning) {
  // Set first so that a cache hit, which returns early, reports keyword hits; lists ranked by
  // meaning are not stored below.
  if (answered_by_meaning) *answered_by_meaning = false;
  std::optional<std::uint64_t> generation;
  // Declared before the guard, because destruction runs in reverse: the guard must unlock before
  // the last reference to the mutex can go.
  std::shared_ptr<std::mutex> flight;
  std::unique_lock<std::mutex> flight_guard;
  if (strict && vs::candidate_cache_enabled() && handle.db_path) {
    const auto& path = *handle.db_path;
    // If the cache cannot be opened or has no readable generation, `generation` stays empty and
    // the search runs without lock or cache.
    if (auto db = vs::open_candidate_cache(path)) {
      if (auto g = vs::read_index_generation(*db)) generation = *g;
    }
    if (generation) {
      const std::string flight_key =
          utils::to_valid_utf8(path.string()) + ":" +
          vs::candidate_cache_key(*generation, vs::normalize_cache_query(query), true, top_k);
      flight = candidate_flight_lock(flight_key);
      // Held until the function returns, through the search and the cache write, so an identical
      // search waiting here can then read the stored list instead of repeating the work.
      flight_guard = std::unique_lock<std::mutex>(*flight);

      // The deeper list is tried first. With `top_k` 10 over 3 libraries, depth 30 is asked for
      // and, on a miss, depth 10. When both depths are equal, the second read is skipped.
      const std::uint64_t first_depth = std::max(top_k, per_lib_top_k);
      std::optional<std::vector<VectorChunk>> cached;
      std::uint64_t hit_depth = first_depth;
      auto read = vs::read_cached_candidates(path, *generation, query, true, first_depth);
      // Only a successful read without an entry is retried; a failed read goes on to the log below
      // and counts as a miss.
      if (read && !*read && first_depth != top_k) {
        hit_depth = top_k;
        read = vs::read_cached_candidates(path, *generation, query, true, top_k);
      }
      if (!read) {
        utils::append_app_log(fmt::format("[search] library {}: candidate cache read degraded to miss: {}", name, read.error()));
      } else {
        cached = std::move(*read);
      }
      if (cached) {
        // A stored list may be longer than this request wants, so it is cut before its chunks are
        // finished. This path returns without loading the library.
        if (cached->size() > per_lib_top_k) cached->resize(static_cast<std::size_t>(per_lib_top_k));
        for (auto& chunk : *cached) finish_result_chunk(chunk);
        attach_file_paths(store::handle_db_path(handle), *cached);
        vs::search_verbose_log(fmt::format("[search] library {}: candidate cache hit generation={} min_depth={} hits={}",
                                           name, *generation, hit_depth, cached->size()));
        return LibraryHits{name, std::move(*cached)};
      }
    }
  }

  vs::search_verbose_log(fmt::format("[search] library {}: ensure_loaded start", name));
  const auto load_start = Clock::now();
  PAPYREL_CHECK(store::ensure_loaded(handle));
  vs::search_verbose_log(fmt::format("[search] library {}: ensure_loaded ok in {}ms", name, vs::elapsed_ms(load_start)));

  const auto search_start = Clock::now();
  bool by_meaning = false;
  PAPYREL_TRY(auto hits, hybrid_search_library(handle, embedding, query, per_lib_top_k, strict, disk_source(handle),
                                               &by_meaning));
  if (answered_by_meaning) *answered_by_meaning = by_meaning;
  vs::search_verbose_log(fmt::format("[search] library {}: hybrid_search done in {}ms local_hits={}", name,
                                     vs::elapsed_ms(search_start), hits.size()));
  attach_file_paths(handle.db_path, hits);

  // A generation is set only in the strict branch above, which also required `db_path`, so the
  // path can be dereferenced here. A list ranked by meaning must stay out: a later hit would
  // report it as keyword hits and search_across_libraries would keep it beside real ones.
  if (generation && !by_meaning) {
    auto written = vs::write_cached_candidates(*handle.db_path, *generation, query, true, per_lib_top_k, hits);
    // A failed or skipped write costs only the reuse; the hits are returned all the same.
    if (!written) {
      utils::append_app_log(fmt::format("[search] library {}: candidate cache write ignored: {}", name, written.error()));
    } else if (*written) {
      vs::search_verbose_log(fmt::format("[search] library {}: candidate cache stored generation={} depth={} hits={}",
                                         name, *generation, per_lib_top_k, hits.size()));
    } else {
      vs::search_verbose_log(fmt::format("[search] library {}: candidate cache skipped after generation changed", name));
    }
  }
  return LibraryHits{name, std::move(hits)};
}

Result<LibraryHits> keyword_library_worker(const std::string& name, const store::LibraryHandle& handle,
                                           const std::string& query, std::uint64_t per_lib_top_k) {
  const auto load_start = Clock::now();
  PAPYREL_CHECK(store::ensure_loaded(handle));
  vs::search_verbose_log(fmt::format("[search] keyword lib {}: ensure_loaded {}ms", name, vs::elapsed_ms(load_start)));
  const auto search_start = Clock::now();
  // Without an embedding there is no ranking by meaning to fall back on, so a library without
  // keyword hits gives an empty list. Matching is strict here, and the candidate cache is not
  // consulted.
  PAPYREL_TRY(auto hits, hybrid_search_library(handle, std::nullopt, query, per_lib_top_k, true, disk_source(handle)));
  vs::search_verbose_log(fmt::format("[search] keyword lib {}: keyword_search {}ms local_hits={}", name,
                                     vs::elapsed_ms(search_start), hits.size()));
  attach_file_paths(handle.db_path, hits);
  return LibraryHits{name, std::move(hits)};
}

namespace {

// The outline shared by the two variants.
Result<std::vector<VectorChunk>> search_each_library(
    const char* label, const char* diag_label, const char* panic_message, const std::string& query,
    std::uint64_t top_k, const std::vector<std::string>& libraries,
    const std::function<Result<LibraryHits>(const ResolvedLibrary&, std::uint64_t per_lib_top_k)>& worker,
    const std::function<void(HitsByLibrary&)>& before_merge = {}) {
  const auto start = Clock::now();
  vs::search_verbose_log(fmt::format("[search] {} start libraries={} top_k={} query_len={}", label,
                                     vs::format_name_list(libraries), top_k, utils::count_code_points(query)));
  PAPYREL_TRY(auto resolved, resolve_search_libraries(libraries));
  const std::vector<std::string> names = names_of(resolved);
  // Repeated names count: the same library given twice with `top_k` 10 is asked for 20 hits and
  // searched twice.
  const std::size_t n = libraries.size();
  const std::uint64_t per_lib_top_k = per_library_top_k(top_k, n);
  HitsByLibrary hits_by_library;
  for (const auto& library : resolved) {
    PAPYREL_TRY(LibraryHits hits, run_library_thread([&] { return worker(library, per_lib_top_k); }, panic_message));
    // For a repeated name the later run's list replaces the earlier one.
    hits_by_library.insert_or_assign(std::move(hits.first), std::move(hits.second));
  }
  if (vs::multi_lib_diag_enabled()) {
    std::vector<std::size_t> local;
    for (const auto& name : names) {
      auto it = hits_by_library.find(name);
      local.push_back(it == hits_by_library.end() ? 0 : it->second.size());
    }
    vs::multi_lib_diag_log(fmt::format(
        "[search][multi_lib_diag] {} pre-merge top_k={} per_lib_top_k={} n_libs={} libraries={} local_hits_each={}",
        diag_label, top_k, per_lib_top_k, std::max<std::size_t>(1, n), vs::format_name_list(names),
        vs::format_count_list(local)));
  }
  // Must come before the merge, which consumes the map.
  if (before_merge) before_merge(hits_by_library);
  auto merged = merge_round_robin(names, std::move(hits_by_library), top_k);
  vs::multi_lib_diag_log(fmt::format("[search][multi_lib_diag] {} merged_hits={} floor_rounds={} (output cap top_k={})",
                                     diag_label, merged.size(), top_k / std::max<std::size_t>(1, n), top_k));
  vs::search_verbose_log(
      fmt::format("[search] {} done in {}ms merged_hits={}", label, vs::elapsed_ms(start), merged.size()));
  return merged;
}

}  // namespace

Result<std::vector<VectorChunk>> search_across_libraries(std::vector<float> embedding, std::string query,
                                                         std::uint64_t top_k, std::vector<std::string> libraries,
                                                         bool strict) {
  // The worker below records into the set from the library threads, and the hook reads it on the
  // calling thread.
  std::mutex mutex;
  std::set<std::string> by_meaning;  // libraries that answered by meaning
  return search_each_library(
      "search_across_libraries (hybrid)", "hybrid", "parallel hybrid_search library thread panicked", query, top_k,
      libraries,
      [&](const ResolvedLibrary& library, std::uint64_t per_lib_top_k) {
        bool meaning = false;
        auto hits =
            hybrid_library_worker(library.name, library.handle, embedding, query, per_lib_top_k, top_k, strict, &meaning);
        // The erase matters for a repeated name: the last run decides, matching the list that
        // search_each_library keeps.
        std::lock_guard lock(mutex);
        if (meaning)
          by_meaning.insert(library.name);
        else
          by_meaning.erase(library.name);
        return hits;
      },
      [&](HitsByLibrary& hits) {
        std::lock_guard lock(mutex);
        const bool keyword_hits = std::any_of(hits.begin(), hits.end(), [&](const auto& entry) {
          return !entry.second.empty() && !by_meaning.count(entry.first);
        });
        // Without any keyword hit, the rankings by meaning stay and are merged. Otherwise they are
        // emptied: 2 keyword hits in one library and 30 by meaning in another give an answer of 2,
        // even when `top_k` is larger.
        if (!keyword_hits) return;
        for (const auto& name : by_meaning) {
          if (auto it = hits.find(name); it != hits.end()) it->second.clear();
        }
      });
}

Result<std::vector<VectorChunk>> search_across_libraries_keyword_only(std::string query, std::uint64_t top_k,
                                                                      std::vector<std::string> libraries) {
  // No hook is passed, because these lists hold keyword hits only and nothing has to be dropped
  // before the merge.
  return search_each_library("search_across_libraries_keyword_only", "keyword_only",
                             "parallel keyword_search library thread panicked", query, top_k, libraries,
                             [&](const ResolvedLibrary& library, std::uint64_t per_lib_top_k) {
                               return keyword_library_worker(library.name, library.handle, query, per_lib_top_k);
                             });
}

}  // namespace papyrel::search
