// The paper-library commands: the library registry (list, create, select, has data), a library's
// information and folder, its documents (listing, paging, counting, removal), its import state
// (folder-import mark, document-id prefix, pending and failed PDFs), figures, abstracts and the
// interface's per-library files. Deleting a library, pruning and the stalled folder imports need
// the import and are defined with its commands (import/commands.h).
#pragma once

namespace papyrel::kernel {
class CommandRegistry;
}

namespace papyrel::library {

void register_library_commands(kernel::CommandRegistry& r);

}  // namespace papyrel::library
