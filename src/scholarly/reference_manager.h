// Finding the folder where a desktop reference manager keeps its PDF attachments, so that a
// library can be pointed at it. Three managers are known: Zotero, EndNote and NoteExpress. Their
// usual places below the home, Documents and Desktop folders are walked breadth-first within fixed
// limits, every candidate folder's PDFs are counted, and the folder with the most wins. Nothing is
// written.
//
// Limits, so that a large home folder is searched quickly: at most 3000 folders are taken from the
// walk, folders deeper than 4 below a starting point are not opened, a recognised folder is not
// entered, build and cache folders (.git, target, .trash, .cache, library, node_modules) are
// passed over, symbolic links are never followed, and each candidate's count stops after 3000
// folders. A folder is walked and counted once even where starting points overlap.
//
// On Linux the Documents and Desktop folders are the XDG user folders (user-dirs.dirs), else
// ~/Documents and ~/Desktop. Folder names compare with their letter case, as the file system does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::scholarly {

struct ReferenceManagerFolderResult {
  // "found", "not_found", "permission_denied", "no_local_pdfs" or "unsupported_manager".
  std::string status;
  std::optional<std::string> folder_path;  // only with "found"
  std::uint32_t pdf_count = 0;             // only with "found"
};
void to_json(nlohmann::ordered_json& j, const ReferenceManagerFolderResult& result);

// The search for one manager key ("zotero", "endnote", "noteexpress"; anything else is
// "unsupported_manager"). Never fails.
ReferenceManagerFolderResult find_reference_manager_folder(std::string_view manager_key,
                                                           const std::filesystem::path& home,
                                                           const std::optional<std::filesystem::path>& documents,
                                                           const std::optional<std::filesystem::path>& desktop);

struct UserFolders {
  std::filesystem::path home;
  std::optional<std::filesystem::path> documents;
  std::optional<std::filesystem::path> desktop;
};

// HOME (else the password database) and the XDG Documents and Desktop folders. A user folder set
// to the home folder itself counts as absent (the XDG way of turning one off).
// "Could not determine the user home folder: {}".
Result<UserFolders> user_folders();

// The command: `manager` with its ASCII letters lower-cased, searched on the blocking pool.
// "Could not determine the user home folder: {}", "Reference manager folder search failed: {}".
Result<ReferenceManagerFolderResult> find_reference_manager_pdf_folder(std::string manager);

}  // namespace papyrel::scholarly
