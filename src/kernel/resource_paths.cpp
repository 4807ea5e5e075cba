/*
 * Finds optional files on disk: a separate PDF library and the model folders for OCR and layout
 * detection. Each search builds a list of candidate folders from an environment variable, the
 * working folder, the executable's folder, the resource folder and the source folder, and takes
 * the first that holds the wanted file. List order is therefore precedence. The resource folder
 * and an executable override are process-wide values behind their own mutexes, and should be set
 * before a search that depends on them.
 */
#include "kernel/resource_paths.h"

#include <mutex>

#include <fmt/format.h>

#include "utils/app_data_dir.h"
#include "utils/text.h"

#ifndef PAPYREL_SOURCE_DIR_VALUE
#define PAPYREL_SOURCE_DIR_VALUE "/usr/src/papyrel"
#endif

namespace papyrel::kernel {

namespace {

std::mutex g_mutex;
std::optional<fs::path> g_resource_dir;

bool present(const fs::path& file) {
  std::error_code ec;
  // Follows symlinks, so a link to a library counts, while a dangling link, a folder of that name
  // or an unreadable path does not.
  auto st = fs::status(file, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Keeps unset (nullopt) apart from blank (empty string), because the PDF search skips a blank
// value and the model search uses it.
std::optional<std::string> env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return utils::trim(v);
}

std::optional<fs::path> working_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

void set_resource_dir(std::optional<fs::path> dir) {
  std::lock_guard lock(g_mutex);
  g_resource_dir = std::move(dir);
}

std::optional<fs::path> get_resource_dir() {
  std::lock_guard lock(g_mutex);
  return g_resource_dir;
}

fs::path build_source_dir() { return fs::path(PAPYREL_SOURCE_DIR_VALUE) / kShellProjectFolder; }

namespace {

std::mutex g_executable_mutex;
std::optional<fs::path> g_executable_override;

}  // namespace

void set_executable_path_override(std::optional<fs::path> path) {
  std::lock_guard lock(g_executable_mutex);
  g_executable_override = std::move(path);
}

std::optional<fs::path> executable_path() {
  {
    std::lock_guard lock(g_executable_mutex);
    // Returns a copy made under the lock, so a later override cannot change what the caller holds.
    if (g_executable_override) return g_executable_override;
  }
  std::error_code ec;
  // On Linux this link points at the running binary, whatever the working folder or argv[0].
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<fs::path> executable_dir() {
  auto p = executable_path();
  if (!p) return std::nullopt;
  return p->parent_path();
}

namespace {

// Component-wise identity: repeated separators and "." components after the first do not count,
// while ".." is kept (it may cross a symlink, so it is not resolved).
std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> parts;
  bool first = true;
  for (const auto& part : path) {
    std::string s = part.string();
    // So /a//b/./c/ equals /a/b/c, but ./a differs from a, because a leading dot is kept.
    if (s.empty() || (!first && s == ".")) continue;
    parts.push_back(std::move(s));
    first = false;
  }
  return parts;
}

}  // namespace

// Keeps the first occurrence, so a folder found again later does not lose its place in the order.
void push_unique_path(std::vector<fs::path>& list, const fs::path& path) {
  auto key = path_components(path);
  for (const auto& p : list)
    if (path_components(p) == key) return;
  list.push_back(path);
}

std::optional<fs::path> find_pdfium_dir() {
  std::vector<fs::path> bases;
  if (auto v = env_trimmed("PDFIUM_LIB_DIR"); v && !v->empty()) push_unique_path(bases, *v);
  if (auto r = get_resource_dir()) push_unique_path(bases, *r);
  if (auto w = working_dir()) {
    push_unique_path(bases, *w / kShellProjectFolder / "resources");
    push_unique_path(bases, *w / "resources");
    push_unique_path(bases, *w);
  }
  if (auto e = executable_dir()) {
    push_unique_path(bases, *e);
    push_unique_path(bases, *e / "resources");
  }
  push_unique_path(bases, build_source_dir() / "resources");

  std::vector<fs::path> candidates;
  for (const auto& h : bases) {
    // Four folders times four layouts give up to 16 candidates per base. Bases overlap, for
    // example the working folder and its resources folder, which is why duplicates are filtered
    // here too.
    for (const auto& d : {h / "bin", h / "resources" / "bin", h, h / "resources"}) {
      // The platform sub-folders keep their layout; on Linux the x86_64 build is looked for.
      push_unique_path(candidates, d / "pdfium" / "x86_64-unknown-linux-gnu");
      push_unique_path(candidates, d / "pdfium" / "macos-universal");
      push_unique_path(candidates, d / "pdfium");
      push_unique_path(candidates, d);
    }
  }
  for (const auto& c : candidates)
    if (present(c / kPdfiumLibraryName)) return c;
  // The recursive search is slower, so it runs only after all fixed places have failed.
  if (auto deep = deep_search_pdfium_dll()) return deep->parent_path();
  return std::nullopt;
}

std::optional<fs::path> search_pdfium_dll_recursive(const fs::path& folder, int depth) {
  // Tested before the depth, so depth 0 still looks in its own folder. Starting at 3 covers the
  // root and three levels below it.
  if (present(folder / kPdfiumLibraryName)) return folder / kPdfiumLibraryName;
  if (depth == 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // A separate error code lets one unreadable entry be skipped without ending the loop. Linked
    // folders are followed; the depth limit ends any cycle.
    if (!it->is_directory(sec) || sec) continue;
    if (auto found = search_pdfium_dll_recursive(it->path(), depth - 1)) return found;
  }
  return std::nullopt;
}

std::optional<fs::path> deep_search_pdfium_dll() {
  std::vector<fs::path> roots;
  if (auto r = get_resource_dir()) {
    push_unique_path(roots, *r / "bin");
    push_unique_path(roots, *r);
  }
  if (auto e = executable_dir()) {
    push_unique_path(roots, *e / "bin");
    push_unique_path(roots, *e);
  }
  for (const auto& root : roots)
    if (auto found = search_pdfium_dll_recursive(root, 3)) return found;
  return std::nullopt;
}

std::optional<fs::path> resolve_pdfium_library_path() {
  if (auto dir = find_pdfium_dir(); dir && present(*dir / kPdfiumLibraryName)) return *dir / kPdfiumLibraryName;
  return deep_search_pdfium_dll();
}

std::string describe_pdfium_status() {
  if (auto p = resolve_pdfium_library_path()) return fmt::format("pdfium: found {}", p->string());
  // The PDF engine is linked into the program, so the absence of a separate library file is the
  // normal state on Linux; the line keeps its form for the log readers.
  auto exe = executable_path();
  auto res = get_resource_dir();
  return fmt::format("pdfium: not found (exe={} resource_dir={}); using the built-in PDF engine",
                     exe ? exe->string() : std::string("<unknown>"), res ? res->string() : std::string("<unset>"));
}

bool has_ocr_model_files(const fs::path& folder) {
  // All files must be there: a partly filled folder is passed over and the next candidate is
  // tried.
  for (const char* name : kOcrModelFiles)
    if (!present(folder / name)) return false;
  return true;
}

namespace {

// Repeats are not filtered, since a repeated folder only costs another look. The application data
// folder comes last, so models found elsewhere take precedence.
std::vector<fs::path> model_candidates(const char* env_name, const char* sub) {
  std::vector<fs::path> c;
  if (auto v = env_trimmed(env_name)) c.emplace_back(*v);  // blank still tried: the working folder
  auto w = working_dir();
  if (w) {
    c.push_back(*w / kShellProjectFolder / "resources" / sub);
    c.push_back(*w / "resources" / sub);
  }
  if (auto e = executable_dir()) {
    c.push_back(*e / "resources" / sub);
    c.push_back(*e / sub);
  }
  if (auto r = get_resource_dir()) {
    c.push_back(*r / sub);
    c.push_back(*r / "resources" / sub);
  }
  c.push_back(build_source_dir() / "resources" / sub);
  if (auto a = utils::app_data_dir_if_set()) c.push_back(*a / sub);
  return c;
}

}  // namespace

std::optional<fs::path> resolve_ocr_model_dir() {
  for (const auto& c : model_candidates("PAPYREL_OCR_MODEL_DIR", "ocr"))
    if (has_ocr_model_files(c.empty() ? fs::path(".") : c)) return c;
  return std::nullopt;
}

std::optional<fs::path> resolve_doclayout_model_path() {
  for (const auto& c : model_candidates("DOCLAYOUT_MODEL_DIR", "doclayout"))
    if (present((c.empty() ? fs::path(".") : c) / "doclayout_yolo.onnx")) return c;
  return std::nullopt;
}

}  // namespace papyrel::kernel
