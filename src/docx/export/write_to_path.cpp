#include "docx/export/write_to_path.h"

#include "docx/export/docx_export.h"
#include "documents/document_assets.h"
#include "utils/file_access.h"
#include "utils/files.h"

namespace papyrel::docx {

namespace {

// The document assets' own resolver: it keeps no state, so the export's picture threads may call
// it at once.
Result<std::filesystem::path> resolve_image_asset(const std::string& document_id, const std::string& asset_path) {
  return documents::resolve_document_asset_path(document_id, asset_path);
}

}  // namespace

Status write_docx_to_path(std::string path, std::optional<std::string> document_id,
                          std::vector<DocxExportBlock> blocks) {
  PAPYREL_TRY(auto target, utils::check_export_path(path));
  // The export replaces the target by a rename: a FIFO, device or folder there is refused.
  PAPYREL_CHECK(utils::check_replaceable_file(target));
  return write_docx_file(target, document_id, std::move(blocks), &resolve_image_asset);
}

}  // namespace papyrel::docx
