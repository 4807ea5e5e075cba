// The DOCX export: the editor's blocks become a complete DOCX package written to a chosen file.
//
// render_docx builds the document block by block on the export template (export_state.h) —
// paragraphs, headings and lists here, images (images.h), tables and bibliographies (tables.h),
// runs and links (runs.h) — lets the package writer generate the XML, patches Office Math and
// header-row flags into the main document part (equation_patch.h) and zips the package.
// write_docx_file then replaces the target whole: the package goes to a temporary sibling that is
// renamed over the target, so a failed export never leaves a truncated file where the user's old
// one was.
//
// The caller passes the target path already checked by the file-access policy and a resolver for
// the document's image assets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "docx/block_model.h"
#include "docx/export/images.h"
#include "utils/result.h"

namespace papyrel::docx {

// The ZIP package. Errors: "No content to export" (no block, or none produced a paragraph or
// table), the patching step's messages ("Cannot safely export inline equation: {}" and the others
// of equation_patch.h), "Failed to write DOCX: {}" when the package cannot be zipped.
Result<std::string> render_docx(const std::optional<std::string>& document_id, std::vector<DocxExportBlock> blocks,
                                 const DocxAssetResolver& resolve_asset);

// render_docx, then the file. Further errors: "Failed to create file: {}" when no file can be
// created beside the target, "Failed to write DOCX: {}" when writing or replacing it fails.
Status write_docx_file(const std::filesystem::path& target,
                       const std::optional<std::string>& document_id, std::vector<DocxExportBlock> blocks,
                       const DocxAssetResolver& resolve_asset);

}  // namespace papyrel::docx
