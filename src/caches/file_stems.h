// File-name stems for the small per-key files kept below the app data folder (writing-assist
// traces, web paper recommendations, writing search results, first-run cache seeds). A key is any
// text (a document id, a library key); its stem is a safe, readable file name without extension.
//
// Older stems were the sanitized key alone, so keys differing only in replaced characters ("a.b",
// "a b", "a_b") or beyond the 180-byte cut shared one file and overwrote each other. Such keys now
// get the readable stem followed by "_" and a short hash of the whole key. A stem without a hash
// never holds "_" (only keys with replaced characters produce one), so the two forms cannot meet.
// Readers try the current name first and then the older one, so files written before stay readable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/file_stem.h"
#include "utils/result.h"

namespace papyrel::commands {

using utils::sanitize_file_stem;

// The older stem: sanitize_file_stem, "unknown" when empty, cut to its first 180 bytes.
std::string plain_cache_file_stem(std::string_view key);

// The stem files are written under: the older stem, plus "_" and the first 16 hexadecimal digits
// of the key's SHA-256 when a character was replaced or the cut applied.
std::string cache_file_stem(std::string_view key);

// "<stem>.json" names to look for, the current one first; one name when both forms agree.
std::vector<std::string> cache_file_names(std::string_view key);

// The key's regular file in `dir`: under the current name, else under the older one.
std::optional<std::filesystem::path> find_cache_file(const std::filesystem::path& dir, std::string_view key);

// Removes the key's regular files in `dir` under both names, so the older one cannot come back on
// the next read; answers whether any was removed. Error: "{what} {path}: {system error}".
Result<bool> remove_cache_files(const std::filesystem::path& dir, std::string_view key, std::string_view what);

}  // namespace papyrel::commands
