// Replaces a whole file so that readers see the old or the new content, never a half-written one.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "utils/result.h"

namespace papyrel::utils {

// Writes a temporary sibling (unique per call, so two writers in one folder never share it),
// syncs it, renames it over `path` and syncs the folder. Errors: "Invalid path (no parent): {}",
// "Create dir {}: {}", "Create temp file {}: {}", "Write temp file {}: {}",
// "Sync temp file {}: {}", "Rename {} -> {}: {}".
Status write_file_atomic(const std::filesystem::path& path, std::string_view content);

// The temporary name's shape: the last extension replaced by "tmp" (config.json -> config.tmp)
// plus a per-call suffix before it (config.<pid>-<n>.tmp).
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Removes the temporary siblings that interrupted writes left in `folder` (not below it): regular
// files named like temp_path_for's names, last modified more than `min_age` ago. Returns how many
// it removed; a folder it cannot read removes nothing.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder, std::chrono::seconds min_age);

}  // namespace papyrel::utils
