// The DOCX export command `write_docx_to_path`: the editor's blocks to a DOCX file at a path the
// user chose. Equations that had to be written as plain text are reported in the app log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/command_registry.h"
#include "commands/docx/block_model.h"
#include "utils/result.h"

namespace papyrel::commands::docx {

Status write_docx_to_path(std::string path, std::optional<std::string> document_id,
                          std::vector<DocxExportBlock> blocks);

// The image asset of a writing document: "assets/<file>" in the folder
// "assets/images/<document id>" below the app data folder.
Result<std::filesystem::path> resolve_document_image(const std::string& document_id, const std::string& asset_path);

void register_docx_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands::docx
