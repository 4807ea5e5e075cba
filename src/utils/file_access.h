// The file-access policy: every command that writes an export to a path the user interface names,
// or reads back a file it names, passes the path through one of the three checks below and then
// works only on the canonical path the check returns. A refusal is a message for the user.
//
// Every check trims Unicode white space first and refuses a ".." component (split at "/" and "\")
// before anything touches the disk. Canonical paths are the operating system's resolution
// (symbolic links, "." and ".." resolved); on Linux there is no drive prefix, and "absolute" means
// starting with "/".
//
// Messages: "Export path is empty", "Export path must be absolute", "Path is empty",
// "Image path must be absolute", "Path traversal is not allowed",
// "Failed to resolve path {}: {}", "Invalid export path: {}",
// "Export to this location is not allowed: {}",
// "Read access denied for path outside app or library data: {}", "Path is not a file: {}",
// "Unsupported image type: .{}", "Read access denied for this path: {}",
// "Failed to read image metadata: {}", "Image file is too large (max 25 MB)".
//
// The functions keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace papyrel::utils {

// The largest image check_user_picked_image lets through: 25 MB (26,214,400 bytes).
inline constexpr std::uint64_t kMaxPickedImageBytes = 25ull * 1024 * 1024;

// A destination at which the caller may create or overwrite a file: an existing path resolved,
// or a new name in an existing folder (the canonical folder joined with the name as typed). The
// caller checks the name's ending and reports its own write failures.
Result<std::filesystem::path> check_export_path(std::string_view path_text);

// A file the caller may read: it must resolve inside one of the folders `allowed_roots` gives
// (called only once the path itself has passed, so a refused path opens nothing). Relative paths
// resolve against the current folder. Sensitive names are not refused here: the app's own
// config.json may be read.
Result<std::filesystem::path> check_read_access(std::string_view path_text,
                                                const std::function<std::vector<std::filesystem::path>()>& allowed_roots);

// An image the user picked anywhere on disk: absolute, a regular file with one of the extensions
// png, jpg, jpeg, gif, bmp, webp, heic (any letter case), not sensitive, at most 25 MB. The
// content is not opened.
Result<std::filesystem::path> check_user_picked_image(std::string_view path_text);

// True when the path, lower-cased, names a place where a written file would leak secrets or run
// as code: it contains ".ssh", ".gnupg", "/etc/", a Windows system folder, a macOS system or
// keychain folder, "config.json", the autostart or application-launcher folders or a shell
// start-up file, or it lies in a system tree (/proc, /sys, /dev, /boot, /usr, /bin, /sbin, /lib*).
bool is_sensitive_path(const std::filesystem::path& path);

// True when `root`'s components form a leading run of `path`'s (equal paths included), after both
// lose "." components and repeated or trailing separators. Letter case counts.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Adds `candidate` unless it equals or lies within a listed root; listed roots that lie within it
// are removed first (the others keep their order). Compares the paths as given, unresolved.
void add_allowed_root(std::vector<std::filesystem::path>& roots, const std::filesystem::path& candidate);

// The canonical form of an existing path; "Failed to resolve path {}: {}" otherwise.
Result<std::filesystem::path> resolve_canonical_path(const std::filesystem::path& path);

}  // namespace papyrel::utils
