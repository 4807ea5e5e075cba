// The file-access policy: every command that writes an export to a path the user interface names,
// or reads back a file it names, passes the path through one of the three checks below and then
// works only on the canonical path the check returns. A refusal is a message for the user.
//
// Every check refuses a path holding a NUL character (the system would read it cut short at the
// NUL), trims Unicode white space and refuses a ".." component (split at "/" and "\") before
// anything touches the disk. Canonical paths are the operating system's resolution
// (symbolic links, "." and ".." resolved); on Linux there is no drive prefix, and "absolute" means
// starting with "/".
//
// Messages: "Path contains a NUL character", "Export path is empty", "Export path must be absolute", "Path is empty",
// "Image path must be absolute", "Path traversal is not allowed",
// "Failed to resolve path {}: {}", "Invalid export path: {}",
// "Export to this location is not allowed: {}",
// "Read access denied for path outside app or library data: {}", "Path is not a file: {}",
// "Unsupported image type: .{}", "Read access denied for this path: {}",
// "Failed to read image metadata: {}", "Image file is too large (max 25 MB)",
// "Library folder not allowed: {}".
//
// The functions keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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
// (called only once the path itself has passed, so a refused path opens nothing), and not to a
// sensitive place ("Read access denied for this path: {}"), however it was reached: through a link
// or inside an allowed folder. Relative paths resolve against the current folder. Names holding
// "config.json" are not refused here: the app's own config.json may be read.
Result<std::filesystem::path> check_read_access(std::string_view path_text,
                                                const std::function<std::vector<std::filesystem::path>()>& allowed_roots);

// An image the user picked anywhere on disk: absolute, a regular file with one of the extensions
// png, jpg, jpeg, gif, bmp, webp, heic (any letter case), not sensitive, at most 25 MB. The
// content is not opened.
Result<std::filesystem::path> check_user_picked_image(std::string_view path_text);

// True when the path, lower-cased, names a place where a written file would leak secrets or run
// as code: it contains ".ssh", ".gnupg", "/etc/", a Windows system folder, a macOS system or
// keychain folder, "config.json", or the desktop's autostart or launcher folders; it lies in
// ~/.config/systemd, ~/.config/environment.d, ~/.config/fish or ~/.local/bin (the first three
// also below XDG_CONFIG_HOME, with autostart); one of its components begins with the name of a
// shell or X session start-up file (.bashrc, .bash_profile, .bash_login, .bash_logout, .profile,
// .zshrc, .zshenv, .zprofile, .zlogin, .zlogout, .cshrc, .tcshrc, .login, .logout, .kshrc,
// .inputrc, .xprofile, .xinitrc, .xsession), which also covers what they source (.bashrc.d,
// .zshrc.local); or it lies in a system tree (/proc, /sys, /dev, /boot, /usr, /bin, /sbin, /lib*).
bool is_sensitive_path(const std::filesystem::path& path);

// is_sensitive_path without the "config.json" test: the places a read must never reach.
bool is_sensitive_read_path(const std::filesystem::path& path);

inline constexpr const char* kNulInPathError = "Path contains a NUL character";

// Refuses a path text holding a NUL character: every system call would read the text only up to
// it, so "/out/x\0.tex" would pass a ".tex" test and write "/out/x".
Status check_path_text(std::string_view path_text);

// A folder a library may be pointed at (`folder` already canonical): not the file-system root,
// not the home folder itself, not /var, and not in a system tree (/etc, /proc, /sys, /dev, /boot,
// /usr, /bin, /sbin, /lib*). Library folders are read roots, so this keeps the read check from
// opening the whole disk. "Library folder not allowed: {}".
Status check_library_folder(const std::filesystem::path& folder);

// Writes an export whole at a path a check above returned, through a temporary sibling renamed over
// it: a failed write leaves the old file whole, a link planted since the check is replaced rather
// than followed, the new file is never executable, and a FIFO, device or folder at the target is
// refused ("Not a regular file: {}") without being opened. Other errors are the atomic writer's.
Status write_export_file(const std::filesystem::path& target, std::string_view bytes);

// True when `root`'s components form a leading run of `path`'s (equal paths included), after both
// lose "." components and repeated or trailing separators. Letter case counts.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Adds `candidate` unless it equals or lies within a listed root; listed roots that lie within it
// are removed first (the others keep their order). Compares the paths as given, unresolved.
void add_allowed_root(std::vector<std::filesystem::path>& roots, const std::filesystem::path& candidate);

// The canonical form of an existing path; "Failed to resolve path {}: {}" otherwise.
Result<std::filesystem::path> resolve_canonical_path(const std::filesystem::path& path);

}  // namespace papyrel::utils
