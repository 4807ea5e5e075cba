// The path vocabulary of the paper-library code: loose path keys, canonical forms, file
// examination and modification times in milliseconds. One file can be reached by many path texts
// (letter case, separator kind, trailing separators, a "/private" prefix, links), and these helpers
// are how the library commands compare them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace papyrel::commands::library {

namespace fs = std::filesystem;

// Every "\" turned into "/", trailing "/" removed, full Unicode lower-casing.
std::string normalized_path_text(std::string_view path);

// The sorted, de-duplicated match keys of a path: its normalised text and, when that begins with
// "/private", the text after those eight bytes.
std::vector<std::string> path_match_keys(std::string_view path);

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const fs::path& path);

// Absolute, every link resolved; none when the path cannot be resolved (it does not exist).
std::optional<fs::path> canonical_form(const fs::path& path);

// Equality and prefix tests component by component (so "/a/bc" does not begin with "/a/b").
bool same_path_components(const fs::path& a, const fs::path& b);
bool path_begins_with(const fs::path& path, const fs::path& prefix);

// What the file system reports for a path, links followed.
struct FileFacts {
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime_ms;  // absent before the Unix epoch
  bool is_regular = false;
  bool is_directory = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// None when the path cannot be examined.
std::optional<FileFacts> examine_path(const fs::path& path);

// Milliseconds since the Unix epoch of the system clock; 0 before the epoch.
std::uint64_t current_time_ms();

// The last component of a path as text (trailing separators ignored); empty when it has none.
std::string last_path_component(std::string_view path);

}  // namespace papyrel::commands::library
