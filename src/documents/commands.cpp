/*
 * Gives each document asset operation a command name in the registry, along with the names and
 * types of its arguments, so that the functions of document_assets.h can be called by name.
 */
#include "documents/commands.h"

#include "documents/document_assets.h"
#include "kernel/command_registry.h"

namespace papyrel::documents {

// The arguments stand in the order of each function's parameters. They are all strings, so a
// swapped pair would still compile: a relative path would then arrive as the document id and fail
// with "Invalid document id".
void register_documents_commands(kernel::CommandRegistry& r) {
  r.sync("save_document_asset", &save_document_asset, kernel::arg<std::string>("documentId"),
         kernel::arg<std::string>("sourcePath"));
  r.sync("save_document_asset_base64", &save_document_asset_base64, kernel::arg<std::string>("documentId"),
         kernel::arg<std::string>("requestedName"), kernel::arg<std::string>("base64Data"));
  r.sync("list_document_assets", &list_document_assets, kernel::arg<std::string>("documentId"));
  r.sync("delete_document_asset", &delete_document_asset, kernel::arg<std::string>("documentId"),
         kernel::arg<std::string>("relativePath"));
  r.sync("read_document_asset_as_base64", &read_document_asset_as_base64, kernel::arg<std::string>("documentId"),
         kernel::arg<std::string>("relativePath"));
  r.sync("copy_document_asset_image_to_clipboard", &copy_document_asset_image_to_clipboard,
         kernel::arg<std::string>("documentId"), kernel::arg<std::string>("relativePath"));
  r.sync("copy_image_base64_to_clipboard", &copy_image_base64_to_clipboard, kernel::arg<std::string>("base64Data"));
}

}  // namespace papyrel::documents
