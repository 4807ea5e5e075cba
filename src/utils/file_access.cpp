#include "utils/file_access.h"

#include <array>
#include <system_error>

#include "utils/json_strict.h"
#include "utils/text.h"

namespace papyrel::utils {

namespace fs = std::filesystem;

namespace {

// Fragments that make a path sensitive wherever they occur in its lower-cased text. The first
// eight come from the platforms the product also runs on (only ".ssh" is listed with both
// separators); the rest are the Linux places where a written file runs at log-in or start-up.
constexpr std::array<std::string_view, 14> kSensitiveFragments = {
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
    "/.bashrc",
    "/.profile",
    "/.bash_profile",
    "/.zshrc",
};

// System trees, matched as the first component of an absolute path only: a folder of the same
// name inside a home folder (~/dev, ~/bin, ~/lib) is an ordinary place to write.
constexpr std::array<std::string_view, 7> kSystemTrees = {"proc", "sys", "dev", "boot", "usr", "bin", "sbin"};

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
  const std::string lowered = to_lower(to_valid_utf8(path.string()));
  for (std::string_view fragment : kSensitiveFragments)
    if (lowered.find(fragment) != std::string::npos) return true;
  return in_system_tree(lowered);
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
  const std::string text = trim(path_text);
  if (text.empty()) return Err("Path is empty");
  if (has_traversal_component(text)) return Err("Path traversal is not allowed");
  PAPYREL_TRY(fs::path canonical, resolve_canonical_path(text));
  for (const fs::path& root : allowed_roots()) {
    auto canonical_root = resolve_canonical_path(root);
    if (!canonical_root) continue;  // a root that no longer exists is skipped
    if (path_is_within(canonical, *canonical_root)) return canonical;
  }
  return Errf("Read access denied for path outside app or library data: {}", canonical.string());
}

Result<fs::path> check_user_picked_image(std::string_view path_text) {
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
