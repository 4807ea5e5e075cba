/*
 * Connects the document store's command names to the functions that carry them out. Registration
 * gives the registry a name, a function and its argument descriptors, listed in the order of the
 * function's parameters. The functions are registered directly except for fetching a document,
 * which needs a wrapper to turn an optional record into JSON.
 */
#include "stories_db/commands.h"

#include "kernel/command_registry.h"
#include "stories_db/documents.h"
#include "stories_db/saves.h"
#include "stories_db/tags.h"
#include "stories_db/versions.h"

namespace papyrel::stories_db {

namespace {

// The document, or null when no document has the id.
Result<nlohmann::ordered_json> get_document_command(const std::string& id) {
  PAPYREL_TRY(auto record, get_document(id));
  // An unknown id is a successful answer of null; only a failure of the store is passed on as an
  // error.
  if (!record) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(*record);
}

}  // namespace

void register_stories_db_commands(kernel::CommandRegistry& r) {
  // The id may be left out, in which case create_document makes one up.
  r.sync("create_document", &create_document, kernel::opt<std::string>("id"));
  r.sync("list_documents", &list_documents);
  r.sync("get_document", &get_document_command, kernel::arg<std::string>("id"));
  r.sync("search_documents", &search_documents, kernel::arg<std::string>("query"));
  // Both fields are optional and independent; an absent one leaves its column as it is.
  r.sync("update_document_metadata", &update_story_metadata, kernel::arg<std::string>("id"),
         kernel::opt<std::string>("title"), kernel::opt<std::string>("status"));
  r.sync("delete_document", &delete_document, kernel::arg<std::string>("id"));

  r.sync("update_document_content", &update_document_content, kernel::arg<std::string>("id"),
         kernel::arg<std::string>("content"));
  r.sync("get_document_citation_state", &get_document_citation_state, kernel::arg<std::string>("id"));
  // The two lists arrive already decoded into records, so a malformed one cannot reach the save.
  r.sync("save_document_citation_state", &save_document_citation_state, kernel::arg<std::string>("id"),
         kernel::arg<std::string>("content"), kernel::arg<std::string>("style"),
         kernel::arg<std::vector<StoryReference>>("references"),
         kernel::arg<std::vector<StoryCitation>>("occurrences"));

  r.sync("create_document_version", &create_story_version, kernel::arg<std::string>("id"),
         kernel::arg<std::string>("content"), kernel::arg<std::string>("name"), kernel::arg<std::string>("reason"));
  r.sync("list_document_versions", &list_document_versions, kernel::arg<std::string>("id"));
  r.sync("get_document_version", &get_document_version, kernel::arg<std::string>("id"),
         kernel::arg<std::int64_t>("versionId"));
  r.sync("restore_document_version", &restore_document_version, kernel::arg<std::string>("id"),
         kernel::arg<std::int64_t>("versionId"), kernel::arg<std::string>("expectedContent"));

  r.sync("set_document_tags", &set_story_tags, kernel::arg<std::string>("id"),
         kernel::arg<std::vector<std::string>>("tags"));
  r.sync("list_document_tags", &list_document_tags);
}

}  // namespace papyrel::stories_db
