/*
 * Binds the cache functions to command names, together with the names and types of their
 * arguments. Entries are keyed in three ways: by library key, by document id, or by file name for
 * JSON files in the cache root. No cache work happens here; the registry only receives function
 * addresses and argument descriptions.
 */
#include "caches/commands.h"

#include "caches/writing_assist_stores.h"
#include "caches/writing_search_cache.h"
#include "kernel/command_registry.h"

namespace papyrel::caches {

void register_caches_commands(kernel::CommandRegistry& r) {
  r.sync("read_writing_recommended_search_cache", &read_writing_recommended_search_cache,
         kernel::arg<std::string>("libraryKey"));
  // Key and payload are both strings, so the compiler cannot notice a swapped pair; keep the
  // descriptions in the order of the function's parameters.
  r.sync("write_writing_recommended_search_cache", &write_writing_recommended_search_cache,
         kernel::arg<std::string>("libraryKey"), kernel::arg<std::string>("payload"));
  r.sync("delete_writing_recommended_search_cache", &delete_writing_recommended_search_cache,
         kernel::arg<std::string>("libraryKey"));
  r.sync("read_legacy_writing_search_results_cache", &read_legacy_writing_search_results_cache,
         kernel::arg<std::string>("documentId"));
  r.sync("delete_legacy_writing_search_results_cache", &delete_legacy_writing_search_results_cache,
         kernel::arg<std::string>("documentId"));
  // Takes no key, unlike the single-entry deletes around it.
  r.sync("clear_writing_search_results_cache_all", &clear_writing_search_results_cache_all);
  // Takes no arguments, while the read and delete commands that follow each need one file name.
  r.sync("list_writing_search_cache_root_json_files", &list_writing_search_cache_root_json_files);
  r.sync("read_writing_search_cache_root_json_file", &read_writing_search_cache_root_json_file,
         kernel::arg<std::string>("fileName"));
  r.sync("delete_writing_search_cache_root_json_file", &delete_writing_search_cache_root_json_file,
         kernel::arg<std::string>("fileName"));
  r.sync("delete_abandoned_manual_writing_search_cache_files", &delete_abandoned_manual_writing_search_cache_files);

  r.sync("read_writing_assist_trace", &read_writing_assist_trace, kernel::arg<std::string>("documentId"));
  // The same rule on argument order applies here and to the other document write below.
  r.sync("write_writing_assist_trace", &write_writing_assist_trace, kernel::arg<std::string>("documentId"),
         kernel::arg<std::string>("payload"));
  r.sync("read_web_paper_recommend_cache", &read_web_paper_recommend_cache, kernel::arg<std::string>("documentId"));
  r.sync("write_web_paper_recommend_cache", &write_web_paper_recommend_cache, kernel::arg<std::string>("documentId"),
         kernel::arg<std::string>("payload"));
  r.sync("delete_web_paper_recommend_cache", &delete_web_paper_recommend_cache, kernel::arg<std::string>("documentId"));
}

}  // namespace papyrel::caches
