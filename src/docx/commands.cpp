/*
 * Registers the two Word-file commands, the export as a synchronous call and the import as an
 * asynchronous one, and hands the import a function that stores its pictures as document assets.
 */
#include "docx/commands.h"

#include "documents/document_assets.h"
#include "docx/export/write_to_path.h"
#include "docx/import/read.h"
#include "kernel/command_registry.h"

namespace papyrel::docx {

void register_docx_commands(kernel::CommandRegistry& r) {
  r.sync("write_docx_to_path", &write_docx_to_path, kernel::arg<std::string>("path"),
         kernel::opt<std::string>("documentId"), kernel::arg<std::vector<DocxExportBlock>>("blocks"));
  // Pictures of an imported Word file become assets of the writing document.
  DocxAssetSaver save_asset = [](const std::string& document_id, const std::string& file_name, std::string_view bytes) {
    return documents::save_document_asset_bytes(document_id, file_name, bytes);
  };
  // The saver is moved into the closure, which then owns it and can still use it after this
  // function has returned.
  r.async(
      "read_docx_from_path",
      [save_asset = std::move(save_asset)](std::string path, std::optional<std::string> document_id) {
        return read_docx_from_path_command(path, document_id, save_asset);
      },
      kernel::arg<std::string>("path"), kernel::opt<std::string>("documentId"));
}

}  // namespace papyrel::docx
