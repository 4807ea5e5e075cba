/*
 * Carries out the search commands: fills in absent arguments, settles which libraries to search,
 * gets the query's embedding where the ranking needs one, and passes the work on. Hybrid, keyword
 * and batch search take a permit from one shared semaphore and run their ranking on the blocking
 * pool; semantic search takes no permit and ranks on the calling thread. Absent library names are
 * resolved the same way for those three, but an empty outcome is treated differently by hybrid and
 * keyword search. Failures go back to the caller as error results, not as empty lists.
 */
#include "search/search_actions.h"

#include <chrono>
#include <exception>
#include <shared_mutex>

#include "search/cross_library_search.h"
#include "search/hybrid_search.h"
#include "search/keyword_batch.h"
#include "search/semantic_search.h"
#include "search/warmup.h"
#include "embedding/embedder.h"
#include "utils/app_log.h"
#include "utils/task_pool.h"
#include "utils/text.h"
#include "store/library_manager.h"
#include "store/search/search_log.h"
#include "store/search/search_semaphore.h"

namespace papyrel::search {

namespace vs = store::search;
using Clock = std::chrono::steady_clock;
using store::VectorChunk;
using ChunkList = std::vector<VectorChunk>;

namespace {

// Stands in for an absent `top_k` only: an explicit 0 is passed on as 0.
constexpr std::uint64_t kDefaultTopK = 10;

// Runs `job` on the blocking pool; an exception escaping it is reported as "<prefix>: <what>".
template <class T>
Result<T> run_search_blocking(const char* prefix, std::function<Result<T>()> job) {
  // The jobs given here capture their caller's locals by reference, so this call must not return
  // before the job has ended.
  return utils::run_blocking_or_err(prefix, std::move(job));
}

// The libraries to search when the caller named none: the selection, else every registered one.
// A store file named after a name no command takes (made by an earlier version, registered at
// start-up) is passed over rather than failing every such search.
Result<std::vector<std::string>> selected_or_registered_libraries() {
  // A failed read of the selection ends the command with that error; only a selection read as
  // empty falls back to the registry.
  PAPYREL_TRY(auto names, store::get_selected_paper_libraries());
  if (names.empty()) {
    auto& manager = store::library_manager();
    // The names are collected under a shared lock, so the registry cannot change during the walk;
    // the lock is gone before the filtering below.
    std::shared_lock lock(manager.mutex);
    names = store::collect_library_names(manager);
  }
  // Runs on both sources, after the fallback. A selection holding nothing but refused names
  // therefore ends up empty and does not bring in the registered libraries.
  std::erase_if(names, [](const std::string& name) { return !store::check_library_name(name); });
  return names;
}

// Runs inside the pool job, so loading the library is also kept off the calling thread. A failed
// load is returned before any ranking starts.
Result<ChunkList> search_default_library(const store::LibraryHandle& handle, const std::vector<float>& embedding,
                                         const std::string& query, std::uint64_t top_k, bool strict) {
  PAPYREL_CHECK(store::ensure_loaded(handle));
  return hybrid_search_library(handle, embedding, query, top_k, strict, disk_source(handle));
}

}  // namespace

// Searches the default library whatever the user has selected. Embedding comes first, so a query
// that cannot be embedded costs no library load.
Result<ChunkList> semantic_search_command(std::string query, std::optional<std::uint64_t> top_k_arg) {
  const auto start = Clock::now();
  const std::uint64_t top_k = top_k_arg.value_or(kDefaultTopK);
  vs::search_verbose_log(fmt::format("[search] semantic_search start top_k={} query_len={}", top_k,
                                     utils::count_code_points(query)));
  const auto embed_start = Clock::now();
  PAPYREL_TRY(auto embedding, embedding::embed_text(query));
  vs::search_verbose_log(fmt::format("[search] semantic_search embedding done in {}ms", vs::elapsed_ms(embed_start)));
  const auto search_start = Clock::now();
  PAPYREL_TRY(auto hits, semantic_search_library(store::default_library(), embedding, top_k));
  // `vec_search` also covers loading the library, which semantic_search_library does itself;
  // `total` adds the embedding time to that.
  vs::search_verbose_log(fmt::format("[search] semantic_search done total={}ms vec_search={}ms hits={}",
                                     vs::elapsed_ms(start), vs::elapsed_ms(search_start), hits.size()));
  return hits;
}

// Three cases for `library_names`: absent means the selection or the registry, present but empty
// means search nothing, and anything else is used as given. Only the first can lead to the default
// library.
Result<ChunkList> hybrid_search_command(std::string query, std::optional<std::uint64_t> top_k_arg,
                                        std::optional<std::vector<std::string>> library_names,
                                        std::optional<bool> strict_arg) {
  const auto start = Clock::now();
  const std::uint64_t top_k = top_k_arg.value_or(kDefaultTopK);
  // Loose matching is the default here, while the batch command defaults to strict.
  const bool strict = strict_arg.value_or(false);
  vs::search_verbose_log(fmt::format("[search] hybrid_search start top_k={} strict={} query_len={}", top_k,
                                     strict ? "true" : "false", utils::count_code_points(query)));

  std::vector<std::string> libraries;
  if (library_names) {
    // Answered before the permit and the embedding, so asking for no libraries costs neither.
    if (library_names->empty()) {
      vs::search_verbose_log("[search] hybrid_search early exit: empty library_names");
      return ChunkList{};
    }
    // Names from the caller skip the name filter that selected_or_registered_libraries applies.
    libraries = std::move(*library_names);
  } else {
    PAPYREL_TRY(libraries, selected_or_registered_libraries());
  }

  // Reached only when the names were absent and neither the selection nor the registry gave a
  // usable one, since an empty list from the caller has already returned.
  if (libraries.empty()) {
    vs::search_verbose_log("[search] hybrid_search single default DB path: acquire semaphore then embed+search");
    // Taken before the embedding, so embedding work is held to the semaphore's limit too. The
    // permit is a local and lives until the function returns, on error paths as well.
    auto permit = vs::search_semaphore().acquire();
    vs::search_verbose_log("[search] hybrid_search semaphore acquired (default DB)");
    const auto embed_start = Clock::now();
    PAPYREL_TRY(auto embedding, embedding::embed_text(query));
    vs::search_verbose_log(
        fmt::format("[search] hybrid_search embedding done in {}ms (default DB)", vs::elapsed_ms(embed_start)));
    // The result is kept whole instead of being unwrapped by PAPYREL_TRY, so that a failure can be
    // logged with its elapsed time before it is returned.
    auto result = run_search_blocking<ChunkList>("hybrid_search spawn_blocking", [&]() -> Result<ChunkList> {
      return search_default_library(store::default_library(), embedding, query, top_k, strict);
    });
    if (!result) {
      utils::append_app_log(
          fmt::format("[search] hybrid_search finished with error after {}ms", vs::elapsed_ms(start)));
      return result;
    }
    vs::search_verbose_log(fmt::format("[search] hybrid_search done (default DB) total={}ms hits={}",
                                       vs::elapsed_ms(start), result->size()));
    return result;
  }

  vs::search_verbose_log(fmt::format("[search] hybrid_search libraries={} (resolved in {}ms)",
                                     vs::format_name_list(libraries), vs::elapsed_ms(start)));
  // Same order as in the default library branch: wait for the permit, embed on the calling thread,
  // then send only the search to the pool.
  auto permit = vs::search_semaphore().acquire();
  vs::search_verbose_log("[search] hybrid_search semaphore acquired");
  const auto embed_start = Clock::now();
  PAPYREL_TRY(auto embedding, embedding::embed_text(query));
  vs::search_verbose_log(fmt::format("[search] hybrid_search embedding done in {}ms", vs::elapsed_ms(embed_start)));
  vs::search_verbose_log("[search] hybrid_search spawn_blocking search_across_libraries");
  PAPYREL_TRY(auto hits, run_search_blocking<ChunkList>("hybrid_search spawn_blocking", [&]() {
                return search_across_libraries(embedding, query, top_k, libraries, strict);
              }));
  vs::search_verbose_log(
      fmt::format("[search] hybrid_search done total={}ms hits={}", vs::elapsed_ms(start), hits.size()));
  return hits;
}

// Needs no embedding, so the permit covers the pool job alone.
Result<ChunkList> keyword_search_command(std::string query, std::optional<std::uint64_t> top_k_arg,
                                         std::optional<std::vector<std::string>> library_names) {
  const auto start = Clock::now();
  const std::uint64_t top_k = top_k_arg.value_or(kDefaultTopK);
  vs::search_verbose_log(
      fmt::format("[search] keyword_search start top_k={} query_len={}", top_k, utils::count_code_points(query)));
  std::vector<std::string> libraries;
  if (library_names) {
    if (library_names->empty()) {
      vs::search_verbose_log("[search] keyword_search early exit: empty library_names");
      return ChunkList{};
    }
    libraries = std::move(*library_names);
  } else {
    PAPYREL_TRY(libraries, selected_or_registered_libraries());
    // Unlike hybrid search, this does not turn to the default library: no libraries means no hits.
    if (libraries.empty()) {
      vs::search_verbose_log("[search] keyword_search early exit: no libraries registered");
      return ChunkList{};
    }
  }
  vs::search_verbose_log("[search] keyword_search libraries=" + vs::format_name_list(libraries));
  auto permit = vs::search_semaphore().acquire();
  vs::search_verbose_log("[search] keyword_search semaphore acquired, spawn_blocking");
  PAPYREL_TRY(auto hits, run_search_blocking<ChunkList>("keyword_search spawn_blocking", [&]() {
                return search_across_libraries_keyword_only(query, top_k, libraries);
              }));
  vs::search_verbose_log(
      fmt::format("[search] keyword_search done total={}ms hits={}", vs::elapsed_ms(start), hits.size()));
  return hits;
}

// Blank queries are dropped first, then the count is capped, and only then are libraries resolved.
// Answers line up with the queries that remain, not with the list passed in.
Result<std::vector<ChunkList>> keyword_search_batch_command(std::vector<std::string> queries,
                                                            std::optional<std::uint64_t> top_k_arg,
                                                            std::optional<std::vector<std::string>> library_names,
                                                            std::optional<bool> strict_arg) {
  const std::uint64_t top_k = top_k_arg.value_or(kDefaultTopK);
  // Strict unless the caller says otherwise, the opposite of hybrid search.
  const bool strict = strict_arg.value_or(true);
  const auto start = Clock::now();
  std::vector<std::string> kept;
  // Each query is trimmed before the test, so {"a", "  ", " b "} becomes {"a", "b"} and the second
  // answer belongs to "b".
  for (const auto& q : queries) {
    std::string trimmed = utils::trim(q);
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  // Counted after the blanks are gone, so they use up no places. The queries beyond the limit are
  // cut from the end; the log notes it, but the answer does not.
  if (kept.size() > kMaxBatchQueries) {
    utils::append_app_log(
        fmt::format("[search] keyword_search_batch truncating n={} to {}", kept.size(), kMaxBatchQueries));
    kept.resize(kMaxBatchQueries);
  }
  vs::search_verbose_log(fmt::format("[search] keyword_search_batch start n={} top_k={} strict={}", kept.size(),
                                     top_k, strict ? "true" : "false"));
  if (kept.empty()) return std::vector<ChunkList>{};

  std::vector<std::string> libraries;
  if (library_names) {
    // One empty list per kept query, so three queries still give three answers and the caller can
    // match them by position.
    if (library_names->empty()) return std::vector<ChunkList>(kept.size());
    libraries = std::move(*library_names);
  } else {
    PAPYREL_TRY(libraries, selected_or_registered_libraries());
    if (libraries.empty()) return std::vector<ChunkList>(kept.size());
  }

  auto permit = vs::search_semaphore().acquire();
  // `libraries` is captured by reference and not moved, because its size is logged once the job is
  // done.
  PAPYREL_TRY(auto lists, run_search_blocking<std::vector<ChunkList>>("keyword_search_batch spawn_blocking", [&]() {
                return keyword_batch(kept, top_k, libraries, strict);
              }));
  utils::append_app_log(fmt::format("[search] keyword_search_batch done total={}ms n_queries={} n_libs={}",
                                    vs::elapsed_ms(start), lists.size(), libraries.size()));
  return lists;
}

// Looks only in the default library and runs on the calling thread without a permit. Each side
// defaults to 5 on its own, so giving `before` leaves `after` at 5.
Result<vs::ContextTriple> get_chunk_context_command(std::string document_id, std::uint64_t start_index,
                                                    std::uint64_t end_index, std::optional<std::uint64_t> before,
                                                    std::optional<std::uint64_t> after) {
  return vs::get_chunk_context_text(store::default_library(), document_id, start_index, end_index,
                                    before.value_or(5), after.value_or(5));
}

// The names go through as given: an empty list is not replaced by the selection here.
Result<std::vector<vs::EvidenceChunk>> get_document_evidence_chunks_command(std::string document_id,
                                                                            std::vector<std::string> library_names) {
  return vs::get_document_evidence_chunks(document_id, library_names);
}

// Takes no search permit, so a warm-up neither waits for running searches nor uses up one of their
// places.
Status warmup_vector_db_command() {
  return utils::run_blocking_or_err("warmup_vector_db task join", [] { return warmup_vector_db_blocking(); });
}

}  // namespace papyrel::search
