// The demo writing document of a new installation: on a start whose document store is empty, the
// templates' documents/Demo.txt (LaTeX as the store keeps it) becomes a document titled "Demo",
// and its pictures are copied into the document's asset folder <app data>/assets/images/<id>/.
// A store holding any document is left alone. Every failure is printed and ends the step; the
// caller never sees one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace papyrel::cold_start {

void create_demo_document();

// The folders looked in for the demo's pictures, in order: beside Demo.txt `assets` and
// `<stem>.assets`, then the root's `documents/assets` and `assets`.
std::vector<std::filesystem::path> demo_asset_dirs(const std::filesystem::path& templates_root,
                                                   const std::filesystem::path& template_path);

// The names after "assets/" in the text (up to "}", white space or "\"), first occurrence order, once each.
std::vector<std::string> demo_asset_references(std::string_view text);

// The files of the first asset folder that holds any; else each referenced name found in one of
// the folders (a missing one is printed and passed over). Answers the number copied.
// Errors: "Failed to read demo assets dir {}: {}", "read_dir entry: {}", those of copy_demo_asset.
Result<std::uint32_t> copy_demo_assets(const std::filesystem::path& templates_root,
                                       const std::filesystem::path& template_path, std::string_view text,
                                       std::string_view document_id);

// Copies one file flat into the document's asset folder, replacing a file of that name.
// Errors: "Invalid asset filename", "App data directory not set", "Failed to create demo assets
// dir {}: {}", "Failed to copy demo asset {} -> {}: {}".
Status copy_demo_asset(const std::filesystem::path& source, std::string_view document_id);

}  // namespace papyrel::cold_start
