/*
 * Locates the TeX engine and the Tectonic caches by building ordered lists of candidate paths and
 * probing them on disk. For the engine the first existing path wins, so the order of the pushes is
 * the order of preference, and installed programs are looked up only when no Tectonic file exists.
 * Caches are instead filtered by content and ranked by file count, with the build folder's own
 * cache ahead of the ranking.
 */
#include "latex/compile/engine_location.h"

#include <algorithm>
#include <set>
#include <utility>

#include <sys/stat.h>

#include "kernel/resource_paths.h"
#include "utils/files.h"
#include "utils/process.h"

namespace papyrel::latex {

namespace {

using kernel::push_unique_path;

std::optional<fs::path> working_folder() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

// `seen` holds the device and inode of each folder entered. stat follows links, so a link back to
// a parent folder ends the recursion with 0, and a folder reachable by two paths is counted once.
std::uint64_t count_files(const fs::path& folder, std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !seen.emplace(st.st_dev, st.st_ino).second) return 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    // An entry whose kind cannot be read counts as one file, as a dangling link does.
    const bool is_folder = it->is_directory(kind_ec);
    if (!kind_ec && is_folder)
      total += count_files(it->path(), seen);
    else
      ++total;
  }
  return total;
}

}  // namespace

// Under each root the platform's own folder comes before the plain "bin".
void push_tectonic_exe_candidates(std::vector<fs::path>& list, const fs::path& root) {
  const std::string platform(kEnginePlatformFolder);
  const std::string name(kTectonicFileName);
  push_unique_path(list, root / "bin" / platform / name);
  push_unique_path(list, root / "bin" / name);
  push_unique_path(list, root / "resources" / "bin" / platform / name);
  push_unique_path(list, root / "resources" / "bin" / name);
}

void tectonic_cache_candidates(std::vector<fs::path>& list, const fs::path& root) {
  push_unique_path(list, root / "tectonic-cache");
  push_unique_path(list, root / "resources" / "tectonic-cache");
}

std::vector<fs::path> tectonic_exe_candidates() {
  std::vector<fs::path> list;
  push_tectonic_exe_candidates(list, kernel::build_source_dir() / "resources");
  if (auto exe = kernel::executable_dir()) {
    push_tectonic_exe_candidates(list, *exe / "resources");
    push_tectonic_exe_candidates(list, *exe / ".." / "resources");
    push_unique_path(list, *exe / "bin" / std::string(kEnginePlatformFolder) / std::string(kTectonicFileName));
    push_unique_path(list, *exe / "bin" / std::string(kTectonicFileName));
  }
  return list;
}

std::optional<TexEngine> find_tectonic_exe() {
  std::vector<fs::path> probes;
  const std::string platform(kEnginePlatformFolder);
  const std::string name(kTectonicFileName);
  if (auto resources = kernel::get_resource_dir()) {
    push_unique_path(probes, *resources / "bin" / platform / name);
    push_unique_path(probes, *resources / "bin" / name);
    push_unique_path(probes, *resources / "resources" / "bin" / platform / name);
  }
  for (const auto& candidate : tectonic_exe_candidates()) push_unique_path(probes, candidate);
  for (const auto& probe : probes)
    if (utils::path_exists(probe)) return TexEngine{probe, TexEngineKind::Tectonic};
  // latexmk comes before xelatex because it repeats runs and calls the bibliography tools as
  // needed, while xelatex makes a single pass.
  if (auto latexmk = utils::find_executable("latexmk", utils::PathSearch::absolute_folders_only))
    return TexEngine{*latexmk, TexEngineKind::Latexmk};
  if (auto xelatex = utils::find_executable("xelatex", utils::PathSearch::absolute_folders_only))
    return TexEngine{*xelatex, TexEngineKind::Xelatex};
  return std::nullopt;
}

std::uint64_t count_files_recursive(const fs::path& folder) {
  std::set<std::pair<dev_t, ino_t>> seen;
  return count_files(folder, seen);
}

// A missing or unreadable "files" folder counts as 0 files, so it makes the cache invalid just as
// an empty one does.
bool is_valid_tectonic_cache(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec) || !fs::is_directory(path / "indexes", ec)) return false;
  return count_files_recursive(path / "files") > 0;
}

std::vector<fs::path> collect_tectonic_caches() {
  std::vector<fs::path> result;
  const auto exe = kernel::executable_dir();
  // Applies only when the program runs from a folder named "debug" or "release". The cache folder
  // is created there if needed, but a new one is empty and the final check drops it again.
  if (exe && (exe->filename() == "debug" || exe->filename() == "release")) {
    const fs::path writable = *exe / "papyrel-tectonic-cache";
    std::error_code ec;
    fs::create_directories(writable, ec);
    push_unique_path(result, writable);
  }
  std::vector<fs::path> candidates;
  tectonic_cache_candidates(candidates, kernel::build_source_dir() / "resources");
  if (auto w = working_folder()) {
    tectonic_cache_candidates(candidates, *w / kernel::kShellProjectFolder / "resources");
    tectonic_cache_candidates(candidates, *w / "resources");
  }
  if (exe) {
    tectonic_cache_candidates(candidates, *exe / "resources");
    tectonic_cache_candidates(candidates, *exe / ".." / "resources");
  }
  std::vector<std::pair<fs::path, std::uint64_t>> valid;
  for (const auto& c : candidates)
    if (is_valid_tectonic_cache(c)) valid.emplace_back(c, count_files_recursive(c / "files"));
  // Fullest cache first; the stable sort keeps candidate order among equals. Counts of 10, 40 and
  // 40 give the second, the third, then the first.
  std::stable_sort(valid.begin(), valid.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [path, count] : valid) push_unique_path(result, path);
  std::vector<fs::path> answer;
  // Needed for the build folder's cache, which was added without a check; the others passed this
  // test above.
  for (const auto& p : result)
    if (is_valid_tectonic_cache(p)) answer.push_back(p);
  return answer;
}

}  // namespace papyrel::latex
