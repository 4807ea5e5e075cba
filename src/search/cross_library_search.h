// One query over several libraries: each library searched on a thread of its own, one after
// another, each contributing its own ranked list (wider than `top_k` when several libraries are
// searched), the lists interleaved round-robin into the answer. The hybrid variant consults and
// fills each library's retrieval candidate cache when the search is strict.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/result.h"
#include "store/library_manager.h"
#include "store/vector_chunk.h"

namespace papyrel::search {

struct ResolvedLibrary {
  std::string name;
  store::LibraryHandle handle;
};

using LibraryHits = std::pair<std::string, std::vector<store::VectorChunk>>;
using HitsByLibrary = std::map<std::string, std::vector<store::VectorChunk>>;

// The libraries of `names`, in request order (duplicates kept), each as store::existing_library
// finds it (a library made by another process since start-up included). A name the name check
// refuses is its error; a library that exists nowhere is "Library '{name}' does not exist".
Result<std::vector<ResolvedLibrary>> resolve_search_libraries(const std::vector<std::string>& names);

// top_k × n capped at 400 when n > 1 (saturating), else top_k itself.
std::uint64_t per_library_top_k(std::uint64_t top_k, std::size_t requested_count);

// The best hit of each library in order, then the second of each, ... until `top_k` hits.
std::vector<store::VectorChunk> merge_round_robin(const std::vector<std::string>& names,
                                                      HitsByLibrary hits_by_library, std::uint64_t top_k);

// The per-key lock that makes identical concurrent cached searches of one store wait for each
// other; the registry keeps weak references and prunes dead ones beyond 4000 entries.
std::shared_ptr<std::mutex> candidate_flight_lock(const std::string& flight_key);

// `answered_by_meaning`, when given, tells whether the library found no keyword hit and answered
// with its ranking by meaning (such a list is not kept in the candidate cache).
Result<LibraryHits> hybrid_library_worker(const std::string& name, const store::LibraryHandle& handle,
                                          const std::vector<float>& embedding, const std::string& query,
                                          std::uint64_t per_lib_top_k, std::uint64_t top_k, bool strict,
                                          bool* answered_by_meaning = nullptr);

Result<LibraryHits> keyword_library_worker(const std::string& name, const store::LibraryHandle& handle,
                                           const std::string& query, std::uint64_t per_lib_top_k);

// The hybrid search of several libraries. A library without a keyword hit answers by meaning; when
// another library has keyword hits, those alone are merged: the ranking by meaning is the answer
// only when no library has a keyword hit at all.
Result<std::vector<store::VectorChunk>> search_across_libraries(std::vector<float> embedding, std::string query,
                                                                    std::uint64_t top_k,
                                                                    std::vector<std::string> libraries, bool strict);

Result<std::vector<store::VectorChunk>> search_across_libraries_keyword_only(std::string query,
                                                                                 std::uint64_t top_k,
                                                                                 std::vector<std::string> libraries);

}  // namespace papyrel::search
