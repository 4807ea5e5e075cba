// Every paper library has one folder for PDFs fetched from the web, named "web_downloads" and
// placed inside the library's own folder, so that downloaded papers lie where the library's scans
// look for new PDFs. This module finds (and creates) that folder, runs download batches into it, and
// deletes downloaded PDFs from it while refusing anything else.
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

#include "downloads/web_download.h"
#include "utils/result.h"

namespace papyrel::import {

// The download folder, created with any missing parents. Errors: "Library name cannot be empty",
// "Get library info: {}", "Create web_downloads: {}", and the texts of the library services
// (data folder, store creation, folder setting) unchanged.
Result<std::filesystem::path> resolve_web_downloads_dir(std::string_view library_name);

// The command `ensure_library_web_download_dir`.
Result<std::string> ensure_library_web_download_dir(std::string library_name);

// The command `delete_web_paper_download_files`: deletes each given ".pdf" file that lies inside
// the download folder (after resolving links and ".." segments); paths that do not exist are
// skipped and not counted. The first refused or failing path ends the command (files deleted
// before it stay deleted): "Resolve web_downloads directory: {}", "Resolve downloaded PDF {}: {}",
// "Refusing to delete a file outside web_downloads: {}", "Remove downloaded PDF {}: {}".
Result<std::uint64_t> delete_web_paper_download_files(std::string library_name, std::vector<std::string> paths);

// The command `download_pdfs_to_library`: the batch of web_download.h into the library's download
// folder, resolved first (its errors end the command); tests pass a seam to reach their servers on
// 127.0.0.1.
Result<downloads::DownloadPdfsResponse> download_pdfs_to_library(std::string library_name,
                                                                 std::vector<downloads::DownloadPdfItem> items,
                                                                 std::optional<std::string> task_id,
                                                                 const downloads::PdfClientSeam& seam);
Result<downloads::DownloadPdfsResponse> download_pdfs_to_library_command(std::string library_name,
                                                              std::vector<downloads::DownloadPdfItem> items,
                                                              std::optional<std::string> task_id);

}  // namespace papyrel::import
