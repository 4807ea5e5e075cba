/*
 * Turns a library name into a download folder that exists on disk, then hands that folder to the
 * batch downloader or uses it as the boundary for deletions. Each public function goes through
 * resolve_web_downloads_dir first, so even a call that only asks for the path or deletes files can
 * create folders and change the library's recorded folder. The folder is worked out again on each
 * call from the library's current settings. A failing step returns at once and leaves the effects
 * of earlier steps in place.
 */
#include "import/library/web_downloads_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "library/library_info.h"
#include "utils/text.h"
#include "store/library_manager.h"
#include "store/library_paths.h"

namespace papyrel::import {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWebDownloads = "web_downloads";

// Success is judged by the error code alone, because create_directories returns false for a folder
// that already exists.
Status create_download_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errf("Create web_downloads: {}", ec.message());
  return Ok();
}

// The folder without trailing separators ("/papers/web_downloads/" -> "/papers/web_downloads").
fs::path without_trailing_separators(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return fs::path(folder);
}

// Whether `path` lies strictly inside `dir`, comparing whole components (both canonical).
bool is_inside(const fs::path& path, const fs::path& dir) {
  // "/a/web_downloads2/x.pdf" is not inside "/a/web_downloads": the second components differ,
  // although the text begins alike.
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator of the folder
    if (p == path.end() || *p != *d) return false;
  }
  // The folder itself has no component left here and gives false, so it never counts as its own
  // content.
  return p != path.end();
}

}  // namespace

Result<fs::path> resolve_web_downloads_dir(std::string_view library_name) {
  const std::string name = utils::trim(library_name);
  if (name.empty()) return Err("Library name cannot be empty");
  PAPYREL_CHECK(store::check_library_name(name));
  auto info = library::get_library_info(name);
  if (!info) return Errf("Get library info: {}", info.error());

  if (!info->folder_path) {
    PAPYREL_TRY(auto data_dir, store::library_data_dir(name));
    const fs::path download_dir = data_dir / kWebDownloads;
    // Made first, so that a failure returns before the library's store or folder setting is
    // touched.
    PAPYREL_CHECK(create_download_dir(download_dir));
    PAPYREL_CHECK(store::ensure_library(name));
    PAPYREL_CHECK(library::apply_library_folder_path(name, data_dir.string()));
    return download_dir;
  }

  const fs::path folder(*info->folder_path);
  // filename() is empty for a path ending in a separator, so the name test below needs the trimmed
  // form.
  const fs::path trimmed = without_trailing_separators(*info->folder_path);
  if (trimmed.filename() == kWebDownloads) {
    PAPYREL_CHECK(create_download_dir(folder));
    // A bare relative "web_downloads" has an empty parent, and then the library's folder setting
    // stays as it is.
    if (const fs::path parent = trimmed.parent_path(); !parent.empty() && parent != trimmed)
      PAPYREL_CHECK(library::apply_library_folder_path(name, parent.string()));
    return folder;
  }
  // Once the parent "/papers" is recorded, later calls come through here and yield the same
  // "/papers/web_downloads".
  const fs::path download_dir = folder / kWebDownloads;
  PAPYREL_CHECK(create_download_dir(download_dir));
  return download_dir;
}

Result<std::string> ensure_library_web_download_dir(std::string library_name) {
  PAPYREL_TRY(auto dir, resolve_web_downloads_dir(library_name));
  return downloads::path_display_text(dir);
}

Result<std::uint64_t> delete_web_paper_download_files(std::string library_name, std::vector<std::string> paths) {
  PAPYREL_TRY(auto dir, resolve_web_downloads_dir(library_name));
  std::error_code ec;
  const fs::path canonical_dir = fs::canonical(dir, ec);
  if (ec) return Errf("Resolve web_downloads directory: {}", ec.message());

  std::uint64_t count = 0;
  for (const auto& given : paths) {
    const fs::path path(given);
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) continue;  // gone already (or a dangling link): nothing to delete
    // The resolved path is both tested and unlinked, so a link inside the folder that leads
    // elsewhere is refused.
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return Errf("Resolve downloaded PDF {}: {}", given, ec.message());
    if (!is_inside(canonical, canonical_dir) || canonical.extension() != ".pdf")
      return Errf("Refusing to delete a file outside web_downloads: {}", downloads::path_display_text(canonical));
    // unlink, not fs::remove: a folder named like a PDF is not a downloaded file and stays.
    if (::unlink(canonical.c_str()) != 0)
      return Errf("Remove downloaded PDF {}: {}", downloads::path_display_text(canonical), std::strerror(errno));
    // A path given twice counts once, since its second lookup no longer finds the file.
    ++count;
  }
  return count;
}

Result<downloads::DownloadPdfsResponse> download_pdfs_to_library(std::string library_name,
                                                                 std::vector<downloads::DownloadPdfItem> items,
                                                                 std::optional<std::string> task_id,
                                                                 const downloads::PdfClientSeam& seam) {
  PAPYREL_TRY(const fs::path folder, resolve_web_downloads_dir(library_name));
  return downloads::download_pdfs_to_folder(folder, std::move(items), std::move(task_id), seam);
}

Result<downloads::DownloadPdfsResponse> download_pdfs_to_library_command(std::string library_name,
                                                              std::vector<downloads::DownloadPdfItem> items,
                                                              std::optional<std::string> task_id) {
  return download_pdfs_to_library(std::move(library_name), std::move(items), std::move(task_id),
                                  downloads::PdfClientSeam{});
}

}  // namespace papyrel::import
