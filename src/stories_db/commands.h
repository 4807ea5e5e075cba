// The commands of the document store: documents, saves, citation state, versions and tags. All are
// synchronous; each opens the store and closes it before it answers.
#pragma once

namespace papyrel::kernel {
class CommandRegistry;
}

namespace papyrel::stories_db {

void register_stories_db_commands(kernel::CommandRegistry& r);

}  // namespace papyrel::stories_db
