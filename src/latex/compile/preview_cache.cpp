/*
 * Stores compiled preview PDFs on disk under a name taken from their document, trims the folder
 * after each write, and checks a path handed in before it is read. Writing and resolving both
 * begin with preview_pdf_cache_dir, which creates the folder on demand, so either can come first.
 * Nothing is remembered in memory: the files and their modification times are the whole record.
 */
#include "latex/compile/preview_cache.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "utils/app_data_dir.h"
#include "utils/atomic_file.h"
#include "utils/file_access.h"
#include "utils/file_stem.h"

namespace papyrel::latex {

namespace fs = std::filesystem;

namespace {

// Removes the oldest cached previews beyond the newest kPreviewCacheMaxFiles; errors are ignored.
void prune_preview_cache(const fs::path& dir) {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Errors about one entry stay apart from the iterator's, so a file that another process has
    // just removed does not end the scan.
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->path().extension() != ".pdf") continue;
    const auto time = it->last_write_time(entry_ec);
    if (!entry_ec) files.emplace_back(time, it->path());
  }
  if (files.size() <= kPreviewCacheMaxFiles) return;
  // Newest first, so the surplus sits at the end: of 53 files, those at indexes 50, 51 and 52 go.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kPreviewCacheMaxFiles; i < files.size(); ++i) fs::remove(files[i].second, ec);
}

}  // namespace

std::optional<fs::path> preview_pdf_cache_dir() {
  auto app = utils::app_data_dir_if_set();
  if (!app) return std::nullopt;
  fs::path dir = *app / "preview-pdf-cache";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

Result<fs::path> persist_preview_pdf(const std::optional<std::string>& document_id, std::string_view pdf) {
  auto dir = preview_pdf_cache_dir();
  if (!dir) return Err("No app data dir");
  // One document, one file: documents whose ids differ only in characters a file name cannot hold
  // never replace each other's preview.
  const std::string stem = document_id && !document_id->empty() ? utils::unique_file_stem(*document_id)
                                                                : fmt::format("anon-{}", ::getpid());
  const fs::path path = *dir / (stem + ".pdf");
  if (auto st = utils::write_file_atomic(path, pdf); !st) return Errf("Write preview PDF: {}", st.error());
  prune_preview_cache(*dir);
  return path;
}

Result<fs::path> resolve_preview_pdf_path(std::string_view path) {
  auto dir = preview_pdf_cache_dir();
  if (!dir) return Err("No app data dir");
  std::error_code ec;
  // Links and ".." must be resolved on both sides before the comparison, or a path could look
  // inside the folder and lead out of it. A missing file already fails at canonical.
  const fs::path cache = fs::canonical(*dir, ec);
  if (ec) return Errf("canonicalize preview cache: {}", ec.message());
  const fs::path file = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return Errf("Invalid preview PDF path: {}", ec.message());
  if (!utils::path_is_within(file, cache) || file == cache) return Err("Preview PDF path outside cache dir");
  // Tests the resolved name, so a link is judged by its target. The comparison is case-sensitive:
  // ".PDF" is refused.
  if (file.extension() != ".pdf") return Err("Preview PDF path must end with .pdf");
  return file;
}

}  // namespace papyrel::latex
