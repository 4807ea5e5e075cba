/*
 * Registers the Word export as a synchronous command bound directly to its function, and the
 * import as an asynchronous one through a lambda that adds the asset saver.
 */
#include "commands/docx/docx_commands.h"

#include "docx/export/write_to_path.h"

namespace papyrel::commands::docx {

void register_docx_commands(app::CommandRegistry& r) {
  r.sync("write_docx_to_path", &write_docx_to_path, app::arg<std::string>("path"), app::opt<std::string>("documentId"),
         app::arg<std::vector<DocxExportBlock>>("blocks"));
}

}  // namespace papyrel::commands::docx

namespace papyrel::commands::docx_read {

void register_docx_read_commands(app::CommandRegistry& r, DocxAssetSaver save_asset) {
  // The saver is moved into the lambda, so the handler owns it after this function has returned.
  r.async(
      "read_docx_from_path",
      [save_asset = std::move(save_asset)](std::string path, std::optional<std::string> document_id) {
        return read_docx_from_path_command(path, document_id, save_asset);
      },
      app::arg<std::string>("path"), app::opt<std::string>("documentId"));
}

}  // namespace papyrel::commands::docx_read
