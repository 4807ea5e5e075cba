// The files of writing documents: pictures the user inserts, figures of an imported PDF, images of
// an imported DOCX. They lie in one flat folder per document, <app data>/assets/images/<id>/, and a
// document's text names each by the relative path "assets/<file name>" (which names no document:
// every operation takes the document id beside it). Nothing here touches stories.sqlite; deleting
// a document leaves its folder in place.
//
// Rules, each with its one message:
// - document id: not empty, no "..", "/" or "\" ("Invalid document id");
// - relative path: with "\" read as "/" and leading "/" removed, non-empty, starting "assets/",
//   no ".." ("Invalid relative path; must be like assets/filename.png");
// - file name: the relative path as given, less every leading "assets/" and then every leading
//   "/"; non-empty, no "..", "/" or "\" ("Invalid asset path");
// - requested names keep ASCII letters, digits, "-" and "."; every other character becomes "_";
//   a taken name gets "_2", "_3", ... before its extension (photo_2.png, README_2, .png_2);
//   the empty name, "." and ".." become "file".
//
// A save never overwrites: the bytes go to a temporary file in <app data>/assets/.staging/ that is
// then linked under the first free name, so a failed or interrupted write never leaves a partial
// file among a document's assets, and two saves at once never take the same name.
//
// No lock: the folders on disk are the only state. Safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::documents {

// ---- for other subsystems (LaTeX compile, DOCX export and import, PDF figure import) ---------

// <app data>/assets/images/<id>; neither created nor checked on disk. Errors: "Invalid document
// id", "App data directory not set".
Result<std::filesystem::path> document_images_dir(std::string_view document_id);

// Stores new bytes under a free name chosen from `requested_name`; returns "assets/<name>".
// Errors: those of document_images_dir, "Failed to create assets dir: {}", "Failed to write
// asset: {}".
Result<std::string> save_document_asset_bytes(std::string_view document_id, std::string_view requested_name,
                                              std::string_view bytes);

// The canonical path of the existing asset file that `relative_path` names. Errors: "Invalid
// document id", "Invalid relative path; must be like assets/filename.png", "App data directory not
// set", "Invalid asset path" (also for a link that leads out of the document's folder), "Failed to
// read asset: {}" (the file is missing or not a file).
Result<std::filesystem::path> resolve_document_asset_path(std::string_view document_id,
                                                          std::string_view relative_path);

// The asset's bytes: resolve_document_asset_path, then the read ("Failed to read asset: {}").
Result<std::string> read_document_asset(std::string_view document_id, std::string_view relative_path);

// The canonical file an entry of a document's images folder stands for, when it is a regular file
// that, links resolved, still lies directly in that folder; none otherwise (a link planted among
// the assets that leads elsewhere, a folder, a dangling link).
std::optional<std::filesystem::path> asset_file_inside(const std::filesystem::path& images_dir,
                                                       const std::filesystem::path& entry);

// The rules, for callers that check ahead.
Status validate_document_id(std::string_view document_id);
Status validate_asset_relative_path(std::string_view relative_path);
std::string sanitize_asset_file_name(std::string_view requested_name);

// ---- the commands of the user interface ------------------------------------------------------

struct DocumentAssetEntry {
  std::string name;
  std::string relative_path;
};
void to_json(nlohmann::ordered_json& j, const DocumentAssetEntry& entry);

// Copies a picture the user picked into the document's folder. The source must be an existing
// regular file ("Source path is not a file") and pass utils::check_user_picked_image (absolute,
// no "..", an image extension, not sensitive, at most 25 MB), so no other file of the user's
// becomes readable as an asset. Also "Invalid source filename", "Failed to copy file: {}".
Result<std::string> save_document_asset(const std::string& document_id, const std::string& source_path);

// Decodes trimmed, strictly padded Base64 ("Invalid base64: {}", nothing written) and saves it.
Result<std::string> save_document_asset_base64(const std::string& document_id, const std::string& requested_name,
                                               const std::string& base64_data);

// The folder's regular files (asset_file_inside) ordered by the bytes of their names; empty (and nothing created)
// when the folder does not exist. "Failed to read assets dir: {}", "Failed to read entry: {}".
Result<std::vector<DocumentAssetEntry>> list_document_assets(const std::string& document_id);

// Removes the named file when it is a regular file; anything else is left alone without error.
// "Failed to delete asset: {}".
Status delete_document_asset(const std::string& document_id, const std::string& relative_path);

Result<std::string> read_document_asset_as_base64(const std::string& document_id, const std::string& relative_path);

// Decodes the image (PNG, JPEG, GIF, BMP, TIFF, WebP; "decode image: {}") and puts it on the
// desktop clipboard as PNG ("clipboard write: {}").
Status copy_document_asset_image_to_clipboard(const std::string& document_id, const std::string& relative_path);
Status copy_image_base64_to_clipboard(const std::string& base64_data);

}  // namespace papyrel::documents
