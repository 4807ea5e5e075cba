// The path vocabulary of the paper-library code: path keys, canonical forms, file examination and
// modification times in milliseconds. One file can be reached by several path texts (trailing
// separators, links), and these helpers are how the library commands compare them.
//
// Paths are Linux paths: a backslash is a character of a file name, not a separator, and two names
// that differ only in letter case are two files. A path is kept as its bytes (a file name need not
// be UTF-8) and is shown, where text must be valid UTF-8 (answers, JSON files), with U+FFFD in
// place of the bytes that are not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace papyrel::library {

namespace fs = std::filesystem;

// The path with its trailing "/" removed (a lone "/" stays).
std::string normalized_path_text(std::string_view path);

// The match keys of a path: its normalised text.
std::vector<std::string> path_match_keys(std::string_view path);

// A path as text to show; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const fs::path& path);

// The file that a path text recorded in a JSON file names. Such texts are valid UTF-8, with U+FFFD
// where the file's name has other bytes: each component that holds U+FFFD is matched to the one
// entry of its folder whose name shows as that component. The text itself when it holds no U+FFFD
// or no single entry matches.
fs::path locate_recorded_path(std::string_view text);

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

// Why the system cannot look the path up at all: the whole path is longer than PATH_MAX allows
// ("path of {n} bytes is longer than the system allows ({max} at most)"), or one of its names
// longer than NAME_MAX ("file name of {n} bytes is longer than the system allows ({max} at
// most)"); none for a path it can look up.
std::optional<std::string> path_too_long(const fs::path& path);

// Milliseconds since the Unix epoch of the system clock; 0 before the epoch.
std::uint64_t current_time_ms();

// The last component of a path as text (trailing separators ignored); empty when it has none.
std::string last_path_component(std::string_view path);

}  // namespace papyrel::library
