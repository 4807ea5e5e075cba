// The writing search results cache: texts the interface keeps so that its search results for the
// text being written survive a restart. Below <app data>/writing_search_results_cache/:
//   recommended/<stem>.json   recommended results per library key (written, read, deleted by key);
//   <stem>.json               older per-document results (read and deleted by document id only);
//   <name>.json               any top-level JSON file (listed, read, deleted by its name);
//   manual/                   files of manual entries (deleted all at once only).
// Stems are cache_file_stem of the key (file_stems.h). The core never parses the texts. Writes go
// through write_file_atomic, so an interrupted write leaves the old text. Every command creates the
// cache folder (and the recommended commands `recommended/`).
//
// With PAPYREL_VERBOSE_WRITING_SEARCH_CACHE set to "1", "true" or "yes" (trimmed, any letter case;
// read once per process) the commands write "[writing_search_cache]" lines to the app log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace papyrel::caches {

// <app data>/writing_search_results_cache and its `recommended` folder, both created when missing.
Result<std::filesystem::path> writing_search_cache_root();
Result<std::filesystem::path> writing_search_recommended_dir();

Result<std::optional<std::string>> read_writing_recommended_search_cache(std::string library_key);
Status write_writing_recommended_search_cache(std::string library_key, std::string payload);
Status delete_writing_recommended_search_cache(std::string library_key);
Result<std::optional<std::string>> read_legacy_writing_search_results_cache(std::string document_id);
Status delete_legacy_writing_search_results_cache(std::string document_id);
Status clear_writing_search_results_cache_all();
Result<std::vector<std::string>> list_writing_search_cache_root_json_files();
Result<std::optional<std::string>> read_writing_search_cache_root_json_file(std::string file_name);
Status delete_writing_search_cache_root_json_file(std::string file_name);
Result<std::uint64_t> delete_abandoned_manual_writing_search_cache_files();

// Refuses names that could leave the folder or name another kind of file: "invalid cache file
// name" (empty, "/", "\" or ".."), then "expected .json".
Status check_cache_file_name(std::string_view file_name);

}  // namespace papyrel::caches
