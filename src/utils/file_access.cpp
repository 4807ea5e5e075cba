#include "utils/file_access.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/text.h"

namespace papyrel::utils {

namespace fs = std::filesystem;

namespace {

// Fragments that make a path sensitive wherever they occur in its lower-cased text, also as part
// of a longer name. They come from the platforms the product also runs on (only ".ssh" is listed
// with both separators), plus the Linux desktop's autostart and launcher folders.
constexpr std::array<std::string_view, 10> kSensitiveFragments = {
    "/.ssh",
    "\\.ssh",
    "/.gnupg",
    "/etc/",
    "\\windows\\system32",
    "/system/",
    "/library/keychains",
    "config.json",
    "/.config/autostart",
    "/.local/share/applications",
};

// Files a shell or the X session reads and runs at log-in, start or exit, refused under any folder.
// A component is refused when it begins with one of these names (lower-cased), so the folders and
// variants such files source are refused too (.bashrc.d, .zshrc.local, .xsessionrc).
constexpr std::array<std::string_view, 19> kStartupFiles = {
    ".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".zshrc",   ".zshenv",
    ".zprofile", ".zlogin",    ".zlogout",     ".cshrc",       ".tcshrc",  ".login",   ".logout",
    ".kshrc",    ".inputrc",   ".xprofile",    ".xinitrc",     ".xsession",
};

// Folders whose files run as code (user services, session environment, commands on the search
// path, the fish shell's start-up files), refused with everything below them. Matched as whole
// components anywhere in the path; the configuration folders are also refused below
// XDG_CONFIG_HOME when that names another folder than ~/.config.
constexpr std::array<std::string_view, 4> kCodeFolders = {"/.config/systemd/", "/.config/environment.d/",
                                                          "/.local/bin/", "/.config/fish/"};
constexpr std::array<std::string_view, 4> kConfigCodeFolders = {"/systemd/", "/environment.d/", "/autostart/",
                                                                "/fish/"};

// System trees, matched as the first component of an absolute path only: a folder of the same
// name inside a home folder (~/dev, ~/bin, ~/lib) is an ordinary place to write.
constexpr std::array<std::string_view, 7> kSystemTrees = {"proc", "sys", "dev", "boot", "usr", "bin", "sbin"};

// System trees a library folder may not lie in (reads there are refused anyway), besides /lib*;
// /var itself is refused too, while folders inside it (/var/tmp, homes under /var/home) may serve.
constexpr std::array<std::string_view, 8> kLibraryRefusedTrees = {"etc", "proc", "sys", "dev",
                                                                  "boot", "usr", "bin", "sbin"};

// Links followed for a new export name before giving up (the kernel's own limit).
constexpr int kMaxLinkHops = 40;

constexpr std::array<std::string_view, 7> kImageExtensions = {"png", "jpg", "gif", "bmp", "jpeg", "webp", "heic"};

bool has_traversal_component(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The path's components without "." and without the empty ones of repeated or trailing
// separators; the root ("/") stays as the first component of an absolute path.
std::vector<std::string> normal_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

bool in_system_tree(std::string_view lowered) {
  if (lowered.empty() || lowered.front() != '/') return false;
  std::string_view first = lowered.substr(1);
  first = first.substr(0, first.find('/'));
  if (first.rfind("lib", 0) == 0) return true;
  for (std::string_view tree : kSystemTrees)
    if (first == tree) return true;
  return false;
}

bool is_startup_file_name(std::string_view name) {
  for (std::string_view file : kStartupFiles)
    if (name.rfind(file, 0) == 0) return true;
  return false;
}

// The lower-cased XDG_CONFIG_HOME with "/" at its end, when it is set and absolute.
std::optional<std::string> xdg_config_home() {
  const char* value = std::getenv("XDG_CONFIG_HOME");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(value, ec);
  if (ec) folder = value;
  std::string text = to_lower(to_valid_utf8(folder.string()));
  if (text.empty() || text.back() != '/') text.push_back('/');
  return text;
}

// The sensitive tests on the lower-cased path text; `config_json` also refuses names holding
// "config.json" (exports and picked images; the read check lets the app's own config be read).
bool sensitive_text(const std::string& lowered, bool config_json) {
  for (std::string_view fragment : kSensitiveFragments)
    if ((config_json || fragment != "config.json") && lowered.find(fragment) != std::string::npos) return true;
  if (in_system_tree(lowered)) return true;
  const std::string folder_form = lowered + "/";
  for (std::string_view folder : kCodeFolders)
    if (folder_form.find(folder) != std::string::npos) return true;
  if (auto config = xdg_config_home(); config && folder_form.rfind(*config, 0) == 0) {
    const std::string_view below = std::string_view(folder_form).substr(config->size() - 1);
    for (std::string_view folder : kConfigCodeFolders)
      if (below.rfind(folder, 0) == 0) return true;
  }
  std::size_t start = 0;
  while (start < lowered.size()) {
    std::size_t end = lowered.find('/', start);
    if (end == std::string::npos) end = lowered.size();
    if (is_startup_file_name(std::string_view(lowered).substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// The canonical home folder: HOME, else the password database's entry.
std::optional<fs::path> home_folder() {
  std::string home;
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') {
    home = value;
  } else {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
      home = found->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(home, ec);
  if (ec) return fs::path(home);
  return canonical;
}

// The extension after the file name's last "."; empty when there is none or the only "." leads.
std::string lowered_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string ext = name.substr(dot + 1);
  return is_valid_utf8(ext) ? to_lower(ext) : std::string();
}

}  // namespace

Result<fs::path> resolve_canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return Errf("Failed to resolve path {}: {}", path.string(), ec.message());
  return canonical;
}

bool is_sensitive_path(const fs::path& path) {
  return sensitive_text(to_lower(to_valid_utf8(path.string())), true);
}

bool is_sensitive_read_path(const fs::path& path) {
  return sensitive_text(to_lower(to_valid_utf8(path.string())), false);
}

Status check_path_text(std::string_view path_text) {
  if (path_text.find('\0') != std::string_view::npos) return Err(kNulInPathError);
  return Ok();
}

Status check_library_folder(const fs::path& folder) {
  const auto parts = normal_components(folder);
  const auto home = home_folder();
  auto refused = [&] { return Errf("Library folder not allowed: {}", folder.string()); };
  if (parts.size() <= 1) return refused();  // the root (or no folder at all)
  if (home && normal_components(*home) == parts) return refused();
  const std::string& first = parts[1];
  if (first == "var" && parts.size() == 2) return refused();
  if (first.rfind("lib", 0) == 0) return refused();
  for (std::string_view tree : kLibraryRefusedTrees)
    if (first == tree) return refused();
  return Ok();
}

Status write_export_file(const fs::path& target, std::string_view bytes) {
  // The rename replaces whatever name is at the target (a link planted since the checks included)
  // and the temporary file is made without execute bits; only a non-file there must be refused
  // first, since renaming over it would destroy a device node or a FIFO another program reads.
  PAPYREL_CHECK(check_replaceable_file(target));
  return write_file_atomic(target, bytes);
}

bool path_is_within(const fs::path& path, const fs::path& root) {
  const auto p = normal_components(path);
  const auto r = normal_components(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

void add_allowed_root(std::vector<fs::path>& roots, const fs::path& candidate) {
  for (const fs::path& root : roots)
    if (path_is_within(candidate, root)) return;
  std::erase_if(roots, [&](const fs::path& root) { return path_is_within(root, candidate); });
  roots.push_back(candidate);
}

Result<fs::path> check_export_path(std::string_view path_text) {
  PAPYREL_CHECK(check_path_text(path_text));
  const std::string text = trim(path_text);
  if (text.empty()) return Err("Export path is empty");
  if (text.front() != '/') return Err("Export path must be absolute");
  if (has_traversal_component(text)) return Err("Path traversal is not allowed");

  // Where the writer's file will be: an existing path resolved, else the canonical folder joined
  // with the typed name. A dangling symbolic link under that name is followed to the place where
  // writing would create the file, so a link cannot carry an export into a refused place.
  fs::path candidate = text;
  fs::path result;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    if (fs::exists(fs::status(candidate, ec))) {
      PAPYREL_TRY(result, resolve_canonical_path(candidate));
      break;
    }
    // Split by components, so "/out/new.tex/" names new.tex in /out.
    const auto parts = normal_components(candidate);
    if (parts.size() < 2) return Errf("Invalid export path: {}", text);
    fs::path parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
    PAPYREL_TRY(fs::path canonical_parent, resolve_canonical_path(parent));
    result = canonical_parent / parts.back();
    if (!fs::is_symlink(fs::symlink_status(result, ec))) break;
    if (hops == kMaxLinkHops) return Errf("Invalid export path: {}", text);
    const fs::path target = fs::read_symlink(result, ec);
    if (ec) return Errf("Failed to resolve path {}: {}", result.string(), ec.message());
    candidate = target.is_absolute() ? target : canonical_parent / target;
  }
  if (is_sensitive_path(result)) return Errf("Export to this location is not allowed: {}", result.string());
  return result;
}

Result<fs::path> check_read_access(std::string_view path_text,
                                   const std::function<std::vector<fs::path>()>& allowed_roots) {
  PAPYREL_CHECK(check_path_text(path_text));
  const std::string text = trim(path_text);
  if (text.empty()) return Err("Path is empty");
  if (has_traversal_component(text)) return Err("Path traversal is not allowed");
  PAPYREL_TRY(fs::path canonical, resolve_canonical_path(text));
  for (const fs::path& root : allowed_roots()) {
    auto canonical_root = resolve_canonical_path(root);
    if (!canonical_root) continue;  // a root that no longer exists is skipped
    if (!path_is_within(canonical, *canonical_root)) continue;
    // A sensitive place is refused even inside an allowed folder (a library folder holding a link
    // to ~/.ssh, or one set before such folders were refused).
    if (is_sensitive_read_path(canonical)) return Errf("Read access denied for this path: {}", canonical.string());
    return canonical;
  }
  return Errf("Read access denied for path outside app or library data: {}", canonical.string());
}

Result<fs::path> check_user_picked_image(std::string_view path_text) {
  PAPYREL_CHECK(check_path_text(path_text));
  const std::string text = trim(path_text);
  if (text.empty()) return Err("Path is empty");
  if (text.front() != '/') return Err("Image path must be absolute");
  if (has_traversal_component(text)) return Err("Path traversal is not allowed");
  PAPYREL_TRY(fs::path canonical, resolve_canonical_path(text));
  std::error_code ec;
  if (!fs::is_regular_file(canonical, ec)) return Errf("Path is not a file: {}", canonical.string());
  const std::string ext = lowered_extension(canonical);
  bool accepted = false;
  for (std::string_view allowed : kImageExtensions) accepted = accepted || ext == allowed;
  if (!accepted) return Errf("Unsupported image type: .{}", ext);
  if (is_sensitive_path(canonical)) return Errf("Read access denied for this path: {}", canonical.string());
  const std::uintmax_t size = fs::file_size(canonical, ec);
  if (ec) return Errf("Failed to read image metadata: {}", ec.message());
  if (size > kMaxPickedImageBytes) return Errf("Image file is too large (max {} MB)", kMaxPickedImageBytes / (1024 * 1024));
  return canonical;
}

}  // namespace papyrel::utils
