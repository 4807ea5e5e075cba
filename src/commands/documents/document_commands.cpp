/*
 * Maps the document command names to functions of the document store and of the asset folder.
 * Store functions carry the sdb prefix, while the asset functions are called by their plain names.
 * Almost all are bound directly, so their results and errors pass through as they are; only
 * get_document goes through a wrapper, which turns a missing record into null.
 */
#include "commands/documents/document_commands.h"

#include "documents/document_assets.h"
#include "stories_db/documents.h"
#include "stories_db/saves.h"
#include "stories_db/tags.h"
#include "stories_db/versions.h"

namespace papyrel::commands::documents {

namespace sdb = stories_db;

namespace {

// The document, or null when no document has the id.
Result<nlohmann::ordered_json> get_document_command(const std::string& id) {
  // A store failure returns here as an error, so a caller can tell it from a missing document,
  // which is a successful null.
  PAPYREL_TRY(auto record, sdb::get_document(id));
  if (!record) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(*record);
}

}  // namespace

void register_document_commands(app::CommandRegistry& r) {
  // The id is optional here, whereas the commands below that act on one existing document require
  // it.
  r.sync("create_document", &sdb::create_document, app::opt<std::string>("id"));
  r.sync("list_documents", &sdb::list_documents);
  r.sync("get_document", &get_document_command, app::arg<std::string>("id"));
  r.sync("search_documents", &sdb::search_documents, app::arg<std::string>("query"));
  // The command says "document" where the store function says "story"; the same holds for creating
  // a version and setting tags. Callers depend only on the quoted name. Title and status can each
  // be left out.
  r.sync("update_document_metadata", &sdb::update_story_metadata, app::arg<std::string>("id"),
         app::opt<std::string>("title"), app::opt<std::string>("status"));
  r.sync("delete_document", &sdb::delete_document, app::arg<std::string>("id"));

  r.sync("update_document_content", &sdb::update_document_content, app::arg<std::string>("id"),
         app::arg<std::string>("content"));
  r.sync("get_document_citation_state", &sdb::get_document_citation_state, app::arg<std::string>("id"));
  // Content, style, references and occurrences travel in one call, so the store receives the text
  // together with the citations that belong to it.
  r.sync("save_document_citation_state", &sdb::save_document_citation_state, app::arg<std::string>("id"),
         app::arg<std::string>("content"), app::arg<std::string>("style"),
         app::arg<std::vector<sdb::StoryReference>>("references"),
         app::arg<std::vector<sdb::StoryCitation>>("occurrences"));

  r.sync("create_document_version", &sdb::create_story_version, app::arg<std::string>("id"),
         app::arg<std::string>("content"), app::arg<std::string>("name"), app::arg<std::string>("reason"));
  r.sync("list_document_versions", &sdb::list_document_versions, app::arg<std::string>("id"));
  r.sync("get_document_version", &sdb::get_document_version, app::arg<std::string>("id"),
         app::arg<std::int64_t>("versionId"));
  // Unlike the read above, restoring also requires expectedContent, so a caller must send a text
  // along with the version id.
  r.sync("restore_document_version", &sdb::restore_document_version, app::arg<std::string>("id"),
         app::arg<std::int64_t>("versionId"), app::arg<std::string>("expectedContent"));

  r.sync("set_document_tags", &sdb::set_story_tags, app::arg<std::string>("id"),
         app::arg<std::vector<std::string>>("tags"));
  r.sync("list_document_tags", &sdb::list_document_tags);

  // The asset commands name their document argument "documentId", not "id" as the store commands
  // do; a caller must use the right key for each group.
  r.sync("save_document_asset", &save_document_asset, app::arg<std::string>("documentId"),
         app::arg<std::string>("sourcePath"));
  r.sync("save_document_asset_base64", &save_document_asset_base64, app::arg<std::string>("documentId"),
         app::arg<std::string>("requestedName"), app::arg<std::string>("base64Data"));
  r.sync("list_document_assets", &list_document_assets, app::arg<std::string>("documentId"));
  r.sync("delete_document_asset", &delete_document_asset, app::arg<std::string>("documentId"),
         app::arg<std::string>("relativePath"));
  r.sync("read_document_asset_as_base64", &read_document_asset_as_base64, app::arg<std::string>("documentId"),
         app::arg<std::string>("relativePath"));
  r.sync("copy_document_asset_image_to_clipboard", &copy_document_asset_image_to_clipboard,
         app::arg<std::string>("documentId"), app::arg<std::string>("relativePath"));
  // Takes the image data itself and no document id, so it also serves a picture that is not stored
  // as an asset.
  r.sync("copy_image_base64_to_clipboard", &copy_image_base64_to_clipboard, app::arg<std::string>("base64Data"));
}

}  // namespace papyrel::commands::documents
