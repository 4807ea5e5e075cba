// File names of the small per-key files kept below the app data folder (writing-assist traces, web
// paper recommendations, writing search results, first-run cache seeds). A key is any text (a
// document id, a library key); its file is "<stem>.json" with the key's unique_file_stem
// (utils/file_stem.h): one key, one file, which no other key can read, replace or delete.
//
// Earlier versions named the files by the sanitized key alone, so keys differing only in replaced
// characters ("a.b", "a b", "a_b") or beyond the 180-byte cut shared one file. Such a file may hold
// another key's data, so it is never read nor deleted for a key: that key's cache is simply made
// again. (A key whose older name is certain to be its own, one made only of letters, digits and
// "-", still has that name.)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/file_stem.h"
#include "utils/result.h"

namespace papyrel::caches {

using utils::sanitize_file_stem;

// The older, shared stem: sanitize_file_stem, "unknown" when empty, cut to its first 180 bytes.
// Only the first-run seeds the program ships are still found under it.
std::string plain_cache_file_stem(std::string_view key);

// The stem the key's file is written, read and deleted under.
std::string cache_file_stem(std::string_view key);

// The key's regular file "<stem>.json" in `dir`, when there is one.
std::optional<std::filesystem::path> find_cache_file(const std::filesystem::path& dir, std::string_view key);

// Removes the key's regular file in `dir`; answers whether there was one. Error: "{what} {path}:
// {system error}".
Result<bool> remove_cache_files(const std::filesystem::path& dir, std::string_view key, std::string_view what);

}  // namespace papyrel::caches
