// The commands of writing documents: the document store (documents, saves, citation state,
// versions, tags) and the documents' asset files. All are synchronous; each opens the store or
// the folder it needs and closes it before it answers.
#pragma once

#include "kernel/command_registry.h"

namespace papyrel::commands::documents {

void register_document_commands(app::CommandRegistry& r);

}  // namespace papyrel::commands::documents
