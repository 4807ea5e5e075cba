// Every paper library has one folder for PDFs fetched from the web, named "web_downloads" and
// placed inside the library's own folder, so that downloaded papers lie where the library's scans
// look for new PDFs. This module finds (and creates) that folder, and deletes downloaded PDFs from
// it while refusing anything else.
//
// A library without a folder gets its data folder (<app data>/libraries/<name>) as its folder,
// holding the new web_downloads. A library whose folder is itself named "web_downloads" (exactly,
// letter case included) keeps that folder as its download folder, and the library's folder moves
// up to its parent, which then holds the download folder as in every other case: the library
// indexes the parent from then on, and its stored paths and info.json keys are re-based to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace papyrel::commands::openalex_search {

// The download folder, created with any missing parents. Errors: "Library name cannot be empty",
// "Get library info: {}", "Create web_downloads: {}", and the texts of the library services
// (data folder, store creation, folder setting) unchanged.
Result<std::filesystem::path> resolve_web_downloads_dir(std::string_view library_name);

// Path text as answered to the user interface (invalid UTF-8 replaced by U+FFFD).
std::string path_display_text(const std::filesystem::path& path);

// The command `ensure_library_web_download_dir`.
Result<std::string> ensure_library_web_download_dir(std::string library_name);

// The command `delete_web_paper_download_files`: deletes each given ".pdf" file that lies inside
// the download folder (after resolving links and ".." segments); paths that do not exist are
// skipped and not counted. The first refused or failing path ends the command (files deleted
// before it stay deleted): "Resolve web_downloads directory: {}", "Resolve downloaded PDF {}: {}",
// "Refusing to delete a file outside web_downloads: {}", "Remove downloaded PDF {}: {}".
Result<std::uint64_t> delete_web_paper_download_files(std::string library_name, std::vector<std::string> paths);

}  // namespace papyrel::commands::openalex_search
