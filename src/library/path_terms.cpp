/*
 * Compares, resolves and examines paths for the library code. Some helpers work on the text alone,
 * while others ask the file system and report failure as an empty optional. Text made for display
 * can lose bytes that are not valid UTF-8, and `locate_recorded_path` finds the file again by
 * showing directory entries the same way and comparing the results.
 */
#include "library/path_terms.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "utils/text.h"

namespace papyrel::library {

// "/a/b//" becomes "/a/b" and "//" becomes "/". Doubled separators inside the path, "." and ".."
// stay as they are.
std::string normalized_path_text(std::string_view path) {
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::vector<std::string> path_match_keys(std::string_view path) { return {normalized_path_text(path)}; }

std::string path_text(const fs::path& path) { return utils::to_valid_utf8(path.native()); }

fs::path locate_recorded_path(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const fs::path as_written{std::string(text)};
  if (text.find(kReplacement) == std::string_view::npos) return as_written;
  fs::path found = as_written.root_path();
  // Goes from the root downwards, because a component can be searched for only once its parent
  // folder is known by its real bytes.
  for (const auto& part : as_written.relative_path()) {
    const std::string shown = part.native();
    // Such a component is taken over without a look at the disk, so the result need not exist.
    if (shown.find(kReplacement) == std::string::npos) {
      found /= part;
      continue;
    }
    std::optional<fs::path> match;
    std::error_code ec;
    // A relative path starts with an empty `found`, which stands for the current directory here.
    for (fs::directory_iterator it(found.empty() ? fs::path(".") : found, ec), end; !ec && it != end; it.increment(ec)) {
      if (utils::to_valid_utf8(it->path().filename().native()) != shown) continue;
      if (match) return as_written;  // two names show the same: none is the one
      match = it->path().filename();
    }
    if (!match) return as_written;
    found /= *match;
  }
  return found;
}

std::optional<fs::path> canonical_form(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

bool same_path_components(const fs::path& a, const fs::path& b) {
  // The four-iterator form also compares lengths, so a path and its own prefix are not equal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool path_begins_with(const fs::path& path, const fs::path& prefix) {
  auto it = path.begin();
  for (const auto& part : prefix) {
    if (part.empty()) continue;  // a trailing separator adds an empty last component
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

std::optional<std::string> path_too_long(const fs::path& path) {
  // PATH_MAX counts the terminating NUL and NAME_MAX does not, hence `>=` here and `>` below. With
  // a PATH_MAX of 4096, 4095 bytes pass and 4096 are refused.
  if (path.native().size() >= PATH_MAX)
    return fmt::format("path of {} bytes is longer than the system allows ({} at most)", path.native().size(),
                       PATH_MAX - 1);
  for (const auto& part : path)
    if (part.native().size() > NAME_MAX)
      return fmt::format("file name of {} bytes is longer than the system allows ({} at most)", part.native().size(),
                         NAME_MAX);
  return std::nullopt;
}

std::optional<FileFacts> examine_path(const fs::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileFacts facts;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  // A time of 5 s and 250,000,000 ns gives 5250 ms. Negative seconds are left out, since the
  // unsigned cast would turn them into a huge time.
  if (st.st_mtim.tv_sec >= 0)
    facts.mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  facts.is_regular = S_ISREG(st.st_mode);
  facts.is_directory = S_ISDIR(st.st_mode);
  facts.device = static_cast<std::uint64_t>(st.st_dev);
  facts.inode = static_cast<std::uint64_t>(st.st_ino);
  return facts;
}

std::uint64_t current_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string last_path_component(std::string_view path) {
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  auto name = fs::path(text).filename();
  // ".." names no entry of its own, so "/a/.." has no last component to show.
  if (name == "/" || name == "..") return {};
  return path_text(name);
}

}  // namespace papyrel::library
