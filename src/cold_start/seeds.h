// Prepared data copied from the templates root into a new installation, never over a file that
// already exists:
//  - the recommended writing search cache of the template libraries
//    (writing_search_cache/recommended/ -> <app data>/writing_search_results_cache/recommended/),
//    named by the libraries' seed key so that the cache command finds it for that key;
//  - domain labels, keyword history and journal rankings of the chemistry template library
//    (library_metadata/template-chemistry/ -> <app data>/libraries/template-chemistry/), each
//    file checked before it is written, and only while that library's copy holds its sample paper.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::cold_start {

// The names trimmed, blanks dropped, sorted by bytes, repeats removed, joined by NUL.
std::string seed_key(const std::vector<std::string>& names);

// Seeds the cache file of the names' seed key. Missing source folder or file and an existing
// destination are not errors (each prints its line). Errors: "App data directory not set",
// "create writing_search_results_cache/recommended: {}", those of load_seed_cache_file,
// "write bundled writing search cache {} -> {}: {}".
Status seed_writing_search_cache(const std::filesystem::path& templates_root, const std::vector<std::string>& names);

// The seed file parsed, its absolute `filePath` values scrubbed, written back compact with object
// members in key order. "read bundled writing search cache {}: {}", "parse bundled writing search cache {}: {}".
Result<std::string> load_seed_cache_file(const std::filesystem::path& path);

// Every object member "filePath" whose trimmed string is absolute ("/...", "\\...", "X:...") and
// not "pdf.pdf" becomes "pdf.pdf", at any depth: a shipped cache must not name the build machine.
void scrub_seed_file_paths(nlohmann::json& value);

// The number of metadata files written; the first failure ends the seeding with its message
// ("invalid bundled library metadata {}: {}", "read bundled library metadata {}: {}", ...).
Result<std::uint32_t> seed_library_metadata(const std::filesystem::path& templates_root,
                                            const std::filesystem::path& app_data,
                                            const std::vector<std::string>& names);

}  // namespace papyrel::cold_start
